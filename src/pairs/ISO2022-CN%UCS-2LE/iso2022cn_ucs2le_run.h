// The run of the pair ISO-2022-CN to UCS-2LE: the run from ISO-2022-CN to a
// Unicode form (iso2022cn_unicode_run.h) over UCS-2LE's run policy.
#ifndef ISO2022CN_UCS2LE_RUN_H
#define ISO2022CN_UCS2LE_RUN_H

#include "encodings/UCS-2_policy.h"
#include "pairs/iso2022cn_unicode_run.h"

using iso2022cn_ucs2le_run = iso2022cn_unicode_run<ucs2le_run_units>;

#endif
