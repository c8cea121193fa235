// ISO-2022-CN as a policy of the conversion loop (generic_iconv_loop.h): the
// bodies that the descriptor's slots call, inlined into a pair's own loop,
// as its source (the reader) and as its target (the writer).
#ifndef ISO2022_CN_POLICY_H
#define ISO2022_CN_POLICY_H

#include "encodings/ISO2022-CN.h"
#include "encodings/ISO2022-CN_reader.h"
#include "encodings/ISO2022-CN_writer.h"
#include "generic_iconv/generic_iconv.h"

struct iso2022cn_source {
    static constexpr bool by_descriptor = false;
    static constexpr bool composes = false;  // taken only without a compose table
    iso2022cn_udata *u;

    explicit iso2022cn_source(const generic_iconv_state *st)
        : u(static_cast<iso2022cn_udata *>(st->from_enc_udata))
    {}
    void save() { u->saved_states = u->curr_states; }
    void restore() { u->curr_states = u->saved_states; }
    ssize_t read(generic_iconv_state *st, const unsigned char *in, size_t left, unsigned *inc)
    {
        return read_iso2022cn_char_body(st, in, left, inc);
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

struct iso2022cn_target {
    static constexpr bool decomposes = false;  // taken only without a compose table
    iso2022cn_udata *u;

    explicit iso2022cn_target(const generic_iconv_state *st)
        : u(static_cast<iso2022cn_udata *>(st->to_enc_udata))
    {}
    void save() { u->saved_states = u->curr_states; }
    void restore() { u->curr_states = u->saved_states; }
    ssize_t write(generic_iconv_state *st, unsigned inc, unsigned char *out, size_t room)
    {
        return output_iso2022cn_char_body(st, u->curr_states, inc, out, room);
    }
    int from_ucs4(unsigned *inc, const unsigned *ucs4, unsigned)
    {
        return iso2022cn_ucs4_to_inc_with(inc, ucs4, u->curr_states._opts);
    }
};

#endif
