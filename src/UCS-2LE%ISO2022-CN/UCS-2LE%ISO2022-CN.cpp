// The module converting UCS-2LE to ISO-2022-CN: the one place that names the
// descriptor pair, and the pair's own instantiation of the conversion loop,
// with the UCS-2LE reader, the mapping and the ISO-2022-CN writer inlined.
#include "UCS-2LE%ISO2022-CN.h"


#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "generic_iconv/iconv_common_impl.h"
#include "ucs2le_iso2022cn_run.h"

namespace {

// The loop's policies for this pair: the bodies that the descriptors' slots
// call, inlined. Neither encoding is reached through a function pointer.
struct ucs2le_source {
    static constexpr bool by_descriptor = false;
    static constexpr bool composes = false;  // taken only without a compose table
    unicode_udata *u;

    explicit ucs2le_source(const generic_iconv_state *st)
        : u(static_cast<unicode_udata *>(st->from_enc_udata))
    {
    }
    // UCS-2LE keeps no shift state: nothing to snapshot.
    void save() {}
    void restore() {}
    ssize_t read(generic_iconv_state *st, const unsigned char *in, size_t left, unsigned *inc)
    {
        return ucs2le_read_char(st, u, in, left, inc);
    }
    int to_ucs4(unsigned *ucs4, unsigned *len, unsigned inc)
    {
        return ucs2_inc_to_ucs4_body(ucs4, len, inc);
    }
    // Hex restoration only: through the descriptor.
    int hex_to_int(unsigned inc) { return ucs2le_desc.hex_to_int(inc); }
    const unsigned *illegal_prefix() const { return ucs2le_desc.illegal_prefix; }
    const unsigned *non_id_prefix() const { return ucs2le_desc.non_id_prefix; }
    bool has_snapshot() const { return false; }
};

struct iso2022cn_target {
    static constexpr bool decomposes = false;  // taken only without a compose table
    iso2022cn_udata *u;

    explicit iso2022cn_target(const generic_iconv_state *st)
        : u(static_cast<iso2022cn_udata *>(st->to_enc_udata))
    {
    }
    void save() { u->saved_states = u->curr_states; }
    void restore() { u->curr_states = u->saved_states; }
    ssize_t write(generic_iconv_state *st, unsigned inc, unsigned char *out, size_t room)
    {
        return iso2022cn_write_char(st, u->curr_states, inc, out, room);
    }
    int from_ucs4(unsigned *inc, const unsigned *ucs4, unsigned)
    {
        return iso2022cn_ucs4_to_inc_body(inc, ucs4);
    }
};

} // namespace

size_t ucs2le_iso2022cn_iconv(generic_iconv_state *st, const char **inbuf, size_t *inbytesleft,
                              char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_loop<ucs2le_source, iso2022cn_target, ucs2le_iso2022cn_run>(
        st, inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t ucs2le_iso2022cn_iconv_per_char(generic_iconv_state *st, const char **inbuf,
                                       size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_loop<ucs2le_source, iso2022cn_target>(st, inbuf, inbytesleft, outbuf,
                                                               outbytesleft);
}

extern "C" const gi_pair_loop gi_module_pair_loop = {&ucs2le_desc, &iso2022cn_desc,
                                                     ucs2le_iso2022cn_iconv, "UCS-2LE%ISO2022-CN"};

extern "C" void *_icv_open(void)
{
    return generic_icv_open_pair(&ucs2le_desc, &iso2022cn_desc);
}
