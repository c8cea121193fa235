// What the loop's lookaheads (hex restoration, composition) leave held in
// the state, and the source's snapshot after such a lookahead.
#ifndef GI_HELD_H
#define GI_HELD_H

#include <stddef.h>
#include <string.h>

#include "generic_iconv/generic_iconv.h"

// Incs held in the state that a character of the loop stands for without
// input of its own: which of them leaves the state once that character has
// been written.
enum gi_held : int {
    GI_HELD_NONE = 0,
    GI_HELD_HEX,          // hex_buf[0]: pending text of a broken hex sequence
    GI_HELD_COMPOSE,      // compose_buf[0]: a held inc that no entry continues
    GI_HELD_COMPOSE_ALL,  // all of compose_buf: composed with what followed
    GI_HELD_CUT,          // none: the input ended inside a character after
                          // incs now held; their bytes are consumed
};

// After a lookahead that ends in the middle of a character: the source's
// snapshot becomes its state after the `count` characters at src that the
// call consumes, read once more from the iteration's snapshot.
template <class Source>
inline void gi_snapshot_after(generic_iconv_state *st, Source &src_enc, const unsigned char *src,
                              size_t src_len, int count)
{
    if (!src_enc.has_snapshot())
        return;
    const int e = st->_errno;
    // The reads again are for the state alone: what the reader captured for
    // hex text stays what the lookahead left.
    unsigned char capture[GI_RAW_BYTES];
    const unsigned capture_len = st->raw_bytes_len;
    memcpy(capture, st->raw_bytes, GI_RAW_BYTES);
    src_enc.restore();
    st->_errno = 0;
    size_t pos = 0;
    for (int i = 0; i < count; i++) {
        unsigned c = GI_INC_NONE;
        pos += (size_t)src_enc.read(st, src + pos, src_len - pos, &c);
    }
    src_enc.save();
    st->_errno = e;
    st->raw_bytes_len = capture_len;
    memcpy(st->raw_bytes, capture, GI_RAW_BYTES);
}

inline void gi_drop_held(generic_iconv_state *st, int held)
{
    if (held == GI_HELD_HEX) {
        for (int i = 1; i < st->hex_buf_len; i++)
            st->hex_buf[i - 1] = st->hex_buf[i];
        st->hex_buf_len--;
    } else if (held == GI_HELD_COMPOSE) {
        for (int i = 1; i < st->compose_buf_len; i++)
            st->compose_buf[i - 1] = st->compose_buf[i];
        st->compose_buf_len--;
    } else if (held == GI_HELD_COMPOSE_ALL) {
        st->compose_buf_len = 0;
    }
}

#endif
