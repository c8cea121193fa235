// The reverse module's own conversion loop against the engine's loop through
// the descriptors, as for the forward module: four states of the pair
// ISO-2022-CN to UCS-2LE run the same calls (the engine's loop, the module's
// loop one character at a time, and the module's loop with its fast path for
// runs of ASCII and of the SO set in effect, at the machine's vector width
// and with SSE2 steps), and after every call each must
// leave exactly what the engine's loop leaves: result, errno, both pointers
// and counts, every byte of the output area and of a guard zone past it, the
// state record and both udata blocks with their snapshots.
//
// Faults this test was seen to catch (each put into the fast path on
// purpose, then taken out): a designation in SO that left G2's or G3's
// single shift set as the current one (the reader returns to SO with
// G1); a line's designation and the ASCII byte after it taken without
// moving the snapshot back before the designation (found only since the
// generator makes designations on their own); a run that left the reader's
// snapshot as it was;
// a shift to SO that did not move the recovery point with it; SI taken
// without the character after it (the loop reads the two together, so an
// error after the SI is reported before it); a run that wrote without
// deciding the writer's byte order.
#include <errno.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "engine_fixture.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "loop_differential.h"
#include "pairs/ISO2022-CN%UCS-2LE/iso2022cn_ucs2le_loop.h"
#include "pairs/ISO2022-CN%UTF-16LE/iso2022cn_utf16le_loop.h"
#include "pairs/ISO2022-CN%UTF-8/iso2022cn_utf8_loop.h"

