// The Unicode forms as policies of the conversion loop (generic_iconv_loop.h):
// UCS-4LE here, and the template UTF-8 and UTF-16LE share with it. None of
// them keeps state (no udata), so a policy is its reader or writer body, the
// mapping every Unicode form shares (UCS-4.h) and its descriptor's hex
// prefixes, inlined into a pair's own loop as its source and as its target.
#ifndef UCS_4_POLICY_H
#define UCS_4_POLICY_H

#include <sys/types.h>

#include "encodings/UCS-4.h"
#include "generic_iconv/generic_iconv.h"

using unicode_read_fn = ssize_t (*)(generic_iconv_state *, const unsigned char *, size_t,
                                    unsigned *);
using unicode_write_fn = ssize_t (*)(generic_iconv_state *, unsigned, unsigned char *, size_t);

template <unicode_read_fn Read, const encoding_desc *Desc>
struct unicode_form_source {
    static constexpr bool by_descriptor = false;
    static constexpr bool composes = false;  // taken only without a compose table

    explicit unicode_form_source(const generic_iconv_state *) {}
    // No state: nothing to snapshot.
    void save() {}
    void restore() {}
    ssize_t read(generic_iconv_state *st, const unsigned char *in, size_t left, unsigned *inc)
    {
        return Read(st, in, left, inc);
    }
    int to_ucs4(unsigned *ucs4, unsigned *len, unsigned inc)
    {
        return unicode_inc_to_ucs4_body(ucs4, len, inc);
    }
    // Hex restoration only: through the descriptor.
    int hex_to_int(unsigned inc) { return Desc->hex_to_int(inc); }
    const unsigned *illegal_prefix() const { return Desc->illegal_prefix; }
    const unsigned *non_id_prefix() const { return Desc->non_id_prefix; }
    bool has_snapshot() const { return false; }
};

template <unicode_write_fn Write>
struct unicode_form_target {
    static constexpr bool decomposes = false;  // taken only without a compose table
    // The writer's udata, as a run hands it to its form's policy: none.
    static constexpr void *u = nullptr;

    explicit unicode_form_target(const generic_iconv_state *) {}
    // No state: nothing to snapshot.
    void save() {}
    void restore() {}
    ssize_t write(generic_iconv_state *st, unsigned inc, unsigned char *out, size_t room)
    {
        return Write(st, inc, out, room);
    }
    int from_ucs4(unsigned *inc, const unsigned *ucs4, unsigned len)
    {
        return ucs4_to_unicode_inc_body(inc, ucs4, len);
    }
};

using ucs4le_source = unicode_form_source<read_ucs4_char_body, &ucs4le_desc>;
using ucs4le_target = unicode_form_target<output_ucs4_char_body>;

#endif
