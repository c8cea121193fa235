// UTF-8 as a policy of the conversion loop (generic_iconv_loop.h), as its
// source and as its target: the reader's and the writer's bodies of UTF-8.h.
#ifndef UTF_8_POLICY_H
#define UTF_8_POLICY_H

#include "encodings/UCS-4_policy.h"
#include "encodings/UTF-8.h"

using utf8_source = unicode_form_source<read_utf8_char_body, &utf8_desc>;
using utf8_target = unicode_form_target<output_utf8_char_body>;

#endif
