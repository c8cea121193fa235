// The handling of illegal input and of non-identical characters: what is
// written in their place, by the behaviour word.
#include <stddef.h>
#include <string.h>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_handling.h"

#define GI_ASSERT_FILE "generic_iconv/generic_iconv"
#include "generic_iconv/gi_assert.h"

// The target's replacement text (its non_id_chars, UCS-4 values, as for
// every other text) as target incs, at most `room` of them; returns how many.
size_t replacement_incs(const generic_iconv_state *st, unsigned *out_incs, size_t room)
{
    const encoding_desc *to = st->to_enc;
    size_t n = 0;
    for (unsigned i = 0; i < to->non_id_chars_len / 4 && n < room; i++)
        to->ucs4_to_inc(&out_incs[n++], &to->non_id_chars[i], 4);
    return n;
}

// What is written in place of a character the target cannot represent. It is
// never an error, and it is counted once whatever its width in the input and
// whatever is written for it; gi_non_id_way_of gives the way.
int process_non_identical(generic_iconv_state *st, unsigned *out_incs, size_t *out_len,
                          const unsigned char *src, size_t read_len, const unsigned *ucs4,
                          unsigned ucs4_len)
{
    *out_len = 0;
    st->num_non_identical++;
    const gi_non_id_way way = gi_non_id_way_of(st);
    if (way == GI_NON_ID_DISCARD)
        return 1;
    if (way == GI_NON_ID_HEX) {
        const unsigned char *bytes;
        size_t nbytes;
        shown_bytes(st, src, read_len, &bytes, &nbytes);
        replace_with_hex_string(st, out_incs, out_len, bytes, nbytes, 1);
        return 1;
    }
    if (way == GI_NON_ID_TRANSLITERATE && st->transliterate_fn && ucs4_len != 0) {
        unsigned proposal[GI_PROPOSAL_MAX];
        unsigned proposal_len = 0;
        // A proposal longer than the agreed buffer, or not whole values, is
        // treated as no proposal.
        if (st->transliterate_fn(proposal, &proposal_len, ucs4, ucs4_len) != 0 &&
            proposal_len <= sizeof proposal && proposal_len % 4 == 0) {
            *out_len = proposal_len;
            if (proposal_len == 0)
                return 1;  // the library drops the character
            // Each value on its own: a target's mapping converts exactly one.
            size_t i = 0;
            for (; i < proposal_len / 4; i++)
                if (gi_ucs4_to_target_inc(st->to_enc, st->to_enc_udata, &out_incs[i], &proposal[i],
                                          4) == 0)
                    break;  // a character foreign to the target: the whole proposal goes
            if (i == proposal_len / 4)
                return 1;
        }
    }
    *out_len = replacement_incs(st, out_incs, GI_OUT_INCS) * 4;
    return 1;
}

// Illegal input: bytes the source cannot read, or a source character without
// a UCS-4 form. Returns false when the behaviour word asks for none of
// discarding, the replacement text or hex text: the call then ends with the
// error.
bool process_illegal(generic_iconv_state *st, unsigned *out_incs, size_t *out_len,
                     const unsigned char *src, size_t read_len)
{
    *out_len = 0;
    if (st->behavior & CB_ILLEGAL_DISCARD)
        return true;
    if (st->behavior & CB_REPLACE_INVALID) {
        *out_len = replacement_incs(st, out_incs, GI_OUT_INCS) * 4;
        return true;
    }
    if (st->behavior & CB_ILLEGAL_REPLACE_HEX) {
        const unsigned char *bytes;
        size_t nbytes;
        shown_bytes(st, src, read_len, &bytes, &nbytes);
        replace_with_hex_string(st, out_incs, out_len, bytes, nbytes, 0);
        return true;
    }
    return false;
}
