// ISO-2022-CN writer: one character per call, as inline code, so that the
// descriptor's output_char slot and an inlined conversion loop run the same
// body.
//
// The writer emits ASCII as single bytes; the SO sets (GB 2312, CNS plane 1,
// and ISO-IR-165 when the options ask for it) after their designation
// ESC $ ) F and SO; CNS plane 2 through ESC $ * H
// and the single shift ESC N; CNS planes 3 to 16 through ESC $ + F and
// ESC O. Each character's bytes are measured first and written only when all
// of them fit, so output is atomic by construction.
#ifndef ISO2022_CN_WRITER_H
#define ISO2022_CN_WRITER_H

#include <errno.h>
#include <string.h>
#include <sys/types.h>

#include "encodings/ISO2022-CN_charsets.h"
#include "encodings/ISO2022-CN_state.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_assert.h"

// The writer's fields of the state, unpacked: what the forward pair's run
// holds in registers while it applies the writer's plan on them.
struct iso2022cn_writer_regs {
    unsigned _shift;
    unsigned _newline;
    unsigned _out_cs;
    unsigned _opts = 0;  // the writing options, ISO2022CN_W_*
};

// What one character needs, in the order it goes out, and the writer's state
// after it: the writer's rules, planned before a byte is written.
struct iso2022cn_plan {
    unsigned designation;             // charset whose ESC $ I F goes first; 0 none
    unsigned single_shift;            // final byte of the single shift ESC N / ESC O next; 0 none
    unsigned locking_shift;           // SO or SI next; 0 none
    unsigned n;                       // bytes in all, the code bytes included
    unsigned shift, newline, out_cs;  // the state after the character
    bool clears_raw;                  // the character settles what raw bytes left open
};

// The plan of a character of charset cs, with two code bytes or one (ASCII,
// `line_feed` when it is LF), in writer state s; `raw` is
// st->raw_byte_written. The rules:
//  - ASCII is written under the set of the last non-ASCII character, so that
//    a line feed or raw bytes make that set be designated again before the
//    next character (ASCII too);
//  - an SO-set character needs its designation when another SO set was last
//    or a line feed or raw bytes came since; a single-shifted one (CNS planes
//    2 to 16) carries its designation and single shift every time, and
//    changes nothing of the SO-set bookkeeping;
//  - the shift function goes before the code bytes where the shift changes
//    (SO for an SO-set character in SI, SI for ASCII in SO); raw bytes may
//    have held SO, SI or ESC, so after them the decoder's shift state is not
//    known and the next character that depends on it brings its own shift
//    function, whatever the state says. Before the first non-ASCII character
//    only restored controls leave it unknown;
//  - with ISO2022CN_W_SO_AFTER_DESIGNATION in the options, an SO-set
//    character whose set is designated while SO is in effect brings SO after
//    the designation, for decoders that apply it only at the next SO.
template <class States>
constexpr inline __attribute__((always_inline)) iso2022cn_plan
plan_iso2022cn_char(const States &s, unsigned cs, bool double_byte, bool line_feed, int raw)
{
    const unsigned k = cs != CS_ASCII ? cs : (unsigned)s._out_cs;
    const int unknown = k == CS_ASCII ? raw & GI_RAW_CONTROL : raw;
    const bool single_shift = double_byte && !cs_is_so_set(k);
    const bool designate =
        single_shift || (cs_is_so_set(k) && (s._out_cs != k || s._newline || unknown));
    const unsigned shift = single_shift ? (unsigned)s._shift : double_byte ? SHIFT_SO : SHIFT_SI;
    const bool so_again =
        designate && double_byte && (s._opts & ISO2022CN_W_SO_AFTER_DESIGNATION) != 0;
    const bool locking = !single_shift && (shift != s._shift || unknown || so_again);
    iso2022cn_plan p{};
    p.designation = designate ? k : 0;
    p.single_shift = single_shift ? iso2022cn_single_shift(ISO2022CN_CHARSETS[k].gset) : 0;
    p.locking_shift = locking ? (shift == SHIFT_SO ? SO : SI) : 0;
    p.n = (designate ? 4 : 0) + (single_shift ? 2 : 0) + (locking ? 1 : 0) + (double_byte ? 2 : 1);
    p.shift = shift;
    p.newline = (!double_byte && line_feed && k != 0) ? 1
                : designate && !single_shift          ? 0
                                                      : s._newline;
    p.out_cs = k;
    p.clears_raw = !single_shift;
    return p;
}

// The plan's bytes before the code bytes, at o; returns where the code bytes go.
inline __attribute__((always_inline)) unsigned char *put_iso2022cn_plan(unsigned char *o,
                                                                        const iso2022cn_plan &p)
{
    if (p.designation != 0) {
        memcpy(o, cs_prefix[p.designation], 4);
        o += 4;
    }
    if (p.single_shift != 0) {
        *o++ = ESC;
        *o++ = (unsigned char)p.single_shift;
    }
    if (p.locking_shift != 0)
        *o++ = (unsigned char)p.locking_shift;
    return o;
}

// The writer's state after the plan's character.
template <class States>
inline __attribute__((always_inline)) void take_iso2022cn_plan(States &s, const iso2022cn_plan &p)
{
    s._shift = p.shift & 0xF;
    s._newline = p.newline & 0xF;
    s._out_cs = p.out_cs & 0xFF;
}

// The body of output_iso2022cn_char, shared by the descriptor's output_char
// slot and the forward pair's own loop and run: writes the whole sequence of
// inc c (the plan's bytes, then the code bytes) and returns its length, or
// writes nothing, leaves s alone and returns 0 with st->_errno = E2BIG when
// it does not fit. `States` is iso2022cn_states or iso2022cn_writer_regs.
template <class States>
inline __attribute__((always_inline)) ssize_t
output_iso2022cn_char_body(generic_iconv_state *st, States &s, unsigned c, unsigned char *outbuf,
                           size_t outbytesleft)
{
    GI_ASSERT_AT(inc_charset(c) < CS_COUNT, "encodings/ISO2022-CN", "output_iso2022cn_char");
    // A character both sets hold stays in CNS plane 1 while that is the SO
    // set in effect, when the options ask for it.
    if ((s._opts & ISO2022CN_W_KEEP_SO_SET) && s._out_cs == CS_CNS1 &&
        inc_charset(c) == CS_GB2312) {
        const unsigned cns1 = iso2022cn_gb2312_as_cns1(c);
        if (cns1 != 0)
            c = cns1;
    }
    const unsigned cs = inc_charset(c);
    const unsigned row = inc_row(c);
    const unsigned col = inc_col(c);
    const iso2022cn_plan p =
        plan_iso2022cn_char(s, cs, row != 0, row == 0 && col == LF, st->raw_byte_written);
    // The whole sequence is measured before anything is written, so that a
    // character either goes out whole or leaves output and state untouched.
    if (p.n > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    unsigned char *o = put_iso2022cn_plan(outbuf, p);
    if (row != 0)
        *o++ = (unsigned char)row;
    *o = (unsigned char)col;
    take_iso2022cn_plan(s, p);
    if (p.clears_raw)
        st->raw_byte_written = 0;
    return (ssize_t)p.n;
}

#endif
