// Composition and decomposition through a compose table, on small test
// descriptors of our own (nothing in the module sets a table), and a target
// writer that fails with an error of its own.
//
// The test source reads one byte a character, the inc being the byte; the
// byte 0x01 is a shift that carries no character and makes the bytes after
// it read as the byte + 0x100 until the next 0x01, so a lookahead that does
// not undo the source's state reads them wrongly; 0xFF is illegal. The test
// target writes an inc below 0x100 as one byte, a larger one as its four
// bytes, high first; 'Z' and 'Q' map to the composed incs 0xFFFF0001 and
// 0xFFFF0002, 0x7F has no identical form, and the failing variant reports
// EILSEQ for '!'.
#include <errno.h>
#include <stdlib.h>

#include <random>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"
#include "generic_iconv/generic_iconv_loop.h"

namespace {

struct shift_udata {
    int shifted;
    int saved;
};

int init_shift(void **udata)
{
    if (*udata == NULL)
        *udata = malloc(sizeof(shift_udata));
    static_cast<shift_udata *>(*udata)->shifted = 0;
    static_cast<shift_udata *>(*udata)->saved = 0;
    return 1;
}
void save_shift(void *u)
{
    static_cast<shift_udata *>(u)->saved = static_cast<shift_udata *>(u)->shifted;
}
void restore_shift(void *u)
{
    static_cast<shift_udata *>(u)->shifted = static_cast<shift_udata *>(u)->saved;
}

ssize_t read_byte(generic_iconv_state *st, const unsigned char *in, size_t, unsigned *inc)
{
    shift_udata *u = static_cast<shift_udata *>(st->from_enc_udata);
    if (in[0] == 0x01) {
        u->shifted = !u->shifted;
        *inc = GI_INC_NONE;
        return 1;
    }
    if (in[0] == 0xFF) {
        st->_errno = EILSEQ;
        return 1;
    }
    *inc = in[0] + (u->shifted ? 0x100u : 0u);
    return 1;
}

ssize_t write_inc(generic_iconv_state *st, unsigned inc, unsigned char *out, size_t room)
{
    const size_t n = inc < 0x100 ? 1 : 4;
    if (room < n) {
        st->_errno = E2BIG;
        return 0;
    }
    if (n == 1) {
        out[0] = (unsigned char)inc;
    } else {
        for (int i = 0; i < 4; i++)
            out[i] = (unsigned char)(inc >> (24 - 8 * i));
    }
    return (ssize_t)n;
}

ssize_t write_inc_failing(generic_iconv_state *st, unsigned inc, unsigned char *out, size_t room)
{
    if (inc == '!') {
        st->_errno = EILSEQ;
        return 0;
    }
    return write_inc(st, inc, out, room);
}

int identity_to_ucs4(unsigned *ucs4, unsigned *len, unsigned inc)
{
    if (inc == GI_INC_NONE)
        return -1;
    *ucs4 = inc;
    *len = 4;
    return 4;
}

int ucs4_to_test_inc(unsigned *inc, const unsigned *ucs4, unsigned)
{
    switch (ucs4[0]) {
    case 0x7F:
        return 0;
    case 'Z':
        *inc = 0xFFFF0001;
        return 4;
    case 'Q':
        *inc = 0xFFFF0002;
        return 4;
    default:
        *inc = ucs4[0];
        return 4;
    }
}

const encoding_desc shift_source = {
    GENERIC_UCS4_NON_ID_CHARS,
    4,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    16,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    16,
    ascii_hex_to_int,
    init_shift,
    save_shift,
    restore_shift,
    read_byte,
    NULL,
    NULL,
    NULL,
    NULL,
    identity_to_ucs4,
    NULL,
    NULL,  // keeps no settings for its mapping
};
const encoding_desc test_target = {
    GENERIC_UCS4_NON_ID_CHARS,
    4,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    16,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    16,
    ascii_hex_to_int,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    write_inc,
    NULL,
    NULL,
    identity_to_ucs4,
    ucs4_to_test_inc,
    NULL,  // keeps no settings for its mapping
};
encoding_desc failing_target()
{
    encoding_desc d = test_target;
    d.output_char = write_inc_failing;
    return d;
}

compose_entry entry(std::initializer_list<unsigned> comps, unsigned composed)
{
    compose_entry e{};
    unsigned i = 0;
    for (unsigned c : comps)
        e.components[i++] = c;
    e.count = (unsigned)comps.size();
    e.composed = composed;
    return e;
}

// One call: the input, what is set on the state before it.
struct compose_call {
    std::string in;
    int behavior = 0;
    bool table_off = false;  // the table is taken away before this call
};

struct compose_row {
    const char *name;
    std::vector<compose_entry> table;  // empty: no table
    int mode;
    std::vector<compose_call> calls;  // what a call leaves unconsumed goes to the next
    std::string bytes;                // everything written, the closing reset included
    size_t ret;                       // of the last call
    int err;
};

const unsigned ZC = 0xFFFF0001;  // what the target maps 'Z' to

TEST(Composition, Cases)
{
    const auto AB_Y = entry({'a', 'b'}, 'Y'), ABC_X = entry({'a', 'b', 'c'}, 'X');
    const auto AB_X = entry({'a', 'b'}, 'X');
    compose_entry five_a = entry({'a', 'a', 'a', 'a'}, 'F');
    five_a.count = 5;
    const compose_row rows[] = {
        {"the shorter entry listed first decides", {AB_Y, ABC_X}, 0, {{"abc"}}, "Yc", 0, 0},
        {"the longer entry listed first", {ABC_X, AB_Y}, 0, {{"abc"}}, "X", 0, 0},
        {"a longer entry not completed: never the shorter",
         {ABC_X, AB_Y},
         0,
         {{"abd"}},
         "abd",
         0,
         0},
        {"no entry begins with it", {AB_X}, 0, {{"ba"}}, "ba", 0, 0},
        {"input ends inside an entry: the reset writes it", {AB_X}, 0, {{"a"}}, "a", 0, 0},
        {"a held inc the target lacks: the reset writes the replacement",
         {entry({0x7F, 'b'}, 'X')},
         0,
         {{"a\x7F"}},
         "a?",
         0,
         0},
        {"held, then completed", {AB_X}, 0, {{"a"}, {"b"}}, "X", 0, 0},
        {"held, then not continued: written first", {AB_X}, 0, {{"a"}, {"cd"}}, "acd", 0, 0},
        {"two held, the second starts an entry",
         {ABC_X, entry({'b', 'd'}, 'W')},
         0,
         {{"ab"}, {"d"}},
         "aW",
         0,
         0},
        {"held, then a shift between",
         {AB_X},
         0,
         {{"a"}, {std::string("\x01") + "b"}},
         std::string("a\0\0\1b", 5),
         0,
         0},
        {"held, then illegal input",
         {AB_X},
         0,
         {{"a"},
          {"\xFF"
           "b"}},
         "a",
         (size_t)-1,
         EILSEQ},
        {"held, then illegal input discarded",
         {AB_X},
         0,
         {{"a"},
          {"\xFF"
           "b",
           CB_ILLEGAL_DISCARD}},
         "ab",
         0,
         0},
        {"an error after the first: it goes on alone",
         {AB_X},
         0,
         {{"a\xFF"
           "b",
           CB_ILLEGAL_DISCARD}},
         "ab",
         0,
         0},
        {"an error after the first, not handled",
         {AB_X},
         0,
         {{"a\xFF"
           "b"}},
         "a",
         (size_t)-1,
         EILSEQ},
        // The lookahead puts the source's state back before the characters
        // after the first are read again.
        {"a shift in the lookahead",
         {AB_X},
         0,
         {{"a\x01"
           "b"}},
         std::string("a\0\0\1b", 5),
         0,
         0},
        {"a shift after two of three",
         {ABC_X},
         0,
         {{"ab\x01"
           "c"}},
         std::string("ab\0\0\1c", 6),
         0,
         0},
        {"an entry of shifted characters",
         {entry({0x161, 0x162}, 'S')},
         0,
         {{"\x01"
           "ab\x01"
           "a"}},
         "Sa",
         0,
         0},
        {"four components", {entry({'a', 'a', 'a', 'a'}, 'F')}, 0, {{"aaaaa"}}, "Fa", 0, 0},
        {"more than four never matches", {five_a}, 0, {{"aaaaa"}}, "aaaaa", 0, 0},
        {"a composed character is non-identical like any other",
         {entry({'a', 'b'}, 0x7F)},
         0,
         {{"abc"}},
         "?c",
         1,
         0},
        {"held incs come before restored hex text",
         {AB_X},
         0,
         {{"a"}, {"IL--41", CB_ILLEGAL_RESTORE_HEX}},
         "aA",
         0,
         0},
        {"a table taken away while incs are held", {AB_X}, 0, {{"a"}, {"b", 0, true}}, "ab", 0, 0},
        {"mode 1 reads singly", {AB_X}, 1, {{"ab"}}, "ab", 0, 0},
        {"decomposed on output", {entry({'x', 'y'}, ZC)}, 1, {{"aZb"}}, "axyb", 0, 0},
        {"a composed inc no entry lists is dropped",
         {entry({'x', 'y'}, ZC)},
         1,
         {{"aQb"}},
         "ab",
         0,
         0},
        {"an entry of no components writes nothing", {entry({}, ZC)}, 1, {{"aZb"}}, "ab", 0, 0},
        {"the first entry of the composed inc",
         {entry({'x'}, ZC), entry({'y'}, ZC)},
         1,
         {{"Z"}},
         "x",
         0,
         0},
        {"without a table composed incs go to the writer",
         {},
         1,
         {{"Z"}},
         "\xFF\xFF" + std::string("\0\1", 2),
         0,
         0},
        {"mode 0 does not decompose",
         {entry({'x', 'y'}, ZC)},
         0,
         {{"Z"}},
         "\xFF\xFF" + std::string("\0\1", 2),
         0,
         0},
    };
    for (const compose_row &r : rows) {
        SCOPED_TRACE(r.name);
        generic_iconv_state *st = open_state(&shift_source, &test_target);
        ASSERT_NE(st, nullptr);
        st->compose_table = r.table.empty() ? nullptr : r.table.data();
        st->compose_table_len = (unsigned)r.table.size();
        st->compose_mode = r.mode;
        std::string out, carry;
        size_t ret = 0;
        int err = 0;
        for (const compose_call &c : r.calls) {
            st->behavior = c.behavior;
            if (c.table_off)
                st->compose_table = nullptr;
            const std::string in = carry + c.in;
            one_call o = convert_once(st, in, 64);
            EXPECT_LE(st->compose_buf_len, GI_COMPOSE_BUF);
            out += o.out;
            ret = o.ret;
            err = o.err;
            carry = in.substr(o.consumed);
            if (err == EILSEQ)
                carry = carry.substr(1);
        }
        char tail[16], *op = tail;
        size_t left = sizeof tail;
        EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &left), 0u);
        out.append(tail, (size_t)(op - tail));
        EXPECT_EQ(hex(out), hex(r.bytes));
        EXPECT_EQ(ret, r.ret);
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(st->compose_buf_len, 0);
        close_state(st);
    }
}

