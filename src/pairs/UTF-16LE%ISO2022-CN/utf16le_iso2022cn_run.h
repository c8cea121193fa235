// The fast path of the UTF-16LE module's own loop: the UCS-2LE module's run,
// unchanged. UTF-16LE reads every unit outside the surrogates as UCS-2LE
// reads it (the same value, the same mark dropped, the same U+FFFE and
// U+FFFF refused), and the run hands every surrogate to the loop (it has no
// form of its own in the tables), whose reader takes a pair as one
// character. So on BMP text the run converts exactly what the loop would.
#ifndef UTF16LE_ISO2022CN_RUN_H
#define UTF16LE_ISO2022CN_RUN_H

#include "pairs/UCS-2LE%ISO2022-CN/ucs2le_iso2022cn_run.h"

struct utf16le_iso2022cn_run : ucs2le_iso2022cn_run {
    // UTF-16LE keeps no byte-order state that a first read would decide;
    // captured replay bytes belong to the character the loop reads next.
    static bool usable(const generic_iconv_state *st) { return st->raw_bytes_len == 0; }
};

#endif
