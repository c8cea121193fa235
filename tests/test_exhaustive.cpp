// Every small text against every behaviour, room and split: every text of
// one and two units drawn from classes that cover each kind of character the
// conversion treats apart, each also with an odd byte at its end, under every
// combination of the behaviour bits (set at open or by a control request),
// with output rooms 0 to 12 ending at an inaccessible page, split at every
// byte. Each run must end, write nothing past its room, keep its pointers and
// counts in step, return the non-identical count, and give exactly what one
// call with ample room gives. The one-shot entry is run at every room too.
// The UTF-8 and UTF-16LE modules' loops run the same space over their own
// forms' classes (each UTF-8 length and illegal shape, surrogate pairs and
// lone halves), and the reverse modules' loops into UTF-8 and UTF-16LE over
// pieces of ISO-2022-CN of each kind the reader treats apart.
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
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/iconv_common_impl.h"
#include "guarded_area.h"
#include "pairs/ISO2022-CN%UTF-16LE/iso2022cn_utf16le_loop.h"
#include "pairs/ISO2022-CN%UTF-8/iso2022cn_utf8_loop.h"
#include "pairs/UTF-16LE%ISO2022-CN/utf16le_iso2022cn_loop.h"
#include "pairs/UTF-8%ISO2022-CN/utf8_iso2022cn_loop.h"

