// ISO-2022-CN: the descriptor, its slots over the bodies of the writer
// (ISO2022-CN_writer.h) and the reader (ISO2022-CN_reader.h), and the state's
// life cycle.
#include "encodings/ISO2022-CN.h"
#include "encodings/ISO2022-CN_reader.h"
#include "encodings/ISO2022-CN_writer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#define GI_ASSERT_FILE "encodings/ISO2022-CN"
#include "generic_iconv/gi_assert.h"

// The engine's snapshot before every read and every output run is one copy
// of this record: keep it small.
static_assert(std::is_trivially_copyable_v<iso2022cn_states> && sizeof(iso2022cn_states) <= 12);

static int init_iso2022cn_udata(void **udata)
{
    const bool fresh = *udata == NULL;
    if (fresh) {
        *udata = malloc(sizeof(iso2022cn_udata));
        if (*udata == NULL) {
            errno = ENOMEM;
            return -1;
        }
    }
    iso2022cn_states &s = static_cast<iso2022cn_udata *>(*udata)->curr_states;
    // The writing options are the conversion's settings: a new block has
    // none, the reset that ends a text keeps those it has.
    if (fresh)
        s._opts = 0;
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
    // The snapshot starts as the initial state too, so that nothing in the
    // block is ever left undefined.
    static_cast<iso2022cn_udata *>(*udata)->saved_states = s;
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
    return output_iso2022cn_char_body(
        st, static_cast<iso2022cn_udata *>(st->to_enc_udata)->curr_states, c, outbuf, outbytesleft);
}

static ssize_t reset_iso2022cn_shift_state(generic_iconv_state *st, unsigned char *outbuf,
                                           size_t outbytesleft)
{
    iso2022cn_udata *ust = static_cast<iso2022cn_udata *>(st->to_enc_udata);
    GI_ASSERT(ust);
    // A restored SO, which the writer never saw, may have left the text
    // shifted out: it ends with SI then, as after the writer's own SO.
    const bool restored_so = (st->raw_byte_written & GI_RAW_SHIFT_OUT) != 0;
    if (st->_errno != 0 || (ust->curr_states._shift == SHIFT_SI && !restored_so))
        return 0;
    if (outbytesleft == 0) {
        st->_errno = E2BIG;
        return 0;
    }
    outbuf[0] = SI;
    ust->curr_states._shift = SHIFT_SI;
    st->raw_byte_written &= ~GI_RAW_SHIFT_OUT;
    return 1;
}

static ssize_t read_iso2022cn_char(generic_iconv_state *st, const unsigned char *inbuf,
                                   size_t inbytesleft, unsigned *inc)
{
    return read_iso2022cn_char_body(st, inbuf, inbytesleft, inc);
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
