// UTF-16 little-endian. One inc per character, equal to its Unicode value;
// a character beyond the BMP is a surrogate pair, and a surrogate that is
// not part of one is illegal input. The byte order is fixed: a byte-order
// mark is neither needed nor honoured, U+FEFF is dropped wherever it occurs
// and none is written.
#include "encodings/UTF-16.h"

// No state: every character is read and written on its own, so there is no
// udata, nothing to save and no shift state.

static ssize_t read_utf16_char(generic_iconv_state *st, const unsigned char *inbuf,
                               size_t inbytesleft, unsigned *inc)
{
    return read_utf16_char_body(st, inbuf, inbytesleft, inc);
}

static ssize_t output_utf16_char(generic_iconv_state *st, unsigned c, unsigned char *outbuf,
                                 size_t outbytesleft)
{
    return output_utf16_char_body(st, c, outbuf, outbytesleft);
}

static int utf16_inc_to_ucs4(unsigned *ucs4, unsigned *ucs4_len, unsigned c)
{
    return unicode_inc_to_ucs4_body(ucs4, ucs4_len, c);
}

static int ucs4_to_utf16_inc(unsigned *inc, const unsigned *ucs4, unsigned ucs4_len)
{
    return ucs4_to_unicode_inc_body(inc, ucs4, ucs4_len);
}

extern "C" const encoding_desc utf16le_desc = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    NULL,  // no state: no udata
    NULL,
    NULL,
    read_utf16_char,
    NULL,
    output_utf16_char,
    NULL,
    NULL,  // no shift state to return to
    utf16_inc_to_ucs4,
    ucs4_to_utf16_inc,
    NULL,  // keeps no settings for its mapping
};
