// The module's own conversion loop against the engine's loop through the
// descriptors. Four states of the same pair run the same calls: the engine's
// loop, the module's loop one character at a time, and the module's loop with
// its fast path for runs of common text, at the machine's vector width and
// with SSE2 steps. After every call each must leave
// exactly what the engine's loop leaves: result, errno, both pointers and
// counts, every byte of the output area and of a guard zone past it, the
// state record and both udata blocks with their snapshots.
//
// Faults this test was seen to catch while the fast path was written (each
// put in on purpose, then taken out): a run that left the writer's snapshot
// as it was after writing characters; a line feed under an SO set that did
// not make the next line owe its designation; a run that went on dropping a
// byte-order mark once the output was full (the loop then stopped there
// with E2BIG); a run that counted a "?" whose output then did not fit; a
// Chinese word inside an ASCII line that wrote SI where the room then held
// no byte for the character after it (only the test of words inside lines
// caught that one).
#include <errno.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "loop_differential.h"
#include "pairs/UCS-2LE%ISO2022-CN/ucs2le_iso2022cn_loop.h"

namespace {

const loop_under_test LOOPS[] = {
    {"engine", generic_iconv_by_descriptors},
    {"module per character", ucs2le_iso2022cn_iconv_per_char},
    {"module with runs", ucs2le_iso2022cn_iconv},
    {"module with runs, SSE2 steps", with_sse2_steps<ucs2le_iso2022cn_iconv>},
};
constexpr size_t N_LOOPS = sizeof LOOPS / sizeof LOOPS[0];

// BMP values of every kind the conversion treats apart, sorted by kind.
struct unit_pool {
    std::vector<std::vector<uint16_t>> kinds;
};

unit_pool make_pool()
{
    unit_pool p;
    std::vector<uint16_t> ascii, by_cs[CS_COUNT], unmapped;
    for (uint16_t u = 0x20; u < 0x7F; u++)
        ascii.push_back(u);
    for (unsigned u = 0x80; u < 0x10000; u++) {
        if (ucs2_unit_is_illegal(u) || u == 0xFEFF)
            continue;
        const unsigned c = iso2022cn_bmp_lookup(u);
        if (c == 0)
            unmapped.push_back((uint16_t)u);
        else
            by_cs[inc_charset(c)].push_back((uint16_t)u);
    }
    p.kinds.push_back(ascii);
    p.kinds.push_back({'\n'});
    p.kinds.push_back({0x0000});
    p.kinds.push_back({0x000E, 0x000F, 0x001B});
    p.kinds.push_back({0xFEFF});
    p.kinds.push_back({0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFE, 0xFFFF});
    p.kinds.push_back(unmapped);
    for (unsigned cs = CS_GB2312; cs < CS_COUNT; cs++)
        if (!by_cs[cs].empty())
            p.kinds.push_back(by_cs[cs]);
    return p;
}

// Runs of one kind at a time, as text has them, and now and then a lone odd
// byte at the end.
std::string random_text(std::mt19937 &rng, const unit_pool &pool)
{
    std::vector<uint16_t> units;
    const size_t runs = rng() % 12;
    for (size_t r = 0; r < runs; r++) {
        if (rng() % 6 == 0) {
            // Hex text, whole, broken or cut short, of bytes that may be SO,
            // SI or ESC.
            static const char *const hex_text[] = {"IL--41",  "NI--0E", "IL--0f",  "NI--1B",
                                                   "IL--",    "NI-",    "IIL--0F", "IL--4G",
                                                   "NIL--85", "IL--8"};
            for (const char *p = hex_text[rng() % std::size(hex_text)]; *p; p++)
                units.push_back((unsigned char)*p);
            continue;
        }
        // Common text most of the time: ASCII, line feeds, GB 2312 (the
        // first CNS kind follows it in the pool).
        size_t k =
            rng() % 3 ? std::vector<size_t>{0, 1, 7, 8}[rng() % 4] : rng() % pool.kinds.size();
        const std::vector<uint16_t> &kind = pool.kinds[k];
        const size_t len = 1 + rng() % (k == 0 || k >= 7 ? 24 : 3);
        for (size_t i = 0; i < len; i++)
            units.push_back(kind[rng() % kind.size()]);
    }
    std::string text = ucs2le(units);
    if (rng() % 8 == 0)
        text += (char)(rng() % 256);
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

generic_iconv_state *open_pair(int behavior)
{
    generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc, behavior);
    st->transliterate_fn = fake_transliterate;
    return st;
}

TEST(ModuleLoop, SameAsTheEngineLoopWhateverTheCallsAndRooms)
{
#ifdef GI_SANITIZE
    const int texts = 4000;
#else
    const int texts = 20000;
#endif
    const unit_pool pool = make_pool();
    std::mt19937 rng(20261220);
    for (int t = 0; t < texts && !::testing::Test::HasFailure(); t++) {
        const std::string text = random_text(rng, pool);
        same_calls_on_every_loop(LOOPS, BEHAVIOURS, open_pair, rng, text);
    }
}

// The same calls on every loop, each conversion opened with the writing
// options opts.
void same_calls_under_options(std::mt19937 &rng, const std::string &text, unsigned opts)
{
    auto open = [opts](int behavior) {
        generic_iconv_state *st = open_pair(behavior);
        static_cast<iso2022cn_udata *>(st->to_enc_udata)->curr_states._opts = opts;
        static_cast<iso2022cn_udata *>(st->to_enc_udata)->saved_states._opts = opts;
        return st;
    };
    SCOPED_TRACE("options " + std::to_string(opts));
    same_calls_on_every_loop(LOOPS, BEHAVIOURS, open, rng, text);
}

// The same with writing options drawn at random for each text (the fast
// path compiled for options against the engine's loop, which maps and writes
// through the descriptor), and the characters that only ISO-IR-165 holds
// among the text.
TEST(ModuleLoop, SameAsTheEngineLoopUnderWritingOptions)
{
#ifdef GI_SANITIZE
    const int texts = 1500;
#else
    const int texts = 8000;
#endif
    unit_pool pool = make_pool();
    std::vector<uint16_t> ir165;
    for (const cns_enc_rec &r : iso_ir165_enc_tab)
        ir165.push_back((uint16_t)r.ucs4);
    pool.kinds.push_back(ir165);
    std::mt19937 rng(2026122022);
    for (int t = 0; t < texts && !::testing::Test::HasFailure(); t++) {
        const std::string text = random_text(rng, pool);
        const unsigned opts = rng() % (ISO2022CN_W_ALL + 1);
        if ((opts & ISO2022CN_W_REPERTOIRE) == ISO2022CN_W_REPERTOIRE)
            continue;  // no such repertoire
        same_calls_under_options(rng, text, opts);
    }
}

// Text shaped as manual pages (loop_differential.h): ASCII lines that owe
// the SO set's designation, short and long and around the vector steps,
// with and without writing options, in every loop, whatever the calls and
// rooms.
TEST(ModuleLoop, SameAsTheEngineLoopOnLinesAfterChinese)
{
#ifdef GI_SANITIZE
    const int texts = 1500;
#else
    const int texts = 8000;
#endif
    std::vector<unsigned> chinese;
    for (unsigned u = 0x4E00; u < 0x9FA6 && chinese.size() < 4000; u++) {
        const unsigned c = iso2022cn_bmp_lookup(u);
        if (c != 0 && (inc_charset(c) == CS_GB2312 || (u % 7 == 0 && inc_charset(c) == CS_CNS1)))
            chinese.push_back(u);
    }
    chinese.push_back(0x3000);  // an ideographic space, of GB 2312
    const std::vector<unsigned> odd = {0x0000, 0x000E, 0x000F, 0x001B, 0x008A, 0x00A0,
                                       0x010A, 0x0A0A, 0x4E0A, 0x800A, 0xFEFF, 0xD80A,
                                       0xFFFE, 0x2460, 0x0009, 0x0001, 0x000D, 0x001F};
    std::mt19937 rng(1922122);
    for (int t = 0; t < texts && !::testing::Test::HasFailure(); t++) {
        std::vector<uint16_t> units;
        for (unsigned u : manual_page_text(rng, chinese, odd))
            units.push_back((uint16_t)u);
        const std::string text = ucs2le(units);
        const unsigned opts = rng() % 2 ? 0 : rng() % (ISO2022CN_W_ALL + 1);
        if ((opts & ISO2022CN_W_REPERTOIRE) == ISO2022CN_W_REPERTOIRE)
            continue;  // no such repertoire
        same_calls_under_options(rng, text, opts);
    }
}

// Text through every loop from fresh states under writing options opts: cut
// in two at every unit, then (where `rooms`) whole into every room up to
// three bytes a unit.
void every_cut_and_room(const std::string &text, unsigned opts, const std::string &trace,
                        bool rooms)
{
    auto each = [&](auto calls) {
        generic_iconv_state *sts[N_LOOPS];
        for (auto &st : sts) {
            st = open_pair(0);
            static_cast<iso2022cn_udata *>(st->to_enc_udata)->curr_states._opts = opts;
        }
        calls(sts);
        for (auto &st : sts)
            close_state(st);
    };
    for (size_t cut = 0; cut <= text.size() && !::testing::Test::HasFailure(); cut += 2)
        each([&](generic_iconv_state *const(&sts)[N_LOOPS]) {
            call_all(LOOPS, sts, &text, 0, cut, 4096, false, trace + " cut " + std::to_string(cut));
            call_all(LOOPS, sts, &text, cut, text.size() - cut, 4096, false,
                     trace + " after cut " + std::to_string(cut));
        });
    for (size_t room = 0; rooms && room < text.size() * 3 && !::testing::Test::HasFailure(); room++)
        each([&](generic_iconv_state *const(&sts)[N_LOOPS]) {
            call_all(LOOPS, sts, &text, 0, text.size(), room, false,
                     trace + " room " + std::to_string(room));
        });
}

// Chinese words inside ASCII lines under a set (loop_differential.h): words
// of the set in effect and of the other SO set, short and longer than the
// ASCII steps take themselves, with whatever follows them, in lines of
// every length; whatever the calls and rooms, with and without writing
// options; and each text cut at every unit and converted into every room.
TEST(ModuleLoop, SameAsTheEngineLoopOnWordsInsideLines)
{
#ifdef GI_SANITIZE
    const int texts = 1500;
#else
    const int texts = 8000;
#endif
    const so_set_characters sets;
    const std::vector<unsigned> odd = {0x0000, 0x0009, 0x000A, 0x000E, 0x001B,
                                       0x2460, 0xFEFF, 0xD80A, 0x4E42, 0x20};
    std::mt19937 rng(1922'0640);
    for (int t = 0; t < texts && !::testing::Test::HasFailure(); t++) {
        std::vector<uint16_t> units;
        for (unsigned u : lines_with_words_text(rng, sets.gb, sets.cns1, odd))
            units.push_back((uint16_t)u);
        const std::string text = ucs2le(units);
        const unsigned opts = rng() % 2 ? 0 : rng() % (ISO2022CN_W_ALL + 1);
        if ((opts & ISO2022CN_W_REPERTOIRE) == ISO2022CN_W_REPERTOIRE)
            continue;  // no such repertoire
        same_calls_under_options(rng, text, opts);
        if (t % 64 != 0)
            continue;
        every_cut_and_room(text, opts,
                           "\n text " + hex(text) + "\n options " + std::to_string(opts), true);
    }
}

// ASCII lines under a set of every length from 0 (an empty line) to 40, in
// a run long enough for many vector steps, the first line starting at
// every unit of a 32-unit step, so that a line feed falls at every lane of
// the steps of either width: each text whole, and where the first line
// starts at either end of a step, cut in two at every unit and converted
// into every room.
TEST(ModuleLoop, SameAsTheEngineLoopOnLinesOfEveryLengthAtEveryLane)
{
    const unsigned gb = 0x4E2D;  // of GB 2312
    ASSERT_EQ(inc_charset(iso2022cn_bmp_lookup(gb)), CS_GB2312);
    for (size_t len = 0; len <= 40 && !::testing::Test::HasFailure(); len++) {
        for (size_t lane = 0; lane < 32 && !::testing::Test::HasFailure(); lane++) {
            std::vector<uint16_t> units = {(uint16_t)gb, '\n'};
            for (size_t i = 0; i < lane; i++)
                units.push_back((uint16_t)('a' + i % 26));
            units.push_back('\n');
            // Lines of len, then a Chinese word among them, then more lines.
            for (int part = 0; part < 2; part++) {
                const size_t upto = units.size() + (part == 0 ? 100 : 40);
                while (units.size() < upto) {
                    for (size_t i = 0; i < len; i++)
                        units.push_back(
                            (uint16_t)(i % 3 == 2 ? ' ' : '0' + (i + units.size()) % 75));
                    units.push_back('\n');
                }
                if (part == 0) {
                    units.push_back((uint16_t)gb);
                    units.push_back('.');
                }
            }
            const std::string text = ucs2le(units);
            const std::string trace =
                "\n line length " + std::to_string(len) + " first at " + std::to_string(lane);
            {
                generic_iconv_state *sts[N_LOOPS];
                for (auto &st : sts)
                    st = open_pair(0);
                call_all(LOOPS, sts, &text, 0, text.size(), 4096, false, trace);
                for (auto &st : sts)
                    close_state(st);
            }
            // A cut moves where the steps of the second call fall on the
            // lines: every cut of one text sweeps all the lanes again.
            if (lane != 0 && lane != 31)
                continue;
#ifdef GI_SANITIZE
            const bool rooms = lane == 0;
#else
            const bool rooms = true;
#endif
            every_cut_and_room(text, 0, trace, rooms);
        }
    }
}

// Text whose sets change every character or few: GB 2312 and CNS plane 1
// (characters of one only and of both), CNS plane 2, and ASCII and line
// feeds one or two at a time between them, as Chinese text that one SO set
// alone does not hold has them; long enough for many steps of two, under
// each choice of the writing options that change how common text is written.
TEST(ModuleLoop, SameAsTheEngineLoopWhereSetsChangeOften)
{
#ifdef GI_SANITIZE
    const int texts = 600;
#else
    const int texts = 3000;
#endif
    std::vector<uint16_t> gb_only, cns1_only, both, cns2;
    for (unsigned u = 0x80; u < 0x10000; u++) {
        if (ucs2_unit_is_illegal(u) || u == 0xFEFF)
            continue;
        const unsigned c = iso2022cn_bmp_lookup(u);
        if (inc_charset(c) == CS_GB2312)
            (iso2022cn_gb2312_as_cns1(c) != 0 ? both : gb_only).push_back((uint16_t)u);
        else if (inc_charset(c) == CS_CNS1)
            cns1_only.push_back((uint16_t)u);
        else if (inc_charset(c) == CS_CNS2)
            cns2.push_back((uint16_t)u);
    }
    const std::vector<uint16_t> ascii = {'a', ' ', ',', '1', '\n', '\n'};
    const std::vector<uint16_t> *const kinds[] = {&gb_only, &cns1_only, &both, &cns2, &ascii};
    const unsigned option_sets[] = {0,
                                    ISO2022CN_W_SO_AFTER_DESIGNATION,
                                    ISO2022CN_W_KEEP_SO_SET,
                                    ISO2022CN_W_SO_AFTER_DESIGNATION | ISO2022CN_W_KEEP_SO_SET,
                                    ISO2022CN_W_PEER_FRIENDLY,
                                    ISO2022CN_W_ALL & ~ISO2022CN_W_REPERTOIRE_EXT};
    std::mt19937 rng(1922'2026);
    for (int t = 0; t < texts && !::testing::Test::HasFailure(); t++) {
        std::vector<uint16_t> units;
        const size_t len = 1 + rng() % 160;
        while (units.size() < len) {
            // Mostly the two SO sets, a run of one to four of a kind.
            static const unsigned kind_of[10] = {0, 0, 0, 1, 1, 1, 2, 3, 4, 4};
            const std::vector<uint16_t> &kind = *kinds[kind_of[rng() % 10]];
            for (size_t n = 1 + rng() % 4; n > 0; n--)
                units.push_back(kind[rng() % kind.size()]);
        }
        const std::string text = ucs2le(units);
        const unsigned opts = option_sets[t % std::size(option_sets)];
        same_calls_under_options(rng, text, opts);
    }
}

// The two SO sets in turn every character or few, and between them now and
// then one ASCII character, a line feed or a character of CNS plane 2: many
// boundaries in one stretch, converted in one call into every room from
// none to more than the whole output. Where the room ends among them, each
// loop stops at the same character and writes nothing past it.
TEST(ModuleLoop, SameAsTheEngineLoopInEveryRoomWhereSetsAlternate)
{
    std::vector<uint16_t> gb_only, cns1_only, between = {'a', '.', '\n'};
    for (unsigned u = 0x80; u < 0x10000; u++) {
        if (ucs2_unit_is_illegal(u))
            continue;
        const unsigned c = iso2022cn_bmp_lookup(u);
        if (inc_charset(c) == CS_GB2312 && iso2022cn_gb2312_as_cns1(c) == 0)
            gb_only.push_back((uint16_t)u);
        else if (inc_charset(c) == CS_CNS1)
            cns1_only.push_back((uint16_t)u);
        else if (inc_charset(c) == CS_CNS2 && between.size() < 6)
            between.push_back((uint16_t)u);
    }
    std::mt19937 rng(2026'1221);
    for (int t = 0; t < 16 && !::testing::Test::HasFailure(); t++) {
        std::vector<uint16_t> units;
        for (size_t len = 40 + rng() % 80; units.size() < len;) {
            const std::vector<uint16_t> &kind = units.size() % 2 ? gb_only : cns1_only;
            for (size_t n = 1 + rng() % 3; n > 0; n--)
                units.push_back(kind[rng() % kind.size()]);
            if (t % 2 && rng() % 3 == 0)
                units.push_back(between[rng() % between.size()]);
        }
        const std::string text = ucs2le(units);
        for (const unsigned opts : {0u, (unsigned)ISO2022CN_W_SO_AFTER_DESIGNATION}) {
            for (size_t room = 0; room < text.size() * 4 && !::testing::Test::HasFailure();
                 room++) {
                generic_iconv_state *sts[N_LOOPS];
                for (auto &st : sts) {
                    st = open_pair(0);
                    static_cast<iso2022cn_udata *>(st->to_enc_udata)->curr_states._opts = opts;
                }
                const std::string trace = "\n text " + hex(text) + "\n options " +
                                          std::to_string(opts) + " room " + std::to_string(room);
                call_all(LOOPS, sts, &text, 0, text.size(), room, false, trace);
                for (auto &st : sts)
                    close_state(st);
            }
        }
    }
}

// The one-shot string entry: its NUL rule and its handling of an incomplete
// last character, then the closing reset, as it runs them.
TEST(ModuleLoop, SameAsTheEngineLoopForOneShotStrings)
{
    const unit_pool pool = make_pool();
    std::mt19937 rng(1922);
    for (int t = 0; t < 20000 && !::testing::Test::HasFailure(); t++) {
        const std::string text = random_text(rng, pool);
        // CB_IGNORE_NUL, CB_REPLACE_INVALID, and the restoration bits.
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
        call_outcome o = call_all(LOOPS, sts, &text, 0, text.size(), room, false, trace);
        if (o.err != E2BIG)
            call_all(LOOPS, sts, nullptr, 0, 0, room - o.written, true, trace + "\n closing reset");
        for (auto &st : sts)
            close_state(st);
    }
}

// _generic_iconv takes the module's loop for the module's pair, and the
// engine's for any other pair or setting the module's loop leaves out.
TEST(ModuleLoop, ChosenPerCall)
{
    generic_iconv_state *st = open_pair(0);
    EXPECT_EQ(gi_module_pair_loop.from, &ucs2le_desc);
    EXPECT_EQ(gi_module_pair_loop.to, &iso2022cn_desc);
    EXPECT_EQ(gi_module_pair_loop.loop, ucs2le_iso2022cn_iconv);
    EXPECT_STREQ(gi_module_pair_loop.name, "UCS-2LE%ISO2022-CN");
    const std::string text = ucs2le({'a', 0x4E2D, '\n'});
    EXPECT_EQ(hex(convert_once(st, text, 64).out), "61 1B 24 29 41 0E 56 50 0F 0A ");
    close_state(st);
}

}  // namespace
