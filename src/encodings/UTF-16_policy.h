// UTF-16LE as a policy of the conversion loop (generic_iconv_loop.h), as its
// source and as its target: the reader's and the writer's bodies of
// UTF-16.h.
#ifndef UTF_16_POLICY_H
#define UTF_16_POLICY_H

#include "encodings/UCS-4_policy.h"
#include "encodings/UTF-16.h"

using utf16le_source = unicode_form_source<utf16le_read_char, &utf16le_desc>;
using utf16le_target = unicode_form_target<utf16le_write_char>;

#endif
