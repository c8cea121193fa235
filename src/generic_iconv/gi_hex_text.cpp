// Hex text: the bytes of illegal input or of a non-identical character shown
// as "IL--XX" or "NI--XX" text in the output.
#include <stddef.h>
#include <string.h>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_handling.h"

#define GI_ASSERT_FILE "generic_iconv/generic_iconv"
#include "generic_iconv/gi_assert.h"

// Hex text: each byte as the four prefix characters and two upper-case hex
// digits, converted by the target like any other text. At most
// GI_HEX_MAX_BYTES bytes are shown, which is what out_incs holds.
void replace_with_hex_string(generic_iconv_state *st, unsigned *out_incs, size_t *out_len,
                             const unsigned char *bytes, size_t nbytes, int non_id)
{
    static const char digits[] = "0123456789ABCDEF";
    const unsigned *prefix =
        non_id ? GENERIC_NON_ID_UCS4_REPLACE_PREFIX : GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX;
    const encoding_desc *to = st->to_enc;
    unsigned prefix_incs[4];
    for (int i = 0; i < 4; i++) {
        int len = to->ucs4_to_inc(&prefix_incs[i], &prefix[i], 4);
        GI_ASSERT_IN(len == sizeof(unsigned), "replace_with_hex_string");
    }
    if (nbytes > GI_HEX_MAX_BYTES)
        nbytes = GI_HEX_MAX_BYTES;
    unsigned *out = out_incs;
    for (size_t b = 0; b < nbytes; b++) {
        memcpy(out, prefix_incs, sizeof prefix_incs);
        out += 4;
        const unsigned hi = (unsigned char)digits[bytes[b] >> 4];
        const unsigned lo = (unsigned char)digits[bytes[b] & 15];
        int len = to->ucs4_to_inc(out++, &hi, 4);
        GI_ASSERT_IN(len == sizeof(unsigned), "replace_with_hex_string");
        len = to->ucs4_to_inc(out++, &lo, 4);
        GI_ASSERT_IN(len == sizeof(unsigned), "replace_with_hex_string");
    }
    *out_len = (size_t)(out - out_incs) * 4;
}

// The bytes hex text shows for a character: what the source reader captured
// for replay, or else the character's own input bytes.
void shown_bytes(const generic_iconv_state *st, const unsigned char *src, size_t read_len,
                 const unsigned char **bytes, size_t *nbytes)
{
    if (st->raw_bytes_len > 0) {
        *bytes = st->raw_bytes;
        *nbytes = st->raw_bytes_len < GI_RAW_BYTES ? st->raw_bytes_len : GI_RAW_BYTES;
    } else {
        *bytes = src;
        *nbytes = read_len;
    }
}
