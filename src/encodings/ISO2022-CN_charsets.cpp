// ISO-2022-CN character sets: the search over the sorted mapping tables, and
// the two mappings between UCS-4 and inc. (The designations are the table
// ISO2022CN_CHARSETS of ISO2022-CN_charsets.h.)
//
// This file is linked into a module that depends on the C library alone, so
// it is plain code: no allocation, no exceptions, no C++ runtime.
#include "encodings/ISO2022-CN.h"

#include <string.h>

#define GI_ASSERT_FILE "encodings/ISO2022-CN"
#include "generic_iconv/gi_assert.h"

// All searched tables share one shape: 8-byte records led by a uint32_t key.
// The key is read with memcpy so that one routine serves every record type
// without reading one struct through another.
static uint32_t key_at(const unsigned char *rec)
{
    uint32_t k;
    memcpy(&k, rec, sizeof k);
    return k;
}

int binsearch(uint32_t key, const void *table, int n)
{
    const unsigned char *recs = static_cast<const unsigned char *>(table);
    int lo = 0;
    int hi = n - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        uint32_t k = key_at(recs + static_cast<size_t>(mid) * 8);
        if (key < k)
            hi = mid - 1;
        else if (key > k)
            lo = mid + 1;
        else
            return mid;
    }
    return -1;
}

// Charset id of a CNS plane byte (0x20 + plane): planes 1 and 2 have ids of
// their own because they sit in G1 and G2; plane p >= 3 is id p + 2.
static unsigned cns_plane_charset(unsigned plane_byte)
{
    unsigned plane = plane_byte - 0x20;
    if (plane == 1)
        return CS_CNS1;
    if (plane == 2)
        return CS_CNS2;
    return plane + 2;
}

// Index of a record with key `u` in an encoding table, -1 if none: the same
// answer as binsearch over the whole table, found faster. The page index
// narrows the search to u's page (at most 256 records, against 55441), and
// the halving within it is written to compile to a conditional move (g++ does
// so at -O2), where binsearch's three-way branch mispredicts about every other
// step on real text.
static int search_page(uint32_t u, const void *tab, const uint16_t *page_start, uint32_t pages)
{
    uint32_t page = u >> 8;
    if (page >= pages)
        return -1;
    const unsigned char *recs = static_cast<const unsigned char *>(tab);
    size_t lo = page_start[page];
    size_t n = page_start[page + 1] - lo;
    if (n == 0)
        return -1;
    // Invariant: the last record with key u, if there is one, lies in
    // [lo, lo + n); equal keys (U+5344) stay next to each other.
    while (n > 1) {
        size_t half = n / 2;
        lo = key_at(recs + (lo + half) * 8) <= u ? lo + half : lo;
        n -= half;
    }
    return key_at(recs + lo * 8) == u ? static_cast<int>(lo) : -1;
}

int ucs4_to_iso2022cn_inc(unsigned *inc, const unsigned *ucs4, unsigned ucs4_len)
{
    // Only the first value is converted; a longer run is the caller's to walk.
    // GB 2312 comes first: it is the set every ISO-2022-CN reader knows, so of
    // the 5231 characters both sets have, the GB 2312 form is the safer one.
    // For the BMP, where every UCS-2 character lies, the generated index holds
    // that answer for every value.
    (void)ucs4_len;
    return iso2022cn_ucs4_to_inc_body(inc, ucs4);
}

int ucs4_to_iso2022cn_inc_beyond_bmp(unsigned *inc, uint32_t u)
{
    int i = search_page(u, utf_cns_tab, utf_cns_page_start, UTF_CNS_PAGES);
    if (i < 0)
        return 0;
    // U+5344 has a plane 1 and a plane 3 record; plane 1 comes first and is
    // the one to write, but the search may land on either. (Beyond the BMP no
    // value has two records today; the walk keeps the rule whatever the data.)
    while (i > 0 && utf_cns_tab[i - 1].ucs4 == u)
        i--;
    uint32_t code = utf_cns_tab[i].code;
    *inc = make_inc(cns_plane_charset(code >> 16), 0, 0) | (code & 0xFFFF);
    return 4;
}

// Decoding table of each CNS plane that has one; planes 8-14 and 16 have
// none, so their characters have no Unicode value here.
struct cns_plane_table {
    const cns_dec_rec *tab;
    int len;
};
#define PLANE(t)                                                                                   \
    {                                                                                              \
        t, static_cast<int>(sizeof t / sizeof t[0])                                                \
    }
static const cns_plane_table cns_dec_tables[CS_COUNT] = {
    {nullptr, 0},                        // ASCII
    {nullptr, 0},                        // GB 2312: dense table instead
    PLANE(cns1_utf_tab),  {nullptr, 0},  // ISO-IR-165: dense table instead
    PLANE(cns2_utf_tab),  PLANE(cns3_utf_tab), PLANE(cns4_utf_tab), PLANE(cns5_utf_tab),
    PLANE(cns6_utf_tab),  PLANE(cns7_utf_tab), {nullptr, 0},        {nullptr, 0},
    {nullptr, 0},         {nullptr, 0},                       // planes 8-11
    {nullptr, 0},         {nullptr, 0},        {nullptr, 0},  // planes 12-14
    PLANE(cns15_utf_tab), {nullptr, 0},                       // plane 16
};
#undef PLANE

uint32_t iso2022cn_cns_to_ucs4(unsigned c)
{
    const unsigned id = c >> 16;
    if (id >= CS_COUNT || cns_dec_tables[id].tab == nullptr)
        return 0;
    const cns_plane_table &p = cns_dec_tables[id];
    const uint32_t key = (inc_row(c) & 0x7F) << 8 | (inc_col(c) & 0x7F);
    // The same answer as binsearch, with the halving written as a
    // conditional move (keys are unique in a plane), which text read a
    // character at a time would otherwise mispredict every other step.
    size_t lo = 0;
    size_t n = static_cast<size_t>(p.len);
    while (n > 1) {
        const size_t half = n / 2;
        lo = p.tab[lo + half].key <= key ? lo + half : lo;
        n -= half;
    }
    return p.tab[lo].key == key ? p.tab[lo].ucs4 : 0;
}

int iso2022cn_inc_to_ucs4(unsigned *ucs4, unsigned *ucs4_len, unsigned c)
{
    return iso2022cn_inc_to_ucs4_body(ucs4, ucs4_len, c);
}

int iso2022cn_inc_under_options(unsigned *inc, uint32_t u, int r, unsigned opts)
{
    const unsigned repertoire = opts & ISO2022CN_W_REPERTOIRE;
    if (r > 0 && iso2022cn_in_repertoire(inc_charset(*inc), opts))
        return r;
    // No form in the repertoire's CNS planes and GB 2312: ISO-IR-165 where
    // it is asked for and the repertoire has it. (Under every set, a plane
    // beyond 7 that holds the character keeps it, as above.)
    if ((opts & ISO2022CN_W_ISO_IR_165) && repertoire != ISO2022CN_W_REPERTOIRE_CN) {
        const int i = binsearch(u, iso_ir165_enc_tab, ISO_IR165_ENC_TAB_LEN);
        if (i >= 0) {
            const unsigned code = iso_ir165_enc_tab[i].code;
            *inc = make_inc(CS_ISO_IR_165, code >> 8, code & 0xFF);
            return 4;
        }
    }
    return 0;
}
