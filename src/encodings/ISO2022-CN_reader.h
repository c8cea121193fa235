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
// Parse states (_gstate), named for what has been read:
//   PS_SI            between characters, SI in effect
//   PS_ESC           ESC
//   PS_ESC_DOLLAR    ESC $
//   PS_DESIGNATE_G1  ESC $ )   (PS_DESIGNATE_G2: ESC $ *, _G3: ESC $ +)
//   PS_SO            between characters, SO in effect
//   PS_SO_BYTE1      the first code byte of an SO character
//   PS_SINGLE_SHIFT  ESC N or ESC O
//   PS_SS_BYTE1      the first code byte after a single shift
//   PS_ESC_PAREN     ESC (               (lenient reading only)
//   PS_DESIGNATE_G0  ESC $ (             (lenient reading only)
// (The G sets' designations are the state's _g1 to _g3.)
//
// The reader is strict where RFC 1922 is: in SO only SI, SO, ESC and code
// bytes 0x21-0x7E may occur (a line feed there is illegal), a single shift
// covers exactly one character, and a byte with the high bit set is illegal
// everywhere.
//
// Lenient reading (CB_LENIENT_READING) reads what writers that designate the
// Chinese sets into G0 put out: ESC $ A and ESC $ ( F (F one of A, G, E for
// the SO sets, H for CNS plane 2, I to V for planes 3 to 16) as if they were
// the set's designation to G1 followed by SO, and ESC ( B, ASCII designated
// back, as SI. So the G1 set may then hold a CNS plane of 2 to 16 as well;
// its code bytes are read under SO as those of any SO set (and the plane is
// designated to its own G set too, as in the text rewritten into RFC 1922's
// form: a single shift of that set reads it). Everything else stays as
// strict as without it.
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
#include "encodings/ISO2022-CN_replay.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_assert.h"

