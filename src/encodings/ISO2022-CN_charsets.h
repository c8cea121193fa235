// ISO-2022-CN: the character-set model shared by the writer, the reader and
// the mapping tables, and the two mappings between UCS-4 and inc.
//
// Charset ids: 0 ASCII; 1 GB 2312, 2 CNS 11643 plane 1, 3 ISO-IR-165 (the SO
// sets, G1); 4 CNS plane 2 (G2, single shift ESC N); 5..18 CNS planes 3..16
// (G3, single shift ESC O; plane p is id p + 2).
//
// inc layout: bits 16..23 charset id, bits 8..15 first code byte (row,
// 0x21..0x7E; 0 for ASCII), bits 0..7 second code byte (column), or the ASCII
// character itself.
#ifndef ISO2022_CN_CHARSETS_H
#define ISO2022_CN_CHARSETS_H

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_assert.h"

enum {
    CS_ASCII = 0,
    CS_GB2312 = 1,
    CS_CNS1 = 2,
    CS_ISO_IR_165 = 3,
    CS_CNS2 = 4,
    CS_CNS3 = 5,  // CNS plane p (3..16) is p + 2
    CS_CNS15 = 17,
    CS_CNS16 = 18,
    CS_COUNT = 19,
};

// The bytes that switch a reader's state, wherever they occur.
enum : unsigned char { SO = 0x0E, SI = 0x0F, ESC = 0x1B, LF = 0x0A };

// How a set is invoked once designated: G1 with the locking shifts SO and
// SI, G2 and G3 with a single shift (ESC N, ESC O) before every character.
enum iso2022cn_invocation : unsigned char {
    INVOKED_AS_G0 = 0,  // ASCII: in effect under SI, never designated
    INVOKED_BY_SO,      // G1
    INVOKED_BY_SS2,     // G2
    INVOKED_BY_SS3,     // G3
};

// One row per charset id: the designation sequence ESC $ I F (I names the G
// set, F the charset), the G set, and how the set is invoked. The writer
// copies the designation as it stands and takes the single shift from here,
// the reader and the replay capture decode a designation through
// ISO2022CN_DESIGNATED (below), made from this table; planes 3 to 16 are
// data, not code.
struct iso2022cn_charset {
    unsigned char designation[4];  // four zero bytes for ASCII
    unsigned char gset;            // 1..3; 0 for ASCII
    unsigned char invocation;      // iso2022cn_invocation
    unsigned char unused[2];
};
// The intermediate byte I of ESC $ I F for G set g (1..3), and the final byte
// of the single shift that invokes G set g (2 and 3).
constexpr unsigned char iso2022cn_intermediate(unsigned g)
{
    return (unsigned char)(')' + g - 1);
}
constexpr unsigned char iso2022cn_single_shift(unsigned g)
{
    return g == 2 ? 'N' : 'O';
}

constexpr iso2022cn_charset iso2022cn_row(unsigned g, unsigned char final)
{
    return {{ESC, '$', iso2022cn_intermediate(g), final},
            (unsigned char)g,
            (unsigned char)(g == 1   ? INVOKED_BY_SO
                            : g == 2 ? INVOKED_BY_SS2
                                     : INVOKED_BY_SS3),
            {0, 0}};
}
inline constexpr iso2022cn_charset ISO2022CN_CHARSETS[CS_COUNT] = {
    {{0, 0, 0, 0}, 0, INVOKED_AS_G0, {0, 0}},  // ASCII
    iso2022cn_row(1, 'A'),                     // GB 2312            ESC $ ) A
    iso2022cn_row(1, 'G'),                     // CNS 11643 plane 1  ESC $ ) G
    iso2022cn_row(1, 'E'),                     // ISO-IR-165         ESC $ ) E (read only)
    iso2022cn_row(2, 'H'),                     // CNS plane 2        ESC $ * H
    // CNS planes 3..16 (ids 5..18)                                 ESC $ + I .. V
    iso2022cn_row(3, 'I'),
    iso2022cn_row(3, 'J'),
    iso2022cn_row(3, 'K'),
    iso2022cn_row(3, 'L'),
    iso2022cn_row(3, 'M'),
    iso2022cn_row(3, 'N'),
    iso2022cn_row(3, 'O'),
    iso2022cn_row(3, 'P'),
    iso2022cn_row(3, 'Q'),
    iso2022cn_row(3, 'R'),
    iso2022cn_row(3, 'S'),
    iso2022cn_row(3, 'T'),
    iso2022cn_row(3, 'U'),
    iso2022cn_row(3, 'V'),
};

