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
#define GB2312_UNICODE_TAB_LEN 8836   // 94 x 94, rows 0x78 to 0x7E empty

extern const gb2312_enc_rec unicode_gb2312_tab[UNICODE_GB2312_TAB_LEN];
extern const cns_enc_rec utf_cns_tab[UTF_CNS_TAB_LEN];
// Hidden, as every table is: code of the module reaches it without the GOT.
extern const uint16_t gb2312_unicode_tab[GB2312_UNICODE_TAB_LEN]
    __attribute__((visibility("hidden")));
// CNS 11643 planes 1 and 2, the SO set and the SS2 set that text uses most:
// dense as well, indexed and valued as the ISO-IR-165 table below, for the
// decoder; the searched tables beside them stay complete.
#define CNS_UNICODE_TAB_LEN 8836   // 94 x 94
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
// ISO-IR-165, read only (the writer never designates it): dense, indexed by
// (row - 0x21) * 94 + (column - 0x21), 0 for an empty cell; all values lie in
// the BMP. Generated into ISO2022-CN_ir165.gen.cpp.
#define ISO_IR165_UNICODE_TAB_LEN 8836   // 94 x 94
extern const uint16_t iso_ir165_unicode_tab[ISO_IR165_UNICODE_TAB_LEN]
    __attribute__((visibility("hidden")));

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
constexpr uint32_t iso2022cn_so_flag(unsigned cs) { return 1u << (23 + cs); }
constexpr uint32_t ISO2022CN_SO_FLAGS = 0x07000000;

// The entry of a BMP value (see above).
inline uint32_t iso2022cn_bmp_entry(unsigned u) { return iso2022cn_bmp_code[u & 0xFFFF]; }
// The charset id of an entry, and its inc.
constexpr unsigned iso2022cn_entry_charset(uint32_t e) { return (e >> 16) & 0xFF; }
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

enum : unsigned char { SO = 0x0E, SI = 0x0F, ESC = 0x1B, LF = 0x0A };
constexpr unsigned SHIFT_SI = 1, SHIFT_SO = 2;

// The writer's fields of the state, unpacked: what the module's fast loop
// holds in registers while it runs the writer's body on them.
struct iso2022cn_writer_regs {
    unsigned _shift;
    unsigned _newline;
    unsigned _out_cs;
};

// The writer's body, shared by the descriptor's output_char slot and the
// module's own conversion loop: writes the whole sequence of inc c (with the
// designation and shift it needs) and returns its length, or writes nothing,
// leaves s alone and returns 0 with st->_errno = E2BIG when it does not fit.
// `States` is iso2022cn_states or iso2022cn_writer_regs.
template <class States>
inline __attribute__((always_inline)) ssize_t
iso2022cn_write_char(generic_iconv_state *st, States &s, unsigned c, unsigned char *outbuf,
                     size_t outbytesleft)
{
    const unsigned cs = inc_charset(c);
    GI_ASSERT_AT(cs < CS_COUNT, "encodings/ISO2022-CN", "output_iso2022cn_char");
    const unsigned row = inc_row(c);
    const unsigned col = inc_col(c);

    // The two commonest cases first, each the general rule below reduced to
    // what it does there. Another character of the SO set in effect, while
    // in SO with nothing asking for a designation: its two code bytes.
    if (cs == s._out_cs && row != 0 && s._shift == SHIFT_SO && !s._newline &&
        !st->raw_byte_written && cs_is_so_set(cs)) {
        if (outbytesleft < 2) {
            st->_errno = E2BIG;
            return 0;
        }
        outbuf[0] = (unsigned char)row;
        outbuf[1] = (unsigned char)col;
        return 2;
    }
    // ASCII while in SI, when no designation or shift is due: the byte
    // itself. This includes all ASCII before the first non-ASCII character,
    // unless restored control bytes came just before it (they may have been
    // an SO, see the shift function below).
    if (cs == CS_ASCII && s._shift == SHIFT_SI &&
        (s._out_cs == 0 ? !(st->raw_byte_written & GI_RAW_CONTROL)
                        : !st->raw_byte_written && (!s._newline || !cs_is_so_set(s._out_cs)))) {
        if (outbytesleft < 1) {
            st->_errno = E2BIG;
            return 0;
        }
        // A line feed under a set makes the set be designated again.
        if (col == LF && s._out_cs != 0)
            s._newline = 1;
        st->raw_byte_written = 0;
        outbuf[0] = (unsigned char)col;
        return 1;
    }

    // ASCII is written under the set of the last non-ASCII character, so that
    // a line feed or raw bytes make that set be designated again.
    const unsigned k = cs != CS_ASCII ? cs : s._out_cs;
    const bool single_shift = row != 0 && !cs_is_so_set(k);
    const bool designate = single_shift ||
        (cs_is_so_set(k) && (s._out_cs != k || s._newline || st->raw_byte_written));
    // Shift function before the code bytes: SO for an SO-set character while
    // in SI, SI for ASCII while in SO; a single shift leaves SO/SI alone.
    // Raw bytes may have held SO, SI or ESC, so after them the decoder's
    // shift state is not known: the next character that depends on it
    // brings its own shift function, whatever the writer's state says (ASCII
    // before the first non-ASCII character too, after restored controls: they
    // may have left SO in effect).
    const unsigned shift = single_shift ? (unsigned)s._shift : row != 0 ? SHIFT_SO : SHIFT_SI;
    const bool locking_shift = !single_shift && (shift != s._shift || st->raw_byte_written);

    // The whole sequence is measured before anything is written, so that a
    // character either goes out whole or leaves output and state untouched.
    const size_t n = (designate ? 4 : 0) + (single_shift ? 2 : 0) + (locking_shift ? 1 : 0) +
                     (row != 0 ? 2 : 1);
    if (n > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    unsigned char *o = outbuf;
    if (designate) {
        memcpy(o, cs_prefix[k], 4);
        o += 4;
    }
    if (single_shift) {
        *o++ = ESC;
        *o++ = cs_is_ss2_set(k) ? 'N' : 'O';
    }
    if (locking_shift)
        *o++ = shift == SHIFT_SO ? SO : SI;
    if (row != 0)
        *o++ = (unsigned char)row;
    *o++ = (unsigned char)col;

    // A single-shifted character carries its own designation every time and
    // changes nothing of the SO-set bookkeeping.
    if (designate && !single_shift)
        s._newline = 0;
    if (row == 0 && col == LF && k != 0)
        s._newline = 1;
    s._shift = shift & 0xF;
    s._out_cs = k & 0xFF;
    // A single-shifted character decodes whatever the locking shift state
    // is, and so leaves the next character owing its shift function.
    if (!single_shift)
        st->raw_byte_written = 0;
    return (ssize_t)n;
}

// UCS-4 -> inc for the BMP, inline for the module's own loop; the rest of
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

// inc -> UCS-4 of a CNS 11643 plane, out of line (a search of the plane's
// table); 0 when the inc has no Unicode value.
uint32_t iso2022cn_cns_to_ucs4(unsigned c);

// The decoder's body, shared by iso2022cn_inc_to_ucs4 and the reverse
// module's own conversion loop: the dense tables inline, the searched ones
// out of line. Same contract as iso2022cn_inc_to_ucs4.
inline __attribute__((always_inline)) int iso2022cn_inc_to_ucs4_body(unsigned *ucs4,
                                                                      unsigned *ucs4_len,
                                                                      unsigned c)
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

GI_EXPORT const struct encoding_desc iso2022cn_desc;

#endif
