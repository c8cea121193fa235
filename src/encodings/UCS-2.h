// UCS-2 little-endian: one inc per 16-bit code unit, equal to its value. The
// character model and the mappings; the state, the reader, the writer and
// the loop policy are in the UCS-2_*.h files beside it.
#ifndef UCS_2_H
#define UCS_2_H

#include <errno.h>

#include "encodings/UCS-2_state.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_assert.h"

GI_EXPORT const struct encoding_desc ucs2le_desc;

// A unit the reader refuses: a surrogate on its own (units are never
// combined) or one of the two noncharacters U+FFFE and U+FFFF.
constexpr bool ucs2_unit_is_illegal(unsigned c)
{
    return c >= 0xFFFE || (c >= 0xD800 && c <= 0xDFFF);
}

// UCS-4 -> inc: the value, when UCS-2 holds it; 0 for one it does not (beyond
// U+FFFF, a surrogate or a noncharacter), which is non-identical.
inline __attribute__((always_inline)) int ucs4_to_ucs2_inc_body(unsigned *inc, const unsigned *ucs4,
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
