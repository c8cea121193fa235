// The pair UCS-2LE to ISO-2022-CN: its own instantiations of the conversion
// loop, with the UCS-2LE reader, the mapping and the ISO-2022-CN writer
// inlined through the two encodings' loop policies, and its run.
#include "pairs/UCS-2LE%ISO2022-CN/ucs2le_iso2022cn_loop.h"

#include "encodings/ISO2022-CN_policy.h"
#include "encodings/UCS-2_policy.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "pairs/UCS-2LE%ISO2022-CN/ucs2le_iso2022cn_run.h"

size_t ucs2le_iso2022cn_iconv(generic_iconv_state *st, const char **inbuf, size_t *inbytesleft,
                              char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_loop<ucs2le_source, iso2022cn_target, ucs2le_iso2022cn_run>(
        st, inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t ucs2le_iso2022cn_iconv_per_char(generic_iconv_state *st, const char **inbuf,
                                       size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_loop<ucs2le_source, iso2022cn_target>(st, inbuf, inbytesleft, outbuf,
                                                               outbytesleft);
}
