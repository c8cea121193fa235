// The module converting ISO-2022-CN to UTF-8: the one place that names its pair of
// descriptors, to the engine with the pair's own loop and in _icv_open.
// Everything else is the engine's, the encodings' and the pair's.
// UTF-8 output has no byte-order mark; every character of the tables has a
// UTF-8 form, those of the CNS planes beyond U+FFFF included.
#include "encodings/ISO2022-CN.h"
#include "encodings/UTF-8.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "generic_iconv/iconv_common_impl.h"
#include "pairs/ISO2022-CN%UTF-8/iso2022cn_utf8_loop.h"

extern "C" const gi_pair_loop gi_module_pair_loop = {&iso2022cn_desc, &utf8_desc,
                                                     iso2022cn_utf8_iconv, "ISO2022-CN%UTF-8"};

extern "C" void *_icv_open(void)
{
    return generic_icv_open_pair(&iso2022cn_desc, &utf8_desc);
}
