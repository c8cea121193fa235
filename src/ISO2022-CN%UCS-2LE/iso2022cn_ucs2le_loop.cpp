// The reverse pair's own instantiations of the conversion loop, with the
// ISO-2022-CN reader, the decoder and the UCS-2LE writer inlined. Kept apart
// from the glue (which names the pair to the engine and defines _icv_open),
// so that tests can link this loop beside the forward module's.
#include "ISO2022-CN%UCS-2LE.h"

#include "encodings/ISO2022-CN.h"
#include "encodings/ISO2022-CN_reader.h"
#include "encodings/UCS-2.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "iso2022cn_ucs2le_run.h"

namespace {

// The loop's policies for this pair: the bodies that the descriptors' slots
// call, inlined. Neither encoding is reached through a function pointer.
struct iso2022cn_source {
    static constexpr bool by_descriptor = false;
    static constexpr bool composes = false;  // taken only without a compose table
    iso2022cn_udata *u;

    explicit iso2022cn_source(const generic_iconv_state *st)
        : u(static_cast<iso2022cn_udata *>(st->from_enc_udata))
    {
    }
    void save() { u->saved_states = u->curr_states; }
    void restore() { u->curr_states = u->saved_states; }
    ssize_t read(generic_iconv_state *st, const unsigned char *in, size_t left, unsigned *inc)
    {
        return iso2022cn_read_char(st, in, left, inc);
    }
    int to_ucs4(unsigned *ucs4, unsigned *len, unsigned inc)
    {
        return iso2022cn_inc_to_ucs4_body(ucs4, len, inc);
    }
    // Hex restoration only: through the descriptor.
    int hex_to_int(unsigned inc) { return iso2022cn_desc.hex_to_int(inc); }
    const unsigned *illegal_prefix() const { return iso2022cn_desc.illegal_prefix; }
    const unsigned *non_id_prefix() const { return iso2022cn_desc.non_id_prefix; }
    bool has_snapshot() const { return true; }
};

struct ucs2le_target {
    static constexpr bool decomposes = false;  // taken only without a compose table
    unicode_udata *u;

    explicit ucs2le_target(const generic_iconv_state *st)
        : u(static_cast<unicode_udata *>(st->to_enc_udata))
    {
    }
    // UCS-2LE keeps no shift state: nothing to snapshot.
    void save() {}
    void restore() {}
    ssize_t write(generic_iconv_state *st, unsigned inc, unsigned char *out, size_t room)
    {
        return ucs2le_write_char(st, u, inc, out, room);
    }
    int from_ucs4(unsigned *inc, const unsigned *ucs4, unsigned len)
    {
        return ucs4_to_ucs2_inc_body(inc, ucs4, len);
    }
};

} // namespace

size_t iso2022cn_ucs2le_iconv(generic_iconv_state *st, const char **inbuf, size_t *inbytesleft,
                              char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_loop<iso2022cn_source, ucs2le_target, iso2022cn_ucs2le_run>(
        st, inbuf, inbytesleft, outbuf, outbytesleft);
}

size_t iso2022cn_ucs2le_iconv_per_char(generic_iconv_state *st, const char **inbuf,
                                       size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_loop<iso2022cn_source, ucs2le_target>(st, inbuf, inbytesleft, outbuf,
                                                               outbytesleft);
}
