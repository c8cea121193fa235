// The pair ISO-2022-CN to UTF-16LE: its own instantiations of the conversion loop, with the
// reader, the mapping and the writer inlined through the two encodings' loop
// policies, and its run.
#include "pairs/ISO2022-CN%UTF-16LE/iso2022cn_utf16le_loop.h"

#include "encodings/ISO2022-CN_policy.h"
#include "encodings/UTF-16_policy.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "pairs/ISO2022-CN%UTF-16LE/iso2022cn_utf16le_run.h"

size_t iso2022cn_utf16le_iconv(generic_iconv_state *st, const char **inbuf, size_t *inbytesleft,
                               char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_loop<iso2022cn_source, utf16le_target, iso2022cn_utf16le_run>(
        st, inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t iso2022cn_utf16le_iconv_per_char(generic_iconv_state *st, const char **inbuf,
                                        size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_loop<iso2022cn_source, utf16le_target>(st, inbuf, inbytesleft, outbuf,
                                                                outbytesleft);
}
