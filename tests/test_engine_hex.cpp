// Hex restoration: "IL--XX" and "NI--XX" text in the input turned back into
// the bytes it stands for, on the module's pair UCS-2LE to ISO-2022-CN. Every
// case runs on the engine's loop through the descriptors and on the module's
// own loop, which must give the same bytes.
#include <errno.h>

#include <random>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "pairs/UCS-2LE%ISO2022-CN/ucs2le_iso2022cn_loop.h"

namespace {

#define D_GB "\x1B$)A"
#define D_CNS2 "\x1B$*H"
#define SO "\x0E"
#define SI "\x0F"
#define SS2 "\x1BN"

using loop_fn = size_t (*)(generic_iconv_state *, const char **, size_t *, char **, size_t *);
const struct {
    const char *name;
    loop_fn fn;
} LOOPS[] = {
    {"engine", generic_iconv_by_descriptors},
    {"module", ucs2le_iso2022cn_iconv},
};

const int IL = CB_ILLEGAL_RESTORE_HEX, NI = CB_NON_ID_RESTORE_HEX;

std::vector<uint16_t> units(const char *ascii)
{
    std::vector<uint16_t> v;
    for (const char *p = ascii; *p; p++)
        v.push_back((unsigned char)*p);
    return v;
}
std::vector<uint16_t> operator+(std::vector<uint16_t> a, const std::vector<uint16_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const std::vector<uint16_t> ZH = {0x4E2D};  // GB 2312 0x5650, "VP"

// One call of a text: its input, the behaviour word in effect for it, and
// whether a reset without an output buffer comes before it.
struct piece {
    std::vector<uint16_t> in;
    int behavior;
    bool reset_before = false;
};

struct hex_row {
    const char *name;
    std::vector<piece> calls;  // what a call leaves unconsumed goes to the next
    std::string bytes;         // everything written, the closing reset included
    size_t ret;                // of the last call
    int err;
};

TEST(HexRestoration, Cases)
{
    const hex_row rows[] = {
        {"a restored byte in the middle, not counted",
         {{units("AIL--85B"), IL}},
         "A\x85"
         "B",
         0,
         0},
        {"the module's own example", {{units("AIL--41B"), IL}}, "AAB", 0, 0},
        {"lower-case digits", {{units("IL--1b"), IL}}, "\x1B", 0, 0},
        {"a broken sequence is text", {{units("IL--4G"), IL}}, "IL--4G", 0, 0},
        {"NI-- only with its bit", {{units("NI--41"), IL}}, "NI--41", 0, 0},
        {"IL-- only with its bit", {{units("IL--41"), NI}}, "IL--41", 0, 0},
        {"NI-- with its bit", {{units("NI--41"), NI}}, "A", 0, 0},
        {"two in a row", {{units("IL--41IL--42"), IL}}, "AB", 0, 0},
        {"IIL--41", {{units("IIL--41"), IL}}, "IA", 0, 0},
        {"NIL--41 with both bits", {{units("NIL--41"), IL | NI}}, "NA", 0, 0},
        {"cut, then continued", {{units("IL--4"), IL}, {units("1"), IL}}, "A", 0, 0},
        {"cut, then broken", {{units("IL--4"), IL}, {units("X"), IL}}, "IL--4X", 0, 0},
        {"cut, then the reset", {{units("IL--4"), IL}}, "IL--4", 0, 0},
        {"cut, reset without output, continued",
         {{units("IL--"), IL}, {units("41"), IL, true}},
         "A",
         0,
         0},
        {"cut after I, then a sequence", {{units("I"), IL}, {units("IL--41"), IL}}, "IA", 0, 0},
        {"cut after NI, then IL--",
         {{units("NI"), IL | NI}, {units("L--41"), IL | NI}},
         "NA",
         0,
         0},
        // Once "N" has gone out, "I--" is checked afresh: it begins no
        // sequence, whatever follows (a fuzzer found "NI--" cut before
        // "-41" read as "N" and a byte).
        {"cut after NI--, then broken",
         {{units("NI--"), IL | NI}, {units("-41"), IL | NI}},
         "NI---41",
         0,
         0},
        {"cut, every character a call",
         {{units("I"), IL},
          {units("L"), IL},
          {units("-"), IL},
          {units("-"), IL},
          {units("4"), IL},
          {units("2"), IL}},
         "B",
         0,
         0},
        {"a mark inside breaks the sequence",
         {{units("IL") + std::vector<uint16_t>{0xFEFF} + units("--41"), IL}},
         "IL--41",
         0,
         0},
        {"illegal input inside breaks it and stops there",
         {{units("IL--4") + std::vector<uint16_t>{0xD800}, IL}},
         "IL--4",
         (size_t)-1,
         EILSEQ},
        {"a byte and a character counted",
         {{units("IL--41") + std::vector<uint16_t>{0x85}, IL}},
         "A?",
         1,
         0},
        {"the designation after a raw byte under an SO set",
         {{ZH + units("IL--41") + ZH, IL}},
         D_GB SO "VP"
                 "A" D_GB SO "VP" SI,
         0,
         0},
        {"a raw SI under an SO set: SO again",
         {{ZH + units("IL--0F") + ZH, IL}},
         D_GB SO "VP" SI D_GB SO "VP" SI,
         0,
         0},
        {"ASCII after a raw byte under an SO set: SI again",
         {{ZH + units("IL--41a"), IL}},
         D_GB SO "VP"
                 "A" D_GB SI "a",
         0,
         0},
        {"a raw byte before any set: ASCII stays plain", {{units("IL--41a"), IL}}, "Aa", 0, 0},
        {"a raw control before any set: ASCII brings its SI",
         {{units("IL--1BIL--24IL--29IL--41IL--0EIL--21a"), IL}},
         D_GB SO "!" SI "a",
         0,
         0},
        {"after a raw byte, a single shift leaves the SO owed",
         {{ZH + units("IL--0F") + std::vector<uint16_t>{0x4E0F} + ZH, IL}},
         D_GB SO "VP" SI D_CNS2 SS2 "!-" D_GB SO "VP" SI,
         0,
         0},
        // Pending incs are text in their place whatever the word says now.
        {"bits cleared while incs are pending",
         {{units("IL-"), IL}, {units("-41"), 0}},
         "IL--41",
         0,
         0},
        {"the other bit set while incs are pending",
         {{units("IL-"), IL}, {units("-41"), NI}},
         "IL--41",
         0,
         0},
        {"pending incs of a sequence cut under an SO set",
         {{ZH + units("IL"), IL}, {ZH, IL}},
         D_GB SO "VP" SI "IL" SO "VP" SI,
         0,
         0},
    };
    for (const auto &loop : LOOPS) {
        for (const hex_row &r : rows) {
            SCOPED_TRACE(std::string(loop.name) + ": " + r.name);
            generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc);
            std::string out, carry;
            size_t ret = 0;
            int err = 0;
            for (const piece &p : r.calls) {
                if (p.reset_before) {
                    EXPECT_EQ(loop.fn(st, nullptr, nullptr, nullptr, nullptr), 0u);
                }
                st->behavior = p.behavior;
                const std::string in = carry + ucs2le(p.in);
                std::string buf(256, '\0');
                const char *ip = in.data();
                size_t inleft = in.size();
                char *op = buf.data();
                size_t outleft = buf.size();
                errno = 0;
                ret = loop.fn(st, &ip, &inleft, &op, &outleft);
                err = ret == (size_t)-1 ? errno : 0;
                out += buf.substr(0, buf.size() - outleft);
                carry = in.substr(in.size() - inleft);
            }
            char tail[64], *op = tail;
            size_t left = sizeof tail;
            EXPECT_EQ(loop.fn(st, nullptr, nullptr, &op, &left), 0u);
            out.append(tail, (size_t)(op - tail));
            EXPECT_EQ(hex(out), hex(r.bytes));
            EXPECT_EQ(ret, r.ret);
            EXPECT_EQ(err, r.err);
            EXPECT_EQ(st->hex_buf_len, 0);
            close_state(st);
        }
    }
}

// Writes what a call with `room` bytes writes, and what it returns.
struct call_result {
    std::string out;
    size_t ret;
    int err;
    size_t consumed;
};
call_result call(loop_fn fn, generic_iconv_state *st, const std::string &in, size_t room)
{
    std::string buf(room, '\0');
    const char *ip = in.data();
    size_t inleft = in.size();
    char *op = buf.data();
    size_t outleft = room;
    errno = 0;
    size_t ret = fn(st, &ip, &inleft, &op, &outleft);
    return {buf.substr(0, room - outleft), ret, ret == (size_t)-1 ? errno : 0,
            (size_t)(ip - in.data())};
}

// Pending incs that do not fit: E2BIG, and a later call with room writes
// them; nothing is lost or written twice, at every room.
TEST(HexRestoration, PendingTextUnderE2big)
{
    for (const auto &loop : LOOPS) {
        for (size_t room = 0; room <= 8; room++) {
            SCOPED_TRACE(std::string(loop.name) + " room " + std::to_string(room));
            generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc, IL);
            // In SO after the character; "IL-" is left pending.
            call_result a = call(loop.fn, st, ucs2le(ZH + units("IL-")), 64);
            ASSERT_EQ(a.err, 0);
            ASSERT_EQ(st->hex_buf_len, 3);
            std::string out = a.out;
            const std::string rest = ucs2le(units("X"));
            size_t pos = 0;
            call_result b = call(loop.fn, st, rest, room);
            // SI and the three characters, then X: five bytes in all.
            if (room < 2) {
                EXPECT_EQ(b.ret, (size_t)-1);
                EXPECT_EQ(b.err, E2BIG);
                EXPECT_EQ(b.out, "");
                EXPECT_EQ(st->hex_buf_len, 3);
            } else if (room < 5) {
                EXPECT_EQ(b.err, E2BIG);
                EXPECT_EQ(b.consumed, 0u);
            } else {
                EXPECT_EQ(b.err, 0);
            }
            out += b.out;
            pos += b.consumed;
            call_result c = call(loop.fn, st, rest.substr(pos), 64);
            EXPECT_EQ(c.err, 0);
            out += c.out;
            EXPECT_EQ(hex(out), hex(D_GB SO "VP" SI "IL-X"));
            close_state(st);
        }
    }
}

