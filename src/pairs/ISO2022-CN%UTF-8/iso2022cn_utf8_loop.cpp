// The pair ISO-2022-CN to UTF-8: its own instantiations of the conversion loop, with the
// reader, the mapping and the writer inlined through the two encodings' loop
// policies, and its run.
#include "pairs/ISO2022-CN%UTF-8/iso2022cn_utf8_loop.h"

#include "encodings/ISO2022-CN_policy.h"
#include "encodings/UTF-8_policy.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "pairs/ISO2022-CN%UTF-8/iso2022cn_utf8_run.h"

size_t iso2022cn_utf8_iconv(generic_iconv_state *st, const char **inbuf, size_t *inbytesleft,
                            char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_loop<iso2022cn_source, utf8_target, iso2022cn_utf8_run>(
        st, inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t iso2022cn_utf8_iconv_per_char(generic_iconv_state *st, const char **inbuf,
                                     size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_loop<iso2022cn_source, utf8_target>(st, inbuf, inbytesleft, outbuf,
                                                             outbytesleft);
}