// Incs held over and then written as a character of no input of their own:
// at every room the call either writes them or reports E2BIG with them still
// held, and nothing is lost or doubled.
TEST(Composition, HeldIncsUnderE2big)
{
    const std::vector<compose_entry> table = {entry({'a', 'b', 'c'}, 'X')};
    for (size_t room = 0; room <= 3; room++) {
        SCOPED_TRACE(room);
        generic_iconv_state *st = open_state(&shift_source, &test_target);
        st->compose_table = table.data();
        st->compose_table_len = 1;
        one_call a = convert_once(st, "ab", 64);
        ASSERT_EQ(a.consumed, 2u);
        ASSERT_EQ(st->compose_buf_len, 2);
        one_call b = convert_once(st, "d", room);
        if (room < 3) {
            EXPECT_EQ(b.err, E2BIG);
            EXPECT_EQ(b.consumed, 0u);
            EXPECT_EQ(st->compose_buf_len, 2 - (int)room);
        }
        one_call c = convert_once(st, std::string("d").substr(b.consumed), 64);
        EXPECT_EQ(c.err, 0);
        EXPECT_EQ(b.out + c.out, "abd");
        close_state(st);
    }
}

// A writer that fails with an error of its own fails the call at that
// character, which stays unconsumed; nothing after it is blamed.
TEST(Composition, WriterErrorStopsAtItsCharacter)
{
    const encoding_desc failing = failing_target();
    generic_iconv_state *st = open_state(&shift_source, &failing);
    one_call a = convert_once(st, "a!b", 64);
    EXPECT_EQ(a.ret, (size_t)-1);
    EXPECT_EQ(a.err, EILSEQ);
    EXPECT_EQ(a.consumed, 1u);
    EXPECT_EQ(a.out, "a");
    one_call b = convert_once(st, "b", 64);
    EXPECT_EQ(b.err, 0);
    EXPECT_EQ(b.out, "b");
    close_state(st);
}

