// What the behaviour word makes of illegal input and of characters the
// target cannot represent, on the module's pair UCS-2LE to ISO-2022-CN.
#include <errno.h>

#include <random>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"

namespace {

// The macros are joined to neighbouring literals, which also ends each hex escape: SO "0!" is
// 0x0E, '0', '!', whereas "\x0E0!" in one literal would take the '0' into the escape.
#define D_GB "\x1B$)A"
#define SO "\x0E"
#define SI "\x0F"

// A stand-in for the transliteration library, chosen per character.
int translit_calls;
// Answers for one character at a time. Lengths are in bytes, four for each UCS-4 value, so two
// letters give 8. Returning 1 with length 0 means "write nothing", while returning 0 means there
// is no proposal at all.
int fake_transliterate(unsigned *proposal, unsigned *proposal_len, const unsigned *ucs4,
                       unsigned ucs4_len)
{
    translit_calls++;
    EXPECT_EQ(ucs4_len, 4u);
    switch (ucs4[0]) {
    case 0x00C6:  // AE ligature: two letters
        proposal[0] = 'A';
        proposal[1] = 'E';
        *proposal_len = 8;
        return 1;
    case 0x2603:  // snowman: a Hanzi and a character ISO-2022-CN lacks
        // The representable character comes first on purpose: a converter that wrote the proposal
        // piece by piece would already have put it out before meeting 0x0085.
        proposal[0] = 0x4E00;
        proposal[1] = 0x0085;
        *proposal_len = 8;
        return 1;
    case 0x00AD:  // soft hyphen: dropped
        *proposal_len = 0;
        return 1;
    case 0x20AC:  // euro sign: a Hanzi
        proposal[0] = 0x6B27;
        *proposal_len = 4;
        return 1;
    case 0x2122:  // a proposal longer than the agreed buffer is no proposal
        *proposal_len = 4 * (GI_PROPOSAL_MAX + 1);
        // Only the length claims to be too long; nothing is stored in the proposal, so the fake
        // itself never writes past the caller's buffer.
        return 1;
    default:
        return 0;
    }
}

// Both ret and consumed are those of the converting call, not of the reset. ret is the number of
// non-identical characters, or (size_t)-1 with err set; consumed is in bytes, two a unit, so {'A',
// 0xD800, 'B'} gives 2 when it stops at the illegal unit and 6 when it gets through.
struct row {
    const char *name;
    int behavior;
    std::vector<uint16_t> units;
    std::string out;  // what the call writes, then the reset
    size_t ret;
    int err;
    size_t consumed;
};

TEST(Handling, IllegalAndNonIdenticalByBehaviour)
{
    const int IL_HEX = CB_ILLEGAL_REPLACE_HEX, NI_HEX = CB_NON_ID_REPLACE_HEX;
    const int TR = CB_NON_ID_TRANSLITERATE;
    // Hex text shows the input bytes in the order they were read, low byte first here: 0xD800
    // becomes IL--00IL--D8. A non-identical character counts once however many bytes are shown for
    // it, so 0x85 gives two NI-- groups and a ret of 1.
    const row rows[] = {
        {"illegal stops", 0, {'A', 0xD800, 'B'}, "A", (size_t)-1, EILSEQ, 2},
        {"illegal as hex text", IL_HEX, {'A', 0xD800, 'B'}, "AIL--00IL--D8B", 0, 0, 6},
        {"discard beats hex", CB_ILLEGAL_DISCARD | IL_HEX, {'A', 0xD800, 'B'}, "AB", 0, 0, 6},
        {"replacement beats hex", CB_REPLACE_INVALID | IL_HEX, {'A', 0xFFFF, 'B'}, "A?B", 0, 0, 6},
        {"hex text after SO shifts in first",
         IL_HEX,
         {0x4E2D, 0xDC00},
         D_GB SO "VP" SI "IL--00IL--DC",
         0,
         0,
         4},
        {"replacement under GB 2312",
         CB_REPLACE_INVALID,
         {0x4E2D, 0xDC00, 0x554A},
         D_GB SO "VP" SI "?" SO "0!" SI,
         0,
         0,
         6},
        {"non-identical default", 0, {0x85, 'a'}, "?a", 1, 0, 4},
        {"non-identical discarded", CB_NON_ID_DISCARD, {0x85, 'a'}, "a", 1, 0, 4},
        {"non-identical as hex", NI_HEX, {0x85, 'a'}, "NI--85NI--00a", 1, 0, 4},
        {"discard beats hex", CB_NON_ID_DISCARD | NI_HEX, {0x85, 'a'}, "a", 1, 0, 4},
        {"three counted", 0, {0x85, 0xE000, 'x', 0x20AC}, "??x?", 3, 0, 8},
        {"each bit keeps to its kind",
         CB_REPLACE_INVALID | CB_NON_ID_DISCARD,
         {0x85, 0xD800},
         "?",
         1,
         0,
         4},
        {"non-identical discard is not for illegal input",
         CB_NON_ID_DISCARD,
         {0xD800},
         "",
         (size_t)-1,
         EILSEQ,
         0},
        {"hex beats transliteration", NI_HEX | TR, {0x20AC}, "NI--ACNI--20", 1, 0, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc, r.behavior);
        one_call c = convert_once(st, ucs2le(r.units), 256);
        char tail[8], *op = tail;
        size_t left = sizeof tail;
        // The reset with no input brings the output back to its initial shift state. Its bytes are
        // joined to those of the call, which is why rows that end in a Hanzi expect a closing SI.
        _generic_iconv(st, nullptr, nullptr, &op, &left);
        EXPECT_EQ(hex(c.out + std::string(tail, (size_t)(op - tail))), hex(r.out));
        EXPECT_EQ(c.ret, r.ret);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.consumed, r.consumed);
        close_state(st);
    }
}

