// The module converting ISO-2022-CN to UCS-2LE: the one place that names its
// pair of descriptors, to the engine with the pair's own loop and in
// _icv_open. Everything else is the engine's, the encodings' and the pair's.
// UCS-2LE output has no byte-order mark; characters of the CNS planes whose
// Unicode values lie beyond U+FFFF have no UCS-2 form and are non-identical,
// handled as the behaviour word says.
#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "generic_iconv/iconv_common_impl.h"
#include "pairs/ISO2022-CN%UCS-2LE/iso2022cn_ucs2le_loop.h"

extern "C" const gi_pair_loop gi_module_pair_loop = {&iso2022cn_desc, &ucs2le_desc,
                                                     iso2022cn_ucs2le_iconv, "ISO2022-CN%UCS-2LE"};

extern "C" void *_icv_open(void)
{
    return generic_icv_open_pair(&iso2022cn_desc, &ucs2le_desc);
}
