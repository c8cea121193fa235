// ISO-2022-CN: the encoding's per-conversion state, shared by its writer and
// its reader, and its packing into the few bits that the C library's
// converter framework keeps between two calls.
#ifndef ISO2022_CN_STATE_H
#define ISO2022_CN_STATE_H

#include <stdint.h>

#include "encodings/ISO2022-CN_charsets.h"

// The encoding's per-conversion state: the live record and the engine's
// snapshot of it. Reader fields first, then the shift state and the writer's.
struct iso2022cn_states {
    unsigned _gstate : 4;  // reader parse state, PS_*
    unsigned _recover_gstate : 4;
    unsigned _gset : 4;  // G set of the character being read
    unsigned _recover_gset : 4;
    unsigned _g1 : 8;  // charset designated to G1 (1..3), 0 none
    unsigned _g2 : 8;  // ... to G2 (4)
    unsigned _g3 : 8;  // ... to G3 (5..18)
    unsigned _recover_g1 : 8;
    unsigned _recover_g2 : 8;
    unsigned _recover_g3 : 8;
    unsigned _shift : 4;    // 1 SI, 2 SO
    unsigned _newline : 4;  // writer: line feed written under a set
    unsigned _out_cs : 8;   // writer: charset of last non-ASCII char
    // writer: the writing options (ISO2022CN_W_*), settings of the
    // conversion rather than state: a reset keeps them.
    unsigned _opts : 8;
};
struct iso2022cn_udata {
    iso2022cn_states curr_states;
    iso2022cn_states saved_states;
};

constexpr unsigned SHIFT_SI = 1, SHIFT_SO = 2;

// The reader's parse states (_gstate); the reader describes each.
enum iso2022cn_gstate : unsigned {
    PS_SI = 0,
    PS_ESC,
    PS_ESC_DOLLAR,
    PS_DESIGNATE_G1,
    PS_DESIGNATE_G2,
    PS_DESIGNATE_G3,
    PS_SO,
    PS_SO_BYTE1,
    PS_SINGLE_SHIFT,
    PS_SS_BYTE1,
    // Lenient reading only (CB_LENIENT_READING): ESC ( and ESC $ (.
    PS_ESC_PAREN,
    PS_DESIGNATE_G0,
};

// ISO-2022-CN between characters, in 27 bits: the designations of G1 to G3
// (charset ids below 32), the shift, the writer's line-end flag and last
// set, and the reader's parse state. Unpacking puts them back into a block
// that init_udata has just initialised.
static_assert(CS_COUNT <= 32);
inline uint32_t pack_iso2022cn_udata(const void *udata)
{
    const iso2022cn_states &s = static_cast<const iso2022cn_udata *>(udata)->curr_states;
    return (s._g1 & 31u) | (s._g2 & 31u) << 5 | (s._g3 & 31u) << 10 | (s._out_cs & 31u) << 15 |
           (s._shift & 3u) << 20 | (s._newline & 1u) << 22 | (s._gstate & 15u) << 23;
}

inline void unpack_iso2022cn_udata(void *udata, uint32_t bits)
{
    iso2022cn_states &s = static_cast<iso2022cn_udata *>(udata)->curr_states;
    s._g1 = bits & 31;
    s._g2 = bits >> 5 & 31;
    s._g3 = bits >> 10 & 31;
    s._out_cs = bits >> 15 & 31;
    s._shift = bits >> 20 & 3;
    s._newline = bits >> 22 & 1;
    s._gstate = bits >> 23 & 15;
    // Between characters the recovery point is the state itself: a read that
    // meets illegal input falls back to it, so one left at the initial
    // state would undo the designations and the shift of earlier calls.
    s._recover_gstate = s._gstate;
    s._recover_gset = s._gset;
    s._recover_g1 = s._g1;
    s._recover_g2 = s._g2;
    s._recover_g3 = s._g3;
}

#endif
