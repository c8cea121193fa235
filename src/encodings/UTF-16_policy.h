// UTF-16LE as a policy of the conversion loop (generic_iconv_loop.h), as its
// source and as its target: the reader's and the writer's bodies of
// UTF-16.h; and as the Unicode side of a pair's run.
#ifndef UTF_16_POLICY_H
#define UTF_16_POLICY_H

#include "encodings/UCS-2_policy.h"
#include "encodings/UCS-4_policy.h"
#include "encodings/UTF-16.h"

using utf16le_source = unicode_form_source<read_utf16_char_body, &utf16le_desc>;
using utf16le_target = unicode_form_target<output_utf16_char_body>;

// UTF-16LE as the Unicode side of a pair's run (see the runs under
// src/pairs): UCS-2LE's units. Outside the surrogates UTF-16LE reads and
// writes every unit as UCS-2LE does (the same value, the same mark dropped,
// the same U+FFFE and U+FFFF refused), and `holds` leaves every surrogate
// and every value beyond U+FFFF to the loop, whose reader and writer take a
// pair as one character. Only the byte order differs: UTF-16LE has no state
// that a first unit decides.
struct utf16le_run_units : ucs2le_run_units {
    static bool ready(const void *) { return true; }
    static void written(void *) {}
};

#endif
