// The policies of the conversion loop (generic_iconv_loop.h) for every pair:
// the source and the target through their descriptors' slots.
#ifndef GI_DESC_POLICY_H
#define GI_DESC_POLICY_H

#include <sys/types.h>

#include "generic_iconv/generic_iconv.h"

// Each step calls the descriptor's
// slot, with the descriptor, its udata and the read or write routine taken
// once per call.
struct desc_source {
    // Compiles in the shortcuts of gi_map_char: equal descriptors pass the inc through unmapped,
    // and a set inc_map is asked before any UCS-4 step.
    static constexpr bool by_descriptor = true;
    static constexpr bool composes = true;
    const encoding_desc *enc;
    void *udata;
    ssize_t (*read_fn)(generic_iconv_state *, const unsigned char *, size_t, unsigned *);

    // The loop builds this object anew in each call, so the choice between wide and plain reading
    // follows from_wchar as it stands when the call begins.
    explicit desc_source(const generic_iconv_state *st)
        : enc(st->from_enc), udata(st->from_enc_udata),
          read_fn(st->from_wchar ? st->from_enc->read_wchar : st->from_enc->read_char)
    {}
    void save()
    {
        // The slot may be null, and the save then does nothing.
        if (enc->save_udata)
            enc->save_udata(udata);
    }
    void restore()
    {
        if (enc->restore_udata)
            enc->restore_udata(udata);
    }
    ssize_t read(generic_iconv_state *st, const unsigned char *in, size_t left, unsigned *inc)
    {
        return read_fn(st, in, left, inc);
    }
    // gi_map_char takes a result of zero or less as illegal input.
    int to_ucs4(unsigned *ucs4, unsigned *len, unsigned inc)
    {
        return enc->inc_to_ucs4(ucs4, len, inc);
    }
    int hex_to_int(unsigned inc) { return enc->hex_to_int(inc); }
    const unsigned *illegal_prefix() const { return enc->illegal_prefix; }
    const unsigned *non_id_prefix() const { return enc->non_id_prefix; }
    // When this is false, the composing reader keeps the first character it read instead of
    // reading it again after a restore.
    bool has_snapshot() const { return enc->restore_udata != NULL; }
};

struct desc_target {
    static constexpr bool decomposes = true;
    const encoding_desc *enc;
    void *udata;
    ssize_t (*write_fn)(generic_iconv_state *, unsigned, unsigned char *, size_t);

    // The write routine is fixed here for the whole call, by to_wchar.
    explicit desc_target(const generic_iconv_state *st)
        : enc(st->to_enc), udata(st->to_enc_udata),
          write_fn(st->to_wchar ? st->to_enc->output_wchar : st->to_enc->output_char)
    {}
    void save()
    {
        if (enc->save_udata)
            enc->save_udata(udata);
    }
    void restore()
    {
        if (enc->restore_udata)
            enc->restore_udata(udata);
    }
    ssize_t write(generic_iconv_state *st, unsigned inc, unsigned char *out, size_t room)
    {
        return write_fn(st, inc, out, room);
    }
    // Goes through the same helper as transliteration proposals, with the target's udata. A
    // positive result becomes the output length in bytes, 4 for one inc; otherwise
    // process_non_identical decides what is written.
    int from_ucs4(unsigned *inc, const unsigned *ucs4, unsigned len)
    {
        return gi_ucs4_to_target_inc(enc, udata, inc, ucs4, len);
    }
};

#endif
