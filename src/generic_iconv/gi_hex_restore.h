// Hex restoration: "IL--XX" and "NI--XX" text in the input back to the
// bytes it stands for, before the loop's read.
#ifndef GI_HEX_RESTORE_H
#define GI_HEX_RESTORE_H

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_assert.h"
#include "generic_iconv/gi_held.h"

// The hex-restoration prescan: whether the input at src spells "IL--XX" or
// "NI--XX" (with the pending incs of an earlier call in hex_buf in front).
enum gi_prescan : int {
    GI_PRESCAN_NONE,      // no sequence: read the character normally
    GI_PRESCAN_READ,      // no sequence, and the first read stands as the
                          // character's own read (*inc, *read_len, st->_errno)
    GI_PRESCAN_RESTORED,  // the byte is written; *consumed bytes of input used
    GI_PRESCAN_PENDING,   // the input ended inside a possible sequence, all
                          // of it (*consumed) used, its incs held in hex_buf
    GI_PRESCAN_HELD,      // no sequence, but incs of an earlier call are
                          // pending: hex_buf[0] goes out first, as text
    GI_PRESCAN_CUT,       // the input ends inside a character of a possible
                          // sequence: st->_errno is EINVAL, the incs before
                          // it (*consumed bytes) are held in hex_buf
    GI_PRESCAN_FAILED,    // no room for the byte: st->_errno is E2BIG
};

constexpr int GI_RESTORE_BITS = CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX;

// At most six characters are read ahead. Characters read here that turn out
// not to be a sequence are read again by the loop, after the source's state
// has been put back to the iteration's snapshot; only incs pending from an
// earlier call (whose input is gone) are written from hex_buf, one per
// iteration and in their place, so that the next of them may start a
// sequence of its own as it would have in one call.
template <class Source>
__attribute__((noinline)) int generic_hex_prescan(generic_iconv_state *st, Source &src_enc,
                                                  const unsigned char *src, size_t src_len,
                                                  bool reread, unsigned char *&out, size_t &outleft,
                                                  size_t *consumed, unsigned *inc, size_t *read_len)
{
    const int k0 = st->hex_buf_len;
    const int bits = st->behavior & GI_RESTORE_BITS;
    // Which prefix a sequence starting with `first` may be, under the bits
    // in effect now.
    auto prefix_of = [&](unsigned first) -> const unsigned * {
        const unsigned *prefix = NULL;
        if ((bits & CB_NON_ID_RESTORE_HEX) && first == src_enc.non_id_prefix()[0])
            prefix = src_enc.non_id_prefix();
        if ((bits & CB_ILLEGAL_RESTORE_HEX) && first == src_enc.illegal_prefix()[0])
            prefix = src_enc.illegal_prefix();
        return prefix;
    };
    // Held incs are checked afresh: once the first of them has gone out as
    // text, the rest may begin no sequence at all ("NI--" then "-" leaves
    // "I--", which is no "IL--"), and the bits may have changed since.
    if (k0 > 0) {
        const unsigned *prefix = prefix_of(st->hex_buf[0]);
        for (int i = 0; i < k0; i++)
            if (prefix == NULL ||
                !(i < 4 ? st->hex_buf[i] == prefix[i] : src_enc.hex_to_int(st->hex_buf[i]) != -1))
                return GI_PRESCAN_HELD;
    }
    int k = k0;
    int reads = 0;
    size_t pos = 0;
    while (k < GI_HEX_BUF) {
        if (pos == src_len) {
            st->hex_buf_len = k;
            *consumed = pos;
            return GI_PRESCAN_PENDING;
        }
        unsigned c = GI_INC_NONE;
        // The capture held before this read: the re-read below starts from it.
        const unsigned held_len = st->raw_bytes_len;
        unsigned char held_bytes[GI_RAW_BYTES];
        if (held_len != 0)
            memcpy(held_bytes, st->raw_bytes, GI_RAW_BYTES);
        const ssize_t r = src_enc.read(st, src + pos, src_len - pos, &c);
        reads++;
        if (k > 0 && st->_errno == 0 && r > 0 && c == GI_INC_NONE && src_enc.has_snapshot()) {
            // A source with a shift state reads its escape sequences with the
            // character after them, and on their own only where the input
            // ends, or an incomplete sequence at its end, comes after them:
            // there the sequence goes on past them, as it does when the next
            // call brings that character. (Other bytes without a character,
            // such as a byte-order mark, break the sequence.) What the
            // reader captures of them for hex text is taken, as for the next
            // read of the loop, against the state after the characters
            // before them, and with what an earlier call left held (escapes
            // that ended its input: they stand before these).
            gi_snapshot_after(st, src_enc, src, src_len, reads - 1);
            st->raw_bytes_len = held_len;
            if (held_len != 0)
                memcpy(st->raw_bytes, held_bytes, GI_RAW_BYTES);
            src_enc.read(st, src + pos, src_len - pos, &c);
            pos += (size_t)r;
            continue;
        }
        bool ok = false;
        if (st->_errno == 0 && r > 0) {
            st->hex_buf[k] = c;
            const unsigned *prefix = prefix_of(st->hex_buf[0]);
            ok = prefix != NULL && (k < 4 ? c == prefix[k] : src_enc.hex_to_int(c) != -1);
        }
        if (!ok && k > 0 && st->_errno == EINVAL && !st->via_iconvstr) {
            // Undecided until the caller brings the rest of the character,
            // as if the input had ended before it.
            gi_snapshot_after(st, src_enc, src, src_len, reads - 1);
            st->hex_buf_len = k;
            *consumed = pos;
            return GI_PRESCAN_CUT;
        }
        if (!ok) {
            if (k == 0 && !reread) {
                // Nothing was read ahead: this read is the character's own.
                *inc = c;
                *read_len = (size_t)r;
                return GI_PRESCAN_READ;
            }
            src_enc.restore();
            st->_errno = 0;
            return k0 > 0 ? GI_PRESCAN_HELD : GI_PRESCAN_NONE;
        }
        pos += (size_t)r;
        k++;
        // A character of the sequence is plain text: what the reader
        // captured for its hex text has no use, as once a read is consumed.
        st->raw_bytes_len = 0;
    }
    // A whole sequence: its byte goes out raw, past the target encoding,
    // which then owes the designation and shift of its next character.
    if (outleft == 0) {
        st->_errno = E2BIG;
        return GI_PRESCAN_FAILED;
    }
    const int i0 = src_enc.hex_to_int(st->hex_buf[4]);
    const int i1 = src_enc.hex_to_int(st->hex_buf[5]);
    GI_ASSERT_AT(i0 != -1 && i1 != -1, "generic_iconv/generic_iconv", "toDecml");
    const unsigned char byte = (unsigned char)(i0 * 16 + i1);
    *out++ = byte;
    outleft--;
    st->raw_byte_written |=
        gi_raw_byte_is_control(byte) ? GI_RAW_BYTE | GI_RAW_CONTROL : GI_RAW_BYTE;
    if (byte == 0x0E)
        st->raw_byte_written |= GI_RAW_SHIFT_OUT;
    st->hex_buf_len = 0;
    *consumed = pos;
    return GI_PRESCAN_RESTORED;
}

#endif
