// ISO-2022-CN reader: one character (or none) per call, as inline code, so
// that the descriptor's read_char slot and an inlined conversion loop run the
// same body.
//
// The reader follows the designations of the three G sets (ESC $ ) F for G1,
// ESC $ * H for G2, ESC $ + F for G3), the locking shifts SO and SI and the
// single shifts ESC N and ESC O, and keeps what they establish in the
// encoding's udata, so a text may be read in any number of calls. Whenever the
// parse is between characters it takes a recovery point (a copy of the parse
// state and the designations); illegal input and input that ends inside a
// sequence fall back to it.
//
// Parse states (_gstate):
//   G0 between characters, SI in effect    G5 ESC $ + read
//   G1 ESC read                            G6 between characters, SO in effect
//   G2 ESC $ read                          G7 first code byte of an SO character
//   G3 ESC $ ) read                        G8 ESC N or ESC O read
//   G4 ESC $ * read                        G9 first code byte after a single shift
//
// The reader is strict where RFC 1922 is: in SO only SI, SO, ESC and code
// bytes 0x21-0x7E may occur (a line feed there is illegal), a single shift
// covers exactly one character, and a byte with the high bit set is illegal
// everywhere.
//
// Under either replace-hex bit each read ends by capturing replay bytes in
// st->raw_bytes: the designations this read made effective and the one the
// character's bytes are read under, the shift function in effect and the
// bytes of the character or of the illegal sequence, so that hex text of them
// can be read back on its own.
#ifndef ISO2022_CN_READER_H
#define ISO2022_CN_READER_H

#include <errno.h>
#include <string.h>

#include "encodings/ISO2022-CN.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_assert.h"

enum iso2022cn_gstate : unsigned {
    G0 = 0, G1, G2, G3, G4, G5, G6, G7, G8, G9,
};

// The recovery point: taken only between characters.
inline void _save_recover_states(iso2022cn_udata *ust)
{
    GI_ASSERT_AT(ust->curr_states._gstate == G0 || ust->curr_states._gstate == G6,
                 "encodings/ISO2022-CN", "_save_recover_states");
    iso2022cn_states &s = ust->curr_states;
    s._recover_gstate = s._gstate;
    s._recover_gset = s._gset;
    s._recover_g1 = s._g1;
    s._recover_g2 = s._g2;
    s._recover_g3 = s._g3;
}

// Back to the recovery point. _shift is not part of it: it changes only on an
// accepted SO or SI, and a recovery point follows each such change at once.
inline void iso2022cn_fall_back(iso2022cn_states &s)
{
    s._gstate = s._recover_gstate;
    s._gset = s._recover_gset;
    s._g1 = s._recover_g1;
    s._g2 = s._recover_g2;
    s._g3 = s._recover_g3;
}

// After a designation or a single-shifted character: back to the state the
// locking shift in effect stands for. `States` is iso2022cn_states or the
// unpacked copy a fast loop holds in registers.
template <class States>
inline void iso2022cn_return_to_shift(States &s)
{
    if (s._shift == SHIFT_SO) {
        s._gstate = G6;
        s._gset = 1;
    } else {
        s._gstate = G0;
    }
}

// A state a caller hands the reader (through the bridge's mbstate_t, or a
// udata block of its own given to the descriptor) need not be one that the
// reader's own reads leave. Sound is what every read leaves: between
// characters (G0 under SI, G6 under SO), each G set empty or holding a set
// of its own kind, SO only with a G1 designation, and the recovery point
// equal to the live state, as at the start of every read.
inline bool iso2022cn_reader_sound(const iso2022cn_states &s)
{
    return (s._shift == SHIFT_SI ? s._gstate == G0
                                 : s._shift == SHIFT_SO && s._gstate == G6 && s._g1 != 0) &&
           s._g1 <= CS_ISO_IR_165 && (s._g2 == 0 || s._g2 == CS_CNS2) &&
           (s._g3 == 0 || (s._g3 >= CS_CNS3 && s._g3 <= CS_CNS16)) &&
           s._recover_gstate == s._gstate && s._recover_gset == s._gset &&
           s._recover_g1 == s._g1 && s._recover_g2 == s._g2 && s._recover_g3 == s._g3;
}