namespace {

// Each reverse pair's loops: the engine's, the pair's one character at a
// time, the pair's with its run (twice: at the machine's vector width and
// with SSE2 steps). UTF-16LE's run is UCS-2LE's; UTF-8's reads
// as it does and writes UTF-8.
const loop_under_test UCS2LE_LOOPS[] = {
    {"engine", generic_iconv_by_descriptors},
    {"module per character", iso2022cn_ucs2le_iconv_per_char},
    {"module with runs", iso2022cn_ucs2le_iconv},
    {"module with runs, SSE2 steps", with_sse2_steps<iso2022cn_ucs2le_iconv>},
};
const loop_under_test UTF8_LOOPS[] = {
    {"engine", generic_iconv_by_descriptors},
    {"UTF-8 module per character", iso2022cn_utf8_iconv_per_char},
    {"UTF-8 module with runs", iso2022cn_utf8_iconv},
    {"UTF-8 module with runs, SSE2 steps", with_sse2_steps<iso2022cn_utf8_iconv>},
};
const loop_under_test UTF16LE_LOOPS[] = {
    {"engine", generic_iconv_by_descriptors},
    {"UTF-16LE module per character", iso2022cn_utf16le_iconv_per_char},
    {"UTF-16LE module with runs", iso2022cn_utf16le_iconv},
    {"UTF-16LE module with runs, SSE2 steps", with_sse2_steps<iso2022cn_utf16le_iconv>},
};
constexpr size_t N_LOOPS = 4;

// Pieces of ISO-2022-CN of every kind the reader treats apart, common text
// (ASCII, runs of an SO set, shifts between them, line starts with their
// designation) most of the time.
std::string code_pair(std::mt19937 &rng, unsigned first_row, unsigned last_row)
{
    std::string s;
    s += (char)(first_row + rng() % (last_row - first_row + 1));
    s += (char)(0x21 + rng() % 94);
    return s;
}

// The i-th of a run of GB 2312 characters (rows 0x30-0x57 hold one in every
// cell), the rows and columns both changing from one to the next.
std::string code_pair_at(size_t i)
{
    return {(char)(0x30 + i % 40), (char)(0x21 + (i * 37) % 94)};
}

std::string random_text(std::mt19937 &rng)
{
    static const char *const designations[] = {"\x1B$)A", "\x1B$)G", "\x1B$)E"};
    static const char *const noise[] = {
        "\x80", "\xA1\xA1", "\x1B",  "\x1B$", "\x1B$)", "\x1B$)Z", "\x1B(B",
        "\x0E", "\x0F",     "\x1BN", "\x1BO", "\n",     " ",       "!",
        "\x7F", "*!",       "x!",    "\x1B(", "\x1B$(", "\x1B$(Z",
    };
    std::string text;
    const size_t pieces = rng() % 10;
    for (size_t p = 0; p < pieces; p++) {
        const unsigned k = rng() % 20;
        if (k < 5) {
            for (size_t n = 1 + rng() % 40; n > 0; n--)
                text += (char)(rng() % 8 ? 0x20 + rng() % 0x5F : "\n\t\r"[rng() % 3]);
        } else if (k < 9) {
            // A run of an SO set: mostly GB 2312's own rows, now and then an
            // empty row or one of the other two sets.
            if (rng() % 3)
                text += designations[rng() % 4 ? 0 : 1 + rng() % 2];
            text += '\x0E';
            for (size_t n = 1 + rng() % 30; n > 0; n--)
                text += rng() % 16 ? code_pair(rng, 0x30, 0x57) : code_pair(rng, 0x21, 0x7E);
            if (rng() % 4)
                text += '\x0F';
        } else if (k < 11) {
            text += rng() % 2 ? "\x0F" : "\x0E";
            text +=
                rng() % 2 ? code_pair(rng, 0x30, 0x57) : std::string(1, (char)(0x21 + rng() % 94));
        } else if (k < 12) {
            text += "\x1B$*H\x1BN" + code_pair(rng, 0x21, 0x72);
        } else if (k < 13) {
            text += std::string("\x1B$+") + (char)('I' + rng() % 14) + "\x1BO" +
                    code_pair(rng, 0x21, 0x7E);
        } else if (k < 14) {
            text += std::string(1, '\0');
        } else if (k >= 18) {
            // A run of a set designated into G0, as lenient reading takes
            // it, and ASCII designated back, or not.
            static const char *const g0[] = {"\x1B$A",  "\x1B$(G", "\x1B$(E",
                                             "\x1B$(H", "\x1B$(I", "\x1B$(A"};
            text += g0[rng() % std::size(g0)];
            for (size_t n = 1 + rng() % 20; n > 0; n--)
                text += code_pair(rng, rng() % 4 ? 0x30 : 0x21, 0x57);
            if (rng() % 3)
                text += "\x1B(B";
        } else if (k >= 16) {
            // A designation of G1 on its own, as at the start of a line,
            // in either shift state: the next piece or byte follows it
            // directly (ASCII, SO, a code pair, a redundant SO or SI).
            if (rng() % 2)
                text += '\n';
            text += designations[rng() % 4 ? rng() % 2 : 2];
            static const char *const next[] = {"a", "\x0E", "\x0E\x0E", "\x0F", ""};
            text += next[rng() % 5];
            if (rng() % 2)
                text += code_pair(rng, 0x21, 0x7E);
        } else {
            text += noise[rng() % (sizeof noise / sizeof noise[0])];
        }
    }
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
    CB_NON_ID_DISCARD | CB_ILLEGAL_REPLACE_HEX,
    CB_LENIENT_READING,
    CB_LENIENT_READING | CB_ILLEGAL_DISCARD | CB_NON_ID_REPLACE_HEX,
    CB_LENIENT_READING | CB_ILLEGAL_REPLACE_HEX,
};

auto opener(const encoding_desc *to)
{
    return [to](int behavior) {
        generic_iconv_state *st = open_state(&iso2022cn_desc, to, behavior);
        st->transliterate_fn = fake_transliterate;
        return st;
    };
}

void same_as_the_engine_whatever_the_calls(const loop_under_test (&loops)[N_LOOPS],
                                           const encoding_desc *to, int texts)
{
    std::mt19937 rng(20261220);
    for (int t = 0; t < texts && !::testing::Test::HasFailure(); t++) {
        const std::string text = random_text(rng);
        same_calls_on_every_loop(loops, BEHAVIOURS, opener(to), rng, text);
    }
}

// The one-shot string entry: its NUL rule and its handling of an incomplete
// last character, then the closing reset, as it runs them.
void same_as_the_engine_for_one_shot_strings(const loop_under_test (&loops)[N_LOOPS],
                                             const encoding_desc *to)
{
    const auto open_pair = opener(to);
    std::mt19937 rng(1922);
    for (int t = 0; t < 20000 && !::testing::Test::HasFailure(); t++) {
        const std::string text = random_text(rng);
        const int flag = (int)(rng() % 4);  // CB_IGNORE_NUL, CB_REPLACE_INVALID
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

#ifdef GI_SANITIZE
constexpr int TEXTS = 4000;
#else
constexpr int TEXTS = 20000;
#endif

TEST(ReverseModuleLoop, SameAsTheEngineLoopWhateverTheCallsAndRooms)
{
    same_as_the_engine_whatever_the_calls(UCS2LE_LOOPS, &ucs2le_desc, TEXTS);
}

TEST(ReverseModuleLoop, SameAsTheEngineLoopForOneShotStrings)
{
    same_as_the_engine_for_one_shot_strings(UCS2LE_LOOPS, &ucs2le_desc);
}

// The same for the UTF-8 and UTF-16LE reverse modules, whose targets write
// the characters beyond U+FFFF that UCS-2LE lacks.
TEST(ReverseModuleLoop, Utf8SameAsTheEngineLoopWhateverTheCallsAndRooms)
{
    same_as_the_engine_whatever_the_calls(UTF8_LOOPS, &utf8_desc, TEXTS);
}

TEST(ReverseModuleLoop, Utf8SameAsTheEngineLoopForOneShotStrings)
{
    same_as_the_engine_for_one_shot_strings(UTF8_LOOPS, &utf8_desc);
}

TEST(ReverseModuleLoop, Utf16leSameAsTheEngineLoopWhateverTheCallsAndRooms)
{
    same_as_the_engine_whatever_the_calls(UTF16LE_LOOPS, &utf16le_desc, TEXTS);
}

TEST(ReverseModuleLoop, Utf16leSameAsTheEngineLoopForOneShotStrings)
{
    same_as_the_engine_for_one_shot_strings(UTF16LE_LOOPS, &utf16le_desc);
}

// The boundaries the run takes at one look, each a small text with its
// neighbours (what comes before and after it, the input's end near it, a
// byte that stops it), run through many random calls and rooms on every
// form. The random texts above hold them too, but seldom in these
// combinations.
const char *const BOUNDARY_SHAPES[] = {
    // A single-shifted character of CNS plane 2 with its designation, in SO
    // and in SI, then SO text, a set switch, SI, ASCII.
    "\x1B$)A\x0E" "0!\x1B$*H\x1BN!!0\"\x0F\n",
    "\x1B$)A\x0E" "0!\x1B$*H\x1BN!!\x1B$)A\x0E" "0#\x0F" "ab\n",
    "ab\x1B$*H\x1BN!!cd\x1BN\"#ef\n",
    "ab\x1B$*H\x1BN!!\x1B$)A\x0E" "0!\x0F\n",
    // ... without it, once G2 holds the plane, and after a line end (which
    // the reader does not clear), in both shift states.
    "\x1B$*H\x1B$)G\x0E\x1BN!!D!\x1BN!\"\x1BN!#\x0F" "a\x1BN!$\x0E\x1BN!%\x0F\n",
    "\x1B$*H\x1BN!!\n\x1BN!\"\x1B$)A\x0E" "0!\x1BN!#\x0F\n",
    // ... where the reader reads no character: G2 empty, a cell plane 2
    // leaves empty, a byte that is not a code byte, a cut sequence.
    "ab\x1BN!!cd",
    "\x1B$)A\x0E" "0!\x1BN!!0!\x0F",
    "ab\x1B$*H\x1BN~~cd",
    "\x1B$)A\x0E" "0!\x1B$*H\x1BN~~0!\x0F",
    "ab\x1B$*H\x1BN!\ncd",
    "\x1B$)A\x0E" "0!\x1B$*H\x1BN\x0F" "ab",
    "\x1B$*H\x1BN!!",
    "ab\x1B$*H\x1BN!",
    "\x1B$*H\x1BN!!\x1BN!\"",
    "\x1B$*H\x1B$+I\x1BO!!\x1BN!!\x1BO!\"",
    // ... with other escape sequences after the designation, which the
    // reader walks as one read with the character.
    "\x1B$)A\x0E" "0!\x1B$*H\x1B$)G\x1BN!!D!\x0F",
    "ab\x1B$*H\x1B$+I\x1BN!!cd",
    // Lenient reading's G0 designation between the two.
    "ab\x1B$*H\x1B$A\x1BN!!0!\x1B(B" "cd",
};

TEST(ReverseModuleLoop, BoundaryShapesAsTheEngineReadsThem)
{
    std::mt19937 rng(1922);
    for (const char *shape : BOUNDARY_SHAPES) {
        const std::string text = shape;
        for (int t = 0; t < 200 && !::testing::Test::HasFailure(); t++) {
            same_calls_on_every_loop(UCS2LE_LOOPS, BEHAVIOURS, opener(&ucs2le_desc), rng, text);
            same_calls_on_every_loop(UTF16LE_LOOPS, BEHAVIOURS, opener(&utf16le_desc), rng, text);
            same_calls_on_every_loop(UTF8_LOOPS, BEHAVIOURS, opener(&utf8_desc), rng, text);
        }
    }
}

// The ways out of a run of SO that the run takes at one look (a switch of
// sets, with or without a redundant SO; SI, an ASCII byte and SO; the end of
// a line and the next line's designation, into SO or into ASCII) and their
// near misses (a second designation, an empty cell, an unknown final byte,
// the input ending inside them), each after a run of GB 2312 long enough to
// put it at every lane of a step of sixteen bytes and after a full step, and
// then cut at every byte of the text: the input of a first call ends there,
// or its room holds that many characters; a second call takes the rest.
// Each call of every loop leaves what the engine's leaves. (It caught, where
// the random texts did not, the end of a line and SI, x, SO each taken with
// one byte less input than they need.)
const char *const SO_BOUNDARIES[] = {
    "\x1B$)G" "D!",
    "\x1B$)G\x0E" "D!",
    "\x1B$)G" "D!\x1B$)A" "0!",
    "\x1B$)G" "D!D\"\x1B$)A" "0!",
    "\x1B$)G\x1B$)A" "0!",
    "\x1B$)E" "0!",
    "\x1B$)A" "0!",
    "\x1B$)G" "~~",
    "\x1B$)Z" "0!",
    "\x1B$)G\x0F" "a",
    "\x1B$*H\x1BN!!",
    "\x0E" "0!",
    "\x0F" "a\x0E" "0!",
    "\x0F" " \x0E" "~~",
    "\x0F" "a\x0E\x1B$)G" "D!",
    "\x0F\n\x1B$)A\x0E" "0!",
    "\x0F\n\x1B$)G\x0E" "D!",
    "\x0F\n\x1B$)G\x0E\x0E" "D!",
    "\x0F\n\x1B$)G\x0E" "~~",
    "\x0F\n\x1B$)Z\x0E" "0!",
    "\x0F\n\x1B$)A" "ab\n",
    "\x0F\n\x1B$)A\x0F" "a",
    "\x0F\n\x0E" "0!",
    "\x0F" "ab",
    "\x0F\x0F" "a",
    "\x0F\n\x1B$)A",
    "\x0F\n",
    "\x0F",
};

template <size_t N>
void same_at_every_cut(const loop_under_test (&loops)[N], const encoding_desc *to,
                       const std::string &text, int behavior)
{
    const auto open_pair = opener(to);
    for (size_t cut = 0; cut <= text.size() && !::testing::Test::HasFailure(); cut++) {
        for (const bool by_room : {false, true}) {
            generic_iconv_state *sts[N];
            for (auto &st : sts)
                st = open_pair(behavior);
            const std::string trace = "\n text " + hex(text) + "\n behaviour " +
                                      std::to_string(behavior) + "\n cut " +
                                      std::to_string(cut) + (by_room ? " (room)" : " (input)");
            // Room for `cut` characters of the widest form, or the input up
            // to the cut (in the text itself: a read past the cut reads the
            // text's next byte, and what the run makes of it shows).
            const call_outcome o =
                by_room ? call_all(loops, sts, &text, 0, text.size(), cut * 4, false, trace)
                        : call_all(loops, sts, &text, 0, cut, 4096, false, trace);
            if (o.err != EILSEQ)
                call_all(loops, sts, &text, o.consumed, text.size() - o.consumed, 4096, false,
                         trace + "\n the rest");
            call_all(loops, sts, nullptr, 0, 0, 64, true, trace + "\n final reset");
            for (auto &st : sts)
                close_state(st);
        }
    }
}

TEST(ReverseModuleLoop, RunOfSoEndsAtEveryLaneAndEveryCut)
{
    const std::string tail = "1!1\"1#1$1%1&1'1(1)\x0F\n";
    // The designation, SO and the first character are one read; the steps
    // start after it, so leads of 1 to 8 put the boundary at each lane of
    // the first step, 9 and 10 at the first lanes of the second, 17 at the
    // first of the third (after two full steps).
#ifdef GI_SANITIZE
    const size_t leads[] = {0, 1, 8, 17};
#else
    const size_t leads[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17};
#endif
    for (const char *boundary : SO_BOUNDARIES) {
        for (const size_t lead : leads) {
            std::string text = "\x1B$)A\x0E";
            for (size_t i = 0; i < lead; i++)
                text += code_pair_at(i);
            text += boundary;
            text += tail;
            same_at_every_cut(UCS2LE_LOOPS, &ucs2le_desc, text, 0);
            same_at_every_cut(UTF8_LOOPS, &utf8_desc, text, 0);
#ifndef GI_SANITIZE
            // (UTF-16LE's run is UCS-2LE's.)
            same_at_every_cut(UCS2LE_LOOPS, &ucs2le_desc, text, CB_ILLEGAL_DISCARD);
            same_at_every_cut(UTF16LE_LOOPS, &utf16le_desc, text, 0);
#endif
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

}  // namespace