// The recovery point: taken only between characters.
inline void _save_recover_states(iso2022cn_udata *ust)
{
    GI_ASSERT_AT(ust->curr_states._gstate == PS_SI || ust->curr_states._gstate == PS_SO,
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

// Charset cs designated to G set g (1..3). `States` as below.
template <class States>
inline void iso2022cn_designate(States &s, unsigned g, unsigned cs)
{
    if (g == 1)
        s._g1 = cs & 0xFF;
    else if (g == 2)
        s._g2 = cs & 0xFF;
    else
        s._g3 = cs & 0xFF;
}

// After a designation or a single-shifted character: back to the state the
// locking shift in effect stands for. `States` is iso2022cn_states or the
// unpacked copy a fast loop holds in registers.
template <class States>
inline void iso2022cn_return_to_shift(States &s)
{
    if (s._shift == SHIFT_SO) {
        s._gstate = PS_SO;
        s._gset = 1;
    } else {
        s._gstate = PS_SI;
    }
}

// A state a caller hands the reader (through the bridge's mbstate_t, or a
// udata block of its own given to the descriptor) need not be one that the
// reader's own reads leave. Sound is what every read leaves: between
// characters (PS_SI under SI, PS_SO under SO), each G set empty or holding a
// set of its own kind, SO only with a G1 designation, and the recovery point
// equal to the live state, as at the start of every read.
// `g1_max` is the last charset the G1 set may hold: CS_CNS16 under lenient
// reading, which designates the CNS planes there too.
inline bool iso2022cn_reader_sound(const iso2022cn_states &s, unsigned g1_max = CS_ISO_IR_165)
{
    return (s._shift == SHIFT_SI ? s._gstate == PS_SI
                                 : s._shift == SHIFT_SO && s._gstate == PS_SO && s._g1 != 0) &&
           s._g1 <= g1_max && (s._g2 == 0 || s._g2 == CS_CNS2) &&
           (s._g3 == 0 || (s._g3 >= CS_CNS3 && s._g3 <= CS_CNS16)) &&
           s._recover_gstate == s._gstate && s._recover_gset == s._gset && s._recover_g1 == s._g1 &&
           s._recover_g2 == s._g2 && s._recover_g3 == s._g3;
}

// Makes any state one the reader can start from: a designation that no
// escape sequence can make is none; a shift that is neither SI nor SO is SI;
// a sequence left half-read is dropped (its first bytes were another call's,
// out of reach), so the parse stands between characters; the recovery point
// is the state itself. SO without a G1 designation stays SO: its code bytes
// are illegal until a designation comes (reading them as ASCII would turn
// Chinese text into letters).
template <class States>
inline void iso2022cn_settle_reader(States &s, unsigned g1_max = CS_ISO_IR_165)
{
    if (s._g1 > g1_max)
        s._g1 = 0;
    if (s._g2 != CS_CNS2)
        s._g2 = 0;
    if (s._g3 < CS_CNS3 || s._g3 > CS_CNS16)
        s._g3 = 0;
    if (s._shift != SHIFT_SO)
        s._shift = SHIFT_SI;
    s._gstate = s._shift == SHIFT_SO ? PS_SO : PS_SI;
    s._gset = 1;
}

// The charset that ESC $ ( F designates into G0 under lenient reading: the
// one that F names for its own G set; 0 for none.
constexpr unsigned iso2022cn_g0_charset(unsigned final)
{
    for (unsigned g = 1; g <= 3; g++)
        if (const unsigned cs = ISO2022CN_DESIGNATED(g, final); cs != 0)
            return cs;
    return 0;
}
static_assert(iso2022cn_g0_charset('A') == CS_GB2312 &&
              iso2022cn_g0_charset('E') == CS_ISO_IR_165 && iso2022cn_g0_charset('H') == CS_CNS2 &&
              iso2022cn_g0_charset('V') == CS_CNS16 && iso2022cn_g0_charset('B') == 0);

// The inc of the collected code bytes.
inline unsigned iso2022cn_to_inc(const unsigned char *code, int src_len, unsigned cs)
{
    GI_ASSERT_AT(src_len == 1 || src_len == 2, "encodings/ISO2022-CN", "iso2022cn_to_inc");
    if (src_len == 1)
        return code[0];
    return make_inc(cs, code[0], code[1]);
}

// SO, SI and ESC mean something of their own wherever they occur, so one that
// arrives inside a sequence ends that sequence as illegal without being part
// of it.
inline bool iso2022cn_breaks_sequence(unsigned char b)
{
    return b == SO || b == SI || b == ESC;
}

// The body of read_iso2022cn_char, shared by the descriptor's read_char slot
// and the reverse pair's own conversion loop. Reads at most one character; the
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
// Under lenient reading a designation into G0 completes as a designation of
// G1 and an SO would, and ESC ( B as an SI would.
inline __attribute__((always_inline)) ssize_t read_iso2022cn_char_body(generic_iconv_state *st,
                                                                       const unsigned char *inbuf,
                                                                       size_t inbytesleft,
                                                                       unsigned *inc)
{
    GI_ASSERT_AT(st != NULL && inbuf != NULL && inbytesleft != 0 && st->_errno == 0,
                 "encodings/ISO2022-CN", "read_iso2022cn_char");
    iso2022cn_udata *ust = static_cast<iso2022cn_udata *>(st->from_enc_udata);
    iso2022cn_states &s = ust->curr_states;
    // The shift in effect as the caller left it, before anything settles it.
    const unsigned shift_before = s._shift;
    const bool lenient = (st->behavior & CB_LENIENT_READING) != 0;
    const unsigned g1_max = lenient ? CS_CNS16 : CS_ISO_IR_165;
    if (__builtin_expect(!iso2022cn_reader_sound(s, g1_max), 0)) {
        iso2022cn_settle_reader(s, g1_max);
        _save_recover_states(ust);
    }

    unsigned char code[2] = {0, 0};
    int ncode = 0;
    bool collected = false;
    unsigned cs = 0;
    const unsigned char *start = nullptr;  // where the character or illegal bytes begin
    unsigned designated = 0;               // 1 << n: this read completed a Gn designation
    size_t i = 0;                          // bytes consumed
    size_t recovered = 0;                  // bytes consumed up to the last recovery point
    ssize_t result;
    // A recovery point after the byte at i.
    auto recover_here = [&]() __attribute__((always_inline))
    {
        _save_recover_states(ust);
        recovered = i + 1;
    };
    // Lenient reading: charset cs designated into G0, read as its
    // designation to G1 and SO. A CNS plane of 2 to 16 is designated to its
    // own G set as well, as in the text rewritten into RFC 1922's form, where
    // each of its characters is single shifted after that designation.
    auto designate_g0 = [&](unsigned cs) __attribute__((always_inline))
    {
        s._g1 = cs & 0xFF;
        designated |= 1u << 1;
        if (cs == CS_CNS2) {
            s._g2 = cs & 0xFF;
            designated |= 1u << 2;
        } else if (cs >= CS_CNS3) {
            s._g3 = cs & 0xFF;
            designated |= 1u << 3;
        }
        s._shift = SHIFT_SO;
        iso2022cn_return_to_shift(s);
        recover_here();
    };

    for (;; i++) {
        if (i == inbytesleft) {
            if (s._gstate != PS_SI && s._gstate != PS_SO) {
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
        case PS_SI:
            if (collected)
                goto finish;
            if (b == ESC) {
                s._gstate = PS_ESC;
            } else if (b == SO && s._g1 != 0) {
                s._shift = SHIFT_SO;
                s._gstate = PS_SO;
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
        case PS_ESC:
            if (b == '$') {
                s._gstate = PS_ESC_DOLLAR;
            } else if (const unsigned g = iso2022cn_gset_of_single_shift(b);
                       g != 0 && (g == 2 ? s._g2 : s._g3) != 0) {
                s._gset = g & 0xF;
                s._gstate = PS_SINGLE_SHIFT;
            } else if (b == '(' && lenient) {
                s._gstate = PS_ESC_PAREN;
            } else {
                start = inbuf + i - 1;
                goto broken;
            }
            break;
        case PS_ESC_DOLLAR:
            if (const unsigned g = iso2022cn_gset_of_intermediate(b); g != 0) {
                s._gstate = (PS_DESIGNATE_G1 + g - 1) & 0xF;
            } else if (b == '(' && lenient) {
                s._gstate = PS_DESIGNATE_G0;
            } else if (b == 'A' && lenient) {
                designate_g0(CS_GB2312);  // ESC $ A, the short form of ESC $ ( A
            } else {
                start = inbuf + i - 2;
                goto broken;
            }
            break;
        case PS_ESC_PAREN:
            // ASCII designated back to G0: SI.
            if (b == 'B') {
                s._shift = SHIFT_SI;
                s._gstate = PS_SI;
                recover_here();
            } else {
                start = inbuf + i - 2;
                goto broken;
            }
            break;
        case PS_DESIGNATE_G0:
            // ESC $ ( F: F names its set as it would after ) or * or +.
            if (const unsigned cs = iso2022cn_g0_charset(b); cs != 0) {
                designate_g0(cs);
            } else {
                start = inbuf + i - 3;
                goto broken;
            }
            break;
        case PS_DESIGNATE_G1:
        case PS_DESIGNATE_G2:
        case PS_DESIGNATE_G3:
            // ESC $ I read, I naming G set g: F designates a charset to it.
            if (const unsigned g = s._gstate - PS_DESIGNATE_G1 + 1, cs = ISO2022CN_DESIGNATED(g, b);
                cs != 0) {
                iso2022cn_designate(s, g, cs);
                designated |= 1u << g;
                iso2022cn_return_to_shift(s);
                recover_here();
            } else {
                start = inbuf + i - 3;
                goto broken;
            }
            break;
        case PS_SO:
            if (collected)
                goto finish;
            if (b == SI) {
                s._shift = SHIFT_SI;
                s._gstate = PS_SI;
                recover_here();
            } else if (b == ESC) {
                s._gstate = PS_ESC;
            } else if (b == SO) {
                recover_here();
            } else if (b >= 0x21 && b <= 0x7E && s._g1 != 0) {
                code[ncode++] = b;
                start = inbuf + i;
                s._gstate = PS_SO_BYTE1;
            } else {
                // Also a code byte under an SO that a caller's state left
                // without a G1 designation: it names no character.
                start = inbuf + i;
                goto illegal;
            }
            break;
        case PS_SO_BYTE1:
            if (b >= 0x21 && b <= 0x7E) {
                code[ncode++] = b;
                cs = s._g1;
                collected = true;
                s._gstate = PS_SO;
                recover_here();
            } else {
                goto broken;  // the character began at its first code byte
            }
            break;
        case PS_SINGLE_SHIFT:
            if (b == ESC) {
                // A single shift that names no character is dropped: the
                // parse is between characters again, so a recovery point is
                // due there before the new escape sequence, as after SI or
                // SO in its place. (Without it a run of single shifts had
                // no point to fall back to but its start: a cut anywhere in
                // it made the whole run be read again.)
                s._gstate = s._shift == SHIFT_SO ? PS_SO : PS_SI;
                if (s._shift == SHIFT_SO)
                    s._gset = 1;
                _save_recover_states(ust);
                recovered = i;
                s._gstate = PS_ESC;
            } else if (b == SI) {
                s._shift = SHIFT_SI;
                s._gstate = PS_SI;
                recover_here();
            } else if (b == SO && s._g1 != 0) {
                s._shift = SHIFT_SO;
                s._gstate = PS_SO;
                recover_here();
            } else if (b >= 0x21 && b <= 0x7E) {
                code[ncode++] = b;
                start = inbuf + i;
                s._gstate = PS_SS_BYTE1;
            } else {
                start = inbuf + i;
                goto illegal;
            }
            break;
        case PS_SS_BYTE1:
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
        capture_iso2022cn_replay(st, s, shift_before, inbuf, start, inbuf + result, designated);
    return result;
}

#endif
