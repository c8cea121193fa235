// UCS-4 little-endian: one inc per 32-bit unit, equal to its value. Also the
// rule of which values every Unicode form here reads and writes, shared by
// UTF-8 and UTF-16LE, whose incs are Unicode values as well.
#ifndef UCS_4_H
#define UCS_4_H

#include <errno.h>

#include "encodings/UCS-2.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_assert.h"

GI_EXPORT const struct encoding_desc ucs4le_desc;

// A value the Unicode forms refuse: beyond U+10FFFF, a surrogate, or one of
// U+FFFE and U+FFFF, which UCS-2 refuses (U+FFFE is a byte-swapped mark). So
// every form reads and writes the same values, and in the BMP those of UCS-2.
constexpr bool unicode_value_is_illegal(unsigned u)
{
    return u > 0x10FFFF || (u < 0x10000 && ucs2_unit_is_illegal(u));
}
static_assert(unicode_value_is_illegal(0xD800) && unicode_value_is_illegal(0xFFFE) &&
              unicode_value_is_illegal(0x110000) && unicode_value_is_illegal(GI_INC_NONE) &&
              !unicode_value_is_illegal(0x1FFFE) && !unicode_value_is_illegal(0x1D800) &&
              !unicode_value_is_illegal(0xFFFD) && !unicode_value_is_illegal(0x10FFFF));

// The reader's body, shared by the descriptor's read_char slot and any
// conversion loop of a pair: four bytes, low byte first. A mark (U+FEFF) is
// dropped wherever it occurs, as UCS-2LE drops it.
inline __attribute__((always_inline)) ssize_t read_ucs4_char_body(generic_iconv_state *st,
                                                                  const unsigned char *inbuf,
                                                                  size_t inbytesleft, unsigned *inc)
{
    GI_ASSERT_AT(st != NULL && inbuf != NULL && inbytesleft != 0, "encodings/UCS-4",
                 "read_ucs4_char");
    if (inbytesleft < 4) {
        // The bytes there are all the character has yet: what hex text shows.
        st->_errno = EINVAL;
        return (ssize_t)inbytesleft;
    }
    const unsigned c =
        (unsigned)inbuf[3] << 24 | (unsigned)inbuf[2] << 16 | (unsigned)inbuf[1] << 8 | inbuf[0];
    if (c == 0xFEFF) {
        *inc = GI_INC_NONE;
        return 4;
    }
    if (unicode_value_is_illegal(c)) {
        st->_errno = EILSEQ;
        return 4;
    }
    *inc = c;
    return 4;
}

// The writer's body: the unit, low byte first. The mapper keeps values
// UCS-4 does not hold away from it; any other 32-bit inc (a composed one
// that no decomposition takes) is written as it stands, as UCS-2LE writes
// its 16 bits.
inline __attribute__((always_inline)) ssize_t output_ucs4_char_body(generic_iconv_state *st,
                                                                    unsigned c,
                                                                    unsigned char *outbuf,
                                                                    size_t outbytesleft)
{
    if (outbytesleft < 4) {
        st->_errno = E2BIG;
        return 0;
    }
    outbuf[0] = (unsigned char)c;
    outbuf[1] = (unsigned char)(c >> 8);
    outbuf[2] = (unsigned char)(c >> 16);
    outbuf[3] = (unsigned char)(c >> 24);
    return 4;
}

// UCS-4 -> inc of every Unicode form (UCS-4, UTF-8, UTF-16LE): the value,
// when the forms hold it; 0 for one they do not, which is non-identical.
inline __attribute__((always_inline)) int
ucs4_to_unicode_inc_body(unsigned *inc, const unsigned *ucs4, unsigned ucs4_len)
{
    GI_ASSERT_AT(ucs4_len == sizeof(unsigned), "encodings/UCS-4", "ucs4_to_unicode_inc");
    const unsigned u = ucs4[0];
    if (unicode_value_is_illegal(u))
        return 0;
    *inc = u;
    return 4;
}

// inc -> UCS-4 of every Unicode form: the value itself.
inline __attribute__((always_inline)) int unicode_inc_to_ucs4_body(unsigned *ucs4,
                                                                   unsigned *ucs4_len, unsigned c)
{
    return ucs2_inc_to_ucs4_body(ucs4, ucs4_len, c);
}

#endif
