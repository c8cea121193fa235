// ISO-2022-CN's writing options: the control requests that set and read them
// on an open conversion, and the engine's mapping into a target under them.
// (What each option does is the writer's and the mapping's: ISO2022-CN_writer.h,
// ISO2022-CN_charsets.h.)
#include <errno.h>

#include "encodings/ISO2022-CN.h"
#include "encodings/ISO2022-CN_state.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/iconv_common_impl.h"

int gi_ucs4_to_target_inc(const encoding_desc *to, const void *to_udata, unsigned *inc,
                          const unsigned *ucs4, unsigned ucs4_len)
{
    if (to == &iso2022cn_desc && to_udata != NULL)
        return iso2022cn_ucs4_to_inc_with(
            inc, ucs4, static_cast<const iso2022cn_udata *>(to_udata)->curr_states._opts);
    return to->ucs4_to_inc(inc, ucs4, ucs4_len);
}

// The option bits a set request changes and the bits it sets for the int v.
static bool writing_request(int request, int v, unsigned *mask, unsigned *bits)
{
    switch (request) {
    case CTL_SET_SO_AFTER_DESIGNATION:
        *mask = ISO2022CN_W_SO_AFTER_DESIGNATION;
        break;
    case CTL_SET_KEEP_SO_SET:
        *mask = ISO2022CN_W_KEEP_SO_SET;
        break;
    case CTL_SET_ISO_IR_165:
        *mask = ISO2022CN_W_ISO_IR_165;
        break;
    case CTL_SET_REPERTOIRE:
        *mask = ISO2022CN_W_REPERTOIRE;
        if (v == ICV_REPERTOIRE_ALL)
            *bits = 0;
        else if (v == ICV_REPERTOIRE_ISO2022CN)
            *bits = ISO2022CN_W_REPERTOIRE_CN;
        else if (v == ICV_REPERTOIRE_ISO2022CN_EXT)
            *bits = ISO2022CN_W_REPERTOIRE_EXT;
        else
            return false;
        return true;
    case CTL_SET_PEER_FRIENDLY:
        // On: the three settings; off: all three back to the default.
        *mask = ISO2022CN_W_SO_AFTER_DESIGNATION | ISO2022CN_W_KEEP_SO_SET | ISO2022CN_W_REPERTOIRE;
        *bits = v ? (unsigned)ISO2022CN_W_PEER_FRIENDLY : 0u;
        return true;
    default:
        return false;
    }
    *bits = v ? *mask : 0;
    return true;
}

int iso2022cn_writing_ctl(generic_iconv_state *st, int request, int *value)
{
    if (st->to_enc != &iso2022cn_desc || st->to_enc_udata == NULL) {
        errno = ENOTSUP;
        return -1;
    }
    iso2022cn_udata *u = static_cast<iso2022cn_udata *>(st->to_enc_udata);
    const unsigned opts = u->curr_states._opts;
    switch (request) {
    case CTL_GET_SO_AFTER_DESIGNATION:
        *value = (opts & ISO2022CN_W_SO_AFTER_DESIGNATION) != 0;
        return 0;
    case CTL_GET_KEEP_SO_SET:
        *value = (opts & ISO2022CN_W_KEEP_SO_SET) != 0;
        return 0;
    case CTL_GET_ISO_IR_165:
        *value = (opts & ISO2022CN_W_ISO_IR_165) != 0;
        return 0;
    case CTL_GET_REPERTOIRE:
        *value = (opts & ISO2022CN_W_REPERTOIRE) == ISO2022CN_W_REPERTOIRE_CN
                     ? ICV_REPERTOIRE_ISO2022CN
                 : (opts & ISO2022CN_W_REPERTOIRE) == ISO2022CN_W_REPERTOIRE_EXT
                     ? ICV_REPERTOIRE_ISO2022CN_EXT
                     : ICV_REPERTOIRE_ALL;
        return 0;
    case CTL_GET_PEER_FRIENDLY:
        *value = (opts & (ISO2022CN_W_SO_AFTER_DESIGNATION | ISO2022CN_W_KEEP_SO_SET |
                          ISO2022CN_W_REPERTOIRE)) == ISO2022CN_W_PEER_FRIENDLY;
        return 0;
    default:
        break;
    }
    unsigned mask = 0, bits = 0;
    if (!writing_request(request, *value, &mask, &bits)) {
        errno = (request & 1) == 0 && request <= CTL_SET_PEER_FRIENDLY ? EINVAL : ENOTSUP;
        return -1;
    }
    // Both records: the engine's snapshot must not undo a setting.
    const unsigned now = (opts & ~mask) | bits;
    u->curr_states._opts = now & 0xFF;
    u->saved_states._opts = now & 0xFF;
    return 0;
}
