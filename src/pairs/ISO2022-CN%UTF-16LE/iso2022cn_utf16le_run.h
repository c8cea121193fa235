// The run of the pair ISO-2022-CN to UTF-16LE: the run from ISO-2022-CN to a
// Unicode form (iso2022cn_unicode_run.h) over UTF-16LE's run policy.
#ifndef ISO2022CN_UTF16LE_RUN_H
#define ISO2022CN_UTF16LE_RUN_H

#include "encodings/UTF-16_policy.h"
#include "pairs/iso2022cn_unicode_run.h"

using iso2022cn_utf16le_run = iso2022cn_unicode_run<utf16le_run_units>;

#endif
