// Every small text against every behaviour, room and split: every text of
// one and two units drawn from classes that cover each kind of character the
// conversion treats apart, each also with an odd byte at its end, under every
// combination of the behaviour bits (set at open or by a control request),
// with output rooms 0 to 12 ending at an inaccessible page, split at every
// byte. Each run must end, write nothing past its room, keep its pointers and
// counts in step, return the non-identical count, and give exactly what one
// call with ample room gives. The one-shot entry is run at every room too.
//
// The whole space is some tens of millions of runs. A test run takes a share
// of it, a different share every day (GI_EXHAUSTIVE_SHARE=k/n picks one, and
// GI_EXHAUSTIVE_SHARE=all takes it whole), and says what it covered.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunking.h"
#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/iconv_common_impl.h"
#include "guarded_area.h"

namespace {

// One unit of each kind.
std::vector<uint16_t> unit_classes()
{
    std::vector<uint16_t> units = {
        'a', '\n', 0x0000, 0x000E, 0x000F, 0x001B,  // ASCII, line feed, NUL, SO SI ESC
        0xFEFF, 0xFFFE, 0xFFFF, 0xD800, 0xDC00,     // mark, noncharacters, surrogates
        0x4E2D, 0x4E0F,                             // GB 2312, CNS plane 2
        0xE000,                                     // no form, no transliteration
        0x00AD, 0xF900, 0x00A9, 0x2028,  // transliterated to nothing, one, three, a line feed
    };
    // The first BMP character of each CNS plane that GB 2312 lacks.
    for (unsigned cs : {2u, 5u, 6u, 7u, 8u, 9u, 17u})  // CNS planes 1, 3 to 7, 15
        for (unsigned u = 0x80; u < 0x10000; u++)
            if (inc_charset(iso2022cn_bmp_lookup(u)) == cs) {
                units.push_back((uint16_t)u);
                break;
            }
    return units;
}

std::vector<std::string> small_texts()
{
    const std::vector<uint16_t> units = unit_classes();
    std::vector<std::string> texts;
    for (uint16_t a : units) {
        texts.push_back(ucs2le({a}));
        for (uint16_t b : units)
            texts.push_back(ucs2le({a, b}));
    }
    const size_t whole = texts.size();
    for (size_t i = 0; i < whole; i++)
        texts.push_back(texts[i] + '\x42');
    return texts;
}

// Every bit the conversion tests.
constexpr int BITS[] = {CB_IGNORE_NUL,         CB_REPLACE_INVALID,    CB_ILLEGAL_DISCARD,
                        CB_ILLEGAL_REPLACE_HEX, CB_ILLEGAL_RESTORE_HEX, CB_NON_ID_DISCARD,
                        CB_NON_ID_REPLACE_HEX,  CB_NON_ID_RESTORE_HEX,  CB_NON_ID_TRANSLITERATE};
constexpr int N_WORDS = 1 << (sizeof BITS / sizeof BITS[0]);

int behaviour_word(int k)
{
    int w = 0;
    for (size_t i = 0; i < sizeof BITS / sizeof BITS[0]; i++)
        if (k & (1 << i))
            w |= BITS[i];
    return w;
}

struct outcome {
    std::string out;
    std::vector<size_t> errors;  // position << 8 | errno
    bool operator==(const outcome &) const = default;
};

// Converts text as a caller would: the input up to `split` first, then the
// rest; `room` bytes of output a call, more for a character that needs more;
// two bytes skipped after EILSEQ; the closing reset retried with more room.
outcome convert(const std::string &text, int word, bool by_request, size_t split, size_t room,
                guarded_area &area)
{
    outcome r;
    void *cd;
    if (by_request) {
        cd = _icv_open();
        int w = word;
        EXPECT_EQ(_icv_iconvctl(cd, CTL_SET_BEHAVIOR, &w), 0);
    } else {
        cd = _icv_open_attr(word, nullptr);
    }
    EXPECT_NE(cd, (void *)-1);
    generic_iconv_state *st = static_cast<generic_iconv_state *>(cd);
    size_t pos = 0, limit = split, this_room = room;
    for (int calls = 0;; calls++) {
        if (calls > 200) {
            ADD_FAILURE() << "no end";
            break;
        }
        if (pos == limit && limit < text.size()) {
            limit = text.size();
            continue;
        }
        if (pos == text.size())
            break;
        const char *in = text.data() + pos;
        size_t inleft = limit - pos;
        char *const out0 = area.room(this_room);
        char *out = out0;
        size_t outleft = this_room;
        errno = 0;
        const size_t ret = _icv_iconv(cd, &in, &inleft, &out, &outleft);
        const int err = ret == (size_t)-1 ? errno : 0;
        const size_t used = (size_t)(in - (text.data() + pos)), written = (size_t)(out - out0);
        EXPECT_EQ(used + inleft, limit - pos);
        EXPECT_EQ(written + outleft, this_room);
        if (ret != (size_t)-1) {
            EXPECT_EQ(ret, st->num_non_identical);
        }
        r.out.append(out0, written);
        pos += used;
        if (err == E2BIG) {
            this_room = written == 0 && used == 0 ? (this_room ? 2 * this_room : 1) : room;
            continue;
        }
        this_room = room;
        if (err == EINVAL && limit < text.size()) {
            limit = text.size();
            continue;
        }
        if (err != 0) {
            r.errors.push_back(pos << 8 | (size_t)err);
            if (err != EILSEQ)
                break;
            pos = pos + 2 < text.size() ? pos + 2 : text.size();
            limit = limit < pos ? pos : limit;
        }
    }
    for (size_t rr = room;; rr = rr ? 2 * rr : 1) {
        char *const out0 = area.room(rr);
        char *out = out0;
        size_t outleft = rr;
        const size_t ret = _icv_iconv(cd, nullptr, nullptr, &out, &outleft);
        r.out.append(out0, (size_t)(out - out0));
        if (ret != (size_t)-1 || errno != E2BIG)
            break;
    }
    _icv_close(cd);
    return r;
}

// Which share of the space this run takes.
void share(size_t &k, size_t &n)
{
#ifdef GI_SANITIZE
    n = 32;
#else
    n = 4;
#endif
    k = (size_t)(time(nullptr) / 86400) % n;
    if (const char *s = getenv("GI_EXHAUSTIVE_SHARE")) {
        if (strcmp(s, "all") == 0)
            n = 1, k = 0;
        else if (sscanf(s, "%zu/%zu", &k, &n) != 2 || n == 0 || k >= n)
            ADD_FAILURE() << "GI_EXHAUSTIVE_SHARE is k/n or all";
    }
}

TEST(Exhaustive, SmallTextsEveryBehaviourRoomAndSplit)
{
    gi_set_translit_library_path(IDEO_APPROX_PATH);
    const std::vector<std::string> texts = small_texts();
    size_t k, n;
    share(k, n);
    guarded_area area;
    size_t runs = 0, words_done = 0;
    for (int wk = 0; wk < N_WORDS && !::testing::Test::HasFailure(); wk++) {
        const int word = behaviour_word(wk);
        for (size_t t = 0; t < texts.size() && !::testing::Test::HasFailure(); t++) {
            if ((t * N_WORDS + (size_t)wk) % n != k)
                continue;
            const std::string &text = texts[t];
            const bool by_request = (wk + t) % 2;
            const outcome whole = convert(text, word, by_request, text.size(), 64, area);
            for (size_t room = 0; room <= 12; room++)
                for (size_t split = 0; split <= text.size(); split++) {
                    const outcome o = convert(text, word, by_request, split, room, area);
                    runs++;
                    ASSERT_TRUE(o == whole)
                        << "text " << hex(text) << " behaviour " << word << " room " << room
                        << " split " << split << "\n got " << hex(o.out) << "\n one call "
                        << hex(whole.out);
                }
        }
        words_done++;
    }
    printf("exhaustive: share %zu/%zu: %zu texts x %d behaviour words, %zu runs\n", k, n,
           texts.size(), N_WORDS, runs);
}

// The one-shot entry at every room: nothing past the room, and what it
// writes is what it writes with ample room, or the start of it after E2BIG.
TEST(Exhaustive, OneShotAtEveryRoom)
{
    gi_set_translit_library_path(IDEO_APPROX_PATH);
    const std::vector<std::string> texts = small_texts();
    guarded_area area;
    size_t runs = 0;
    auto one_shot = [&](const std::string &text, int flag, size_t room, std::string &got,
                        int &err) {
        size_t inleft = text.size(), outleft = room;
        char *out = area.room(room);
        errno = 0;
        const size_t ret = _icv_iconvstr(text.data(), &inleft, out, &outleft, flag);
        err = ret == (size_t)-1 ? errno : 0;
        got.assign(out, room - outleft);
        return ret;
    };
    for (const std::string &text : texts)
        for (int flag = 0; flag < 4; flag++) {
            std::string whole, got;
            int whole_err, err;
            const size_t whole_ret = one_shot(text, flag, 64, whole, whole_err);
            ASSERT_NE(whole_err, E2BIG);
            for (size_t room = 0; room <= 12; room++) {
                const size_t ret = one_shot(text, flag, room, got, err);
                runs++;
                if (err == E2BIG) {
                    ASSERT_EQ(whole.compare(0, got.size(), got), 0)
                        << hex(text) << " flag " << flag << " room " << room;
                } else {
                    ASSERT_EQ(hex(got), hex(whole)) << hex(text) << " flag " << flag;
                    ASSERT_EQ(ret, whole_ret);
                    ASSERT_EQ(err, whole_err);
                }
            }
        }
    printf("exhaustive: one-shot entry: %zu texts x 4 flags x 13 rooms, %zu runs\n",
           texts.size(), runs);
}

} // namespace
