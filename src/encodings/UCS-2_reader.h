// UCS-2LE reader: one unit per call, as inline code, so that the descriptor's
// read_char slot and an inlined conversion loop run the same body.
#ifndef UCS_2_READER_H
#define UCS_2_READER_H

#include <errno.h>

#include "encodings/UCS-2.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_assert.h"

// The body of read_ucs2_char. A mark (U+FEFF) is dropped wherever it occurs:
// the byte order is fixed, so it is neither needed nor honoured.
inline __attribute__((always_inline)) ssize_t read_ucs2_char_body(generic_iconv_state *st,
                                                                  unicode_udata *u,
                                                                  const unsigned char *inbuf,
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

#endif