// Designation sequence of each charset id (four zero bytes for ASCII), as
// cs_prefix[id]: the table's column.
struct iso2022cn_prefix_column {
    constexpr const unsigned char (&operator[](unsigned id) const)[4]
    {
        return ISO2022CN_CHARSETS[id].designation;
    }
};
inline constexpr iso2022cn_prefix_column cs_prefix{};

// The charset id that ESC $ I F designates, by G set (the set that I names)
// and F; 0 where it designates none. The reader's, the replay capture's and
// the reverse run's one decoding of a designation.
struct iso2022cn_designated {
    unsigned char id[4][256] = {};
    constexpr iso2022cn_designated()
    {
        for (unsigned cs = 1; cs < CS_COUNT; cs++)
            id[ISO2022CN_CHARSETS[cs].gset][ISO2022CN_CHARSETS[cs].designation[3]] =
                (unsigned char)cs;
    }
    constexpr unsigned operator()(unsigned g, unsigned final) const { return id[g][final & 0xFF]; }
};
inline constexpr iso2022cn_designated ISO2022CN_DESIGNATED{};
// The G set that the intermediate byte I of ESC $ I F names, 0 for none.
constexpr unsigned iso2022cn_gset_of_intermediate(unsigned b)
{
    return b - ')' < 3 ? b - ')' + 1 : 0;
}
// The G set that ESC F invokes for one character (N: G2, O: G3), 0 for none.
constexpr unsigned iso2022cn_gset_of_single_shift(unsigned b)
{
    return b == 'N' ? 2 : b == 'O' ? 3 : 0;
}

// The tests the hot paths make on a charset id, as the table has them.
constexpr bool cs_is_so_set(unsigned id)
{
    return id >= CS_GB2312 && id <= CS_ISO_IR_165;
}
constexpr bool cs_is_ss2_set(unsigned id)
{
    return id == CS_CNS2;
}
constexpr bool iso2022cn_table_agrees()
{
    for (unsigned cs = 0; cs < CS_COUNT; cs++) {
        const iso2022cn_charset &c = ISO2022CN_CHARSETS[cs];
        if (cs_is_so_set(cs) != (c.invocation == INVOKED_BY_SO) ||
            cs_is_ss2_set(cs) != (c.invocation == INVOKED_BY_SS2) ||
            (cs != 0 && ISO2022CN_DESIGNATED(c.gset, c.designation[3]) != cs) ||
            (cs != 0 && iso2022cn_gset_of_intermediate(c.designation[2]) != c.gset))
            return false;
    }
    return cs_prefix[CS_CNS3][3] == 'I' && cs_prefix[CS_CNS16][3] == 'V' &&
           ISO2022CN_DESIGNATED(1, 'B') == 0 && ISO2022CN_DESIGNATED(3, 'W') == 0 &&
           iso2022cn_gset_of_single_shift(iso2022cn_single_shift(2)) == 2 &&
           iso2022cn_gset_of_single_shift(iso2022cn_single_shift(3)) == 3;
}
static_assert(iso2022cn_table_agrees());

constexpr unsigned inc_charset(unsigned inc)
{
    return (inc >> 16) & 0xFF;
}
constexpr unsigned inc_row(unsigned inc)
{
    return (inc >> 8) & 0xFF;
}
constexpr unsigned inc_col(unsigned inc)
{
    return inc & 0xFF;
}
constexpr unsigned make_inc(unsigned cs, unsigned row, unsigned col)
{
    return cs << 16 | row << 8 | col;
}

// Encoding tables: 8-byte records, the first field the search key.
struct gb2312_enc_rec {
    uint32_t ucs4;
    uint16_t code;  // row << 8 | column
    uint16_t zero;
};
struct cns_enc_rec {
    uint32_t ucs4;
    uint32_t code;  // plane byte (0x20 + plane) << 16 | row << 8 | column
};
// Decoding table of one CNS plane, searched by key.
struct cns_dec_rec {
    uint32_t key;  // row << 8 | column
    uint32_t ucs4;
};
static_assert(sizeof(gb2312_enc_rec) == 8 && sizeof(cns_enc_rec) == 8 && sizeof(cns_dec_rec) == 8);

