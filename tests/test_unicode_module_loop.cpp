// The UTF-8 and UTF-16LE modules' own conversion loops against the engine's
// loop through the descriptors, as for the UCS-2LE module: four states of
// the same pair run the same calls (the engine's loop, the pair's loop one
// character at a time, the pair's loop with its run at the machine's vector
// width and with SSE2 steps), and after every call
// each must leave exactly what the engine's loop leaves: result, errno, both
// pointers and counts, every byte of the output area and of a guard zone
// past it, the state record and the writer's state with its snapshot.
//
// The texts hold characters of every kind the conversion treats apart, those
// beyond U+FFFF that the CNS planes hold among them, and each form's own
// illegal shapes: for UTF-8 a sequence cut short inside the text and at its
// end, a continuation byte alone, overlong forms, surrogates, values past
// U+10FFFF and bytes that never occur; for UTF-16LE a lone high or low
// surrogate and a pair cut at the end.
#include <errno.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encodings/ISO2022-CN.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "engine_fixture.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "loop_differential.h"
#include "encodings/ISO2022-CN_policy.h"
#include "encodings/UTF-8_policy.h"
#include "pairs/ISO2022-CN%UTF-8/iso2022cn_utf8_run.h"
#include "pairs/UTF-16LE%ISO2022-CN/utf16le_iso2022cn_loop.h"
#include "pairs/UTF-8%ISO2022-CN/utf8_iso2022cn_loop.h"
#include "pairs/UTF-8%ISO2022-CN/utf8_iso2022cn_run.h"

