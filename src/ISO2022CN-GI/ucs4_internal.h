// The C library's own internal form, INTERNAL: one UCS-4 value per character
// in the machine's byte order, as every one of its converters reads and writes
// it. With this side the bridge serves every other encoding of the C library
// in one step of its own (UTF-8 -> INTERNAL -> ISO-2022-CN-GI), which is also
// the only path the library's converter cache knows, so the system's iconv
// reaches the bridge with no GCONV_PATH. The encoding is stateless: an inc is
// the UCS-4 value itself. It follows UCS-2LE in all but its range (every
// Unicode scalar value): a surrogate is illegal, and U+FEFF is dropped
// wherever it occurs.
#ifndef ISO2022CN_GI_UCS4_INTERNAL_H
#define ISO2022CN_GI_UCS4_INTERNAL_H

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "generic_iconv/generic_iconv.h"

namespace ucs4_internal {

constexpr unsigned NON_ID_CHARS[1] = {0x3F};                      // "?"
constexpr unsigned NON_ID_PREFIX[4] = {0x4E, 0x49, 0x2D, 0x2D};   // "NI--"
constexpr unsigned ILLEGAL_PREFIX[4] = {0x49, 0x4C, 0x2D, 0x2D};  // "IL--"

inline bool is_scalar(uint32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

inline int hex_to_int(unsigned c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return -1;
}

// One value of four bytes; a value that is no Unicode scalar is illegal, and
// U+FEFF is read as no character.
inline ssize_t read_char(generic_iconv_state *st, const unsigned char *in, size_t left,
                         unsigned *inc)
{
    if (left < 4) {
        st->_errno = EINVAL;
        return 0;
    }
    uint32_t c;
    memcpy(&c, in, 4);
    if (!is_scalar(c)) {
        st->_errno = EILSEQ;
        return 4;
    }
    *inc = c == 0xFEFF ? GI_INC_NONE : c;
    return 4;
}

inline ssize_t output_char(generic_iconv_state *st, unsigned inc, unsigned char *out, size_t room)
{
    if (room < 4) {
        st->_errno = E2BIG;
        return 0;
    }
    uint32_t c = inc;
    memcpy(out, &c, 4);
    return 4;
}

inline ssize_t reset_shift_state(generic_iconv_state *, unsigned char *, size_t)
{
    return 0;
}

inline int inc_to_ucs4(unsigned *ucs4, unsigned *len, unsigned inc)
{
    if (!is_scalar(inc)) {
        return 0;
    }
    *ucs4 = inc;
    *len = 4;
    return 4;
}

inline int ucs4_to_inc(unsigned *inc, const unsigned *ucs4, unsigned len)
{
    if (len < 4 || !is_scalar(ucs4[0])) {
        return 0;
    }
    *inc = ucs4[0];
    return 4;
}

constexpr encoding_desc DESC = {
    NON_ID_CHARS,      sizeof NON_ID_CHARS,
    NON_ID_PREFIX,     sizeof NON_ID_PREFIX,
    ILLEGAL_PREFIX,    sizeof ILLEGAL_PREFIX,
    hex_to_int,        nullptr,
    nullptr,           nullptr,  // no state: no udata
    read_char,         nullptr,
    output_char,       nullptr,
    reset_shift_state, inc_to_ucs4,
    ucs4_to_inc,       nullptr,  // no settings for its mapping
};

inline uint32_t pack(const void *)
{
    return 0;
}
inline void unpack(void *, uint32_t) {}

}  // namespace ucs4_internal

#endif
