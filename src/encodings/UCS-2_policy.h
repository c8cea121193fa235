// UCS-2LE as a policy of the conversion loop (generic_iconv_loop.h): the
// bodies that the descriptor's slots call, inlined into a pair's own loop,
// as its source and as its target.
#ifndef UCS_2_POLICY_H
#define UCS_2_POLICY_H

#include "encodings/UCS-2.h"
#include "encodings/UCS-2_reader.h"
#include "encodings/UCS-2_writer.h"
#include "generic_iconv/generic_iconv.h"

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
        return read_ucs2_char_body(st, u, in, left, inc);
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
        return output_ucs2_char_body(st, u, inc, out, room);
    }
    int from_ucs4(unsigned *inc, const unsigned *ucs4, unsigned len)
    {
        return ucs4_to_ucs2_inc_body(inc, ucs4, len);
    }
};

#endif
