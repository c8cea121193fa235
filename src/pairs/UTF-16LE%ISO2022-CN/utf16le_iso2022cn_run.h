// The run of the pair UTF-16LE to ISO-2022-CN: the run from a Unicode form to
// ISO-2022-CN (unicode_iso2022cn_run.h) over UTF-16LE's run policy.
#ifndef UTF16LE_ISO2022CN_RUN_H
#define UTF16LE_ISO2022CN_RUN_H

#include "encodings/UTF-16_policy.h"
#include "pairs/unicode_iso2022cn_run.h"

using utf16le_iso2022cn_run = unicode_iso2022cn_run<utf16le_run_units>;

#endif