// The restored byte needs a byte of room of its own, also when the last
// characters of its sequence are all the input there is.
TEST(HexRestoration, RawByteNeedsItsRoom)
{
    for (const auto &loop : LOOPS) {
        SCOPED_TRACE(loop.name);
        generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc, IL);
        call_result a = call(loop.fn, st, ucs2le(units("IL--41")), 0);
        EXPECT_EQ(a.err, E2BIG);
        EXPECT_EQ(a.consumed, 0u);
        EXPECT_EQ(st->hex_buf_len, 0);
        call_result b = call(loop.fn, st, ucs2le(units("IL--")), 0);
        EXPECT_EQ(b.err, 0) << "a possible sequence is consumed without output";
        EXPECT_EQ(st->hex_buf_len, 4);
        call_result c = call(loop.fn, st, ucs2le(units("41")), 0);
        EXPECT_EQ(c.err, E2BIG);
        EXPECT_EQ(c.consumed, 0u);
        EXPECT_EQ(st->hex_buf_len, 4);
        call_result d = call(loop.fn, st, ucs2le(units("41")), 1);
        EXPECT_EQ(d.err, 0);
        EXPECT_EQ(d.out, "A");
        EXPECT_EQ(st->raw_byte_written, 1);
        close_state(st);
    }
}

