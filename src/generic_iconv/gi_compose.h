// Composition: the composing reader of the loop (compose_mode 0) and the
// table lookups that it and the output stage's decomposition use
// (gi_compose.cpp).
#ifndef GI_COMPOSE_H
#define GI_COMPOSE_H

#include <errno.h>
#include <stddef.h>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_held.h"

// The first entry of the compose table that begins with (or is) the n incs
// at buf, or null: the matching rule of the composing reader.
GI_HIDDEN const compose_entry *compose_match(const generic_iconv_state *st, const unsigned *buf,
                                             int n);
// The first entry of the compose table that stands for the composed inc c,
// or null.
GI_HIDDEN const compose_entry *compose_find(const generic_iconv_state *st, unsigned c);

// The composing reader (compose_mode 0): reads characters for as long as an
// entry of the compose table begins with them, and yields the composed inc
// of an entry they complete. The first matching entry in table order decides,
// so a shorter entry listed first wins over a longer one.
//
// Where no entry continues them, the first character goes on alone and the
// ones read after it are read again by the next iteration, after the source
// has been put back to the iteration's snapshot and the first character read
// once more (so a source with shift state reads them in the right state). A
// read that fails or yields no character after the first ends the lookahead
// the same way: nothing read in this call is held back, and the failure is
// met again where it stands. Incs held from an earlier call (its input ended
// inside a longer entry) that the next character does not continue go out
// one by one as characters of their own, in their place before it, and leave
// compose_buf only once written (*held). compose_buf never holds more than
// four incs: an entry longer than that never matches.
template <class Source>
__attribute__((noinline)) ssize_t
generic_read_compose_char(generic_iconv_state *st, Source &src_enc, const unsigned char *src,
                          size_t src_len, unsigned *inc, int *held)
{
    const int n0 = st->compose_buf_len;
    unsigned buf[GI_COMPOSE_BUF];
    for (int i = 0; i < n0; i++)
        buf[i] = st->compose_buf[i];
    int n = n0;
    size_t pos = 0;
    int escapes = 0;  // reads of escapes alone among those consumed
    unsigned first = GI_INC_NONE;
    ssize_t first_len = 0;
    for (;;) {
        if (pos == src_len) {
            // The input ended inside a longer entry: all of it is consumed,
            // its incs are held for the next call (or the reset).
            for (int i = n0; i < n; i++)
                st->compose_buf[i] = buf[i];
            st->compose_buf_len = n;
            src_enc.save();
            return (ssize_t)pos;
        }
        unsigned c = GI_INC_NONE;
        const ssize_t r = src_enc.read(st, src + pos, src_len - pos, &c);
        if (st->_errno == 0 && c == GI_INC_NONE && n > 0 && r > 0 && src_enc.has_snapshot()) {
            // Escape sequences or shift functions after held incs, read on
            // their own where the input ends or where an incomplete sequence
            // at its end comes after them: a source with a shift state reads
            // them with the character after them when the next call brings
            // it, so the entry is still undecided. They are consumed, and
            // the incs stay held (below).
            pos += (size_t)r;
            escapes++;
            continue;
        }
        if (st->_errno != 0 || c == GI_INC_NONE) {
            if (n == 0) {
                *inc = c;
                return r;  // a plain read
            }
            if (st->_errno == EINVAL && !st->via_iconvstr) {
                // The input ends inside a character after held incs:
                // undecided until the caller brings the rest, as if the
                // input had ended before it. The call ends with EINVAL there.
                for (int i = n0; i < n; i++)
                    st->compose_buf[i] = buf[i];
                st->compose_buf_len = n;
                gi_snapshot_after(st, src_enc, src, src_len, n - n0 + escapes);
                *held = GI_HELD_CUT;
                return (ssize_t)pos;
            }
            st->_errno = 0;
            break;
        }
        buf[n++] = c;
        const compose_entry *e = compose_match(st, buf, n);
        if (e == NULL) {
            if (n == 1) {
                *inc = c;  // nothing held, nothing read ahead
                return r;
            }
            break;
        }
        if (e->count == (unsigned)n) {
            *inc = e->composed;
            if (n0 > 0)
                *held = GI_HELD_COMPOSE_ALL;
            return (ssize_t)pos + r;
        }
        if (pos == 0) {
            first = c;
            first_len = r;
        }
        pos += (size_t)r;
    }
    // Undecided: the first of the incs goes on alone.
    src_enc.restore();
    if (n0 > 0) {
        *inc = st->compose_buf[0];
        *held = GI_HELD_COMPOSE;
        return 0;
    }
    if (src_enc.has_snapshot()) {
        first = GI_INC_NONE;
        first_len = src_enc.read(st, src, src_len, &first);
    }
    *inc = first;
    return first_len;
}

#endif
