// ISO-2022-CN: the encoding as a whole. Its parts are in the files beside
// this one: the character sets and mappings (ISO2022-CN_charsets.h), the
// state (ISO2022-CN_state.h), the writer, the reader, the reader's replay
// capture and the loop policy (ISO2022-CN_writer.h, _reader.h, _replay.h,
// _policy.h); the descriptor's slots are in ISO2022-CN.cpp.
#ifndef ISO2022_CN_H
#define ISO2022_CN_H

#include "encodings/ISO2022-CN_charsets.h"
#include "encodings/ISO2022-CN_state.h"
#include "generic_iconv/generic_iconv.h"

GI_EXPORT const struct encoding_desc iso2022cn_desc;

#endif