#define UNICODE_GB2312_TAB_LEN 7450
#define UTF_CNS_TAB_LEN 55441
#define GB2312_UNICODE_TAB_LEN 8836  // 94 x 94, rows 0x78 to 0x7E empty

extern const gb2312_enc_rec unicode_gb2312_tab[UNICODE_GB2312_TAB_LEN];
extern const cns_enc_rec utf_cns_tab[UTF_CNS_TAB_LEN];
// Hidden, as every table is: code of the module reaches it without the GOT.
extern const uint16_t gb2312_unicode_tab[GB2312_UNICODE_TAB_LEN]
    __attribute__((visibility("hidden")));
// CNS 11643 planes 1 and 2, the SO set and the SS2 set that text uses most:
// dense as well, indexed and valued as the ISO-IR-165 table below, for the
// decoder; the searched tables beside them stay complete.
#define CNS_UNICODE_TAB_LEN 8836  // 94 x 94
extern const uint16_t cns1_unicode_tab[CNS_UNICODE_TAB_LEN] __attribute__((visibility("hidden")));
extern const uint16_t cns2_unicode_tab[CNS_UNICODE_TAB_LEN] __attribute__((visibility("hidden")));
extern const cns_dec_rec cns1_utf_tab[5867];
extern const cns_dec_rec cns2_utf_tab[7650];
extern const cns_dec_rec cns3_utf_tab[6394];
extern const cns_dec_rec cns4_utf_tab[7286];
extern const cns_dec_rec cns5_utf_tab[8601];
extern const cns_dec_rec cns6_utf_tab[6385];
extern const cns_dec_rec cns7_utf_tab[6537];
extern const cns_dec_rec cns15_utf_tab[6721];
// ISO-IR-165 (written only on request, ISO2022CN_W_ISO_IR_165): dense, indexed by
// (row - 0x21) * 94 + (column - 0x21), 0 for an empty cell; all values lie in
// the BMP. Generated into ISO2022-CN_ir165.gen.cpp.
#define ISO_IR165_UNICODE_TAB_LEN 8836  // 94 x 94
extern const uint16_t iso_ir165_unicode_tab[ISO_IR165_UNICODE_TAB_LEN]
    __attribute__((visibility("hidden")));

// The writer's option tables (ISO2022-CN_writer_tables.gen.cpp, made from the
// tables above). For each GB 2312 cell, indexed as gb2312_unicode_tab, the
// CNS 11643 plane 1 code of the same character in output order (row | col <<
// 8), 0 where plane 1 lacks it. And the characters that of the sets written
// only ISO-IR-165 holds (not ASCII, no GB 2312 or CNS plane 1 to 7 form), by
// UCS-4, {UCS-4, row << 8 | col}.
extern const uint16_t iso2022cn_gb2312_cns1[GB2312_UNICODE_TAB_LEN]
    __attribute__((visibility("hidden")));
#define ISO_IR165_ENC_TAB_LEN 307
extern const cns_enc_rec iso_ir165_enc_tab[ISO_IR165_ENC_TAB_LEN]
    __attribute__((visibility("hidden")));

