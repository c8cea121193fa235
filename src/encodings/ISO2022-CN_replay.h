// ISO-2022-CN replay bytes: what hex text shows for a character or an
// illegal sequence that the reader read, so that the text can be read back
// on its own, whatever designations and shift were in effect around it.
#ifndef ISO2022_CN_REPLAY_H
#define ISO2022_CN_REPLAY_H

#include <string.h>

#include "encodings/ISO2022-CN.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_assert.h"

// Replay bytes of the read that consumed [inbuf, end), whose character or
// illegal sequence begins at `start` (null for none), into st->raw_bytes;
// `shift_before` is the locking shift in effect when the read began.
// A capture that an earlier read left held (it read escape sequences and
// shift functions only, and this read begins where they ended) is
// scanned for the designations and shift functions at its front, which are
// carried into this one. `designated` has bit n set when this read completed
// a designation of the Gn set; it is replayed even when it repeated the one
// in effect, since the text the bytes go back into may have another there,
// and so that the capture does not depend on where the calls end (escapes
// read on their own at the end of a call are held and replayed so).
inline void capture_iso2022cn_replay(generic_iconv_state *st, const iso2022cn_states &s,
                                     unsigned shift_before, const unsigned char *inbuf,
                                     const unsigned char *start, const unsigned char *end,
                                     unsigned designated)
{
    // The span: the character or the illegal sequence, with a single shift
    // right in front of it; not one that an escape sequence after it
    // dropped (the parse was between characters again at that ESC, with a
    // recovery point, as after a shift function).
    const unsigned char *span = end;
    if (start != nullptr) {
        span = start;
        if (start - inbuf >= 2 && start[-2] == ESC && iso2022cn_gset_of_single_shift(start[-1]) &&
            start[0] != ESC)
            span = start - 2;
    }

    // Recogniser of complete designations and shift functions at the front
    // of the held capture: which of them it names (bit g for G set g).
    unsigned held_g = 0;
    bool held_shift = false;
    auto scan = [&](const unsigned char *p, size_t len) {
        unsigned state = 0;  // 0, ESC read (1), ESC $ read (2), ESC $ I read (3 + g)
        for (size_t i = 0; i < len; i++) {
            const unsigned char b = p[i];
            if (state == 0 && (b == SO || b == SI)) {
                held_shift = true;
            } else if (state == 0 && b == ESC) {
                state = 1;
            } else if (state == 1 && b == '$') {
                state = 2;
            } else if (state == 2 && iso2022cn_gset_of_intermediate(b)) {
                state = 3 + iso2022cn_gset_of_intermediate(b);
            } else if (state > 3 && ISO2022CN_DESIGNATED(state - 3, b)) {
                held_g |= 1u << (state - 3);
                state = 0;
            } else {
                break;
            }
        }
    };
    const bool held = st->raw_bytes_len != 0;
    if (held)
        scan(st->raw_bytes, st->raw_bytes_len < GI_RAW_BYTES ? st->raw_bytes_len : GI_RAW_BYTES);

    // The set that gives the span's bytes their meaning travels with them,
    // whichever read designated it: the bytes go back into a text whose
    // designations at that point are the writer's, not the original's. With
    // SO in effect that is the G1 set, for a single-shifted span too (the
    // capture's SO needs it: without a designation a reader takes SO for a
    // character). A capture of escapes alone is only held for the next
    // read, which decides then what its span needs.
    bool shift_function = !held || held_shift || s._shift != shift_before;
    const bool single_shifted = start != nullptr && span != start;
    const unsigned span_g = (start != nullptr && s._shift == SHIFT_SO ? 2u : 0u) |
                            (single_shifted ? 1u << iso2022cn_gset_of_single_shift(span[1]) : 0u);

    unsigned char *o = st->raw_bytes;
    unsigned replayed = held_g | span_g | designated;
    unsigned sets[4] = {0, s._g1, s._g2, s._g3};
    unsigned shift = s._shift;
    // Lenient reading may have made a CNS plane of 2 to 16 the SO set (a
    // designation into G0), which no G1 designation names. The capture then
    // says the same in RFC 1922's terms, as the strict reader reads it: the
    // plane designated to its own G set, SI, and bytes read under SO single
    // shifted there.
    unsigned single_shift = 0;
    if (s._g1 >= CS_CNS2) {
        replayed &= ~2u;
        shift = SHIFT_SI;
        shift_function = true;
        if (start != nullptr && !single_shifted && s._shift == SHIFT_SO && *start != ESC) {
            const unsigned g = cs_prefix[s._g1][2] == iso2022cn_intermediate(2) ? 2 : 3;
            sets[g] = s._g1;
            replayed |= 1u << g;
            single_shift = iso2022cn_single_shift(g);
        }
    }
    for (unsigned g = 1; g <= 3; g++) {
        if (replayed & 1u << g) {
            memcpy(o, cs_prefix[sets[g]], 4);
            o += 4;
        }
    }
    if (shift_function)
        *o++ = shift == SHIFT_SI ? SI : SO;
    if (single_shift != 0) {
        *o++ = ESC;
        *o++ = (unsigned char)single_shift;
    }
    // Three designations, a shift and a span of at most 6 bytes (ESC N and a
    // designation broken at its last byte): 19 bytes.
    const size_t n = (size_t)(end - span);
    GI_ASSERT_AT(n <= 6 && (size_t)(o - st->raw_bytes) + n <= GI_RAW_BYTES, "encodings/ISO2022-CN",
                 "capture_iso2022cn_replay");
    memcpy(o, span, n);
    st->raw_bytes_len = (unsigned)(o - st->raw_bytes + n);
}

#endif