TEST(Handling, Transliteration)
{
    // calls is checked twice, as the number of times the fake is asked and as the return value.
    // The two agree because a character is offered only when it is non-identical, and it is
    // counted whether its proposal is used, dropped or refused.
    struct {
        const char *name;
        std::vector<uint16_t> units;
        std::string out;
        int calls;
    } rows[] = {
        {"two letters", {0x00C6}, "AE", 1},
        {"a Hanzi", {'x', 0x20AC, 'y'}, "x" D_GB SO "E7" SI "y", 1},
        {"dropped, still counted", {0x00AD, 'a'}, "a", 1},
        {"one foreign character spoils the proposal", {0x2603}, "?", 1},
        {"no proposal", {0x00DF}, "?", 1},
        {"overlong proposal", {0x2122}, "?", 1},
        {"representable characters are not offered", {'a', 0x4E2D}, "a" D_GB SO "VP" SI, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        generic_iconv_state *st =
            open_state(&ucs2le_desc, &iso2022cn_desc, CB_NON_ID_TRANSLITERATE);
        st->transliterate_fn = fake_transliterate;
        // The counter is global to the file, so it has to start from zero for each row.
        translit_calls = 0;
        one_call c = convert_once(st, ucs2le(r.units), 64);
        char tail[8], *op = tail;
        size_t left = sizeof tail;
        _generic_iconv(st, nullptr, nullptr, &op, &left);
        EXPECT_EQ(hex(c.out + std::string(tail, (size_t)(op - tail))), hex(r.out));
        EXPECT_EQ(c.ret, (size_t)r.calls) << "each offered character is counted";
        EXPECT_EQ(translit_calls, r.calls);
        close_state(st);
    }
    // Without a library the bit falls back to the replacement text.
    generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc, CB_NON_ID_TRANSLITERATE);
    // The behaviour bit stays set and only the function is taken away, so this reaches the
    // fallback and not the case of a clear bit.
    st->transliterate_fn = nullptr;
    EXPECT_EQ(convert_once(st, ucs2le({0x00C6}), 64).out, "?");
    close_state(st);
}

TEST(Handling, SameBytesWhateverTheCuts)
{
    // Replacement text and hex text are output runs of several incs: they
    // too must come out whole or not at all.
    const int behaviors[] = {
        CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
        CB_REPLACE_INVALID,
        CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD,
        CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_TRANSLITERATE,
    };
    // The pool mixes ASCII, Hanzi that need different designations, a newline, after which
    // ISO-2022-CN needs its designations again, characters that are not representable with and
    // without a proposal, and illegal units.
    const uint16_t pool[] = {'a',    '\n',   0x4E2D, 0x554A, 0x83EF, 0x4E0F, 0x3421,
                             0x0085, 0x00C6, 0x2603, 0x20AC, 0xD800, 0xFFFF, 0xFEFF};
    // The fixed seed makes a failing text come up again on the next run. The generator is shared
    // by all the behaviours, so each one gets texts of its own.
    std::mt19937 rng(2023);
    for (int behavior : behaviors) {
        converter c;
        // The fake is installed here, so that every state opened through this converter has it,
        // not just one.
        c.open = [behavior]() -> void * {
            generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc, behavior);
            st->transliterate_fn = fake_transliterate;
            return st;
        };
        c.conv = [](void *cd, const char **in, size_t *inleft, char **out, size_t *outleft) {
            return _generic_iconv(static_cast<generic_iconv_state *>(cd), in, inleft, out, outleft);
        };
        c.close = [](void *cd) { close_state(static_cast<generic_iconv_state *>(cd)); };
        for (int i = 0; i < 15; i++) {
            std::vector<uint16_t> v;
            // The length is drawn once, in the initializer, and gives 1 to 25 units.
            for (size_t n = 1 + rng() % 25; n > 0; n--)
                v.push_back(pool[rng() % std::size(pool)]);
            std::string text = ucs2le(v);
            SCOPED_TRACE(hex(text));
            expect_same_whatever_the_cuts(c, text, 14);
        }
    }
}

// A reader that reports ever longer illegal sequences: hex text shows what
// fits the per-character buffer, and never more.
ssize_t long_illegal_reader(generic_iconv_state *st, const unsigned char *, size_t left, unsigned *)
{
    st->_errno = EILSEQ;
    // Claims all the remaining input as one illegal sequence, so its length is set by the test's
    // input.
    return (ssize_t)left;
}

TEST(Handling, HexTextOfAnOverlongSequenceStaysInItsBuffer)
{
    // Works on a copy, so the shared UCS-2LE descriptor keeps its own reader for the other tests.
    encoding_desc src = ucs2le_desc;
    src.read_char = long_illegal_reader;
    generic_iconv_state *st = open_state(&src, &iso2022cn_desc, CB_ILLEGAL_REPLACE_HEX);
    std::string in(300, 'Z');
    one_call c = convert_once(st, in, 4096);
    EXPECT_EQ(c.err, 0);
    // The whole sequence is consumed although only its first GI_HEX_MAX_BYTES bytes are shown. The
    // rest must not be left over to be read as a second sequence, which would add more hex text.
    EXPECT_EQ(c.consumed, in.size());
    std::string expected;
    for (int i = 0; i < GI_HEX_MAX_BYTES; i++)
        expected += "IL--5A";
    EXPECT_EQ(c.out, expected);
    close_state(st);
}

}  // namespace
