// UTF-8: one inc per character, equal to its Unicode value.
#ifndef UTF_8_H
#define UTF_8_H

#include <errno.h>

#include "encodings/UCS-4.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_assert.h"

GI_EXPORT const struct encoding_desc utf8_desc;

// The reader's body, shared by the descriptor's read_char slot and any
// conversion loop of a pair. The well-formed sequences are Unicode's: a lead
// byte C2..F4 and its continuation bytes 80..BF, the second of which is
// narrowed after E0 (A0..BF: no overlong form), ED (80..9F: no surrogate),
// F0 (90..BF: no overlong form) and F4 (80..8F: nothing past U+10FFFF).
// Illegal input is as long as its maximal subpart, the longest start of a
// well-formed sequence there, at least its first byte: the length Unicode's
// practice for U+FFFD substitution gives, so a replacement, a discard or hex
// text takes exactly that many bytes and the next read starts at the byte
// that broke the sequence. A sequence the input ends in is EINVAL, with the
// bytes it has yet (what hex text shows). A mark (U+FEFF) is dropped
// wherever it occurs, as UCS-2LE drops it; U+FFFE and U+FFFF are refused as
// UCS-2LE refuses them.
inline __attribute__((always_inline)) ssize_t read_utf8_char_body(generic_iconv_state *st,
                                                                  const unsigned char *inbuf,
                                                                  size_t inbytesleft, unsigned *inc)
{
    GI_ASSERT_AT(st != NULL && inbuf != NULL && inbytesleft != 0, "encodings/UTF-8",
                 "read_utf8_char");
    const unsigned b0 = inbuf[0];
    if (b0 < 0x80) {
        *inc = b0;
        return 1;
    }
    size_t n;
    unsigned c;
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 < 0xC2) {
        // A continuation byte, or the lead of an overlong two-byte form.
        st->_errno = EILSEQ;
        return 1;
    } else if (b0 < 0xE0) {
        n = 2;
        c = b0 & 0x1F;
    } else if (b0 < 0xF0) {
        n = 3;
        c = b0 & 0x0F;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 < 0xF5) {
        n = 4;
        c = b0 & 0x07;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        st->_errno = EILSEQ;
        return 1;
    }
    for (size_t i = 1; i < n; i++) {
        if (i == inbytesleft) {
            st->_errno = EINVAL;
            return (ssize_t)i;
        }
        const unsigned b = inbuf[i];
        if (b < lo || b > hi) {
            st->_errno = EILSEQ;
            return (ssize_t)i;
        }
        c = c << 6 | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    if (c == 0xFEFF) {
        *inc = GI_INC_NONE;
        return (ssize_t)n;
    }
    if (c == 0xFFFE || c == 0xFFFF) {
        st->_errno = EILSEQ;
        return (ssize_t)n;
    }
    *inc = c;
    return (ssize_t)n;
}

// Bytes of the UTF-8 form of value c (1 to 4).
constexpr size_t utf8_length(unsigned c)
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// The writer's body: the value's one to four bytes, or nothing with E2BIG.
// The mapper keeps values UTF-8 does not hold away from it; an inc past
// U+10FFFF (a composed one that no decomposition takes) has no UTF-8 form
// and is written as U+FFFD, so the output stays well-formed.
inline __attribute__((always_inline)) ssize_t output_utf8_char_body(generic_iconv_state *st,
                                                                    unsigned c,
                                                                    unsigned char *outbuf,
                                                                    size_t outbytesleft)
{
    if (c > 0x10FFFF)
        c = 0xFFFD;
    const size_t n = utf8_length(c);
    if (outbytesleft < n) {
        st->_errno = E2BIG;
        return 0;
    }
    switch (n) {
    case 1:
        outbuf[0] = (unsigned char)c;
        break;
    case 2:
        outbuf[0] = (unsigned char)(0xC0 | c >> 6);
        outbuf[1] = (unsigned char)(0x80 | (c & 0x3F));
        break;
    case 3:
        outbuf[0] = (unsigned char)(0xE0 | c >> 12);
        outbuf[1] = (unsigned char)(0x80 | (c >> 6 & 0x3F));
        outbuf[2] = (unsigned char)(0x80 | (c & 0x3F));
        break;
    default:
        outbuf[0] = (unsigned char)(0xF0 | c >> 18);
        outbuf[1] = (unsigned char)(0x80 | (c >> 12 & 0x3F));
        outbuf[2] = (unsigned char)(0x80 | (c >> 6 & 0x3F));
        outbuf[3] = (unsigned char)(0x80 | (c & 0x3F));
        break;
    }
    return (ssize_t)n;
}

#endif
