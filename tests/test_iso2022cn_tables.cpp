// The ISO-2022-CN mapping tables and the two mappings over them, tested
// whole: every record of every table, and every BMP value through the
// encoder against a reference built here by scanning the tables linearly.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "encodings/ISO2022-CN.h"

namespace {

std::span<const gb2312_enc_rec> gb_tab()
{
    return unicode_gb2312_tab;
}
std::span<const cns_enc_rec> cns_tab()
{
    return utf_cns_tab;
}

struct cns_plane {
    unsigned plane;
    unsigned charset;
    std::span<const cns_dec_rec> dec;
    size_t count;  // records of this plane in utf_cns_tab
};
const cns_plane CNS_PLANES[] = {
    {1, CS_CNS1, cns1_utf_tab, 5867}, {2, CS_CNS2, cns2_utf_tab, 7650},
    {3, 5, cns3_utf_tab, 6394},       {4, 6, cns4_utf_tab, 7286},
    {5, 7, cns5_utf_tab, 8601},       {6, 8, cns6_utf_tab, 6385},
    {7, 9, cns7_utf_tab, 6537},       {15, CS_CNS15, cns15_utf_tab, 6721},
};

unsigned cns_charset(unsigned plane)
{
    for (const cns_plane &p : CNS_PLANES)
        if (p.plane == plane)
            return p.charset;
    return 0xFF;
}

unsigned encode(unsigned u)
{
    unsigned inc = 0xDEADBEEF;
    int r = ucs4_to_iso2022cn_inc(&inc, &u, 4);
    if (r == 0)
        return 0;
    EXPECT_EQ(r, 4) << std::hex << "U+" << u;
    return inc;
}

// 0 for "no Unicode value"; otherwise the value, with the length checked.
unsigned decode(unsigned inc)
{
    unsigned u = 0xDEADBEEF, len = 0;
    int r = iso2022cn_inc_to_ucs4(&u, &len, inc);
    if (r == 0)
        return 0;
    EXPECT_EQ(r, 4);
    EXPECT_EQ(len, 4u);
    return u;
}

TEST(iso2022cn_tables, GbEncodingTableShape)
{
    ASSERT_EQ(gb_tab().size(), 7450u);
    std::set<unsigned> codes;
    unsigned symbols = 0, hanzi = 0, pua = 0;
    for (size_t i = 0; i < gb_tab().size(); i++) {
        const gb2312_enc_rec &r = gb_tab()[i];
        if (i > 0) {
            EXPECT_LT(gb_tab()[i - 1].ucs4, r.ucs4) << "record " << i;
        }
        EXPECT_EQ(r.zero, 0);
        unsigned row = r.code >> 8, col = r.code & 0xFF;
        EXPECT_TRUE(row >= 0x21 && row <= 0x77 && col >= 0x21 && col <= 0x7E) << std::hex << r.code;
        EXPECT_TRUE(codes.insert(r.code).second) << std::hex << r.code;
        if (r.code >= 0x577A && r.code <= 0x577E) {
            EXPECT_EQ(r.ucs4, 0xE810u + (r.code - 0x577A));
            pua++;
        } else if (row <= 0x29) {
            symbols++;
        } else {
            EXPECT_GE(row, 0x30u);
            hanzi++;
        }
    }
    EXPECT_EQ(symbols, 682u);
    EXPECT_EQ(hanzi, 6763u);
    EXPECT_EQ(pua, 5u);
    EXPECT_EQ(gb_tab().front().ucs4, 0x00A4u);
    EXPECT_EQ(gb_tab().front().code, 0x2168);
    EXPECT_EQ(gb_tab().back().ucs4, 0xFFE5u);
    EXPECT_EQ(gb_tab().back().code, 0x2324);
}

TEST(iso2022cn_tables, CnsEncodingTableShape)
{
    ASSERT_EQ(cns_tab().size(), 55441u);
    std::map<unsigned, size_t> per_plane;
    std::set<uint32_t> codes;
    size_t above_bmp = 0;
    for (size_t i = 0; i < cns_tab().size(); i++) {
        const cns_enc_rec &r = cns_tab()[i];
        if (i > 0) {
            const cns_enc_rec &prev = cns_tab()[i - 1];
            if (r.ucs4 == 0x5344) {
                EXPECT_LE(prev.ucs4, r.ucs4);
            } else {
                EXPECT_LT(prev.ucs4, r.ucs4) << "record " << i;
            }
        }
        unsigned plane = (r.code >> 16) - 0x20, row = (r.code >> 8) & 0xFF, col = r.code & 0xFF;
        EXPECT_EQ(r.code >> 24, 0u);
        EXPECT_TRUE(row >= 0x21 && row <= 0x7E && col >= 0x21 && col <= 0x7E) << std::hex << r.code;
        EXPECT_TRUE(codes.insert(r.code).second) << std::hex << r.code;
        per_plane[plane]++;
        above_bmp += r.ucs4 > 0xFFFF;
    }
    for (const cns_plane &p : CNS_PLANES)
        EXPECT_EQ(per_plane[p.plane], p.count) << "plane " << p.plane;
    EXPECT_EQ(per_plane.size(), std::size(CNS_PLANES));
    EXPECT_EQ(above_bmp, 30712u);
    EXPECT_EQ(cns_tab().front().ucs4, 0x00A7u);
    EXPECT_EQ(cns_tab().front().code, 0x212170u);
    EXPECT_EQ(cns_tab().back().ucs4, 0x2FA1Du);
    EXPECT_EQ(cns_tab().back().code, 0x275E4Du);

    // The one repeated key: U+5344, plane 1 before plane 3.
    auto first = std::find_if(cns_tab().begin(), cns_tab().end(),
                              [](const cns_enc_rec &r) { return r.ucs4 == 0x5344; });
    ASSERT_NE(first, cns_tab().end());
    ASSERT_NE(first + 1, cns_tab().end());
    EXPECT_EQ(first[0].code, 0x21243Fu);
    EXPECT_EQ(first[1].ucs4, 0x5344u);
    EXPECT_EQ(first[1].code, 0x232138u);
}

TEST(iso2022cn_tables, TellingRows)
{
    struct row {
        uint32_t ucs4, code;
    };
    const row gb_rows[] = {{0x3000, 0x2121}, {0x00B7, 0x2124}, {0x2014, 0x212A}, {0xFF5E, 0x212B},
                           {0x554A, 0x3021}, {0x4E2D, 0x5650}, {0x9F44, 0x777E}};
    const row cns_rows[] = {{0x3000, 0x212121},  {0x4E00, 0x214421}, {0x02CA, 0x21256E},
                            {0x4E0F, 0x22212D},  {0x3421, 0x23343B}, {0x3401, 0x242224},
                            {0x20000, 0x252125}, {0x3400, 0x26222C}, {0x34A7, 0x275274},
                            {0x3406, 0x2F216C}};
    for (const row &t : gb_rows)
        EXPECT_TRUE(std::any_of(
            gb_tab().begin(), gb_tab().end(),
            [&](const gb2312_enc_rec &r) { return r.ucs4 == t.ucs4 && r.code == t.code; }))
            << std::hex << "U+" << t.ucs4 << " 0x" << t.code;
    for (const row &t : cns_rows)
        EXPECT_TRUE(
            std::any_of(cns_tab().begin(), cns_tab().end(),
                        [&](const cns_enc_rec &r) { return r.ucs4 == t.ucs4 && r.code == t.code; }))
            << std::hex << "U+" << t.ucs4 << " 0x" << t.code;
}

// Every record of both tables through the encoder: GB 2312 wins wherever a
// value is in both, and CNS records give their plane's charset id.
TEST(iso2022cn_tables, EncoderYieldsEveryRecord)
{
    std::set<uint32_t> gb_values;
    for (const gb2312_enc_rec &r : gb_tab()) {
        gb_values.insert(r.ucs4);
        EXPECT_EQ(encode(r.ucs4), 0x10000u | r.code) << std::hex << "U+" << r.ucs4;
    }
    size_t shared = 0;
    for (size_t i = 0; i < cns_tab().size(); i++) {
        const cns_enc_rec &r = cns_tab()[i];
        if (gb_values.count(r.ucs4)) {
            shared++;
            continue;  // checked above
        }
        if (i > 0 && cns_tab()[i - 1].ucs4 == r.ucs4)
            continue;  // U+5344's plane 3 record: the plane 1 one is written
        unsigned expect = cns_charset((r.code >> 16) - 0x20) << 16 | (r.code & 0xFFFF);
        EXPECT_EQ(encode(r.ucs4), expect) << std::hex << "U+" << r.ucs4;
    }
    EXPECT_EQ(shared, 5231u);
    EXPECT_EQ(encode(0x5344), 0x02243Fu);
}

// The decoding tables are exactly the inverse of the encoding tables, and the
// decoder inverts the encoder for every record.
TEST(iso2022cn_tables, DecoderInvertsEveryRecord)
{
    size_t filled = std::count_if(std::begin(gb2312_unicode_tab), std::end(gb2312_unicode_tab),
                                  [](uint32_t u) { return u != 0; });
    EXPECT_EQ(filled, 7450u);
    // Every value of the dense tables is a UCS-2 unit: the reverse module's
    // fast path writes them without asking.
    for (const uint16_t *tab :
         {gb2312_unicode_tab, cns1_unicode_tab, cns2_unicode_tab, iso_ir165_unicode_tab})
        for (size_t i = 0; i < 94 * 94; i++)
            EXPECT_TRUE(tab[i] == 0 || (tab[i] < 0xFFFE && (tab[i] < 0xD800 || tab[i] > 0xDFFF)))
                << std::hex << tab[i];
    // The dense tables of CNS planes 1 and 2 hold what the searched ones do.
    for (const uint16_t *tab : {cns1_unicode_tab, cns2_unicode_tab}) {
        const bool one = tab == cns1_unicode_tab;
        const cns_dec_rec *const recs = one ? cns1_utf_tab : cns2_utf_tab;
        const size_t len = one ? std::size(cns1_utf_tab) : std::size(cns2_utf_tab);
        EXPECT_EQ((size_t)std::count_if(tab, tab + 94 * 94, [](uint16_t u) { return u != 0; }),
                  len);
        for (size_t i = 0; i < len; i++)
            EXPECT_EQ(tab[((recs[i].key >> 8) - 0x21) * 94 + (recs[i].key & 0xFF) - 0x21],
                      recs[i].ucs4)
                << std::hex << recs[i].key;
    }
    for (const gb2312_enc_rec &r : gb_tab())
        EXPECT_EQ(decode(0x10000u | r.code), r.ucs4) << std::hex << r.code;

    for (const cns_plane &p : CNS_PLANES) {
        EXPECT_EQ(p.dec.size(), p.count) << "plane " << p.plane;
        for (size_t i = 1; i < p.dec.size(); i++)
            EXPECT_LT(p.dec[i - 1].key, p.dec[i].key) << "plane " << p.plane << " entry " << i;
    }
    // Each decoding table holds exactly its plane's records of the encoding
    // table, turned round.
    std::set<std::array<uint32_t, 3>> from_enc, from_dec;
    for (const cns_enc_rec &r : cns_tab()) {
        unsigned plane = (r.code >> 16) - 0x20;
        from_enc.insert({plane, r.code & 0xFFFF, r.ucs4});
        EXPECT_EQ(decode(cns_charset(plane) << 16 | (r.code & 0xFFFF)), r.ucs4)
            << std::hex << r.code;
    }
    for (const cns_plane &p : CNS_PLANES)
        for (const cns_dec_rec &d : p.dec)
            from_dec.insert({p.plane, d.key, d.ucs4});
    EXPECT_EQ(from_enc.size(), cns_tab().size());
    EXPECT_TRUE(from_enc == from_dec);
}

// What the tables say for every value, built by a linear scan: ASCII as
// itself but for SO, SI and ESC, which have no form (they would shift a
// reader behind the writer's back), GB 2312 over CNS, the first CNS record of
// a repeated key.
std::vector<unsigned> reference_incs(uint32_t limit)
{
    std::vector<unsigned> ref(limit, 0);
    for (uint32_t u = 0; u < 0x80; u++)
        ref[u] = u == 0x0E || u == 0x0F || u == 0x1B ? 0 : u;
    std::vector<bool> seen(limit, false);
    for (const cns_enc_rec &r : cns_tab()) {
        if (r.ucs4 >= limit || seen[r.ucs4])
            continue;
        seen[r.ucs4] = true;
        ref[r.ucs4] = cns_charset((r.code >> 16) - 0x20) << 16 | (r.code & 0xFFFF);
    }
    for (const gb2312_enc_rec &r : gb_tab())
        ref[r.ucs4] = 0x10000u | r.code;
    return ref;
}

// The encoder's whole answer for `u` against the reference: result 4 and the
// inc where the tables have a form (U+0000 included, whose inc is 0), else
// result 0.
::testing::AssertionResult matches_reference(uint32_t u, const std::vector<unsigned> &ref)
{
    unsigned inc = 0xDEADBEEF;
    int r = ucs4_to_iso2022cn_inc(&inc, &u, 4);
    bool has_form = u == 0 || ref[u] != 0;
    if (r == (has_form ? 4 : 0) && (!has_form || inc == ref[u]))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hex << "U+" << u << ": result " << r << " inc 0x"
                                         << inc << ", expected inc 0x" << ref[u];
}

TEST(iso2022cn_tables, EveryBmpValueMatchesTheTables)
{
    std::vector<unsigned> ref = reference_incs(0x10000);
    for (uint32_t u = 0xD800; u <= 0xDFFF; u++)
        ASSERT_EQ(ref[u], 0u);
    for (uint32_t u = 0x80; u <= 0x9F; u++)
        ASSERT_EQ(ref[u], 0u);
    size_t mapped = 0;
    for (uint32_t u = 0; u < 0x10000; u++) {
        ASSERT_TRUE(matches_reference(u, ref));
        mapped += u == 0 || ref[u] != 0;
        // The index entry itself, as the fast loop reads it: the code bytes
        // in output order, the charset id, and the flag of an SO set (GB 2312
        // and CNS plane 1, the two the encoder designates with SO).
        const unsigned inc = ref[u], cs = inc_charset(inc);
        const uint32_t entry = cs == CS_ASCII ? inc
                                              : (cs_is_so_set(cs) ? iso2022cn_so_flag(cs) : 0) |
                                                    cs << 16 | inc_col(inc) << 8 | inc_row(inc);
        ASSERT_EQ(iso2022cn_bmp_code[u], entry) << std::hex << "U+" << u;
    }
    // ASCII less SO, SI and ESC, all of GB 2312, and the CNS values in the
    // BMP beyond it.
    EXPECT_EQ(mapped, 0x80 - 3 + 7450 + (55441 - 1 - 30712 - 5231));
}

TEST(iso2022cn_tables, ValuesAboveTheBmpMatchTheTables)
{
    std::vector<unsigned> ref = reference_incs(0x40000);
    for (uint32_t u = 0x10000; u < 0x40000; u++)
        ASSERT_TRUE(matches_reference(u, ref));
    for (uint32_t u : {0x10FFFFu, 0x110000u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_EQ(encode(u), 0u) << std::hex << u;
}

TEST(iso2022cn_tables, EncoderEdgeCases)
{
    struct edge {
        uint32_t ucs4;
        unsigned inc;
    };
    const edge cases[] = {
        {0x0000, 0x00},     {0x0041, 0x41},      {0x001B, 0},        {0x007F, 0x7F},
        {0x000E, 0},        {0x000F, 0},         {0x000D, 0x0D},     {0x0010, 0x10},
        {0x4E2D, 0x015650}, {0x3000, 0x012121},  {0x00A7, 0x01216C}, {0x00A4, 0x012168},
        {0xE810, 0x01577A}, {0xE814, 0x01577E},  {0x02CA, 0x02256E}, {0x4E0F, 0x04212D},
        {0x3421, 0x05343B}, {0x3401, 0x062224},  {0x3400, 0x08222C}, {0x34A7, 0x095274},
        {0x3406, 0x11216C}, {0x20000, 0x072125}, {0x5344, 0x02243F}, {0x2F958, 0},
        {0x0080, 0},        {0x009F, 0},         {0xD800, 0},        {0xDFFF, 0},
        {0xFFFE, 0},        {0xFFFF, 0},         {0x2FA1E, 0},
    };
    for (const edge &c : cases)
        EXPECT_EQ(encode(c.ucs4), c.inc) << std::hex << "U+" << c.ucs4;

    // Only the first value of a longer run is converted.
    const unsigned run[] = {0x4E2D, 0x41};
    unsigned inc = 0;
    EXPECT_EQ(ucs4_to_iso2022cn_inc(&inc, run, sizeof run), 4);
    EXPECT_EQ(inc, 0x015650u);
}

TEST(iso2022cn_tables, BinsearchOnNoRecordsReadsNothing)
{
    EXPECT_EQ(binsearch(0, nullptr, 0), -1);
    EXPECT_EQ(binsearch(0xFFFFFFFF, nullptr, 0), -1);
}

TEST(iso2022cn_tables, DecoderEdgeCases)
{
    struct edge {
        unsigned inc;
        uint32_t ucs4;
    };
    const edge cases[] = {
        {0x41, 0x41},
        {0x1B, 0x1B},
        {0x015650, 0x4E2D},
        {0x01577E, 0xE814},
        {0x02256E, 0x02CA},
        {0x05343B, 0x3421},
        {0x052138, 0x5344},
        {0x02243F, 0x5344},
        {0x11216C, 0x3406},
        {0x072125, 0x20000},
        // GB 2312: empty cells, and code bytes whose index leaves the table.
        {0x012A21, 0},
        {0x017821, 0},
        {0x017E7E, 0},
        {0x012020, 0},
        {0x010000, 0},
        {0x01FFFF, 0},
        // CNS: an empty cell (U+2F958's old place), a code outside 0x21-0x7E.
        {0x084267, 0},
        {0x022020, 0},
        // The whole upper half is the charset id.
        {0x01015650, 0},
        {0xFF0041, 0},
    };
    for (const edge &c : cases)
        EXPECT_EQ(decode(c.inc), c.ucs4) << std::hex << c.inc;

    // Charset ids without a decoding table give nothing, whatever the bytes.
    for (unsigned id : {10u, 11u, 12u, 13u, 14u, 15u, 16u, 18u, 19u, 0x100u, 0xFFFFu})
        for (unsigned code : {0x2121u, 0x243Fu, 0x5650u, 0x7E7Eu, 0x0000u})
            EXPECT_EQ(decode(id << 16 | code), 0u) << std::hex << id << " " << code;

    // ISO-IR-165 is read (its whole table is checked against the C library
    // with the reverse module); outside its cells there is nothing.
    const edge ir165[] = {
        {0x032121, 0x3000}, {0x035650, 0x4E2D}, {0x037A21, 0x4E0F}, {0x037E7E, 0x9491},
        {0x037821, 0},      {0x032B21, 0},      {0x030000, 0},      {0x032120, 0},
        {0x037F21, 0},      {0x03FFFF, 0},
    };
    for (const edge &c : ir165)
        EXPECT_EQ(decode(c.inc), c.ucs4) << std::hex << c.inc;
}

TEST(iso2022cn_tables_DeathTest, DecoderNeedsItsOutputs)
{
    unsigned u = 0, len = 0;
    EXPECT_DEATH(iso2022cn_inc_to_ucs4(nullptr, &len, 0x41), "ucs4 && ucs4_len");
    EXPECT_DEATH(iso2022cn_inc_to_ucs4(&u, nullptr, 0x41), "ucs4 && ucs4_len");
}

TEST(iso2022cn_tables, DesignationSequences)
{
    for (unsigned id = 0; id < CS_COUNT; id++) {
        std::array<unsigned char, 4> want{};
        if (id == CS_GB2312)
            want = {0x1B, '$', ')', 'A'};
        else if (id == CS_CNS1)
            want = {0x1B, '$', ')', 'G'};
        else if (id == CS_ISO_IR_165)
            want = {0x1B, '$', ')', 'E'};
        else if (id == CS_CNS2)
            want = {0x1B, '$', '*', 'H'};
        else if (id >= CS_CNS3)
            want = {0x1B, '$', '+', static_cast<unsigned char>(0x44 + id)};
        EXPECT_TRUE(std::equal(want.begin(), want.end(), cs_prefix[id])) << "charset " << id;
    }
    EXPECT_EQ(cs_prefix[CS_CNS15][3], 'U');
    EXPECT_EQ(cs_prefix[CS_CNS16][3], 'V');
}

}  // namespace
