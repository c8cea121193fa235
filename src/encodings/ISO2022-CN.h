// ISO-2022-CN: character-set model shared by the writer and the reader.
//
// Charset ids: 0 ASCII; 1 GB 2312, 2 CNS 11643 plane 1, 3 ISO-IR-165 (the SO
// sets, G1); 4 CNS plane 2 (G2, single shift ESC N); 5..18 CNS planes 3..16
// (G3, single shift ESC O; plane p is id p + 2).
//
// inc layout: bits 16..23 charset id, bits 8..15 first code byte (row,
// 0x21..0x7E; 0 for ASCII), bits 0..7 second code byte (column), or the ASCII
// character itself.
#ifndef ISO2022_CN_H
#define ISO2022_CN_H

#include <stdint.h>

#include "generic_iconv/generic_iconv.h"

enum {
    CS_ASCII = 0,
    CS_GB2312 = 1,
    CS_CNS1 = 2,
    CS_ISO_IR_165 = 3,
    CS_CNS2 = 4,
    CS_CNS3 = 5,   // CNS plane p (3..16) is p + 2
    CS_CNS15 = 17,
    CS_CNS16 = 18,
    CS_COUNT = 19,
};

constexpr bool cs_is_so_set(unsigned id) { return id >= CS_GB2312 && id <= CS_ISO_IR_165; }
constexpr bool cs_is_ss2_set(unsigned id) { return id == CS_CNS2; }

constexpr unsigned inc_charset(unsigned inc) { return (inc >> 16) & 0xFF; }
constexpr unsigned inc_row(unsigned inc) { return (inc >> 8) & 0xFF; }
constexpr unsigned inc_col(unsigned inc) { return inc & 0xFF; }
constexpr unsigned make_inc(unsigned cs, unsigned row, unsigned col) {
    return cs << 16 | row << 8 | col;
}

// Designation sequence of each charset id (four zero bytes for ASCII).
extern const unsigned char cs_prefix[CS_COUNT][4];

// Encoding tables: 8-byte records, the first field the search key.
struct gb2312_enc_rec {
    uint32_t ucs4;
    uint16_t code;   // row << 8 | column
    uint16_t zero;
};
struct cns_enc_rec {
    uint32_t ucs4;
    uint32_t code;   // plane byte (0x20 + plane) << 16 | row << 8 | column
};
// Decoding table of one CNS plane, searched by key.
struct cns_dec_rec {
    uint32_t key;    // row << 8 | column
    uint32_t ucs4;
};
static_assert(sizeof(gb2312_enc_rec) == 8 && sizeof(cns_enc_rec) == 8 && sizeof(cns_dec_rec) == 8);

#define UNICODE_GB2312_TAB_LEN 7450
#define UTF_CNS_TAB_LEN 55441
#define GB2312_UNICODE_TAB_LEN 8178   // 87 rows x 94

extern const gb2312_enc_rec unicode_gb2312_tab[UNICODE_GB2312_TAB_LEN];
extern const cns_enc_rec utf_cns_tab[UTF_CNS_TAB_LEN];
extern const uint32_t gb2312_unicode_tab[GB2312_UNICODE_TAB_LEN];
extern const cns_dec_rec cns1_utf_tab[5867];
extern const cns_dec_rec cns2_utf_tab[7650];
extern const cns_dec_rec cns3_utf_tab[6394];
extern const cns_dec_rec cns4_utf_tab[7286];
extern const cns_dec_rec cns5_utf_tab[8601];
extern const cns_dec_rec cns6_utf_tab[6385];
extern const cns_dec_rec cns7_utf_tab[6537];
extern const cns_dec_rec cns15_utf_tab[6721];
// ISO-IR-165, read only (the writer never designates it): dense, indexed by
// (row - 0x21) * 94 + (column - 0x21), 0 for an empty cell; all values lie in
// the BMP. Generated into ISO2022-CN_ir165.gen.cpp.
#define ISO_IR165_UNICODE_TAB_LEN 8836   // 94 x 94
extern const uint16_t iso_ir165_unicode_tab[ISO_IR165_UNICODE_TAB_LEN];

// Indexes of the encoding tables, generated with them.
// BMP: for u < 0x10000, ref = iso2022cn_bmp_ref[iso2022cn_bmp_block[u >> 8]]
// [u & 0xFF] is 0 when neither table has u, 1 + its record's index in
// unicode_gb2312_tab when GB 2312 has it (GB 2312 is searched first), else
// 1 + UNICODE_GB2312_TAB_LEN + the index of its first record in utf_cns_tab.
#define ISO2022CN_BMP_BLOCKS 129     // pages with a record, and an empty one
extern const uint8_t iso2022cn_bmp_block[256];
extern const uint16_t iso2022cn_bmp_ref[ISO2022CN_BMP_BLOCKS][256];
// Beyond the BMP (CNS only): the records whose keys lie in UCS-4 page p
// (p << 8 to p << 8 | 0xFF) are [start[p], start[p + 1]).
#define UTF_CNS_PAGES 0x300          // keys up to U+2FFFF
extern const uint16_t utf_cns_page_start[UTF_CNS_PAGES + 1];
static_assert(UTF_CNS_TAB_LEN <= 0xFFFF, "page starts are 16-bit");

// Index of a record with `key` in a table of 8-byte records whose first field
// is a uint32_t key, ascending; -1 if none.
int binsearch(uint32_t key, const void *table, int n);

// UCS-4 -> inc (GB 2312 first, then CNS). Returns 4, or 0 for no form.
int ucs4_to_iso2022cn_inc(unsigned *inc, const unsigned *ucs4, unsigned ucs4_len);
// inc -> UCS-4. Returns 4, or 0 when the inc has no Unicode value.
int iso2022cn_inc_to_ucs4(unsigned *ucs4, unsigned *ucs4_len, unsigned inc);

// The encoding's per-conversion state: the live record and the engine's
// snapshot of it. Reader fields first, then the shift state and the writer's.
struct iso2022cn_states {
    unsigned _gstate : 4;          // reader parse state G0..G9
    unsigned _recover_gstate : 4;
    unsigned _gset : 4;            // G set of the character being read
    unsigned _recover_gset : 4;
    unsigned _g1 : 8;              // charset designated to G1 (1..3), 0 none
    unsigned _g2 : 8;              // ... to G2 (4)
    unsigned _g3 : 8;              // ... to G3 (5..18)
    unsigned _recover_g1 : 8;
    unsigned _recover_g2 : 8;
    unsigned _recover_g3 : 8;
    unsigned _shift : 4;           // 1 SI, 2 SO
    unsigned _newline : 4;         // writer: line feed written under a set
    unsigned _out_cs : 8;          // writer: charset of last non-ASCII char
};
struct iso2022cn_udata {
    iso2022cn_states curr_states;
    iso2022cn_states saved_states;
};

GI_EXPORT const struct encoding_desc iso2022cn_desc;

#endif
