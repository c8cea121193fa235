// UCS-2 little-endian. One inc per 16-bit unit, equal to its value; units are
// never combined, so a surrogate is illegal input on its own. The byte order
// is fixed: a byte-order mark is neither needed nor honoured, and U+FEFF is
// dropped wherever it occurs.
#include "encodings/UCS-2.h"
#include "encodings/UCS-2_reader.h"
#include "encodings/UCS-2_writer.h"

#include <errno.h>
#include <stdlib.h>

#define GI_ASSERT_FILE "encodings/UCS-2"
#include "generic_iconv/gi_assert.h"

static int init_unicode_udata(void **udata)
{
    if (*udata == NULL) {
        *udata = malloc(sizeof(unicode_udata));
        if (*udata == NULL) {
            errno = ENOMEM;
            return -1;
        }
    }
    unicode_udata *u = static_cast<unicode_udata *>(*udata);
    u->_endian_set = 0;
    u->_little_endian = 0;
    u->_bom_written = 0;
    return 1;
}

static ssize_t read_ucs2_char(generic_iconv_state *st, const unsigned char *inbuf,
                              size_t inbytesleft, unsigned *inc)
{
    return read_ucs2_char_body(st, static_cast<unicode_udata *>(st->from_enc_udata), inbuf,
                               inbytesleft, inc);
}

static ssize_t output_ucs2_char(generic_iconv_state *st, unsigned c, unsigned char *outbuf,
                                size_t outbytesleft)
{
    return output_ucs2_char_body(st, static_cast<unicode_udata *>(st->to_enc_udata), c, outbuf,
                                 outbytesleft);
}

static int ucs2_inc_to_ucs4(unsigned *ucs4, unsigned *ucs4_len, unsigned c)
{
    return ucs2_inc_to_ucs4_body(ucs4, ucs4_len, c);
}

static int ucs4_to_ucs2_inc(unsigned *inc, const unsigned *ucs4, unsigned ucs4_len)
{
    return ucs4_to_ucs2_inc_body(inc, ucs4, ucs4_len);
}

extern "C" const encoding_desc ucs2le_desc = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    init_unicode_udata,
    NULL,  // no shift state: nothing to save
    NULL,
    read_ucs2_char,
    NULL,
    output_ucs2_char,
    NULL,
    NULL,  // no shift state to return to
    ucs2_inc_to_ucs4,
    ucs4_to_ucs2_inc,
    NULL,  // keeps no settings for its mapping
};
