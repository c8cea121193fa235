// What the differential tests of the modules' own loops share: the loops
// under test, a transliteration with proposals of every shape, the comparison
// of two states of one pair (the record and both udata blocks with their
// snapshots), and one call of every loop on its own state, checked against
// the first loop's.
#ifndef TESTS_LOOP_DIFFERENTIAL_H
#define TESTS_LOOP_DIFFERENTIAL_H

#include <errno.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunking.h"
#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_vector.h"
#include "guarded_area.h"

using loop_fn = size_t (*)(generic_iconv_state *, const char **, size_t *, char **, size_t *);

struct loop_under_test {
    const char *name;
    loop_fn fn;
};

// The loop Loop with the runs' vector steps held to 16 bytes (SSE2) for the
// call: beside the same loop at the machine's own width, both widths run on
// a machine that has wider steps.
template <loop_fn Loop>
size_t with_sse2_steps(generic_iconv_state *st, const char **in, size_t *inleft, char **out,
                       size_t *outleft)
{
    const unsigned was = gi_set_vector_bytes(16);
    const size_t ret = Loop(st, in, inleft, out, outleft);
    gi_set_vector_bytes(was);
    return ret;
}

// A transliteration with proposals of every shape: none, nothing, one value,
// several, and one the target lacks.
inline int fake_transliterate(unsigned *proposal, unsigned *proposal_len, const unsigned *ucs4,
                              unsigned)
{
    switch (ucs4[0] % 5) {
    case 0:
        return 0;
    case 1:
        *proposal_len = 0;
        return 1;
    case 2:
        proposal[0] = 'x';
        *proposal_len = 4;
        return 1;
    case 3:
        proposal[0] = 0x4E2D;
        proposal[1] = '\n';
        proposal[2] = 'y';
        *proposal_len = 12;
        return 1;
    default:
        proposal[0] = 0x0085;
        *proposal_len = 4;
        return 1;
    }
}

// Every field of two states of a pair of a Unicode form and ISO-2022-CN, in
// either direction, that a conversion may change.
inline ::testing::AssertionResult same_states(const generic_iconv_state *a,
                                              const generic_iconv_state *b)
{
#define SAME(f)                                                                                    \
    if (a->f != b->f)                                                                              \
    return ::testing::AssertionFailure() << #f << ": " << a->f << " != " << b->f
    SAME(_errno);
    SAME(behavior);
    SAME(num_non_identical);
    SAME(raw_byte_written);
    SAME(via_iconvstr);
    SAME(compose_buf_len);
    SAME(hex_buf_len);
    SAME(raw_bytes_len);
    for (int i = 0; i < a->hex_buf_len; i++) {
        SAME(hex_buf[i]);
    }
    for (int i = 0; i < a->compose_buf_len; i++) {
        SAME(compose_buf[i]);
    }
    for (unsigned i = 0; i < a->raw_bytes_len && i < GI_RAW_BYTES; i++) {
        SAME(raw_bytes[i]);
    }
    // Whichever side each encoding is on. Of the Unicode forms only UCS-2LE
    // keeps a udata; UTF-8 and UTF-16LE have none.
    const bool iso_first = a->from_enc == &iso2022cn_desc;
    const encoding_desc *unicode = iso_first ? a->to_enc : a->from_enc;
    if (unicode == &ucs2le_desc) {
        const unicode_udata *ua =
            static_cast<const unicode_udata *>(iso_first ? a->to_enc_udata : a->from_enc_udata);
        const unicode_udata *ub =
            static_cast<const unicode_udata *>(iso_first ? b->to_enc_udata : b->from_enc_udata);
        if (ua->_endian_set != ub->_endian_set || ua->_little_endian != ub->_little_endian ||
            ua->_bom_written != ub->_bom_written)
            return ::testing::AssertionFailure() << "UCS-2LE udata";
    }
    const iso2022cn_udata *wa =
        static_cast<const iso2022cn_udata *>(iso_first ? a->from_enc_udata : a->to_enc_udata);
    const iso2022cn_udata *wb =
        static_cast<const iso2022cn_udata *>(iso_first ? b->from_enc_udata : b->to_enc_udata);
    const iso2022cn_states *sa[] = {&wa->curr_states, &wa->saved_states};
    const iso2022cn_states *sb[] = {&wb->curr_states, &wb->saved_states};
    for (int i = 0; i < 2; i++) {
        const char *which = i ? "snapshot" : "state";
#define SAME_W(f)                                                                                  \
    if (sa[i]->f != sb[i]->f)                                                                      \
    return ::testing::AssertionFailure()                                                           \
           << "ISO-2022-CN " << which << " " #f ": " << sa[i]->f << " != " << sb[i]->f
        SAME_W(_gstate);
        SAME_W(_recover_gstate);
        SAME_W(_gset);
        SAME_W(_recover_gset);
        SAME_W(_g1);
        SAME_W(_g2);
        SAME_W(_g3);
        SAME_W(_recover_g1);
        SAME_W(_recover_g2);
        SAME_W(_recover_g3);
        SAME_W(_shift);
        SAME_W(_newline);
        SAME_W(_out_cs);
        SAME_W(_opts);
#undef SAME_W
    }
#undef SAME
    return ::testing::AssertionSuccess();
}