// Makes any state one the reader can start from: a designation that no
// escape sequence can make is none; a shift that is neither SI nor SO is SI;
// a sequence left half-read is dropped (its first bytes were another call's,
// out of reach), so the parse stands between characters; the recovery point
// is the state itself. SO without a G1 designation stays SO: its code bytes
// are illegal until a designation comes (reading them as ASCII would turn
// Chinese text into letters).
template <class States>
inline void iso2022cn_settle_reader(States &s)
{
    if (s._g1 > CS_ISO_IR_165)
        s._g1 = 0;
    if (s._g2 != CS_CNS2)
        s._g2 = 0;
    if (s._g3 < CS_CNS3 || s._g3 > CS_CNS16)
        s._g3 = 0;
    if (s._shift != SHIFT_SO)
        s._shift = SHIFT_SI;
    s._gstate = s._shift == SHIFT_SO ? G6 : G0;
    s._gset = 1;
}

// The inc of the collected code bytes.
inline unsigned iso2022cn_to_inc(const unsigned char *code, int src_len, unsigned cs)
{
    GI_ASSERT_AT(src_len == 1 || src_len == 2, "encodings/ISO2022-CN", "iso2022cn_to_inc");
    if (src_len == 1)
        return code[0];
    return make_inc(cs, code[0], code[1]);
}