// The writing options: settings of a conversion into ISO-2022-CN, kept in
// the writer's state, which no reset clears. 0 is the writing described
// above, byte for byte.
enum : unsigned {
    // SO again after every designation of an SO set made while SO is in
    // effect: decoders that apply such a designation only at the next SO
    // then read the text right.
    ISO2022CN_W_SO_AFTER_DESIGNATION = 0x01,
    // A character that GB 2312 and CNS plane 1 both hold is written from
    // plane 1 while plane 1 is the SO set in effect (the set of the last
    // non-ASCII character), where it is GB 2312's otherwise.
    ISO2022CN_W_KEEP_SO_SET = 0x02,
    // ISO-IR-165 (ESC $ ) E) for the characters that of the repertoire's
    // sets only it holds.
    ISO2022CN_W_ISO_IR_165 = 0x04,
    // The repertoire: every set (0); RFC 1922's ISO-2022-CN, GB 2312 and CNS
    // planes 1 and 2; or its ISO-2022-CN-EXT, adding CNS planes 3 to 7 and
    // ISO-IR-165. A character outside it is non-identical.
    ISO2022CN_W_REPERTOIRE = 0x18,
    ISO2022CN_W_REPERTOIRE_CN = 0x08,
    ISO2022CN_W_REPERTOIRE_EXT = 0x10,
    // The writing every peer reads best.
    ISO2022CN_W_PEER_FRIENDLY =
        ISO2022CN_W_SO_AFTER_DESIGNATION | ISO2022CN_W_KEEP_SO_SET | ISO2022CN_W_REPERTOIRE_EXT,
    // The options that change which form a character takes, or whether it
    // has one, and every known option.
    ISO2022CN_W_MAPPING = ISO2022CN_W_ISO_IR_165 | ISO2022CN_W_REPERTOIRE,
    ISO2022CN_W_ALL = 0x1F,
};

// Indexes of the encoding tables, generated with them.
// BMP: for u < 0x10000, iso2022cn_bmp_code[u] describes the inc written for u
// (GB 2312 first, then CNS; an ASCII value is its own inc), or is 0 when u has
// no identical form: SO, SI and ESC have none, since in the text they would
// switch a reader's shift state behind the writer's back. NUL is 0 as well
// and is the caller's to treat first. An entry is laid out for the module's
// fast loop, which stores its low 16 bits as they stand and tells the SO sets
// apart with one test:
//   bits 0..15   the code bytes in output order: row | column << 8; for
//                ASCII the value itself
//   bits 16..23  the charset id
//   bits 24..26  for an SO set, its own flag (iso2022cn_so_flag)
extern const uint32_t iso2022cn_bmp_code[0x10000];

// The flag of SO set cs (1..3) in an entry of iso2022cn_bmp_code.
constexpr uint32_t iso2022cn_so_flag(unsigned cs)
{
    return 1u << (23 + cs);
}
constexpr uint32_t ISO2022CN_SO_FLAGS = 0x07000000;

// The entry of a BMP value (see above).
inline uint32_t iso2022cn_bmp_entry(unsigned u)
{
    return iso2022cn_bmp_code[u & 0xFFFF];
}
// The charset id of an entry, and its inc.
constexpr unsigned iso2022cn_entry_charset(uint32_t e)
{
    return (e >> 16) & 0xFF;
}
constexpr unsigned iso2022cn_entry_inc(uint32_t e)
{
    return e < 0x10000 ? e : (e & 0xFF0000) | (e & 0xFF) << 8 | (e >> 8 & 0xFF);
}
// The inc of a BMP value, 0 for none (see above).
inline unsigned iso2022cn_bmp_lookup(unsigned u)
{
    return iso2022cn_entry_inc(iso2022cn_bmp_entry(u));
}

// Beyond the BMP (CNS only): the records whose keys lie in UCS-4 page p
// (p << 8 to p << 8 | 0xFF) are [start[p], start[p + 1]).
#define UTF_CNS_PAGES 0x300  // keys up to U+2FFFF
extern const uint16_t utf_cns_page_start[UTF_CNS_PAGES + 1];
static_assert(UTF_CNS_TAB_LEN <= 0xFFFF, "page starts are 16-bit");

// Index of a record with `key` in a table of 8-byte records whose first field
// is a uint32_t key, ascending; -1 if none.
int binsearch(uint32_t key, const void *table, int n);

// UCS-4 -> inc (GB 2312 first, then CNS). Returns 4, or 0 for no form.
int ucs4_to_iso2022cn_inc(unsigned *inc, const unsigned *ucs4, unsigned ucs4_len);
// inc -> UCS-4. Returns 4, or 0 when the inc has no Unicode value.
int iso2022cn_inc_to_ucs4(unsigned *ucs4, unsigned *ucs4_len, unsigned inc);