// Text shaped as a manual page is: lines of ASCII, short ones ("[", ".br",
// empty) and long ones, most of them after a line that held Chinese, so that
// each owes the set's designation before its first character; Chinese words
// within and at the ends of lines, from `chinese` (one or two SO sets);
// lines of a length around the vector steps' sixteen and thirty-two units;
// and now and then a unit from `odd` (values whose low byte is a line feed
// or ASCII but that are not ASCII, NUL, the controls without a form, and
// controls with one, as a tab) inside the ASCII, where a step has to stop.
inline std::vector<unsigned> manual_page_text(std::mt19937 &rng,
                                              const std::vector<unsigned> &chinese,
                                              const std::vector<unsigned> &odd)
{
    static const char *const words[] = {".br", "[", "]",   "|", ".B \\-p",     ".TP",
                                        "",    " ", "-- ", "%", ".I filename", "total 16.15"};
    std::vector<unsigned> text;
    auto ascii = [&](size_t n) {
        for (size_t i = 0; i < n; i++)
            text.push_back(0x20 + (unsigned)(rng() % 0x5F));
    };
    const size_t lines = 1 + rng() % 12;
    for (size_t l = 0; l < lines; l++) {
        const size_t start = text.size();
        if (rng() % 3 == 0) {
            const size_t n = 1 + rng() % 4;
            for (size_t i = 0; i < n; i++)
                text.push_back(chinese[rng() % chinese.size()]);
        }
        switch (rng() % 4) {
        case 0:
            for (const char *p = words[rng() % std::size(words)]; *p; p++)
                text.push_back((unsigned char)*p);
            break;
        case 1:
            ascii(std::vector<size_t>{14, 15, 16, 17, 30, 31, 32, 33}[rng() % 8]);
            break;
        case 2:
            ascii(rng() % 48);
            break;
        default:
            ascii(rng() % 6);
            text.push_back(chinese[rng() % chinese.size()]);
            ascii(rng() % 20);
            break;
        }
        if (rng() % 10 == 0)
            text.insert(text.begin() + (long)(start + rng() % (text.size() - start + 1)),
                        odd[rng() % odd.size()]);
        const size_t feeds = rng() % 5 == 0 ? 2 + rng() % 2 : 1;
        for (size_t i = 0; i < feeds; i++)
            text.push_back('\n');
    }
    return text;
}

// The characters of U+4E00-U+9FA5 that the writer takes from GB 2312 and
// those it takes from CNS plane 1.
struct so_set_characters {
    std::vector<unsigned> gb, cns1;
    so_set_characters()
    {
        for (unsigned u = 0x4E00; u < 0x9FA6; u++) {
            unsigned c = 0;
            if (iso2022cn_desc.ucs4_to_inc(&c, &u, 4) <= 0)
                continue;
            if (inc_charset(c) == CS_GB2312)
                gb.push_back(u);
            else if (inc_charset(c) == CS_CNS1)
                cns1.push_back(u);
        }
    }
};

// Lines of ASCII of every length from 1 to 40 after a line that used an SO
// set, each with a Chinese word inside or at one end of it: none to eleven
// characters (around the longest the ASCII steps write themselves), of
// GB 2312 only, of CNS plane 1 only, or switching from one to the other
// within the word; now and then a unit from `odd` (plane 2, unmapped, NUL,
// a control) within or after the word, and a line feed after it, two, or
// none (the next line then goes on).
inline std::vector<unsigned> lines_with_words_text(std::mt19937 &rng,
                                                   const std::vector<unsigned> &gb,
                                                   const std::vector<unsigned> &cns1,
                                                   const std::vector<unsigned> &odd)
{
    std::vector<unsigned> text = {gb[rng() % gb.size()], '\n'};
    auto ascii = [&](size_t n) {
        for (size_t i = 0; i < n; i++)
            text.push_back(0x20 + (unsigned)(rng() % 0x5F));
    };
    const size_t lines = 1 + rng() % 6;
    for (size_t l = 0; l < lines; l++) {
        const size_t len = 1 + rng() % 40;
        const size_t at = rng() % (len + 1);
        ascii(at);
        const size_t word = std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11}[rng() % 11];
        const unsigned kind = rng() % 3;
        const size_t switch_at = rng() % (word + 1);
        for (size_t i = 0; i < word; i++) {
            const bool first = kind == 0 || (kind == 2 && i < switch_at);
            const std::vector<unsigned> &set = first ? gb : cns1;
            text.push_back(set[rng() % set.size()]);
            if (rng() % 16 == 0)
                text.push_back(odd[rng() % odd.size()]);
        }
        ascii(len - at);
        const size_t feeds = rng() % 8 == 0 ? 0 : rng() % 6 == 0 ? 2 : 1;
        for (size_t i = 0; i < feeds; i++)
            text.push_back('\n');
    }
    return text;
}