namespace {

const loop_under_test UTF8_LOOPS[] = {
    {"engine", generic_iconv_by_descriptors},
    {"UTF-8 module per character", utf8_iso2022cn_iconv_per_char},
    {"UTF-8 module with runs", utf8_iso2022cn_iconv},
    {"UTF-8 module with runs, SSE2 steps", with_sse2_steps<utf8_iso2022cn_iconv>},
};
const loop_under_test UTF16LE_LOOPS[] = {
    {"engine", generic_iconv_by_descriptors},
    {"UTF-16LE module per character", utf16le_iso2022cn_iconv_per_char},
    {"UTF-16LE module with runs", utf16le_iso2022cn_iconv},
    {"UTF-16LE module with runs, SSE2 steps", with_sse2_steps<utf16le_iso2022cn_iconv>},
};
constexpr size_t N_LOOPS = 4;

// Values of every kind the conversion treats apart, sorted by kind; the
// kinds 0, 1, 7 and 8 are common text (ASCII, line feeds, GB 2312, CNS
// plane 1).
std::vector<std::vector<unsigned>> make_pool()
{
    std::vector<unsigned> ascii, by_cs[CS_COUNT], unmapped, beyond_mapped, beyond_unmapped;
    for (unsigned u = 0x20; u < 0x7F; u++)
        ascii.push_back(u);
    for (unsigned u = 0x80; u < 0x30000; u++) {
        if (unicode_value_is_illegal(u) || u == 0xFEFF)
            continue;
        unsigned c = 0;
        if (iso2022cn_desc.ucs4_to_inc(&c, &u, 4) <= 0)
            (u < 0x10000 ? unmapped : beyond_unmapped).push_back(u);
        else if (u < 0x10000)
            by_cs[inc_charset(c)].push_back(u);
        else
            beyond_mapped.push_back(u);
    }
    beyond_unmapped.push_back(0x10FFFF);
    std::vector<std::vector<unsigned>> kinds = {
        ascii, {'\n'}, {0}, {0x0E, 0x0F, 0x1B}, {0xFEFF}, unmapped, beyond_unmapped,
    };
    for (unsigned cs = CS_GB2312; cs < CS_COUNT; cs++)
        if (!by_cs[cs].empty())
            kinds.push_back(by_cs[cs]);
    kinds.push_back(beyond_mapped);
    return kinds;
}

std::string utf8(unsigned u)
{
    unsigned char b[4];
    generic_iconv_state st{};
    const ssize_t n = output_utf8_char_body(&st, u, b, 4);
    return std::string(reinterpret_cast<const char *>(b), (size_t)n);
}

std::string utf16le(unsigned u)
{
    unsigned char b[4];
    generic_iconv_state st{};
    const ssize_t n = output_utf16_char_body(&st, u, b, 4);
    return std::string(reinterpret_cast<const char *>(b), (size_t)n);
}

// Each form's illegal shapes: ill-formed sequences of every length, a
// noncharacter the Unicode forms refuse as UCS-2LE does.
const char *const UTF8_ILLEGAL[] = {
    "\x80",
    "\xBF",
    "\xC0\x80",
    "\xC1\xBF",
    "\xE0\x80\x80",
    "\xE0\x9F\xBF",
    "\xE0\x82\xB7",  // U+00B7 and U+0391, which GB 2312 holds, in overlong forms
    "\xE0\x8E\x91",
    "\xED\xA0\x80",
    "\xED\xBF\xBF",
    "\xF0\x80\x80\x80",
    "\xF0\x8F\xBF\xBF",
    "\xF4\x90\x80\x80",
    "\xF5\x80",
    "\xFF",
    "\xE4\xB8",
    "\xF0\xA0\x80",
    "\xF0\xA0",
    "\xEF\xBF\xBE",
    "\xEF\xBF\xBF",
};
const char *const UTF16LE_ILLEGAL[] = {
    "\x00\xD8", "\xFF\xDB", "\x00\xDC", "\xFF\xDF", "\x00\xD8\x00\xD8", "\xFE\xFF", "\xFF\xFF",
};
const size_t UTF16LE_ILLEGAL_LEN[] = {2, 2, 2, 2, 4, 2, 2};

struct form {
    std::string (*encode)(unsigned);
    bool utf8;
};

std::string random_text(std::mt19937 &rng, const std::vector<std::vector<unsigned>> &pool,
                        const form &f)
{
    std::string text;
    const size_t runs = rng() % 12;
    for (size_t r = 0; r < runs; r++) {
        const unsigned what = rng() % 12;
        if (what == 0) {
            // Hex text, whole, broken or cut short.
            static const char *const hex_text[] = {"IL--41",  "NI--0E", "IL--0f",  "NI--1B",
                                                   "IL--",    "NI-",    "IIL--0F", "IL--4G",
                                                   "NIL--85", "IL--8"};
            for (const char *p = hex_text[rng() % std::size(hex_text)]; *p; p++)
                text += f.encode((unsigned char)*p);
            continue;
        }
        if (what == 1) {
            if (f.utf8) {
                text += UTF8_ILLEGAL[rng() % std::size(UTF8_ILLEGAL)];
            } else {
                const size_t k = rng() % std::size(UTF16LE_ILLEGAL);
                text.append(UTF16LE_ILLEGAL[k], UTF16LE_ILLEGAL_LEN[k]);
            }
            continue;
        }
        const size_t k = rng() % 3 ? std::vector<size_t>{0, 1, 7, 8, pool.size() - 1}[rng() % 5]
                                   : rng() % pool.size();
        const std::vector<unsigned> &kind = pool[k];
        const size_t len = 1 + rng() % (k == 0 || k >= 7 ? 24 : 3);
        for (size_t i = 0; i < len; i++)
            text += f.encode(kind[rng() % kind.size()]);
    }
    // Now and then a character cut at the end: inside a UTF-8 sequence, a
    // surrogate pair, or a unit.
    if (rng() % 8 == 0 && !text.empty())
        text.pop_back();
    return text;
}

const int BEHAVIOURS[] = {
    0,
    CB_NON_ID_DISCARD,
    CB_NON_ID_REPLACE_HEX,
    CB_NON_ID_TRANSLITERATE,
    CB_ILLEGAL_DISCARD,
    CB_REPLACE_INVALID,
    CB_ILLEGAL_REPLACE_HEX,
    CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD,
    CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
    CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX,
    CB_REPLACE_INVALID | CB_NON_ID_TRANSLITERATE | CB_IGNORE_NUL,
    CB_ILLEGAL_RESTORE_HEX,
    CB_NON_ID_RESTORE_HEX | CB_NON_ID_REPLACE_HEX,
    CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX | CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_DISCARD,
    CB_ILLEGAL_RESTORE_HEX | CB_ILLEGAL_DISCARD | CB_IGNORE_NUL,
};

auto opener(const encoding_desc *from)
{
    return [from](int behavior) {
        generic_iconv_state *st = open_state(from, &iso2022cn_desc, behavior);
        st->transliterate_fn = fake_transliterate;
        return st;
    };
}

#ifdef GI_SANITIZE
constexpr int TEXTS = 4000;
#else
constexpr int TEXTS = 20000;
#endif

void same_as_the_engine_whatever_the_calls(const loop_under_test (&loops)[N_LOOPS],
                                           const encoding_desc *from, const form &f)
{
    const auto pool = make_pool();
    std::mt19937 rng(20261221);
    for (int t = 0; t < TEXTS && !::testing::Test::HasFailure(); t++) {
        const std::string text = random_text(rng, pool, f);
        same_calls_on_every_loop(loops, BEHAVIOURS, opener(from), rng, text);
    }
}

// The one-shot string entry: its NUL rule and its handling of an incomplete
// last character, then the closing reset, as it runs them.
void same_as_the_engine_for_one_shot_strings(const loop_under_test (&loops)[N_LOOPS],
                                             const encoding_desc *from, const form &f)
{
    const auto pool = make_pool();
    const auto open_pair = opener(from);
    std::mt19937 rng(1922);
    for (int t = 0; t < 20000 && !::testing::Test::HasFailure(); t++) {
        const std::string text = random_text(rng, pool, f);
        const int flag = (int)(rng() % 4) | (rng() % 2 ? 0 : CB_ILLEGAL_RESTORE_HEX) |
                         (rng() % 2 ? 0 : CB_NON_ID_RESTORE_HEX);
        const size_t room = rng() % 2 ? text.size() * 4 + 8 : rng() % 24;
        generic_iconv_state *sts[N_LOOPS];
        for (auto &st : sts) {
            st = open_pair(flag);
            st->via_iconvstr = 1;
        }
        const std::string trace = "\n text " + hex(text) + "\n flag " + std::to_string(flag) +
                                  " room " + std::to_string(room);
        call_outcome o = call_all(loops, sts, &text, 0, text.size(), room, false, trace);
        if (o.err != E2BIG)
            call_all(loops, sts, nullptr, 0, 0, room - o.written, true, trace + "\n closing reset");
        for (auto &st : sts)
            close_state(st);
    }
}

const form UTF8 = {utf8, true};
const form UTF16LE = {utf16le, false};

TEST(UnicodeModuleLoop, Utf8SameAsTheEngineLoopWhateverTheCallsAndRooms)
{
    same_as_the_engine_whatever_the_calls(UTF8_LOOPS, &utf8_desc, UTF8);
}

TEST(UnicodeModuleLoop, Utf8SameAsTheEngineLoopForOneShotStrings)
{
    same_as_the_engine_for_one_shot_strings(UTF8_LOOPS, &utf8_desc, UTF8);
}

TEST(UnicodeModuleLoop, Utf16leSameAsTheEngineLoopWhateverTheCallsAndRooms)
{
    same_as_the_engine_whatever_the_calls(UTF16LE_LOOPS, &utf16le_desc, UTF16LE);
}

TEST(UnicodeModuleLoop, Utf16leSameAsTheEngineLoopForOneShotStrings)
{
    same_as_the_engine_for_one_shot_strings(UTF16LE_LOOPS, &utf16le_desc, UTF16LE);
}

// What the UTF-8 runs take on their own, in one call of the run with ample
// room, as the engine's loop converts it: lines of ASCII and of both SO sets
// (switching between them inside SO, a line's designation owed after a line
// feed, the set's characters of two bytes of UTF-8), and for the reverse run
// single-shifted characters too, those beyond U+FFFF among them; the
// forward run under writing options as well. The differential tests show
// that the runs convert as the loop does; this one that they convert common
// text themselves, not through the loop.
generic_iconv_state *open_with_options(const encoding_desc *from, const encoding_desc *to,
                                       unsigned opts)
{
    generic_iconv_state *st = open_state(from, to, 0);
    if (opts != 0) {
        static_cast<iso2022cn_udata *>(st->to_enc_udata)->curr_states._opts = opts;
        static_cast<iso2022cn_udata *>(st->to_enc_udata)->saved_states._opts = opts;
    }
    return st;
}

template <class Run, class Source, class Target>
std::string run_once(const encoding_desc *from, const encoding_desc *to, const std::string &text,
                     unsigned opts = 0)
{
    generic_iconv_state *st = open_with_options(from, to, opts);
    Source src(st);
    Target tgt(st);
    std::string out(text.size() * 4 + 16, '\0');
    const char *in = text.data();
    size_t inleft = text.size();
    unsigned char *o = reinterpret_cast<unsigned char *>(out.data());
    size_t outleft = out.size();
    Run::run(st, src, tgt, in, inleft, o, outleft);
    EXPECT_EQ(inleft, 0u) << "the run left " << hex(std::string(in, inleft));
    out.resize(out.size() - outleft);
    close_state(st);
    return out;
}

// ... where `non_identical` characters have no form.
std::string engine_once(const encoding_desc *from, const encoding_desc *to,
                        const std::string &text, unsigned opts = 0, size_t non_identical = 0)
{
    generic_iconv_state *st = open_with_options(from, to, opts);
    std::string out(text.size() * 4 + 16, '\0');
    const char *in = text.data();
    size_t inleft = text.size();
    char *o = out.data();
    size_t outleft = out.size();
    EXPECT_EQ(generic_iconv_by_descriptors(st, &in, &inleft, &o, &outleft), non_identical);
    EXPECT_EQ(inleft, 0u);
    out.resize(out.size() - outleft);
    close_state(st);
    return out;
}

TEST(UnicodeModuleLoop, Utf8RunsTakeCommonTextThemselves)
{
    // 中 and 文 GB 2312, 華 and 國 CNS plane 1 only, · and Ω GB 2312 in two
    // bytes of UTF-8.
    const std::string text = "Plain ASCII, then \xE4\xB8\xAD\xE6\x96\x87\xE8\x8F\xAF"
                             "\xE5\x9C\x8B\xE4\xB8\xAD\xE6\x96\x87 and back\n"
                             "owed \xE4\xB8\xAD\n\xE8\x8F\xAF\xE5\x9C\x8B\xC2\xB7\xCE\xA9\n";
    const std::string iso = engine_once(&utf8_desc, &iso2022cn_desc, text);
    EXPECT_EQ(hex((run_once<utf8_iso2022cn_run, utf8_source, iso2022cn_target>(
                  &utf8_desc, &iso2022cn_desc, text))),
              hex(iso));

    // 丏 CNS plane 2, 𠀋 (U+2000B) CNS plane 3 0x2144, 㐡 plane 3 in the BMP.
    const std::string beyond = text + "\xE4\xB8\x8F \xF0\xA0\x80\x8B\xE3\x90\xA1 end";
    const std::string back = engine_once(&iso2022cn_desc, &utf8_desc,
                                         engine_once(&utf8_desc, &iso2022cn_desc, beyond));
    EXPECT_EQ(hex(back), hex(beyond));
    EXPECT_EQ(hex((run_once<iso2022cn_utf8_run, iso2022cn_source, utf8_target>(
                  &iso2022cn_desc, &utf8_desc, engine_once(&utf8_desc, &iso2022cn_desc, beyond)))),
              hex(beyond));

    // Under writing options: SO again after a designation in SO, GB 2312's
    // 中文 kept in CNS plane 1 after 華國, a character only ISO-IR-165 holds
    // (without that option its "?"), and plane 3's two "?" under RFC 1922's
    // first repertoire.
    const std::string with_ir165 = beyond + utf8(iso_ir165_enc_tab[0].ucs4) + "\n";
    const struct {
        unsigned opts;
        size_t non_identical;
    } cases[] = {
        {ISO2022CN_W_SO_AFTER_DESIGNATION, 1},
        {ISO2022CN_W_KEEP_SO_SET, 1},
        {ISO2022CN_W_PEER_FRIENDLY, 1},
        {ISO2022CN_W_ISO_IR_165 | ISO2022CN_W_KEEP_SO_SET, 0},
        {ISO2022CN_W_REPERTOIRE_CN | ISO2022CN_W_SO_AFTER_DESIGNATION, 3},
    };
    const std::string plain = engine_once(&utf8_desc, &iso2022cn_desc, with_ir165, 0, 1);
    for (const auto &k : cases) {
        const unsigned opts = k.opts;
        SCOPED_TRACE("options " + std::to_string(opts));
        const std::string want =
            engine_once(&utf8_desc, &iso2022cn_desc, with_ir165, opts, k.non_identical);
        EXPECT_NE(hex(want), hex(plain));
        EXPECT_EQ(hex((run_once<utf8_iso2022cn_run, utf8_source, iso2022cn_target>(
                      &utf8_desc, &iso2022cn_desc, with_ir165, opts))),
                  hex(want));
    }
}

// The same calls on every loop, each conversion from `from` opened with the
// writing options opts.
void same_calls_under_options(const loop_under_test (&loops)[N_LOOPS], const encoding_desc *from,
                              std::mt19937 &rng, const std::string &text, unsigned opts)
{
    auto open = [from, opts](int behavior) {
        generic_iconv_state *st = opener(from)(behavior);
        static_cast<iso2022cn_udata *>(st->to_enc_udata)->curr_states._opts = opts;
        static_cast<iso2022cn_udata *>(st->to_enc_udata)->saved_states._opts = opts;
        return st;
    };
    SCOPED_TRACE("options " + std::to_string(opts));
    same_calls_on_every_loop(loops, BEHAVIOURS, open, rng, text);
}

// With writing options drawn at random for each text: both runs compiled
// for the two that change the common text, the rest read as they go.
void same_as_the_engine_under_writing_options(const loop_under_test (&loops)[N_LOOPS],
                                              const encoding_desc *from, const form &f)
{
    auto pool = make_pool();
    std::vector<unsigned> ir165;
    for (const cns_enc_rec &r : iso_ir165_enc_tab)
        ir165.push_back(r.ucs4);
    pool.push_back(ir165);
    std::mt19937 rng(2026122023);
    for (int t = 0; t < TEXTS / 4 && !::testing::Test::HasFailure(); t++) {
        const std::string text = random_text(rng, pool, f);
        const unsigned opts = rng() % (ISO2022CN_W_ALL + 1);
        if ((opts & ISO2022CN_W_REPERTOIRE) == ISO2022CN_W_REPERTOIRE)
            continue;  // no such repertoire
        same_calls_under_options(loops, from, rng, text, opts);
    }
}

TEST(UnicodeModuleLoop, Utf8SameAsTheEngineLoopUnderWritingOptions)
{
    same_as_the_engine_under_writing_options(UTF8_LOOPS, &utf8_desc, UTF8);
}

TEST(UnicodeModuleLoop, Utf16leSameAsTheEngineLoopUnderWritingOptions)
{
    same_as_the_engine_under_writing_options(UTF16LE_LOOPS, &utf16le_desc, UTF16LE);
}

// Text shaped as manual pages (loop_differential.h), with and without
// writing options, in every loop, whatever the calls and rooms.
void same_as_the_engine_on_lines_after_chinese(const loop_under_test (&loops)[N_LOOPS],
                                               const encoding_desc *from, const form &f)
{
    std::vector<unsigned> chinese;
    for (unsigned u = 0x4E00; u < 0x9FA6 && chinese.size() < 4000; u++) {
        unsigned c = 0;
        if (iso2022cn_desc.ucs4_to_inc(&c, &u, 4) > 0 &&
            (inc_charset(c) == CS_GB2312 || (u % 7 == 0 && inc_charset(c) == CS_CNS1)))
            chinese.push_back(u);
    }
    const std::vector<unsigned> odd = {0x0000, 0x000E, 0x000F, 0x001B, 0x008A, 0x00A0,
                                       0x010A, 0x0A0A, 0x800A, 0xFEFF, 0xFFFE, 0x2000A,
                                       0x0009, 0x0001, 0x000D, 0x001F};
    std::mt19937 rng(1922123);
    for (int t = 0; t < TEXTS / 4 && !::testing::Test::HasFailure(); t++) {
        std::string text;
        for (unsigned u : manual_page_text(rng, chinese, odd))
            text += f.encode(u);
        const unsigned opts = rng() % 2 ? 0 : rng() % (ISO2022CN_W_ALL + 1);
        if ((opts & ISO2022CN_W_REPERTOIRE) == ISO2022CN_W_REPERTOIRE)
            continue;  // no such repertoire
        same_calls_under_options(loops, from, rng, text, opts);
    }
}

TEST(UnicodeModuleLoop, Utf8SameAsTheEngineLoopOnLinesAfterChinese)
{
    same_as_the_engine_on_lines_after_chinese(UTF8_LOOPS, &utf8_desc, UTF8);
}

TEST(UnicodeModuleLoop, Utf16leSameAsTheEngineLoopOnLinesAfterChinese)
{
    same_as_the_engine_on_lines_after_chinese(UTF16LE_LOOPS, &utf16le_desc, UTF16LE);
}

// Chinese words inside ASCII lines under a set (loop_differential.h), with
// and without writing options, in every loop, whatever the calls and rooms.
void same_as_the_engine_on_words_inside_lines(const loop_under_test (&loops)[N_LOOPS],
                                              const encoding_desc *from, const form &f)
{
    const so_set_characters sets;
    const std::vector<unsigned> odd = {0x0000, 0x0009, 0x000A, 0x000E, 0x001B,
                                       0x2460, 0xFEFF, 0x2000A, 0x4E42, 0x20};
    std::mt19937 rng(1922'0641);
    for (int t = 0; t < TEXTS / 4 && !::testing::Test::HasFailure(); t++) {
        std::string text;
        for (unsigned u : lines_with_words_text(rng, sets.gb, sets.cns1, odd))
            text += f.encode(u);
        const unsigned opts = rng() % 2 ? 0 : rng() % (ISO2022CN_W_ALL + 1);
        if ((opts & ISO2022CN_W_REPERTOIRE) == ISO2022CN_W_REPERTOIRE)
            continue;  // no such repertoire
        same_calls_under_options(loops, from, rng, text, opts);
    }
}

TEST(UnicodeModuleLoop, Utf8SameAsTheEngineLoopOnWordsInsideLines)
{
    same_as_the_engine_on_words_inside_lines(UTF8_LOOPS, &utf8_desc, UTF8);
}

TEST(UnicodeModuleLoop, Utf16leSameAsTheEngineLoopOnWordsInsideLines)
{
    same_as_the_engine_on_words_inside_lines(UTF16LE_LOOPS, &utf16le_desc, UTF16LE);
}

}  // namespace