// A run of several incs that does not fit after a raw byte: the retry still
// owes the designation the raw byte made due.
TEST(HexRestoration, FailedRunKeepsTheDesignationOwed)
{
    for (const auto &loop : LOOPS) {
        SCOPED_TRACE(loop.name);
        generic_iconv_state *st =
            open_state(&ucs2le_desc, &iso2022cn_desc, IL | CB_ILLEGAL_REPLACE_HEX);
        const std::string in = ucs2le(ZH + units("IL--41") + std::vector<uint16_t>{0xD800});
        // Room for the character, the byte, and part of the hex text.
        call_result a = call(loop.fn, st, in, 7 + 1 + 8);
        EXPECT_EQ(a.err, E2BIG);
        EXPECT_EQ(a.consumed, in.size() - 2);
        EXPECT_EQ(st->raw_byte_written, 1);
        call_result b = call(loop.fn, st, in.substr(a.consumed), 64);
        EXPECT_EQ(b.err, 0);
        EXPECT_EQ(hex(a.out + b.out), hex(D_GB SO "VP"
                                                  "A" D_GB SI "IL--00IL--D8"));
        close_state(st);
    }
}

// Hex text, broken hex text and text cut inside it, with both restoration
// bits: the same bytes whatever the cuts and the output rooms.
std::vector<uint16_t> random_hex_text(std::mt19937 &rng)
{
    static const char *const bits[] = {"IL--", "NI--", "IL-",   "NI",   "I",
                                       "N",    "-",    "IIL--", "NIL--"};
    static const char digits[] = "0123456789abcdefABCDEFgG";
    std::vector<uint16_t> v;
    const size_t parts = 1 + rng() % 8;
    for (size_t p = 0; p < parts; p++) {
        switch (rng() % 6) {
        case 0:
        case 1: {
            v = v + units(bits[rng() % std::size(bits)]);
            const size_t nd = rng() % 3;
            for (size_t i = 0; i < nd; i++)
                v.push_back((unsigned char)digits[rng() % (sizeof digits - 1)]);
            break;
        }
        case 2:
            v.push_back(std::vector<uint16_t>{0x4E2D, 0x554A, 0x4E0F, 0x02CA}[rng() % 4]);
            break;
        case 3:
            v.push_back(std::vector<uint16_t>{'a', '\n', 0xFEFF, 0x85}[rng() % 4]);
            break;
        case 4:
            v.push_back(std::vector<uint16_t>{0xD800, 0x0000}[rng() % 2]);
            break;
        default:
            // A whole sequence, of a byte that may be SO, SI or ESC.
            v = v + units(rng() % 2 ? "IL--" : "NI--");
            v.push_back((unsigned char)"01234567"[rng() % 8]);
            v.push_back((unsigned char)"0123456789ABCDEF"[rng() % 16]);
            break;
        }
    }
    return v;
}

TEST(HexRestoration, SameBytesWhateverTheCuts)
{
    std::mt19937 rng(2024);
    const int words[] = {IL | NI, IL | NI | CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
                         IL | CB_ILLEGAL_DISCARD, NI | CB_REPLACE_INVALID};
    for (int i = 0; i < 80; i++) {
        const int word = words[i % std::size(words)];
        converter c = engine_converter(&ucs2le_desc, &iso2022cn_desc, word);
        std::string text = ucs2le(random_hex_text(rng));
        if (rng() % 5 == 0)
            text += 'x';
        SCOPED_TRACE(hex(text) + " word " + std::to_string(word));
        expect_same_whatever_the_cuts(c, text, 10);
        // The engine's loop as well as the module's, which _generic_iconv
        // takes for this pair.
        converter e = c;
        e.conv = [](void *cd, const char **in, size_t *inleft, char **out, size_t *outleft) {
            return generic_iconv_by_descriptors(static_cast<generic_iconv_state *>(cd), in, inleft,
                                                out, outleft);
        };
        expect_same_whatever_the_cuts(e, text, 10);
        ASSERT_EQ(hex(drive(c, text, {}, 4096).out), hex(drive(e, text, {}, 4096).out));
    }
}

}  // namespace
