// UCS-2 little-endian: one inc per 16-bit code unit, equal to its value.
#ifndef UCS_2_H
#define UCS_2_H

#include <errno.h>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_assert.h"

struct unicode_udata {
    unsigned _endian_set : 4;     // byte order decided
    unsigned _little_endian : 4;  // the order is little-endian
    unsigned _bom_written : 4;    // no byte-order mark is to be written
};

GI_EXPORT const struct encoding_desc ucs2le_desc;

// The only place the byte order is chosen; it is always little-endian, and
// no mark is ever to be written.
inline void assign_endianness(unicode_udata *u)
{
    u->_endian_set = 1;
    u->_little_endian = 1;
    u->_bom_written = 1;
}

// A unit the reader refuses: a surrogate on its own (units are never
// combined) or one of the two noncharacters U+FFFE and U+FFFF.
constexpr bool ucs2_unit_is_illegal(unsigned c)
{
    return c >= 0xFFFE || (c >= 0xD800 && c <= 0xDFFF);
}

// The reader's body, shared by the descriptor's read_char slot and the
// module's own conversion loop. A mark (U+FEFF) is dropped wherever it
// occurs: the byte order is fixed, so it is neither needed nor honoured.
inline __attribute__((always_inline)) ssize_t
ucs2le_read_char(generic_iconv_state *st, unicode_udata *u, const unsigned char *inbuf,
                 size_t inbytesleft, unsigned *inc)
{
    GI_ASSERT_AT(st != NULL && inbuf != NULL && inbytesleft != 0, "encodings/UCS-2",
                 "read_ucs2_char");
    if (inbytesleft < 2) {
        st->_errno = EINVAL;
        return 0;
    }
    if (!u->_endian_set)
        assign_endianness(u);
    const unsigned c = (unsigned)inbuf[1] << 8 | inbuf[0];
    if (c == 0xFEFF) {
        *inc = GI_INC_NONE;
        return 2;
    }
    if (ucs2_unit_is_illegal(c)) {
        st->_errno = EILSEQ;
        return 2;
    }
    *inc = c;
    return 2;
}

// The writer's body, shared by the descriptor's output_char slot and the
// reverse module's own conversion loop: the unit, low byte first.
inline __attribute__((always_inline)) ssize_t
ucs2le_write_char(generic_iconv_state *st, unicode_udata *u, unsigned c, unsigned char *outbuf,
                  size_t outbytesleft)
{
    if (!u->_endian_set)
        assign_endianness(u);
    if (outbytesleft < 2) {
        st->_errno = E2BIG;
        return 0;
    }
    outbuf[0] = (unsigned char)c;
    outbuf[1] = (unsigned char)(c >> 8);
    return 2;
}

// UCS-4 -> inc: the value, when UCS-2 holds it; 0 for one it does not (beyond
// U+FFFF, a surrogate or a noncharacter), which is non-identical.
inline __attribute__((always_inline)) int ucs4_to_ucs2_inc_body(unsigned *inc,
                                                                 const unsigned *ucs4,
                                                                 unsigned ucs4_len)
{
    GI_ASSERT_AT(ucs4_len == sizeof(unsigned), "encodings/UCS-2", "ucs4_to_ucs2_inc");
    const unsigned u = ucs4[0];
    if (ucs2_unit_is_illegal(u))
        return 0;
    *inc = u;
    return 4;
}

// inc -> UCS-4: the unit's value itself.
inline __attribute__((always_inline)) int ucs2_inc_to_ucs4_body(unsigned *ucs4, unsigned *ucs4_len,
                                                                 unsigned c)
{
    if (c == GI_INC_NONE)
        return -1;
    *ucs4 = c;
    *ucs4_len = 4;
    return 4;
}

#endif
