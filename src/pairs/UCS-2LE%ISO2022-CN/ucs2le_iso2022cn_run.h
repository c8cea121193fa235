// The run of the pair UCS-2LE to ISO-2022-CN: the run from a Unicode form to
// ISO-2022-CN (unicode_iso2022cn_run.h) over UCS-2LE's run policy.
#ifndef UCS2LE_ISO2022CN_RUN_H
#define UCS2LE_ISO2022CN_RUN_H

#include "encodings/UCS-2_policy.h"
#include "pairs/unicode_iso2022cn_run.h"

using ucs2le_iso2022cn_run = unicode_iso2022cn_run<ucs2le_run_units>;

#endif