// UCS-4 -> inc for the BMP, inline for the forward pair's loop; the rest of
// UCS-4 is the out-of-line search. Same contract as ucs4_to_iso2022cn_inc.
int ucs4_to_iso2022cn_inc_beyond_bmp(unsigned *inc, uint32_t u);
inline __attribute__((always_inline)) int iso2022cn_ucs4_to_inc_body(unsigned *inc,
                                                                     const unsigned *ucs4)
{
    const uint32_t u = ucs4[0];
    if (u >= 0x10000)
        return ucs4_to_iso2022cn_inc_beyond_bmp(inc, u);
    if (u == 0) {
        *inc = 0;
        return 4;
    }
    const unsigned c = iso2022cn_bmp_lookup(u);
    if (c == 0)
        return 0;
    *inc = c;
    return 4;
}

// Whether charset cs is in the repertoire of the writing options `opts`
// (ISO-IR-165 aside, which the plain mapping never answers).
constexpr bool iso2022cn_in_repertoire(unsigned cs, unsigned opts)
{
    const unsigned repertoire = opts & ISO2022CN_W_REPERTOIRE;
    return cs <= CS_CNS2 || repertoire == 0 ||
           (repertoire == ISO2022CN_W_REPERTOIRE_EXT && cs <= CS_CNS3 + 4);
}

// UCS-4 -> inc under writing options `opts`: the repertoire's limits and
// ISO-IR-165 applied to the plain mapping's answer `r` (and *inc) for u.
// Out of line: only characters the plain mapping leaves out or puts beyond
// the SO sets and plane 2 come here.
int iso2022cn_inc_under_options(unsigned *inc, uint32_t u, int r, unsigned opts);
inline __attribute__((always_inline)) int
iso2022cn_ucs4_to_inc_with(unsigned *inc, const unsigned *ucs4, unsigned opts)
{
    const int r = iso2022cn_ucs4_to_inc_body(inc, ucs4);
    if (!(opts & ISO2022CN_W_MAPPING) || (r > 0 && inc_charset(*inc) <= CS_CNS2))
        return r;
    return iso2022cn_inc_under_options(inc, ucs4[0], r, opts);
}

// The plane 1 inc of the GB 2312 inc c, 0 where plane 1 lacks its character.
inline unsigned iso2022cn_gb2312_as_cns1(unsigned c)
{
    const unsigned i = (inc_row(c) - 0x21) * 94 + (inc_col(c) - 0x21);
    const unsigned code = i < GB2312_UNICODE_TAB_LEN ? iso2022cn_gb2312_cns1[i] : 0;
    return code == 0 ? 0 : make_inc(CS_CNS1, code & 0xFF, code >> 8);
}

// inc -> UCS-4 of a CNS 11643 plane, out of line (a search of the plane's
// table); 0 when the inc has no Unicode value.
uint32_t iso2022cn_cns_to_ucs4(unsigned c);

// The decoder's body, shared by iso2022cn_inc_to_ucs4 and the reverse
// pair's own conversion loop: the dense tables inline, the searched ones
// out of line. Same contract as iso2022cn_inc_to_ucs4.
inline __attribute__((always_inline)) int iso2022cn_inc_to_ucs4_body(unsigned *ucs4,
                                                                     unsigned *ucs4_len, unsigned c)
{
    GI_ASSERT_AT(ucs4 && ucs4_len, "encodings/ISO2022-CN", "iso2022cn_inc_to_ucs4");
    const unsigned id = c >> 16;
    if (id == CS_ASCII) {
        *ucs4 = c;
        *ucs4_len = 4;
        return 4;
    }
    uint32_t u;
    if (cs_is_so_set(id) || id == CS_CNS2) {
        // The four sets with dense tables, all of one shape. ISO-IR-165 is
        // read, never written: files that other encoders wrote hold it.
        const unsigned row = inc_row(c) - 0x21, col = inc_col(c) - 0x21;
        if (row >= 94 || col >= 94)
            return 0;
        const uint16_t *const tab = id == CS_GB2312 ? gb2312_unicode_tab
                                    : id == CS_CNS1 ? cns1_unicode_tab
                                    : id == CS_CNS2 ? cns2_unicode_tab
                                                    : iso_ir165_unicode_tab;
        u = tab[row * 94 + col];
    } else {
        u = iso2022cn_cns_to_ucs4(c);
    }
    if (u == 0)
        return 0;
    *ucs4 = u;
    *ucs4_len = 4;
    return 4;
}

#endif
