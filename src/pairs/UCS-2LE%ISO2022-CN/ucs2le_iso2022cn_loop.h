// The pair's own instantiations of the conversion loop, for the module's
// glue (which names the first to the engine: _generic_iconv takes it for the
// pair's states) and for tests and benchmarks that compare them with the
// engine's loop through the descriptors.
#ifndef UCS2LE_ISO2022CN_LOOP_H
#define UCS2LE_ISO2022CN_LOOP_H

#include "generic_iconv/generic_iconv_loop.h"

// The loop with its fast path for runs of common text.
GI_HIDDEN size_t ucs2le_iso2022cn_iconv(generic_iconv_state *st, const char **inbuf,
                                        size_t *inbytesleft, char **outbuf, size_t *outbytesleft);
// The same loop without the fast path: every character one at a time.
GI_HIDDEN size_t ucs2le_iso2022cn_iconv_per_char(generic_iconv_state *st, const char **inbuf,
                                                 size_t *inbytesleft, char **outbuf,
                                                 size_t *outbytesleft);

#endif
