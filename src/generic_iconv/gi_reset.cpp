// The end-of-text reset: the incs still pending written as text, the output
// returned to its initial shift state, both encodings back to their initial
// state.
#include <errno.h>
#include <stddef.h>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_desc_policy.h"
#include "generic_iconv/gi_handling.h"
#include "generic_iconv/gi_output.h"

#define GI_ASSERT_FILE "generic_iconv/generic_iconv"
#include "generic_iconv/gi_assert.h"

// Converts the source_len / 4 source incs into target incs (one each) and
// returns 1. The incs are ones the loop has already read successfully, so a
// failed mapping can only come from a broken encoding.
static int incs_to_incs(generic_iconv_state *st, unsigned *target_incs, size_t *target_len,
                        const unsigned *source_incs, size_t source_len)
{
    unsigned *out = target_incs;
    *target_len = 0;
    for (size_t i = 0; i < source_len / 4; i++) {
        int ret_len;
        if (st->inc_map) {
            ret_len = st->inc_map(out, source_incs[i]);
            GI_ASSERT(ret_len > 0);
            out++;
        } else {
            unsigned ucs4[1];
            unsigned ucs4_len = 0;
            st->from_enc->inc_to_ucs4(ucs4, &ucs4_len, source_incs[i]);
            ret_len = gi_ucs4_to_target_inc(st->to_enc, st->to_enc_udata, out, ucs4, ucs4_len);
            GI_ASSERT(ret_len > 0);
            out += ret_len / 4;
        }
    }
    *target_len = (size_t)(out - target_incs) * 4;
    return 1;
}

// Writes incs pending in the state (hex_buf, compose_buf) as ordinary text.
// Returns 0 with st->_errno set (E2BIG) when they do not fit. The incs of a
// hex sequence are prefix characters and digits, which every target writes;
// incs held for composition are any the source reads, and one that has no
// identical form in the target is written as its replacement text, as the
// loop writes such a character (a reset counts nothing).
static int flush_pending(generic_iconv_state *st, const unsigned *pending, int count, bool any_incs,
                         unsigned char **outbuf, size_t *outbytesleft)
{
    desc_target tgt(st);
    if (st->from_enc == st->to_enc) {
        generic_output_str(st, tgt, pending, (size_t)count * 4, outbuf, outbytesleft);
    } else if (!any_incs) {
        unsigned incs[GI_HEX_BUF];
        size_t len;
        incs_to_incs(st, incs, &len, pending, (size_t)count * 4);
        generic_output_str(st, tgt, incs, len, outbuf, outbytesleft);
    } else {
        unsigned incs[GI_OUT_INCS];
        size_t n = 0;
        for (int i = 0; i < count; i++) {
            unsigned ucs4[1];
            unsigned ucs4_len = 0;
            if (st->inc_map ? st->inc_map(&incs[n], pending[i]) > 0
                            : st->from_enc->inc_to_ucs4(ucs4, &ucs4_len, pending[i]) > 0 &&
                                  gi_ucs4_to_target_inc(st->to_enc, st->to_enc_udata, &incs[n],
                                                        ucs4, ucs4_len) > 0) {
                n++;
                continue;
            }
            n += replacement_incs(st, &incs[n], GI_OUT_INCS - n);
        }
        generic_output_str(st, tgt, incs, n * 4, outbuf, outbytesleft);
    }
    return st->_errno == 0;
}

// A call without input: write what is still pending and return the output to
// its initial shift state (when given an output buffer), then put both
// encodings back into their initial state.
size_t generic_iconv_reset(generic_iconv_state *st, unsigned char **outbuf, size_t *outbytesleft)
{
    st->_errno = 0;
    if (outbuf != NULL && *outbuf != NULL) {
        if (st->hex_buf_len > 0) {
            if (!flush_pending(st, st->hex_buf, st->hex_buf_len, false, outbuf, outbytesleft)) {
                errno = st->_errno;
                return (size_t)-1;
            }
            st->hex_buf_len = 0;
        }
        if (st->compose_buf_len > 0) {
            GI_ASSERT(st->from_enc != st->to_enc);
            if (!flush_pending(st, st->compose_buf, st->compose_buf_len, true, outbuf,
                               outbytesleft)) {
                errno = st->_errno;
                return (size_t)-1;
            }
            st->compose_buf_len = 0;
        }
        if (st->to_enc->reset_shift_state) {
            ssize_t n = st->to_enc->reset_shift_state(st, *outbuf, *outbytesleft);
            if (st->_errno == E2BIG) {
                errno = E2BIG;
                return (size_t)-1;
            }
            *outbuf += n;
            *outbytesleft -= (size_t)n;
        }
    }
    st->_errno = 0;
    if (st->from_enc->init_udata)
        st->from_enc->init_udata(&st->from_enc_udata);
    if (st->to_enc->init_udata)
        st->to_enc->init_udata(&st->to_enc_udata);
    return 0;
}
