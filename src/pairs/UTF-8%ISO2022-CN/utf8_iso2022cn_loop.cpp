// The pair UTF-8 to ISO-2022-CN: its own instantiations of the conversion loop, with the
// reader, the mapping and the writer inlined through the two encodings' loop
// policies, and its run.
#include "pairs/UTF-8%ISO2022-CN/utf8_iso2022cn_loop.h"

#include "encodings/ISO2022-CN_policy.h"
#include "encodings/UTF-8_policy.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "pairs/UTF-8%ISO2022-CN/utf8_iso2022cn_run.h"

size_t utf8_iso2022cn_iconv(generic_iconv_state *st, const char **inbuf, size_t *inbytesleft,
                            char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_loop<utf8_source, iso2022cn_target, utf8_iso2022cn_run>(
        st, inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t utf8_iso2022cn_iconv_per_char(generic_iconv_state *st, const char **inbuf,
                                     size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_loop<utf8_source, iso2022cn_target>(st, inbuf, inbytesleft, outbuf,
                                                             outbytesleft);
}