// Replay bytes of the read that consumed [inbuf, end), whose character or
// illegal sequence begins at `start` (null for none), into st->raw_bytes.
// A capture that an earlier read left held (it read escape sequences and
// shift functions only, so the engine's snapshot was taken after them) is
// scanned for the designations and shift functions at its front, which are
// carried into this one. `designated` has bit n set when this read completed
// a designation of the Gn set; it is replayed even when it repeated the one
// in effect, since the text the bytes go back into may have another there,
// and so that the capture does not depend on where the calls end (escapes
// read on their own at the end of a call are held and replayed so).
inline void capture_iso2022cn_replay(generic_iconv_state *st, const iso2022cn_udata *ust,
                                     const unsigned char *inbuf, const unsigned char *start,
                                     const unsigned char *end, unsigned designated)
{
    const iso2022cn_states &s = ust->curr_states;
    const iso2022cn_states &before = ust->saved_states;

    // The span: the character or the illegal sequence, with a single shift
    // right in front of it; not one that an escape sequence after it
    // dropped (the parse was between characters again at that ESC, with a
    // recovery point, as after a shift function).
    const unsigned char *span = end;
    if (start != nullptr) {
        span = start;
        if (start - inbuf >= 2 && start[-2] == ESC &&
            (start[-1] == 'N' || start[-1] == 'O') && start[0] != ESC)
            span = start - 2;
    }

    // Recogniser of complete designations and shift functions at the front
    // of the held capture: which of them it names.
    bool held_g1 = false, held_g2 = false, held_g3 = false, held_shift = false;
    auto scan = [&](const unsigned char *p, size_t len) {
        unsigned state = 0;
        for (size_t i = 0; i < len; i++) {
            const unsigned char b = p[i];
            if (state == 0 && (b == SO || b == SI)) {
                held_shift = true;
            } else if (state == 0 && b == ESC) {
                state = 1;
            } else if (state == 1 && b == '$') {
                state = 2;
            } else if (state == 2 && (b == ')' || b == '*' || b == '+')) {
                state = b == ')' ? 3 : b == '*' ? 4 : 5;
            } else if (state == 3 && (b == 'A' || b == 'E' || b == 'G')) {
                held_g1 = true;
                state = 0;
            } else if (state == 4 && b == 'H') {
                held_g2 = true;
                state = 0;
            } else if (state == 5 && b >= 'I' && b <= 'V') {
                held_g3 = true;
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
    const bool shift_function = !held || held_shift || s._shift != before._shift;
    const bool single_shifted = start != nullptr && span != start;
    const bool span_g1 = start != nullptr && s._shift == SHIFT_SO;
    const bool span_g2 = single_shifted && span[1] == 'N';
    const bool span_g3 = single_shifted && span[1] == 'O';

    unsigned char *o = st->raw_bytes;
    if (held_g1 || span_g1 || (designated & 2)) {
        memcpy(o, cs_prefix[s._g1], 4);
        o += 4;
    }
    if (held_g2 || span_g2 || (designated & 4)) {
        memcpy(o, cs_prefix[s._g2], 4);
        o += 4;
    }
    if (held_g3 || span_g3 || (designated & 8)) {
        memcpy(o, cs_prefix[s._g3], 4);
        o += 4;
    }
    if (shift_function)
        *o++ = s._shift == SHIFT_SI ? SI : SO;
    // Three designations, a shift and a span of at most 6 bytes (ESC N and a
    // designation broken at its last byte): 19 bytes.
    const size_t n = (size_t)(end - span);
    GI_ASSERT_AT(n <= 6 && (size_t)(o - st->raw_bytes) + n <= GI_RAW_BYTES,
                 "encodings/ISO2022-CN", "capture_iso2022cn_replay");
    memcpy(o, span, n);
    st->raw_bytes_len = (unsigned)(o - st->raw_bytes + n);
}

// SO, SI and ESC mean something of their own wherever they occur, so one that
// arrives inside a sequence ends that sequence as illegal without being part
// of it.
inline bool iso2022cn_breaks_sequence(unsigned char b)
{
    return b == SO || b == SI || b == ESC;
}

// The reader's body, shared by the descriptor's read_char slot and the
// reverse module's own conversion loop. Reads at most one character; the
// read_char contract of encoding_desc:
//  - a character: the bytes of the escape sequences and shift functions in
//    front of it and its 1 or 2 code bytes; the byte after it is looked at,
//    not consumed;
//  - escape sequences and shift functions up to the end of the input: all of
//    it, *inc = GI_INC_NONE;
//  - illegal input: EILSEQ, the bytes up to and including the offending one,
//    the reader back at its last recovery point; but an SO, SI or ESC that
//    breaks a sequence (an escape sequence, a character's second code byte)
//    is left for the next read, so that one damaged byte in front of a shift
//    does not take the shift with it and leave the rest of the text read in
//    the wrong shift state;
//  - input ending inside a sequence: EINVAL, 0, the reader back at its last
//    recovery point, nothing captured; but when the read completed escape
//    sequences or shift functions before that sequence, it ends after the
//    last of them (no character, as at the end of the input), so that the
//    next read starts at the incomplete one;
//  - a single shift followed by another escape sequence names no
//    character: it is dropped, with a recovery point before the ESC.
inline __attribute__((always_inline)) ssize_t
iso2022cn_read_char(generic_iconv_state *st, const unsigned char *inbuf, size_t inbytesleft,
                    unsigned *inc)
{
    GI_ASSERT_AT(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0,
                 "encodings/ISO2022-CN", "read_iso2022cn_char");
    iso2022cn_udata *ust = static_cast<iso2022cn_udata *>(st->from_enc_udata);
    iso2022cn_states &s = ust->curr_states;
    if (__builtin_expect(!iso2022cn_reader_sound(s), 0)) {
        iso2022cn_settle_reader(s);
        _save_recover_states(ust);
    }

    unsigned char code[2] = {0, 0};
    int ncode = 0;
    bool collected = false;
    unsigned cs = 0;
    const unsigned char *start = nullptr;  // where the character or illegal bytes begin
    unsigned designated = 0;                // 1 << n: this read completed a Gn designation
    size_t i = 0;                           // bytes consumed
    size_t recovered = 0;                   // bytes consumed up to the last recovery point
    ssize_t result;
    // A recovery point after the byte at i.
    auto recover_here = [&]() __attribute__((always_inline)) {
        _save_recover_states(ust);
        recovered = i + 1;
    };

    for (;; i++) {
        if (i == inbytesleft) {
            if (s._gstate != G0 && s._gstate != G6) {
                iso2022cn_fall_back(s);
                if (recovered != 0) {
                    // The escape sequences and shift functions completed
                    // before the cut are a read of their own: the caller
                    // moves on to the incomplete one, instead of reading
                    // them all again (any number of them) with more input.
                    start = nullptr;
                    result = (ssize_t)recovered;
                    *inc = GI_INC_NONE;
                    goto capture;
                }
                st->_errno = EINVAL;
                return 0;
            }
            result = (ssize_t)inbytesleft;
            if (!collected) {
                *inc = GI_INC_NONE;
                goto capture;
            }
            goto deliver;
        }
        const unsigned char b = inbuf[i];
        switch (s._gstate) {
        case G0:
            if (collected)
                goto finish;
            if (b == ESC) {
                s._gstate = G1;
            } else if (b == SO && s._g1 != 0) {
                s._shift = SHIFT_SO;
                s._gstate = G6;
                recover_here();
            } else if (b == SI) {
                recover_here();
            } else if (b >= 0x80) {
                start = inbuf + i;
                goto illegal;
            } else {
                // Every other 7-bit byte is a character of its own, controls
                // included (SO too while G1 has no designation).
                code[ncode++] = b;
                start = inbuf + i;
                collected = true;
            }
            break;
        case G1:
            if (b == '$') {
                s._gstate = G2;
            } else if (b == 'N' && s._g2 != 0) {
                s._gset = 2;
                s._gstate = G8;
            } else if (b == 'O' && s._g3 != 0) {
                s._gset = 3;
                s._gstate = G8;
            } else {
                start = inbuf + i - 1;
                goto broken;
            }
            break;
        case G2:
            if (b == ')') {
                s._gstate = G3;
            } else if (b == '*') {
                s._gstate = G4;
            } else if (b == '+') {
                s._gstate = G5;
            } else {
                start = inbuf + i - 2;
                goto broken;
            }
            break;
        case G3:
            if (b == 'A' || b == 'G' || b == 'E') {
                s._g1 = b == 'A' ? CS_GB2312 : b == 'G' ? CS_CNS1 : CS_ISO_IR_165;
                designated |= 2;
                iso2022cn_return_to_shift(s);
                recover_here();
            } else {
                start = inbuf + i - 3;
                goto broken;
            }
            break;
        case G4:
            if (b == 'H') {
                s._g2 = CS_CNS2;
                designated |= 4;
                iso2022cn_return_to_shift(s);
                recover_here();
            } else {
                start = inbuf + i - 3;
                goto broken;
            }
            break;
        case G5:
            if (b >= 'I' && b <= 'V') {
                s._g3 = (b - 0x44) & 0xFF;  // CNS planes 3..16: ids 5..18
                designated |= 8;
                iso2022cn_return_to_shift(s);
                recover_here();
            } else {
                start = inbuf + i - 3;
                goto broken;
            }
            break;
        case G6:
            if (collected)
                goto finish;
            if (b == SI) {
                s._shift = SHIFT_SI;
                s._gstate = G0;
                recover_here();
            } else if (b == ESC) {
                s._gstate = G1;
            } else if (b == SO) {
                recover_here();
            } else if (b >= 0x21 && b <= 0x7E && s._g1 != 0) {
                code[ncode++] = b;
                start = inbuf + i;
                s._gstate = G7;
            } else {
                // Also a code byte under an SO that a caller's state left
                // without a G1 designation: it names no character.
                start = inbuf + i;
                goto illegal;
            }
            break;
        case G7:
            if (b >= 0x21 && b <= 0x7E) {
                code[ncode++] = b;
                cs = s._g1;
                collected = true;
                s._gstate = G6;
                recover_here();
            } else {
                goto broken;  // the character began at its first code byte
            }
            break;
        case G8:
            if (b == ESC) {
                // A single shift that names no character is dropped: the
                // parse is between characters again, so a recovery point is
                // due there before the new escape sequence, as after SI or
                // SO in its place. (Without it a run of single shifts had
                // no point to fall back to but its start: a cut anywhere in
                // it made the whole run be read again.)
                s._gstate = s._shift == SHIFT_SO ? G6 : G0;
                if (s._shift == SHIFT_SO)
                    s._gset = 1;
                _save_recover_states(ust);
                recovered = i;
                s._gstate = G1;
            } else if (b == SI) {
                s._shift = SHIFT_SI;
                s._gstate = G0;
                recover_here();
            } else if (b == SO && s._g1 != 0) {
                s._shift = SHIFT_SO;
                s._gstate = G6;
                recover_here();
            } else if (b >= 0x21 && b <= 0x7E) {
                code[ncode++] = b;
                start = inbuf + i;
                s._gstate = G9;
            } else {
                start = inbuf + i;
                goto illegal;
            }
            break;
        case G9:
            if (b >= 0x21 && b <= 0x7E) {
                code[ncode++] = b;
                cs = s._gset == 2 ? s._g2 : s._g3;
                collected = true;
                iso2022cn_return_to_shift(s);
                recover_here();
            } else {
                goto broken;
            }
            break;
        default:
            goto illegal;
        }
    }

broken:
    // A sequence broken by the byte at i. If that is SO, SI or ESC, the
    // sequence begun before it is illegal on its own and the byte starts the
    // next read (at least the sequence's first byte was consumed, so the
    // read still moves on); any other byte is part of the illegal sequence.
    result = iso2022cn_breaks_sequence(inbuf[i]) ? (ssize_t)i : (ssize_t)(i + 1);
    goto failed;

illegal:
    result = (ssize_t)(i + 1);

failed:
    iso2022cn_fall_back(s);
    st->_errno = EILSEQ;
    goto capture;

finish:
    result = (ssize_t)i;

deliver:
    *inc = iso2022cn_to_inc(code, ncode, cs);

capture:
    if (st->behavior & (CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX))
        capture_iso2022cn_replay(st, ust, inbuf, start, inbuf + result, designated);
    return result;
}

#endif
