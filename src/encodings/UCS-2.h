// UCS-2 little-endian: one inc per 16-bit code unit, equal to its value.
#ifndef UCS_2_H
#define UCS_2_H

#include "generic_iconv/generic_iconv.h"

struct unicode_udata {
    unsigned _endian_set : 4;     // byte order decided
    unsigned _little_endian : 4;  // the order is little-endian
    unsigned _bom_written : 4;    // no byte-order mark is to be written
};

GI_EXPORT const struct encoding_desc ucs2le_desc;

#endif