namespace {

// One unit of each kind.
std::vector<uint16_t> unit_classes()
{
    std::vector<uint16_t> units = {
        'a',    '\n',   0x0000, 0x000E, 0x000F, 0x001B,  // ASCII, line feed, NUL, SO SI ESC
        0xFEFF, 0xFFFE, 0xFFFF, 0xD800, 0xDC00,          // mark, noncharacters, surrogates
        0x4E2D, 0x4E0F,                                  // GB 2312, CNS plane 2
        0xE000,                                          // no form, no transliteration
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

// Texts of one and two pieces of `classes`, each also with a byte more at
// its end.
std::vector<std::string> texts_of(const std::vector<std::string> &classes)
{
    std::vector<std::string> texts;
    for (const std::string &a : classes) {
        texts.push_back(a);
        for (const std::string &b : classes)
            texts.push_back(a + b);
    }
    const size_t whole = texts.size();
    for (size_t i = 0; i < whole; i++)
        texts.push_back(texts[i] + '\x42');
    return texts;
}

std::vector<std::string> small_texts()
{
    std::vector<std::string> classes;
    for (uint16_t u : unit_classes())
        classes.push_back(ucs2le({u}));
    return texts_of(classes);
}

// The same kinds in UTF-8 and in UTF-16LE, and what these forms add: a
// character beyond U+FFFF of CNS plane 3 and one without a form; for UTF-8
// each length of sequence and each illegal shape (a continuation byte alone,
// overlong forms, a surrogate, a value past U+10FFFF, a byte that never
// occurs, sequences cut short before the next piece); for UTF-16LE a
// surrogate pair and each lone half.
std::vector<std::string> unicode_classes(bool utf8)
{
    std::vector<unsigned> values;
    for (uint16_t u : unit_classes())
        if (!(u >= 0xD800 && u <= 0xDFFF))
            values.push_back(u);
    values.push_back(0x2000B);  // CNS plane 3 0x2144
    values.push_back(0x1F600);  // no form
    values.push_back(0x00B7);   // two bytes of UTF-8, GB 2312
    std::vector<std::string> classes;
    for (unsigned v : values) {
        unsigned char b[4];
        generic_iconv_state st{};
        const ssize_t n =
            utf8 ? output_utf8_char_body(&st, v, b, 4) : output_utf16_char_body(&st, v, b, 4);
        classes.emplace_back(reinterpret_cast<const char *>(b), (size_t)n);
    }
    if (utf8) {
        for (const char *ill : {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                                "\xF4\x90\x80\x80", "\xF5", "\xE4\xB8", "\xF0\xA0\x80"})
            classes.push_back(ill);
    } else {
        classes.push_back(std::string("\x00\xD8", 2));
        classes.push_back(std::string("\x00\xDC", 2));
    }
    return classes;
}

// Pieces of ISO-2022-CN of each kind the reader treats apart, for the
// reverse pairs: ASCII, a line feed, NUL, SO and SI, each G1 designation, a
// code pair (GB 2312's or CNS plane 1's under SO, two ASCII bytes under SI),
// one that GB 2312 maps below U+0800 (two bytes of UTF-8), one of an empty
// row, a single-shifted character of CNS plane 2 and one of plane 3 beyond
// U+FFFF (four bytes of UTF-8, a surrogate pair), each with its designation,
// a single shift without one, and illegal and cut escape sequences and a
// byte that never occurs.
std::vector<std::string> iso2022cn_classes()
{
    return {"a",
            "\n",
            std::string(1, '\0'),
            "\x0E",
            "\x0F",
            "\x1B$)A",
            "\x1B$)G",
            "\x1B$)E",
            "\x56\x50",
            "\x26\x21",
            "\x2A\x21",
            "\x1B$*H\x1BN\x21\x2D",
            "\x1B$+I\x1BO\x21\x44",
            "\x1BN\x21\x2D",
            "\x80",
            "\x1B$)Z",
            "\x1B$"};
}

// Every bit the conversion tests.
constexpr int BITS[] = {CB_IGNORE_NUL,          CB_REPLACE_INVALID,     CB_ILLEGAL_DISCARD,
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
    size_t before_error = SIZE_MAX;  // bytes written before the first EILSEQ
    bool operator==(const outcome &o) const { return out == o.out && errors == o.errors; }
};

// A source form: its descriptor, the loop that converts it (the module's own
// loop of its pair) and the bytes a caller skips after EILSEQ; for the
// reverse pairs, the target. ISO-2022-CN's reader takes escape sequences and
// shift functions with the character after them as one read: a call that
// ends after them consumes them alone, while one that has the character too
// reports an illegal one at their start, so a caller that skips a byte after
// EILSEQ meets other errors and reads other bytes as text. Where illegal
// input ends a call, what is written before the first EILSEQ is what the
// cuts must not change for such a source; everything, where it does not.
using loop_fn = size_t (*)(generic_iconv_state *, const char **, size_t *, char **, size_t *);
struct source_form {
    const encoding_desc *desc;
    loop_fn loop;
    size_t skip;
    const encoding_desc *to = &iso2022cn_desc;  // the target of the pair
};

size_t module_iconv(generic_iconv_state *st, const char **in, size_t *inleft, char **out,
                    size_t *outleft)
{
    return _icv_iconv(st, in, inleft, out, outleft);
}
// The UCS-2LE module through its entry points, as a host calls it.
const source_form UCS2LE = {&ucs2le_desc, module_iconv, 2};
const source_form UTF8 = {&utf8_desc, utf8_iso2022cn_iconv, 1};
const source_form UTF16LE = {&utf16le_desc, utf16le_iso2022cn_iconv, 2};
// The reverse pairs, ISO-2022-CN read into UTF-8 and into UTF-16LE.
const source_form TO_UTF8 = {&iso2022cn_desc, iso2022cn_utf8_iconv, 1, &utf8_desc};
const source_form TO_UTF16LE = {&iso2022cn_desc, iso2022cn_utf16le_iconv, 1, &utf16le_desc};

// Converts text as a caller would: the input up to `split` first, then the
// rest; `room` bytes of output a call, more for a character that needs more;
// a unit skipped after EILSEQ; the closing reset retried with more room.
outcome convert(const std::string &text, int word, bool by_request, size_t split, size_t room,
                guarded_area &area, const source_form &f = UCS2LE)
{
    outcome r;
    void *cd;
    if (by_request) {
        cd = f.desc == &ucs2le_desc ? _icv_open() : generic_icv_open_pair(f.desc, f.to);
        int w = word;
        EXPECT_EQ(_icv_iconvctl(cd, CTL_SET_BEHAVIOR, &w), 0);
    } else if (f.desc == &ucs2le_desc) {
        cd = _icv_open_attr(word, nullptr);
    } else {
        cd = generic_icv_open_pair(f.desc, f.to);
        static_cast<generic_iconv_state *>(cd)->behavior = word;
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
        const size_t ret = f.loop(st, &in, &inleft, &out, &outleft);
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
            if (err == EILSEQ && r.before_error == SIZE_MAX)
                r.before_error = r.out.size();
            r.errors.push_back(pos << 8 | (size_t)err);
            if (err != EILSEQ)
                break;
            pos = pos + f.skip < text.size() ? pos + f.skip : text.size();
            limit = limit < pos ? pos : limit;
        }
    }
    for (size_t rr = room;; rr = rr ? 2 * rr : 1) {
        char *const out0 = area.room(rr);
        char *out = out0;
        size_t outleft = rr;
        const size_t ret = f.loop(st, nullptr, nullptr, &out, &outleft);
        r.out.append(out0, (size_t)(out - out0));
        if (ret != (size_t)-1 || errno != E2BIG)
            break;
    }
    _icv_close(cd);
    return r;
}

// The errors of an outcome, for a failure's message: " at POS errno E" each.
std::string errors_of(const outcome &o)
{
    std::string s;
    for (size_t e : o.errors)
        s += " at " + std::to_string(e >> 8) + " errno " + std::to_string(e & 0xFF);
    return s;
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

void every_behaviour_room_and_split(const std::vector<std::string> &texts, const source_form &f,
                                    const char *what)
{
    gi_set_translit_library_path(IDEO_APPROX_PATH);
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
            const outcome whole = convert(text, word, by_request, text.size(), 64, area, f);
            const bool up_to_error =
                f.desc == &iso2022cn_desc &&
                !(word & (CB_REPLACE_INVALID | CB_ILLEGAL_DISCARD | CB_ILLEGAL_REPLACE_HEX));
            for (size_t room = 0; room <= 12; room++)
                for (size_t split = 0; split <= text.size(); split++) {
                    const outcome o = convert(text, word, by_request, split, room, area, f);
                    runs++;
                    const bool same =
                        up_to_error ? o.before_error == whole.before_error &&
                                          o.out.compare(0, o.before_error, whole.out, 0,
                                                        whole.before_error) == 0
                                    : o == whole;
                    ASSERT_TRUE(same) << "text " << hex(text) << " behaviour " << word
                                            << " room " << room << " split " << split << "\n got "
                                            << hex(o.out) << errors_of(o) << "\n one call "
                                            << hex(whole.out) << errors_of(whole);
                }
        }
        words_done++;
    }
    printf("exhaustive: %s: share %zu/%zu: %zu texts x %d behaviour words, %zu runs\n", what, k, n,
           texts.size(), N_WORDS, runs);
}

TEST(Exhaustive, SmallTextsEveryBehaviourRoomAndSplit)
{
    every_behaviour_room_and_split(small_texts(), UCS2LE, "UCS-2LE");
}

// The UTF-8 and UTF-16LE modules' own loops, with their forms' classes.
TEST(Exhaustive, Utf8SmallTextsEveryBehaviourRoomAndSplit)
{
    every_behaviour_room_and_split(texts_of(unicode_classes(true)), UTF8, "UTF-8");
}

TEST(Exhaustive, Utf16leSmallTextsEveryBehaviourRoomAndSplit)
{
    every_behaviour_room_and_split(texts_of(unicode_classes(false)), UTF16LE, "UTF-16LE");
}

// The reverse pairs' own loops, reading ISO-2022-CN into UTF-8 and UTF-16LE.
TEST(Exhaustive, Iso2022cnToUtf8SmallTextsEveryBehaviourRoomAndSplit)
{
    every_behaviour_room_and_split(texts_of(iso2022cn_classes()), TO_UTF8, "ISO-2022-CN to UTF-8");
}

TEST(Exhaustive, Iso2022cnToUtf16leSmallTextsEveryBehaviourRoomAndSplit)
{
    every_behaviour_room_and_split(texts_of(iso2022cn_classes()), TO_UTF16LE,
                                   "ISO-2022-CN to UTF-16LE");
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
    printf("exhaustive: one-shot entry: %zu texts x 4 flags x 13 rooms, %zu runs\n", texts.size(),
           runs);
}

}  // namespace
