// UTF-16 little-endian: one inc per character, equal to its Unicode value; a
// character beyond the BMP is a surrogate pair, two 16-bit units.
#ifndef UTF_16_H
#define UTF_16_H

#include <errno.h>

#include "encodings/UCS-2.h"
#include "encodings/UCS-4.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_assert.h"

GI_EXPORT const struct encoding_desc utf16le_desc;

constexpr bool utf16_is_high_surrogate(unsigned u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool utf16_is_low_surrogate(unsigned u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

// The reader's body, shared by the descriptor's read_char slot and any
// conversion loop of a pair. A unit is read as UCS-2LE reads it, except that
// a high surrogate followed by a low one is the character they stand for.
// An unpaired surrogate is illegal input two bytes long, the unit alone (the
// unit after a high surrogate is read afresh); U+FFFE and U+FFFF are refused
// as UCS-2LE refuses them, and a mark (U+FEFF) is dropped wherever it
// occurs. A unit or a pair the input ends in is EINVAL, with the bytes it
// has yet (what hex text shows).
inline __attribute__((always_inline)) ssize_t read_utf16_char_body(generic_iconv_state *st,
                                                                   const unsigned char *inbuf,
                                                                   size_t inbytesleft,
                                                                   unsigned *inc)
{
    GI_ASSERT_AT(st != NULL && inbuf != NULL && inbytesleft != 0, "encodings/UTF-16",
                 "read_utf16_char");
    if (inbytesleft < 2) {
        st->_errno = EINVAL;
        return (ssize_t)inbytesleft;
    }
    const unsigned u = (unsigned)inbuf[1] << 8 | inbuf[0];
    if (utf16_is_high_surrogate(u)) {
        if (inbytesleft < 4) {
            st->_errno = EINVAL;
            return (ssize_t)inbytesleft;
        }
        const unsigned u2 = (unsigned)inbuf[3] << 8 | inbuf[2];
        if (!utf16_is_low_surrogate(u2)) {
            st->_errno = EILSEQ;
            return 2;
        }
        *inc = 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00);
        return 4;
    }
    if (u == 0xFEFF) {
        *inc = GI_INC_NONE;
        return 2;
    }
    if (ucs2_unit_is_illegal(u)) {  // a low surrogate alone, U+FFFE, U+FFFF
        st->_errno = EILSEQ;
        return 2;
    }
    *inc = u;
    return 2;
}

// The writer's body: one unit, or a surrogate pair beyond the BMP, low byte
// first; nothing with E2BIG. The mapper keeps values UTF-16 does not hold
// away from it; an inc past U+10FFFF (a composed one that no decomposition
// takes) has no UTF-16 form and is written as U+FFFD, so the output stays
// well-formed.
inline __attribute__((always_inline)) ssize_t output_utf16_char_body(generic_iconv_state *st,
                                                                     unsigned c,
                                                                     unsigned char *outbuf,
                                                                     size_t outbytesleft)
{
    if (c > 0x10FFFF)
        c = 0xFFFD;
    if (c < 0x10000) {
        if (outbytesleft < 2) {
            st->_errno = E2BIG;
            return 0;
        }
        outbuf[0] = (unsigned char)c;
        outbuf[1] = (unsigned char)(c >> 8);
        return 2;
    }
    if (outbytesleft < 4) {
        st->_errno = E2BIG;
        return 0;
    }
    const unsigned hi = 0xD800 + ((c - 0x10000) >> 10);
    const unsigned lo = 0xDC00 + ((c - 0x10000) & 0x3FF);
    outbuf[0] = (unsigned char)hi;
    outbuf[1] = (unsigned char)(hi >> 8);
    outbuf[2] = (unsigned char)lo;
    outbuf[3] = (unsigned char)(lo >> 8);
    return 4;
}

#endif
