// Drives a converter over a text the way a caller of iconv would, with the
// input fed in pieces and a fixed output room per call, and checks that the
// result does not depend on how the text was cut: the same output bytes and
// the same errors at the same input positions as one call with ample room.
#ifndef TESTS_CHUNKING_H
#define TESTS_CHUNKING_H

#include <errno.h>
#include <string.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct converter {
    std::function<void *()> open;
    std::function<size_t(void *, const char **, size_t *, char **, size_t *)> conv;
    std::function<void(void *)> close;
    // Bytes the caller skips after EILSEQ before it calls again.
    size_t skip_on_eilseq = 2;
};

struct conv_error {
    int err;
    size_t pos;
    bool operator==(const conv_error &) const = default;
};

struct conv_outcome {
    std::string out;
    std::vector<conv_error> errors;
};

inline std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
        h += ' ';
    }
    return h;
}

// Converts `text`, given to the converter up to each cut in `cuts` in turn
// (ascending positions; the whole text is given after the last), with `room`
// bytes of output per call. An output room too small for a character's
// sequence is widened for that call only, so that every room makes progress.
// Every call is checked to write nothing past the room it was given.
inline conv_outcome drive(const converter &c, const std::string &text,
                          const std::vector<size_t> &cuts, size_t room)
{
    conv_outcome r;
    void *cd = c.open();
    EXPECT_NE(cd, (void *)-1);
    size_t pos = 0;
    size_t cut_index = 0;
    auto limit = [&] { return cut_index < cuts.size() ? cuts[cut_index] : text.size(); };
    constexpr size_t guard = 32;
    std::vector<char> buf;
    size_t this_room = room;

    auto call = [&](bool reset, size_t &consumed_out, size_t &ret, int &err) {
        buf.assign(this_room + guard, '\xA5');
        char *out = buf.data();
        size_t outleft = this_room;
        const char *in = text.data() + pos;
        size_t inleft = limit() - pos;
        errno = 0;
        ret = reset ? c.conv(cd, nullptr, nullptr, &out, &outleft)
                    : c.conv(cd, &in, &inleft, &out, &outleft);
        err = ret == (size_t)-1 ? errno : 0;
        size_t written = (size_t)(out - buf.data());
        EXPECT_EQ(written + outleft, this_room) << "output count and pointer disagree";
        for (size_t i = this_room; i < this_room + guard; i++)
            if (buf[i] != '\xA5') {
                ADD_FAILURE() << "byte written past the output room " << this_room;
                break;
            }
        r.out.append(buf.data(), written);
        consumed_out = reset ? 0 : (size_t)(in - (text.data() + pos));
        if (!reset) {
            EXPECT_EQ(inleft, limit() - pos - consumed_out) << "input count and pointer disagree";
        }
        return written;
    };

    for (int guard_calls = 0;; guard_calls++) {
        if (guard_calls > 1000000) {
            ADD_FAILURE() << "no progress";
            break;
        }
        if (pos == limit() && cut_index < cuts.size()) {
            cut_index++;
            continue;
        }
        if (pos == text.size())
            break;
        size_t consumed, ret;
        int err;
        size_t written = call(false, consumed, ret, err);
        pos += consumed;
        if (err == 0) {
            this_room = room;
            continue;
        }
        if (err == E2BIG) {
            if (written == 0 && consumed == 0)
                this_room *= 2;  // the next character needs more room
            else
                this_room = room;
            continue;
        }
        this_room = room;
        if (err == EINVAL) {
            if (cut_index < cuts.size()) {
                cut_index++;  // the caller brings more input
                continue;
            }
            r.errors.push_back({EINVAL, pos});
            break;
        }
        r.errors.push_back({err, pos});
        if (err != EILSEQ)
            break;
        pos = std::min(text.size(), pos + c.skip_on_eilseq);
        while (cut_index < cuts.size() && cuts[cut_index] < pos)
            cut_index++;
    }

    // End of text: the reset writes what is pending, retried with more room.
    for (this_room = room;; this_room *= 2) {
        size_t consumed, ret;
        int err;
        call(true, consumed, ret, err);
        if (err != E2BIG)
            break;
    }
    c.close(cd);
    return r;
}

// One call with all the input and ample room, against every single cut of
// the input and every output room from 1 to max_room.
inline void expect_same_whatever_the_cuts(const converter &c, const std::string &text,
                                          size_t max_room)
{
    const conv_outcome whole = drive(c, text, {}, text.size() * 8 + 64);
    for (size_t room = 1; room <= max_room; room++) {
        const conv_outcome o = drive(c, text, {}, room);
        ASSERT_EQ(hex(o.out), hex(whole.out)) << "room " << room;
        ASSERT_EQ(o.errors, whole.errors) << "room " << room;
    }
    for (size_t cut = 0; cut <= text.size(); cut++) {
        const conv_outcome o = drive(c, text, {cut}, text.size() * 8 + 64);
        ASSERT_EQ(hex(o.out), hex(whole.out)) << "cut at " << cut;
        ASSERT_EQ(o.errors, whole.errors) << "cut at " << cut;
        // A cut together with a small room exercises both at once.
        const conv_outcome p = drive(c, text, {cut}, 1 + cut % 9);
        ASSERT_EQ(hex(p.out), hex(whole.out)) << "cut at " << cut << " room " << 1 + cut % 9;
        ASSERT_EQ(p.errors, whole.errors) << "cut at " << cut;
    }
}

// Little-endian bytes of a run of UCS-2 units.
inline std::string ucs2le(const std::vector<uint16_t> &units)
{
    std::string s;
    for (uint16_t u : units) {
        s += (char)(u & 0xFF);
        s += (char)(u >> 8);
    }
    return s;
}

inline std::string ucs2le_text(const std::u16string &text)
{
    return ucs2le(std::vector<uint16_t>(text.begin(), text.end()));
}

#endif
