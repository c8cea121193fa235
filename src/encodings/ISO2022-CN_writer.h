// ISO-2022-CN writer: one character per call, as inline code, so that the
// descriptor's output_char slot and an inlined conversion loop run the same
// body.
//
// The writer emits ASCII as single bytes; the SO sets (GB 2312, CNS plane 1)
// after their designation ESC $ ) F and SO; CNS plane 2 through ESC $ * H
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

// The writer's fields of the state, unpacked: what the module's fast loop
// holds in registers while it runs the writer's body on them.
struct iso2022cn_writer_regs {
    unsigned _shift;
    unsigned _newline;
    unsigned _out_cs;
};

// The body of output_iso2022cn_char, shared by the descriptor's output_char
// slot and the forward pair's own conversion loop and run: writes the whole sequence of inc c (with the
// designation and shift it needs) and returns its length, or writes nothing,
// leaves s alone and returns 0 with st->_errno = E2BIG when it does not fit.
// `States` is iso2022cn_states or iso2022cn_writer_regs.
template <class States>
inline __attribute__((always_inline)) ssize_t
output_iso2022cn_char_body(generic_iconv_state *st, States &s, unsigned c, unsigned char *outbuf,
                     size_t outbytesleft)
{
    const unsigned cs = inc_charset(c);
    GI_ASSERT_AT(cs < CS_COUNT, "encodings/ISO2022-CN", "output_iso2022cn_char");
    const unsigned row = inc_row(c);
    const unsigned col = inc_col(c);

    // The two commonest cases first, each the general rule below reduced to
    // what it does there. Another character of the SO set in effect, while
    // in SO with nothing asking for a designation: its two code bytes.
    if (cs == s._out_cs && row != 0 && s._shift == SHIFT_SO && !s._newline &&
        !st->raw_byte_written && cs_is_so_set(cs)) {
        if (outbytesleft < 2) {
            st->_errno = E2BIG;
            return 0;
        }
        outbuf[0] = (unsigned char)row;
        outbuf[1] = (unsigned char)col;
        return 2;
    }
    // ASCII while in SI, when no designation or shift is due: the byte
    // itself. This includes all ASCII before the first non-ASCII character,
    // unless restored control bytes came just before it (they may have been
    // an SO, see the shift function below).
    if (cs == CS_ASCII && s._shift == SHIFT_SI &&
        (s._out_cs == 0 ? !(st->raw_byte_written & GI_RAW_CONTROL)
                        : !st->raw_byte_written && (!s._newline || !cs_is_so_set(s._out_cs)))) {
        if (outbytesleft < 1) {
            st->_errno = E2BIG;
            return 0;
        }
        // A line feed under a set makes the set be designated again.
        if (col == LF && s._out_cs != 0)
            s._newline = 1;
        st->raw_byte_written = 0;
        outbuf[0] = (unsigned char)col;
        return 1;
    }

    // ASCII is written under the set of the last non-ASCII character, so that
    // a line feed or raw bytes make that set be designated again.
    const unsigned k = cs != CS_ASCII ? cs : s._out_cs;
    const bool single_shift = row != 0 && !cs_is_so_set(k);
    const bool designate = single_shift ||
        (cs_is_so_set(k) && (s._out_cs != k || s._newline || st->raw_byte_written));
    // Shift function before the code bytes: SO for an SO-set character while
    // in SI, SI for ASCII while in SO; a single shift leaves SO/SI alone.
    // Raw bytes may have held SO, SI or ESC, so after them the decoder's
    // shift state is not known: the next character that depends on it
    // brings its own shift function, whatever the writer's state says (ASCII
    // before the first non-ASCII character too, after restored controls: they
    // may have left SO in effect).
    const unsigned shift = single_shift ? (unsigned)s._shift : row != 0 ? SHIFT_SO : SHIFT_SI;
    const bool locking_shift = !single_shift && (shift != s._shift || st->raw_byte_written);

    // The whole sequence is measured before anything is written, so that a
    // character either goes out whole or leaves output and state untouched.
    const size_t n = (designate ? 4 : 0) + (single_shift ? 2 : 0) + (locking_shift ? 1 : 0) +
                     (row != 0 ? 2 : 1);
    if (n > outbytesleft) {
        st->_errno = E2BIG;
        return 0;
    }
    unsigned char *o = outbuf;
    if (designate) {
        memcpy(o, cs_prefix[k], 4);
        o += 4;
    }
    if (single_shift) {
        *o++ = ESC;
        *o++ = cs_is_ss2_set(k) ? 'N' : 'O';
    }
    if (locking_shift)
        *o++ = shift == SHIFT_SO ? SO : SI;
    if (row != 0)
        *o++ = (unsigned char)row;
    *o++ = (unsigned char)col;

    // A single-shifted character carries its own designation every time and
    // changes nothing of the SO-set bookkeeping.
    if (designate && !single_shift)
        s._newline = 0;
    if (row == 0 && col == LF && k != 0)
        s._newline = 1;
    s._shift = shift & 0xF;
    s._out_cs = k & 0xFF;
    // A single-shifted character decodes whatever the locking shift state
    // is, and so leaves the next character owing its shift function.
    if (!single_shift)
        st->raw_byte_written = 0;
    return (ssize_t)n;
}

#endif
