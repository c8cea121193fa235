// The module converting UCS-2LE to ISO-2022-CN: the one place that names its
// pair of descriptors, to the engine with the pair's own loop and in
// _icv_open. Everything else is the engine's, the encodings' and the pair's.
#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "generic_iconv/iconv_common_impl.h"
#include "pairs/UCS-2LE%ISO2022-CN/ucs2le_iso2022cn_loop.h"

extern "C" const gi_pair_loop gi_module_pair_loop = {&ucs2le_desc, &iso2022cn_desc,
                                                     ucs2le_iso2022cn_iconv, "UCS-2LE%ISO2022-CN"};

extern "C" void *_icv_open(void)
{
    return generic_icv_open_pair(&ucs2le_desc, &iso2022cn_desc);
}