// One call of every loop on its own state, with the same input and room;
// returns the engine's outcome after checking that the others match it.
struct call_outcome {
    size_t ret;
    int err;
    size_t consumed;
    size_t written;
};

template <size_t N_LOOPS>
call_outcome call_all(const loop_under_test (&LOOPS)[N_LOOPS],
                      generic_iconv_state *const (&sts)[N_LOOPS], const std::string *text,
                      size_t pos, size_t len, size_t room, bool reset_with_output,
                      const std::string &trace)
{
    call_outcome first{};
    std::string first_buf;
    // The room ends right before an inaccessible page: a loop that touches
    // a byte past it, even to put back what was there, faults at once; the
    // bytes of the room past what a loop reports are compared as well.
    static thread_local guarded_rooms rooms;
    for (size_t k = 0; k < N_LOOPS; k++) {
        char *const area = rooms.room(room, '\xA5');
        const char *in = text ? text->data() + pos : nullptr;
        size_t inleft = len;
        char *out = area;
        size_t outleft = room;
        errno = -1;
        size_t ret;
        if (text)
            ret = LOOPS[k].fn(sts[k], &in, &inleft, &out, &outleft);
        else if (reset_with_output)
            ret = LOOPS[k].fn(sts[k], nullptr, nullptr, &out, &outleft);
        else
            ret = LOOPS[k].fn(sts[k], nullptr, nullptr, nullptr, nullptr);
        call_outcome o{ret, errno, text ? (size_t)(in - (text->data() + pos)) : 0,
                       (size_t)(out - area)};
        const std::string buf(area, room);
        EXPECT_EQ(o.written + outleft, room) << LOOPS[k].name << trace;
        if (text) {
            EXPECT_EQ(o.consumed + inleft, len) << LOOPS[k].name << trace;
        }
        if (k == 0) {
            first = o;
            first_buf = buf;
            continue;
        }
        EXPECT_EQ(o.ret, first.ret) << LOOPS[k].name << trace;
        EXPECT_EQ(o.err, first.err) << LOOPS[k].name << trace;
        EXPECT_EQ(o.consumed, first.consumed) << LOOPS[k].name << trace;
        EXPECT_EQ(o.written, first.written) << LOOPS[k].name << trace;
        EXPECT_EQ(hex(buf), hex(first_buf)) << LOOPS[k].name << trace;
        EXPECT_TRUE(same_states(sts[0], sts[k])) << LOOPS[k].name << trace;
    }
    return first;
}

// One text through every loop under test in the same random sequence of
// calls: input cuts, rooms from 0, control requests changing the behaviour
// word (drawn from `behaviours`), resets with and without output between
// calls, skips after EILSEQ, then the closing reset. open(behaviour) opens a
// state of the pair; every call is checked by call_all.
template <size_t N_LOOPS, size_t N_BEHAVIOURS, class Open>
void same_calls_on_every_loop(const loop_under_test (&LOOPS)[N_LOOPS],
                              const int (&behaviours)[N_BEHAVIOURS], Open open, std::mt19937 &rng,
                              const std::string &text)
{
    const int behavior = behaviours[rng() % N_BEHAVIOURS];
    generic_iconv_state *sts[N_LOOPS];
    for (auto &st : sts)
        st = open(behavior);
    std::string trace = "\n text " + hex(text) + "\n behaviour " + std::to_string(behavior);
    size_t pos = 0;
    for (int calls = 0; calls < 400 && !::testing::Test::HasFailure(); calls++) {
        const unsigned what = rng() % 100;
        if (what < 6) {
            // A control request between calls.
            const int b = behaviours[rng() % N_BEHAVIOURS];
            for (auto &st : sts)
                st->behavior = b;
            trace += "\n behaviour " + std::to_string(b);
            continue;
        }
        if (what < 10) {
            // A reset in the middle of the text, with or without output.
            const bool with_output = rng() % 2;
            const size_t room = rng() % 4;
            trace += "\n reset room " + std::to_string(with_output ? room : 0);
            call_all(LOOPS, sts, nullptr, 0, 0, room, with_output, trace);
            continue;
        }
        if (pos >= text.size())
            break;
        const size_t left = text.size() - pos;
        const size_t len = rng() % 3 ? left : rng() % (left + 1);
        const size_t room = rng() % 4 == 0 ? 4096 : rng() % 17;
        trace += "\n call at " + std::to_string(pos) + " len " + std::to_string(len) + " room " +
                 std::to_string(room);
        call_outcome o = call_all(LOOPS, sts, &text, pos, len, room, false, trace);
        pos += o.consumed;
        if (o.err == EILSEQ)
            pos += rng() % 3;
        else if (o.err == EINVAL && len == left)
            pos = text.size();
    }
    trace += "\n final reset";
    call_all(LOOPS, sts, nullptr, 0, 0, 64, true, trace);
    for (auto &st : sts)
        close_state(st);
}

#endif