// UCS-2LE to ISO-2022-CN with a compose table of UCS-2 incs, and the
// restoration bits: the same bytes whatever the cuts (a cut inside a unit
// after held incs included) and the output rooms. (Incs pending from a hex
// sequence cut by a call are written as text, never composed: no entry here
// begins with a character that can end such a sequence, which a cut would
// then keep from composing; and the hex text of a composed character shows
// only the bytes read for it in its own call, so "NI--" text is left out.)
TEST(Composition, SameBytesWhateverTheCuts)
{
    static const std::vector<compose_entry> table = {
        entry({'a', 'b'}, 0x4E2D),           entry({'a', 'b', 'c'}, 0x554A),
        entry({'x', 'y', 'z', 'w'}, 0x4E0F), entry({0x4E2D, 0x4E2D}, 'Z'),
        entry({'x', 0x4E2D}, 0x0085),  // composed, and not representable
        entry({'c', 0xFEFF}, 'M'),
    };
    static const uint16_t letters[] = {'a', 'b', 'c', 'x', 'y',    'z',    'w',    'I',
                                       'L', '-', '4', '1', 0x4E2D, 0xFEFF, 0xD800, '\n'};
    const int words[] = {0, CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX,
                         CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD, CB_ILLEGAL_REPLACE_HEX};
    std::mt19937 rng(1922);
    for (int i = 0; i < 200; i++) {
        const int word = words[i % std::size(words)];
        converter c;
        c.open = [word]() -> void * {
            generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc, word);
            st->compose_table = table.data();
            st->compose_table_len = (unsigned)table.size();
            return st;
        };
        c.conv = [](void *cd, const char **in, size_t *inleft, char **out, size_t *outleft) {
            return _generic_iconv(static_cast<generic_iconv_state *>(cd), in, inleft, out, outleft);
        };
        c.close = [](void *cd) { close_state(static_cast<generic_iconv_state *>(cd)); };
        std::vector<uint16_t> v;
        const size_t n = 1 + rng() % 24;
        for (size_t k = 0; k < n; k++)
            v.push_back(letters[rng() % std::size(letters)]);
        std::string text = ucs2le(v);
        if (rng() % 4 == 0)
            text += 'x';
        SCOPED_TRACE(hex(text) + " word " + std::to_string(word));
        expect_same_whatever_the_cuts(c, text, 10);
    }
}

}  // namespace
