// ISO-2022-CN: the encoding's state, its writer, its reader and its descriptor.
//
// The writer emits ASCII as single bytes; the SO sets (GB 2312, CNS plane 1,
// ISO-IR-165) after their designation ESC $ ) F and SO; CNS plane 2 through
// ESC $ * H and the single shift ESC N; CNS planes 3 to 16 through
// ESC $ + F and ESC O. Each character's bytes are assembled first and written
// only when all of them fit, so output is atomic by construction.
#include "encodings/ISO2022-CN.h"
#include "encodings/ISO2022-CN_reader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#define GI_ASSERT_FILE "encodings/ISO2022-CN"
#include "generic_iconv/gi_assert.h"

// The engine's snapshot before every read and every output run is one copy
// of this record: keep it small.
static_assert(std::is_trivially_copyable_v<iso2022cn_states> && sizeof(iso2022cn_states) <= 12);

enum : unsigned char { SO = 0x0E, SI = 0x0F, ESC = 0x1B, LF = 0x0A };
constexpr unsigned SHIFT_SI = 1, SHIFT_SO = 2;

static int init_iso2022cn_udata(void **udata)
{
    if (*udata == NULL) {
        *udata = malloc(sizeof(iso2022cn_udata));
        if (*udata == NULL) {
            errno = ENOMEM;
            return -1;
        }
    }
    iso2022cn_states &s = static_cast<iso2022cn_udata *>(*udata)->curr_states;
    s._gstate = 0;
    s._recover_gstate = 0;
    s._gset = 0;
    s._recover_gset = 0;
    s._g1 = 0;
    s._g2 = 0;
    s._g3 = 0;
    s._recover_g1 = 0;
    s._recover_g2 = 0;
    s._recover_g3 = 0;
    s._shift = SHIFT_SI;
    s._newline = 0;
    s._out_cs = 0;
    return 1;
}

static void save_iso2022cn_udata(void *udata)
{
    iso2022cn_udata *ust = static_cast<iso2022cn_udata *>(udata);
    ust->saved_states = ust->curr_states;
}

static void restore_iso2022cn_udata(void *udata)
{
    iso2022cn_udata *ust = static_cast<iso2022cn_udata *>(udata);
    ust->curr_states = ust->saved_states;
}

static ssize_t output_iso2022cn_char(generic_iconv_state *st, unsigned c, unsigned char *outbuf,
                                     size_t outbytesleft)
{
    iso2022cn_states &s = static_cast<iso2022cn_udata *>(st->to_enc_udata)->curr_states;
    const unsigned cs = inc_charset(c);
    GI_ASSERT(cs < CS_COUNT);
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
    // ASCII while in SI, when no designation is due: the byte itself. This
    // includes all ASCII before the first non-ASCII character.
    if (cs == CS_ASCII && s._shift == SHIFT_SI &&
        (s._out_cs == 0 ||
         ((!s._newline && !st->raw_byte_written) || !cs_is_so_set(s._out_cs)))) {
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
    const unsigned shift = single_shift ? (unsigned)s._shift : row != 0 ? SHIFT_SO : SHIFT_SI;
    const bool locking_shift = !single_shift && shift != s._shift;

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
    if (row == 0 && col == LF)
        s._newline = 1;
    s._shift = shift & 0xF;
    s._out_cs = k & 0xFF;
    st->raw_byte_written = 0;
    return (ssize_t)n;
}

static ssize_t reset_iso2022cn_shift_state(generic_iconv_state *st, unsigned char *outbuf,
                                           size_t outbytesleft)
{
    iso2022cn_udata *ust = static_cast<iso2022cn_udata *>(st->to_enc_udata);
    GI_ASSERT(ust);
    if (st->_errno != 0 || ust->curr_states._shift == SHIFT_SI)
        return 0;
    if (outbytesleft == 0) {
        st->_errno = E2BIG;
        return 0;
    }
    outbuf[0] = SI;
    ust->curr_states._shift = SHIFT_SI;
    return 1;
}

// --- The reader -----------------------------------------------------------
// Its body is inline code of its own header, shared with inlined loops.

static ssize_t read_iso2022cn_char(generic_iconv_state *st, const unsigned char *inbuf,
                                   size_t inbytesleft, unsigned *inc)
{
    return read_iso2022cn_char_inline(st, inbuf, inbytesleft, inc);
}

extern "C" const encoding_desc iso2022cn_desc = {
    GENERIC_UCS4_NON_ID_CHARS,
    sizeof GENERIC_UCS4_NON_ID_CHARS,
    GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_NON_ID_UCS4_REPLACE_PREFIX,
    GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    sizeof GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX,
    ascii_hex_to_int,
    init_iso2022cn_udata,
    save_iso2022cn_udata,
    restore_iso2022cn_udata,
    read_iso2022cn_char,
    NULL,
    output_iso2022cn_char,
    NULL,
    reset_iso2022cn_shift_state,
    iso2022cn_inc_to_ucs4,
    ucs4_to_iso2022cn_inc,
};
