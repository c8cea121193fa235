// The module converting UTF-8 to ISO-2022-CN: the one place that names its pair of
// descriptors, to the engine with the pair's own loop and in _icv_open.
// Everything else is the engine's, the encodings' and the pair's.
#include "encodings/ISO2022-CN.h"
#include "encodings/UTF-8.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "generic_iconv/iconv_common_impl.h"
#include "pairs/UTF-8%ISO2022-CN/utf8_iso2022cn_loop.h"

extern "C" const gi_pair_loop gi_module_pair_loop = {&utf8_desc, &iso2022cn_desc,
                                                     utf8_iso2022cn_iconv, "UTF-8%ISO2022-CN"};

extern "C" void *_icv_open(void)
{
    return generic_icv_open_pair(&utf8_desc, &iso2022cn_desc);
}
