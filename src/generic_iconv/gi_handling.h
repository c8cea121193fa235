// The handling of illegal input and of non-identical characters (the error
// policy, gi_handling.cpp, and hex text, gi_hex_text.cpp), and the reset
// with its flush of pending incs (gi_reset.cpp): the engine's own, out of
// line, shared by every instantiation of the loop.
#ifndef GI_HANDLING_H
#define GI_HANDLING_H

#include <stddef.h>

#include "generic_iconv/generic_iconv.h"

// How a non-identical character is written, by the behaviour word: the
// precedence of its bits, decided here once for the engine's handling and
// for a pair's run. Transliteration falls back to the replacement text
// where the library proposes nothing.
enum gi_non_id_way { GI_NON_ID_DISCARD, GI_NON_ID_HEX, GI_NON_ID_TRANSLITERATE, GI_NON_ID_REPLACE };
inline gi_non_id_way gi_non_id_way_of(const generic_iconv_state *st)
{
    if (st->behavior & CB_NON_ID_DISCARD)
        return GI_NON_ID_DISCARD;
    if (st->behavior & CB_NON_ID_REPLACE_HEX)
        return GI_NON_ID_HEX;
    if (st->behavior & CB_NON_ID_TRANSLITERATE)
        return GI_NON_ID_TRANSLITERATE;
    return GI_NON_ID_REPLACE;
}

GI_HIDDEN bool process_illegal(generic_iconv_state *st, unsigned *out_incs, size_t *out_len,
                               const unsigned char *src, size_t read_len);
GI_HIDDEN int process_non_identical(generic_iconv_state *st, unsigned *out_incs, size_t *out_len,
                                    const unsigned char *src, size_t read_len, const unsigned *ucs4,
                                    unsigned ucs4_len);
GI_HIDDEN size_t generic_iconv_reset(generic_iconv_state *st, unsigned char **outbuf,
                                     size_t *outbytesleft);

// The target's replacement text as target incs, at most `room`; their count.
GI_HIDDEN size_t replacement_incs(const generic_iconv_state *st, unsigned *out_incs, size_t room);

// Hex text of the nbytes bytes at bytes (at most GI_HEX_MAX_BYTES shown), as
// target incs at out_incs: "IL--" or, with non_id, "NI--" and two digits each.
GI_HIDDEN void replace_with_hex_string(generic_iconv_state *st, unsigned *out_incs, size_t *out_len,
                                       const unsigned char *bytes, size_t nbytes, int non_id);
// The bytes hex text shows for a character: what the source reader captured
// for replay, or else the character's own input bytes.
GI_HIDDEN void shown_bytes(const generic_iconv_state *st, const unsigned char *src, size_t read_len,
                           const unsigned char **bytes, size_t *nbytes);

#endif
