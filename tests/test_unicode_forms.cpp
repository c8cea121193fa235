// The Unicode forms UTF-8, UTF-16LE and UCS-4LE through the engine, beside
// UCS-2LE: the illegal shapes of each with their lengths, every Unicode value
// against the C library's converters, every record of the ISO-2022-CN tables
// written from each form and read back into it, hex text and its restoration
// over their units, and the same bytes whatever the cuts and output rooms.
#include <iconv.h>

#include <random>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "encodings/UCS-4.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "engine_fixture.h"

namespace {

// The forms' bytes, made here independently of the writers under test.
std::string utf8(const std::u32string &text)
{
    std::string s;
    for (char32_t c : text) {
        if (c < 0x80) {
            s += (char)c;
        } else if (c < 0x800) {
            s += (char)(0xC0 | c >> 6);
            s += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += (char)(0xE0 | c >> 12);
            s += (char)(0x80 | (c >> 6 & 0x3F));
            s += (char)(0x80 | (c & 0x3F));
        } else {
            s += (char)(0xF0 | c >> 18);
            s += (char)(0x80 | (c >> 12 & 0x3F));
            s += (char)(0x80 | (c >> 6 & 0x3F));
            s += (char)(0x80 | (c & 0x3F));
        }
    }
    return s;
}

std::string utf16le(const std::u32string &text)
{
    std::vector<uint16_t> units;
    for (char32_t c : text) {
        if (c < 0x10000) {
            units.push_back((uint16_t)c);
        } else {
            units.push_back((uint16_t)(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back((uint16_t)(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    return ucs2le(units);
}

std::string ucs4le(const std::u32string &text)
{
    std::string s;
    for (char32_t c : text)
        for (int i = 0; i < 4; i++)
            s += (char)(c >> 8 * i);
    return s;
}

// UCS-2LE of a text in the BMP.
std::string ucs2le_of(const std::u32string &text)
{
    std::vector<uint16_t> units;
    for (char32_t c : text)
        units.push_back((uint16_t)c);
    return ucs2le(units);
}

struct form {
    const char *name;
    const encoding_desc *desc;
    std::string (*bytes)(const std::u32string &);
    const char *libc_name;  // the C library's name of the form
    bool bmp_only;
};
const form FORMS[] = {
    {"UTF-8", &utf8_desc, utf8, "UTF-8", false},
    {"UTF-16LE", &utf16le_desc, utf16le, "UTF-16LE", false},
    {"UCS-4LE", &ucs4le_desc, ucs4le, "UCS-4LE", false},
    {"UCS-2LE", &ucs2le_desc, ucs2le_of, "UCS-2LE", true},
};
const form &UTF8 = FORMS[0], &UTF16 = FORMS[1], &UCS4 = FORMS[2];

// One call with ample room, then the reset with room (what ends the text).
struct outcome {
    std::string out;
    size_t ret;
    int err;
    size_t consumed;
};
outcome convert(const encoding_desc *from, const encoding_desc *to, const std::string &in,
                int behavior = 0, bool via_iconvstr = false)
{
    generic_iconv_state *st = open_state(from, to, behavior);
    EXPECT_NE(st, nullptr);
    st->via_iconvstr = via_iconvstr;
    std::string buf(in.size() * 8 + 256, '\0');
    const char *ip = in.data();
    size_t inleft = in.size();
    char *op = buf.data();
    size_t outleft = buf.size();
    errno = 0;
    const size_t ret = _generic_iconv(st, &ip, &inleft, &op, &outleft);
    outcome r{"", ret, ret == (size_t)-1 ? errno : 0, (size_t)(ip - in.data())};
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &outleft), 0u);
    r.out = buf.substr(0, buf.size() - outleft);
    close_state(st);
    return r;
}

// --- the illegal shapes -----------------------------------------------------

// A text of one form read into UCS-4LE. `replaced` is what it becomes with
// each illegal sequence replaced by one "?" (so the count of "?" and where
// they stand tell every sequence's length); `stop` and `err` are where a
// call without a behaviour bit stops, and why. No input holds a "?" itself.
struct shape_row {
    const char *name;
    const form &f;
    std::string in;
    std::u32string replaced;
    size_t stop;
    int err;
};

const shape_row SHAPE_ROWS[] = {
    // UTF-8: each length, and the ends of the ranges.
    {"ASCII", UTF8, "A\x7F", U"A\x7F", 2, 0},
    {"two bytes", UTF8, "\xC2\x80\xDF\xBF", U"\x80\x7FF", 4, 0},
    {"three bytes", UTF8, "\xE0\xA0\x80\xE4\xB8\xAD\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD",
     U"\x800\x4E2D\xD7FF\xE000\xFFFD", 15, 0},
    {"four bytes", UTF8, "\xF0\x90\x80\x80\xF0\xA0\x80\x8B\xF4\x8F\xBF\xBF",
     U"\x10000\x2000B\x10FFFF", 12, 0},
    {"noncharacters past the BMP are characters", UTF8, "\xF0\x9F\xBF\xBE\xEF\xB7\x90",
     U"\x1FFFE\xFDD0", 7, 0},
    {"mark dropped at the start", UTF8,
     "\xEF\xBB\xBF"
     "A",
     U"A", 4, 0},
    {"mark dropped anywhere", UTF8,
     "A\xEF\xBB\xBF"
     "B",
     U"AB", 5, 0},
    {"U+FFFE and U+FFFF refused whole", UTF8,
     "\xEF\xBF\xBE\xEF\xBF\xBF"
     "A",
     U"??A", 0, EILSEQ},
    {"continuation bytes alone", UTF8,
     "\x80\xBF"
     "A",
     U"??A", 0, EILSEQ},
    {"overlong two bytes", UTF8, "\xC0\x80\xC1\xBF", U"????", 0, EILSEQ},
    {"overlong three bytes", UTF8, "A\xE0\x80\x80\xE0\x9F\xBF", U"A??????", 1, EILSEQ},
    {"overlong four bytes", UTF8, "\xF0\x80\x80\x80\xF0\x8F\xBF\xBF", U"????????", 0, EILSEQ},
    {"surrogates", UTF8, "\xED\xA0\x80\xED\xBF\xBF", U"??????", 0, EILSEQ},
    {"past U+10FFFF", UTF8, "\xF4\x90\x80\x80\xF5\x80\x80\x80", U"????????", 0, EILSEQ},
    {"bytes never in UTF-8", UTF8, "\xF8\x88\x80\x80\x80\xFE\xFF", U"???????", 0, EILSEQ},
    {"truncated two-byte form", UTF8,
     "\xC3"
     "A",
     U"?A", 0, EILSEQ},
    {"truncated three-byte form", UTF8,
     "\xE4\xB8"
     "A\xE4"
     "B",
     U"?A?B", 0, EILSEQ},
    {"truncated four-byte form", UTF8,
     "\xF0\xA0\x80"
     "A\xF0\xA0"
     "B\xF1"
     "C",
     U"?A?B?C", 0, EILSEQ},
    {"a lead breaks the sequence before it", UTF8, "\xC3\xC3\xA9\xE4\xF0\xA0\x80\x8B",
     U"?\xE9?\x2000B", 0, EILSEQ},
    // Unicode's own example of U+FFFD substitution by maximal subparts.
    {"Unicode's example", UTF8, "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     U"a???b?c??d", 1, EILSEQ},
    {"input ends in a two-byte form", UTF8, "A\xC3", U"A?", 1, EINVAL},
    {"input ends in a three-byte form", UTF8, "A\xE4\xB8", U"A?", 1, EINVAL},
    {"input ends in a four-byte form", UTF8, "A\xF0\xA0\x80", U"A?", 1, EINVAL},
    {"input ends in an illegal start", UTF8, "A\xE0\x80", U"A??", 1, EILSEQ},

    // UTF-16LE.
    {"units", UTF16, std::string("A\0\x2D\x4E\xFD\xFF", 6), U"A\x4E2D\xFFFD", 6, 0},
    {"surrogate pairs", UTF16, std::string("\x00\xD8\x00\xDC\x40\xD8\x0B\xDC\xFF\xDB\xFF\xDF", 12),
     U"\x10000\x2000B\x10FFFF", 12, 0},
    {"mark dropped", UTF16,
     std::string("\xFF\xFE"
                 "A\0\xFF\xFE",
                 6),
     U"A", 6, 0},
    {"big-endian mark and U+FFFF refused", UTF16,
     std::string("\xFE\xFF\xFF\xFF"
                 "A\0",
                 6),
     U"??A", 0, EILSEQ},
    {"high surrogate before a unit", UTF16,
     std::string("\x00\xD8"
                 "A\0",
                 4),
     U"?A", 0, EILSEQ},
    {"high surrogate before a high surrogate", UTF16, std::string("\x00\xD8\x00\xD8\x00\xDC", 6),
     U"?\x10000", 0, EILSEQ},
    {"low surrogate alone", UTF16, std::string("A\0\x00\xDC\x00\xDC", 6), U"A??", 2, EILSEQ},
    {"input ends in a unit", UTF16, std::string("A\0B", 3), U"A?", 2, EINVAL},
    {"input ends after a high surrogate", UTF16, std::string("A\0\x3D\xD8", 4), U"A?", 2, EINVAL},
    {"input ends in a pair", UTF16, std::string("A\0\x3D\xD8\x00", 5), U"A?", 2, EINVAL},

    // UCS-4LE.
    {"values", UCS4, std::string("A\0\0\0\x0B\0\x02\0\xFF\xFF\x10\0", 12), U"A\x2000B\x10FFFF", 12,
     0},
    {"mark dropped", UCS4,
     std::string("\xFF\xFE\0\0"
                 "A\0\0\0",
                 8),
     U"A", 8, 0},
    {"surrogates", UCS4, std::string("\x00\xD8\0\0\xFF\xDF\0\0", 8), U"??", 0, EILSEQ},
    {"U+FFFE, U+FFFF and a big-endian mark", UCS4,
     std::string("\xFE\xFF\0\0\xFF\xFF\0\0\0\0\xFE\xFF", 12), U"???", 0, EILSEQ},
    {"past U+10FFFF", UCS4,
     std::string("\0\0\x11\0\xFF\xFF\xFF\xFF"
                 "A\0\0\0",
                 12),
     U"??A", 0, EILSEQ},
    {"input ends in a unit", UCS4, std::string("A\0\0\0B\0\0", 7), U"A?", 4, EINVAL},
};

TEST(UnicodeForms, IllegalShapesAndTheirLengths)
{
    for (const shape_row &r : SHAPE_ROWS) {
        SCOPED_TRACE(std::string(r.f.name) + ": " + r.name);
        // One "?" per illegal sequence; under the one-shot entry the input
        // ending in a character is illegal input too.
        const outcome replaced = convert(r.f.desc, &ucs4le_desc, r.in, CB_REPLACE_INVALID, true);
        EXPECT_EQ(replaced.err, 0);
        EXPECT_EQ(hex(replaced.out), hex(ucs4le(r.replaced)));
        EXPECT_EQ(replaced.ret, 0u) << "illegal input is not non-identical";
        // Discarded, the illegal sequences leave the rest.
        std::u32string kept;
        for (char32_t c : r.replaced)
            if (c != U'?')
                kept += c;
        EXPECT_EQ(hex(convert(r.f.desc, &ucs4le_desc, r.in, CB_ILLEGAL_DISCARD, true).out),
                  hex(ucs4le(kept)));
        // With no bit the call stops at the first illegal sequence.
        const outcome plain = convert(r.f.desc, &ucs4le_desc, r.in);
        EXPECT_EQ(plain.err, r.err);
        EXPECT_EQ(plain.consumed, r.stop);
        EXPECT_EQ(plain.ret, r.err ? (size_t)-1 : 0u);
    }
}

// Every string of up to four bytes drawn from the bytes at the edges of
// UTF-8's classes, read as a model made here reads it: the model knows
// nothing of the rules but the test's own encoder, and takes at each byte the
// longest start of a well-formed sequence (one that some continuation bytes
// complete to the encoder's form of a scalar value), or one byte.
TEST(UnicodeForms, EveryShortUtf8StringAsTheModelReadsIt)
{
    // The value a complete sequence decodes to, naively, if it is the
    // encoder's form of it; -1 otherwise (overlong, surrogate, too large).
    auto well_formed = [](const std::string &seq) -> long {
        const unsigned char b0 = (unsigned char)seq[0];
        const size_t n = b0 < 0x80                 ? 1
                         : b0 >= 0xC0 && b0 < 0xE0 ? 2
                         : b0 >= 0xE0 && b0 < 0xF0 ? 3
                         : b0 >= 0xF0 && b0 < 0xF8 ? 4
                                                   : 0;
        if (n == 0 || seq.size() != n)
            return -1;
        unsigned long c = n == 1 ? b0 : b0 & (0x7F >> n);
        for (size_t i = 1; i < n; i++) {
            if (((unsigned char)seq[i] & 0xC0) != 0x80)
                return -1;
            c = c << 6 | ((unsigned char)seq[i] & 0x3F);
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ||
            utf8(std::u32string(1, (char32_t)c)) != seq)
            return -1;
        return (long)c;
    };
    auto starts_well_formed = [&](const std::string &p) {
        for (size_t n = p.size(); n <= 4; n++)
            for (char fill : {'\x80', '\xBF'})
                if (well_formed(p + std::string(n - p.size(), fill)) >= 0)
                    return true;
        return false;
    };
    // What the forms make of the text: one "?" per illegal sequence and for
    // a character the input ends in; where a plain call stops, and why.
    auto model = [&](const std::string &in, std::u32string &replaced, size_t &stop, int &err) {
        replaced.clear();
        err = 0;
        stop = in.size();
        for (size_t i = 0; i < in.size();) {
            size_t len = 0;
            while (i + len < in.size() && len < 4 && starts_well_formed(in.substr(i, len + 1)))
                len++;
            const long c = len ? well_formed(in.substr(i, len)) : -1;
            if (c >= 0 && c != 0xFFFE && c != 0xFFFF) {
                if (c != 0xFEFF)
                    replaced += (char32_t)c;
                i += len;
                continue;
            }
            if (err == 0) {
                stop = i;
                err = c < 0 && len > 0 && i + len == in.size() ? EINVAL : EILSEQ;
            }
            replaced += U'?';
            i += c < 0 && len > 0 && i + len == in.size() ? len : std::max<size_t>(len, 1);
        }
    };

    static const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                          0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                                          0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5,
                                          0xF7, 0xF8, 0xFE, 0xFF, 0xBB, 0xBE, 0xBD};
    constexpr size_t E = std::size(edges);
    generic_iconv_state *replacing = open_state(&utf8_desc, &ucs4le_desc, CB_REPLACE_INVALID);
    replacing->via_iconvstr = 1;
    generic_iconv_state *plain = open_state(&utf8_desc, &ucs4le_desc);
    size_t strings = 0, failures = 0;
    for (size_t len = 1; len <= 4; len++) {
        size_t count = 1;
        for (size_t i = 0; i < len; i++)
            count *= E;
        for (size_t k = 0; k < count; k++) {
            std::string in;
            for (size_t i = 0, v = k; i < len; i++, v /= E)
                in += (char)edges[v % E];
            std::u32string replaced;
            size_t stop;
            int err;
            model(in, replaced, stop, err);
            // NUL ends a string under the one-shot entry: the model's text
            // up to it.
            std::u32string until_nul = replaced.substr(0, replaced.find(U'\0'));
            const one_call r = convert_once(replacing, in, 256);
            _generic_iconv(replacing, nullptr, nullptr, nullptr, nullptr);
            const one_call p = convert_once(plain, in, 256);
            _generic_iconv(plain, nullptr, nullptr, nullptr, nullptr);
            strings++;
            if ((r.out != ucs4le(until_nul) || r.err != 0 || p.err != err || p.consumed != stop) &&
                failures++ < 10)
                ADD_FAILURE() << hex(in) << "reads as " << hex(r.out) << "stops at " << p.consumed
                              << " with " << p.err << "; the model: " << hex(ucs4le(until_nul))
                              << "stop " << stop << " with " << err;
        }
    }
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(strings, E + E * E + E * E * E + E * E * E * E);
    close_state(replacing);
    close_state(plain);
}

// Hex text shows each illegal sequence's bytes, and those the input ends in.
TEST(UnicodeForms, HexTextShowsTheIllegalBytes)
{
    struct row {
        const form &f;
        std::string in;
        std::string out;  // ASCII, as UTF-8
    } rows[] = {
        {UTF8,
         "A\xED\xA0\x80"
         "B\xE4\xB8",
         "AIL--EDIL--A0IL--80BIL--E4IL--B8"},
        {UTF8,
         "\xF0\xA0\x80"
         "A",
         "IL--F0IL--A0IL--80A"},
        {UTF16,
         std::string("\x00\xD8"
                     "A\0\x3D\xD8\x00",
                     7),
         "IL--00IL--D8AIL--3DIL--D8IL--00"},
        {UCS4,
         std::string("\0\0\x11\0"
                     "A\0\0\0\x0B\0",
                     10),
         "IL--00IL--00IL--11IL--00AIL--0BIL--00"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.f.name);
        EXPECT_EQ(convert(r.f.desc, &utf8_desc, r.in, CB_ILLEGAL_REPLACE_HEX, true).out, r.out);
    }
}

// --- every value --------------------------------------------------------------

// Every Unicode value the forms hold, in one text, through the C library's
// converter of the form.
std::u32string every_value()
{
    std::u32string all;
    for (char32_t c = 1; c <= 0x10FFFF; c++)
        if (!unicode_value_is_illegal(c) && c != 0xFEFF)
            all += c;
    return all;
}

std::string libc_convert(const char *from, const char *to, const std::string &in)
{
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, (iconv_t)-1) << from << " -> " << to;
    std::string out(in.size() * 2 + 16, '\0');
    char *ip = const_cast<char *>(in.data());
    size_t inleft = in.size();
    char *op = out.data();
    size_t outleft = out.size();
    EXPECT_NE(iconv(cd, &ip, &inleft, &op, &outleft), (size_t)-1) << strerror(errno);
    iconv_close(cd);
    out.resize(out.size() - outleft);
    return out;
}

TEST(UnicodeForms, EveryValueAsTheCLibraryWritesAndReadsIt)
{
    const std::u32string all = every_value();
    ASSERT_EQ(all.size(), 0x110000u - 0x800 - 4);
    const std::string all_ucs4 = ucs4le(all);
    for (const form &f : FORMS) {
        if (f.bmp_only)
            continue;
        SCOPED_TRACE(f.name);
        const std::string peer = libc_convert("UCS-4LE", f.libc_name, all_ucs4);
        ASSERT_EQ(peer, f.bytes(all)) << "the test's own encoder";
        // Written from UCS-4LE into the form, and read back from it.
        const outcome written = convert(&ucs4le_desc, f.desc, all_ucs4);
        EXPECT_EQ(written.err, 0);
        EXPECT_EQ(written.ret, 0u);
        EXPECT_TRUE(written.out == peer);
        const outcome read = convert(f.desc, &ucs4le_desc, peer);
        EXPECT_EQ(read.err, 0);
        EXPECT_EQ(read.consumed, peer.size());
        EXPECT_TRUE(read.out == all_ucs4);
        // And into each other form.
        for (const form &g : FORMS) {
            if (g.bmp_only || &g == &f)
                continue;
            EXPECT_TRUE(convert(f.desc, g.desc, peer).out == g.bytes(all)) << "into " << g.name;
        }
    }
}

// What has no form in the target: non-identical, "?" by default; UCS-2LE
// lacks everything past the BMP.
TEST(UnicodeForms, ValuesATargetLacks)
{
    const std::u32string text = U"a\x2000B\x1F600"
                                "b";
    const outcome to_ucs2 = convert(&utf8_desc, &ucs2le_desc, utf8(text));
    EXPECT_EQ(to_ucs2.out, ucs2le_of(U"a??b"));
    EXPECT_EQ(to_ucs2.ret, 2u);
    for (const form &f : FORMS) {
        SCOPED_TRACE(f.name);
        // U+1F600 has no ISO-2022-CN form; U+2000B is CNS plane 3 0x2144.
        if (f.bmp_only)
            continue;
        const outcome o = convert(f.desc, &iso2022cn_desc, f.bytes(text));
        EXPECT_EQ(o.out, "a\x1B$+I\x1BO!D?b");
        EXPECT_EQ(o.ret, 1u);
    }
}

// The writers meet values past U+10FFFF only as composed incs that no
// decomposition takes (here: a compose table while reading, a form paired
// with itself). UTF-8 and UTF-16LE have no form for them and write U+FFFD;
// UCS-4LE writes the 32-bit unit as it stands, as UCS-2LE writes its 16 bits.
TEST(UnicodeForms, ComposedIncsPastUnicodeAsTheWritersWriteThem)
{
    static const compose_entry table[] = {{{'a', 'b', 0, 0}, 2, 0xFFFF0001}};
    const struct {
        const form &f;
        std::string out;
    } rows[] = {
        {UTF8, "x\xEF\xBF\xBDy"},
        {UTF16, utf16le(U"x\xFFFDy")},
        {UCS4, ucs4le(U"x") + std::string("\x01\x00\xFF\xFF", 4) + ucs4le(U"y")},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.f.name);
        generic_iconv_state *st = open_state(r.f.desc, r.f.desc);
        st->compose_table = table;
        st->compose_table_len = 1;
        const one_call c = convert_once(st, r.f.bytes(U"xaby"), 64);
        EXPECT_EQ(c.err, 0);
        EXPECT_EQ(hex(c.out), hex(r.out));
        close_state(st);
    }
}

// --- every record of the tables ------------------------------------------------

// The bytes one character is written as on its own, closing shift included.
std::string record_bytes(unsigned inc)
{
    const unsigned cs = inc_charset(inc);
    const std::string code{(char)inc_row(inc), (char)inc_col(inc)};
    const std::string designation((const char *)cs_prefix[cs], 4);
    if (cs_is_so_set(cs))
        return designation + "\x0E" + code + "\x0F";
    return designation + (cs_is_ss2_set(cs) ? "\x1BN" : "\x1BO") + code;
}

unsigned cns_inc(uint32_t code)
{
    const unsigned plane = (code >> 16) - 0x20;
    const unsigned cs = plane == 1 ? (unsigned)CS_CNS1 : plane == 2 ? (unsigned)CS_CNS2 : plane + 2;
    return cs << 16 | (code & 0xFFFF);
}

// A state converting one character at a time: each call, then the reset.
struct one_by_one {
    generic_iconv_state *st;
    one_by_one(const encoding_desc *from, const encoding_desc *to) : st(open_state(from, to)) {}
    ~one_by_one() { close_state(st); }
    outcome operator()(const std::string &in)
    {
        char buf[64];
        const char *ip = in.data();
        size_t inleft = in.size();
        char *op = buf;
        size_t outleft = sizeof buf;
        const size_t ret = _generic_iconv(st, &ip, &inleft, &op, &outleft);
        outcome r{"", ret, ret == (size_t)-1 ? errno : 0, (size_t)(ip - in.data())};
        EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &outleft), 0u);
        r.out.assign(buf, sizeof buf - outleft);
        return r;
    }
};

// Every record of the GB 2312 and CNS 11643 tables, written alone from each
// form (UCS-2LE where the value is in the BMP): the record's bytes, where the
// record is the one written for its value (GB 2312 before CNS, plane 1 before
// plane 3); and every record's bytes read back into each form: the record's
// value, or "?" in UCS-2LE for one past the BMP.
TEST(UnicodeForms, EveryRecordWrittenFromEachFormAndReadBack)
{
    struct record {
        uint32_t ucs4;
        unsigned inc;
    };
    std::vector<record> records;
    for (const gb2312_enc_rec &r : unicode_gb2312_tab)
        records.push_back({r.ucs4, 0x10000u | r.code});
    for (const cns_enc_rec &r : utf_cns_tab)
        records.push_back({r.ucs4, cns_inc(r.code)});
    ASSERT_EQ(records.size(), 7450u + 55441u);

    // The record written for each value: the first of the tables' records.
    std::map<uint32_t, unsigned> written_as;
    for (const record &r : records)
        written_as.emplace(r.ucs4, r.inc);

    for (const form &f : FORMS) {
        SCOPED_TRACE(f.name);
        one_by_one write(f.desc, &iso2022cn_desc);
        one_by_one read(&iso2022cn_desc, f.desc);
        size_t written = 0, shadowed = 0, beyond_bmp = 0, mismatches = 0;
        for (const record &r : records) {
            const std::u32string value(1, (char32_t)r.ucs4);
            const bool has_form = !f.bmp_only || r.ucs4 < 0x10000;
            if (has_form) {
                const outcome w = write(f.bytes(value));
                const unsigned inc = written_as[r.ucs4];
                if ((w.out != record_bytes(inc) || w.ret != 0 || w.err != 0) && mismatches++ < 10)
                    ADD_FAILURE() << std::hex << "U+" << r.ucs4 << " written as " << hex(w.out);
                written += inc == r.inc;
                shadowed += inc != r.inc;
            }
            const outcome b = read(record_bytes(r.inc));
            const std::string expect = has_form ? f.bytes(value) : f.bytes(U"?");
            if ((b.out != expect || b.ret != (has_form ? 0u : 1u) || b.err != 0) &&
                mismatches++ < 10)
                ADD_FAILURE() << std::hex << "U+" << r.ucs4 << " read as " << hex(b.out);
            beyond_bmp += r.ucs4 > 0xFFFF;
        }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_EQ(beyond_bmp, 30712u);
        // 5231 CNS records of values GB 2312 has, and U+5344's plane 3 record.
        if (f.bmp_only) {
            EXPECT_EQ(written, 7450u + 55441u - 30712u - 5232u);
        } else {
            EXPECT_EQ(written, 7450u + 55441u - 5232u);
        }
        EXPECT_EQ(shadowed, 5232u);
    }
}

// Every CNS record beyond the BMP that the C library's ISO-2022-CN-EXT knows
// (planes 3 to 7), as UTF-8 text: what we write, the C library reads back as
// the text. (Its own encoder's output is no reference here: it writes a run
// of plane 3 to 7 characters after one ESC O, which covers one character.)
TEST(UnicodeForms, PeerReadsWhatWeWriteBeyondTheBmp)
{
    std::u32string text;
    for (const cns_enc_rec &r : utf_cns_tab) {
        const unsigned plane = (r.code >> 16) - 0x20;
        if (r.ucs4 <= 0xFFFF || plane > 7)
            continue;
        text += (char32_t)r.ucs4;
        if (text.size() % 61 == 0)
            text += U"a\n";
    }
    ASSERT_GT(text.size(), 24000u);
    const std::string in = utf8(text);
    const outcome ours = convert(&utf8_desc, &iso2022cn_desc, in);
    EXPECT_EQ(ours.err, 0);
    EXPECT_EQ(ours.ret, 0u);
    EXPECT_TRUE(libc_convert("ISO-2022-CN-EXT", "UTF-8", ours.out) == in);
}

// --- hex text over the units, and back -------------------------------------------

// A text with a character ISO-2022-CN lacks and an illegal sequence, written
// as hex text and read back with restoration: the form's own bytes again,
// whatever the form's units.
TEST(UnicodeForms, HexTextRestoresTheFormsBytes)
{
    struct row {
        const form &f;
        std::string in;
        std::string hex_text;  // as ISO-2022-CN
    } rows[] = {
        {UTF8,
         "\xE4\xB8\xAD\xF0\x9F\x98\x80"
         "a\xED\xA0\x80",
         "\x1B$)A\x0EVP\x0FNI--F0NI--9FNI--98NI--80aIL--EDIL--A0IL--80"},
        {UTF16,
         std::string("\x2D\x4E\x3D\xD8\x00\xDE"
                     "a\0\x00\xDC",
                     10),
         "\x1B$)A\x0EVP\x0FNI--3DNI--D8NI--00NI--DEaIL--00IL--DC"},
        {UCS4,
         std::string("\x2D\x4E\0\0\x00\xF6\x01\0"
                     "a\0\0\0\x00\xD8\0\0",
                     16),
         "\x1B$)A\x0EVP\x0FNI--00NI--F6NI--01NI--00aIL--00IL--D8IL--00IL--00"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.f.name);
        const outcome out = convert(r.f.desc, &iso2022cn_desc, r.in,
                                    CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX);
        EXPECT_EQ(hex(out.out), hex(r.hex_text));
        EXPECT_EQ(out.ret, 1u);
        const outcome back = convert(&iso2022cn_desc, r.f.desc, out.out,
                                     CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX);
        EXPECT_EQ(back.err, 0);
        EXPECT_EQ(hex(back.out), hex(r.in));
        // Hex text in the form itself, read from it: the bytes it stands for.
        const outcome restored = convert(r.f.desc, &ucs2le_desc,
                                         r.f.bytes(U"xIL--41NI--4e\x2000"
                                                   "IL--4"),
                                         CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX);
        EXPECT_EQ(hex(restored.out), hex(ucs2le_of(U"x") + "AN" + ucs2le_of(U"\x2000IL--4")));
    }
}

// --- the same bytes whatever the cuts ------------------------------------------

// Random texts of one form: ASCII, BMP and CNS characters past the BMP, ones
// ISO-2022-CN lacks, marks, hex text, and the form's illegal shapes.
std::string random_text(std::mt19937 &rng, const form &f, size_t chars)
{
    static const char32_t pool[] = {'a',      '\n',    ' ',     0x4E2D,  0x83EF,  0x4E0F,
                                    0x3421,   0x2000B, 0x20000, 0x2A6D6, 0x2F9F4, 0x1F600,
                                    0x10FFFF, 0xFEFF,  0x00E9,  0x0085};
    static const char *const hex_texts[] = {"IL--41", "NI--E4", "IL--0", "NI-"};
    static const std::string utf8_illegal[] = {
        "\xC3",     "\xE4\xB8", "\xF0\xA0\x80",     "\xED\xA0\x80",
        "\xC0\xAF", "\x80",     "\xF4\x90\x80\x80", "\xFF"};
    static const std::string utf16_illegal[] = {std::string("\x00\xD8", 2),
                                                std::string("\x00\xDC", 2), "\xFE\xFF"};
    static const std::string ucs4_illegal[] = {std::string("\x00\xD8\0\0", 4),
                                               std::string("\0\0\x11\0", 4), "\xFF\xFF\xFF\xFF"};
    std::string s;
    for (size_t i = 0; i < chars; i++) {
        switch (rng() % 8) {
        case 0:
            s += f.bytes(std::u32string(1, (char32_t)(0x4E00 + rng() % 0x5200)));
            break;
        case 1:
            s += f.bytes(std::u32string(1, (char32_t)(0x20000 + rng() % 0xA6D0)));
            break;
        case 2: {
            const char *h = hex_texts[rng() % std::size(hex_texts)];
            s += f.bytes(std::u32string(h, h + strlen(h)));
            break;
        }
        case 3:
            if (&f == &UTF8)
                s += utf8_illegal[rng() % std::size(utf8_illegal)];
            else if (&f == &UTF16)
                s += utf16_illegal[rng() % std::size(utf16_illegal)];
            else
                s += ucs4_illegal[rng() % std::size(ucs4_illegal)];
            break;
        default:
            s += f.bytes(std::u32string(1, pool[rng() % std::size(pool)]));
            break;
        }
    }
    // Sometimes the text ends inside a character.
    if (rng() % 3 == 0) {
        const std::string last = f.bytes(U"\x2000B");
        s += last.substr(0, 1 + rng() % (last.size() - 1));
    }
    return s;
}

TEST(UnicodeForms, SameBytesWhateverTheCutsAndRooms)
{
    std::mt19937 rng(17);
    const int behaviours[] = {0, CB_REPLACE_INVALID, CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
                              CB_ILLEGAL_DISCARD | CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX};
    for (const form &f : FORMS) {
        if (f.bmp_only)
            continue;
        for (int b : behaviours) {
            SCOPED_TRACE(std::string(f.name) + " behaviour " + std::to_string(b));
            converter to = engine_converter(f.desc, &iso2022cn_desc, b);
            converter from = engine_converter(&iso2022cn_desc, f.desc, b);
            // The caller skips one byte after EILSEQ: every illegal shape is
            // met again at each of its bytes.
            to.skip_on_eilseq = 1;
            from.skip_on_eilseq = 1;
            for (int i = 0; i < 12; i++) {
                const std::string text = random_text(rng, f, 1 + rng() % 24);
                SCOPED_TRACE(hex(text));
                expect_same_whatever_the_cuts(to, text, 9);
                // Its ISO-2022-CN, read back into the form.
                const std::string iso = drive(to, text, {}, text.size() * 8 + 64).out;
                expect_same_whatever_the_cuts(from, iso, 9);
            }
        }
    }
}

// Within the BMP every form is UCS-2LE in other bytes. UTF-16LE reads any
// UCS-2LE text with no surrogate pair in it and no high surrogate at its end
// exactly as UCS-2LE does, lone surrogates, U+FFFE, U+FFFF and marks
// included, under every behaviour and output room: the same bytes, results,
// errors and input positions (UCS-2LE taking the module's own loop, UTF-16LE
// the engine's). UTF-8 and UCS-4LE do on texts without illegal units, under
// every behaviour but the hex text of characters, which shows their bytes.
TEST(UnicodeForms, InTheBmpEveryFormConvertsAsUcs2le)
{
    static const uint16_t specials[] = {0xFEFF, 0xFFFE, 0xFFFF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF,
                                        0x0000, 0xFFFD, 0x000A, 0x001B, 0x0085, 0x00E9};
    static const char *const hex_texts[] = {"IL--41", "NI--e4", "IL--4"};
    const int behaviours[] = {0,
                              CB_ILLEGAL_DISCARD,
                              CB_REPLACE_INVALID | CB_NON_ID_DISCARD,
                              CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
                              CB_NON_ID_TRANSLITERATE,
                              CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX,
                              CB_ILLEGAL_REPLACE_HEX | CB_ILLEGAL_RESTORE_HEX};
    std::mt19937 rng(1922);
    for (int t = 0; t < 300; t++) {
        const bool legal = t % 2;
        std::vector<uint16_t> units;
        const size_t n = 1 + rng() % 30;
        while (units.size() < n) {
            uint16_t u;
            switch (rng() % 5) {
            case 0:
                u = (uint16_t)(0x20 + rng() % 0x5F);
                break;
            case 1:
                u = (uint16_t)(0x4E00 + rng() % 0x5200);
                break;
            case 2:
                u = specials[rng() % std::size(specials)];
                break;
            case 3: {
                const char *h = hex_texts[rng() % std::size(hex_texts)];
                units.insert(units.end(), h, h + strlen(h));
                continue;
            }
            default:
                u = (uint16_t)rng();
                break;
            }
            if (legal && (ucs2_unit_is_illegal(u) || u == 0))
                continue;
            if (!units.empty() && utf16_is_high_surrogate(units.back()) &&
                utf16_is_low_surrogate(u))
                continue;  // a pair: a character in UTF-16LE, two illegal units in UCS-2LE
            units.push_back(u);
        }
        if (utf16_is_high_surrogate(units.back()))
            units.pop_back();  // EINVAL in UTF-16LE, the rest of a pair may follow
        const std::u32string text(units.begin(), units.end());
        const std::string ucs2 = ucs2le(units) + (!legal && rng() % 4 == 0 ? "B" : "");
        SCOPED_TRACE(hex(ucs2));
        for (int b : behaviours) {
            SCOPED_TRACE("behaviour " + std::to_string(b));
            const size_t room = 1 + rng() % 12;
            converter from_ucs2 = engine_converter(&ucs2le_desc, &iso2022cn_desc, b);
            const conv_outcome want = drive(from_ucs2, ucs2, {}, room);
            for (const form &f : FORMS) {
                if (f.bmp_only || (&f != &UTF16 && (!legal || (b & CB_NON_ID_REPLACE_HEX))))
                    continue;
                SCOPED_TRACE(f.name);
                converter c = engine_converter(f.desc, &iso2022cn_desc, b);
                const std::string in = &f == &UTF16 ? ucs2 : f.bytes(text);
                const conv_outcome got = drive(c, in, {}, room);
                ASSERT_EQ(hex(got.out), hex(want.out));
                if (&f == &UTF16) {
                    ASSERT_EQ(got.errors, want.errors);
                } else {
                    ASSERT_EQ(got.errors.size(), want.errors.size());
                }
            }
        }
    }
}

// Text of every form through ISO-2022-CN and back: itself, for characters
// ISO-2022-CN holds, past the BMP as well.
TEST(UnicodeForms, RoundTripsThroughIso2022cn)
{
    const std::u32string text =
        U"中華民國 (CNS 11643) and 中国 (GB 2312).\n丏 㐡 \x2000B\x20000\x2A6D6\x2F9F4 end\n";
    for (const form &f : FORMS) {
        if (f.bmp_only)
            continue;
        SCOPED_TRACE(f.name);
        const outcome iso = convert(f.desc, &iso2022cn_desc, f.bytes(text));
        EXPECT_EQ(iso.ret, 0u);
        const outcome back = convert(&iso2022cn_desc, f.desc, iso.out);
        EXPECT_EQ(back.err, 0);
        EXPECT_TRUE(back.out == f.bytes(text)) << hex(back.out);
    }
}

}  // namespace
