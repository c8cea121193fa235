// UCS-2LE writer: one unit per call, as inline code, so that the descriptor's
// output_char slot and an inlined conversion loop run the same body.
#ifndef UCS_2_WRITER_H
#define UCS_2_WRITER_H

#include <errno.h>

#include "encodings/UCS-2.h"
#include "generic_iconv/generic_iconv.h"

// The body of output_ucs2_char: the unit, low byte first.
inline __attribute__((always_inline)) ssize_t output_ucs2_char_body(generic_iconv_state *st,
                                                                    unicode_udata *u, unsigned c,
                                                                    unsigned char *outbuf,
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

#endif
