// The conversion loop, written once over a source and a target.
//
// `generic_iconv_loop<Source, Target, Run>` is the per-character loop of a
// conversion call. Source and Target say how one character is read, mapped
// and written:
//
//   Source(st)                      caches what the call needs of the source
//   src.save(), src.restore()       the source udata's snapshot
//   src.read(st, in, left, &inc)    read_char's contract
//   src.to_ucs4(ucs4, &len, inc)    inc_to_ucs4's contract
//   src.hex_to_int(inc)             hex_to_int's contract
//   src.illegal_prefix(),           the source's "IL--" and "NI--", four
//   src.non_id_prefix()             incs each
//   src.has_snapshot()              the source keeps state that save and
//                                   restore take and give back
//   Target(st)                      likewise for the target
//   tgt.save(), tgt.restore()       the target udata's snapshot
//   tgt.write(st, inc, out, room)   output_char's contract
//   tgt.from_ucs4(&inc, ucs4, len)  ucs4_to_inc's contract
//   Source::by_descriptor           true when the policies call a pair of
//                                   descriptors chosen at run time, which
//                                   may be one descriptor or joined by
//                                   st->inc_map
//   Source::composes,               the loop may meet a compose table
//   Target::decomposes              (compose_mode 0 and 1): false for a
//                                   module's loop, which _generic_iconv
//                                   takes only without one
//
// The engine instantiates it with policies that call the descriptors' slots
// (the loop of every pair). A module's glue instantiates it again with the
// bodies of its two encodings inlined, and may add a Run: a fast path for
// common text that the loop offers the input before each character. A Run
// consumes only characters it converts exactly as the loop would (output,
// count, both udata blocks and their snapshots), and hands back to the loop
// at anything else.
//
// Each instantiation is two loops, chosen per call: a call that uses hex
// restoration or a compose table, or has incs pending from an earlier call
// or a raw byte still owing its designation, runs the loop with all of that
// (kept out of line, without the Run); every other call runs the loop with
// those features compiled out, so the common text pays nothing for them.
#ifndef GENERIC_ICONV_LOOP_H
#define GENERIC_ICONV_LOOP_H

#include <errno.h>
#include <string.h>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_assert.h"

#define GI_HIDDEN __attribute__((visibility("hidden")))

// The handling of illegal input and of non-identical characters, and the
// reset: the engine's own, shared by every instantiation of the loop.
GI_HIDDEN bool process_illegal(generic_iconv_state *st, unsigned *out_incs, size_t *out_len,
                               const unsigned char *src, size_t read_len);
GI_HIDDEN int process_non_identical(generic_iconv_state *st, unsigned *out_incs, size_t *out_len,
                                    const unsigned char *src, size_t read_len,
                                    const unsigned *ucs4, unsigned ucs4_len);
GI_HIDDEN size_t generic_iconv_reset(generic_iconv_state *st, unsigned char **outbuf,
                                     size_t *outbytesleft);
// The first entry of the compose table that begins with (or is) the n incs
// at buf, or null: the matching rule of the composing reader.
GI_HIDDEN const compose_entry *compose_match(const generic_iconv_state *st, const unsigned *buf,
                                             int n);
// The first entry of the compose table that stands for the composed inc c,
// or null.
GI_HIDDEN const compose_entry *compose_find(const generic_iconv_state *st, unsigned c);

// The loop of every pair, through the descriptors: what _generic_iconv runs
// when no module has a loop of its own for the state's pair.
GI_HIDDEN size_t generic_iconv_by_descriptors(generic_iconv_state *st, const char **inbuf,
                                              size_t *inbytesleft, char **outbuf,
                                              size_t *outbytesleft);

// A module's own instantiation of the loop for its pair of descriptors. A
// glue defines one (GI_PAIR_LOOP) and _generic_iconv takes it for states of
// that pair that use none of the settings the pair's loop leaves out (wide
// reading or writing, a direct inc mapping, composition). The choice is made
// per call, so control requests between calls change nothing of it. The
// record also names the pair as the module's file is named, FROM%TO, the
// answer to the CTL_GET_PAIR request.
typedef size_t (*gi_pair_loop_fn)(generic_iconv_state *st, const char **inbuf,
                                  size_t *inbytesleft, char **outbuf, size_t *outbytesleft);
struct gi_pair_loop {
    const encoding_desc *from;
    const encoding_desc *to;
    gi_pair_loop_fn loop;
    const char *name;
};
GI_EXTERN_C GI_HIDDEN const gi_pair_loop gi_module_pair_loop;

// A Run that never runs.
struct gi_no_run {
    static constexpr bool enabled = false;
    static bool usable(const generic_iconv_state *) { return false; }
    template <class Source, class Target>
    static void run(generic_iconv_state *, Source &, Target &, const char *&, size_t &,
                    unsigned char *&, size_t &)
    {
    }
};

// Writes the run_len / 4 target incs at incs all or nothing. The outcome is
// in st->_errno: non-zero (E2BIG when the run did not fit, or whatever else
// the writer reported) when the run failed, in which case the output
// pointers, the target's udata and st->raw_byte_written are exactly as
// before the run. While decomposition is on, a composed inc is written as
// the components of its entry (nothing when no entry lists it).
//
// `General` false: the call uses none of hex restoration, composition and
// decomposition, and no raw byte is owed (the flag stays 0 all through it).
template <class Target, bool General = true>
inline __attribute__((always_inline)) void
generic_output_str(generic_iconv_state *st, Target &tgt, const unsigned *incs, size_t run_len,
                   unsigned char **outbuf, size_t *outbytesleft)
{
    tgt.save();
    unsigned char *const out0 = *outbuf;
    const size_t left0 = *outbytesleft;
    // The writer clears the flag at the first character it writes; a retry
    // of the run must still owe what the raw byte made due.
    const int raw0 = General ? st->raw_byte_written : 0;
    auto write_one = [&](unsigned inc) {
        ssize_t n = tgt.write(st, inc, *outbuf, *outbytesleft);
        if (n <= 0) {
            *outbuf = out0;
            *outbytesleft = left0;
            tgt.restore();
            if constexpr (General)
                st->raw_byte_written = raw0;
            // A writer that fails must say why; make sure the loop never
            // mistakes a failed run for a written one.
            if (st->_errno == 0)
                st->_errno = E2BIG;
            return false;
        }
        *outbuf += n;
        *outbytesleft -= (size_t)n;
        return true;
    };
    for (size_t i = 0; i < run_len / 4; i++) {
        if constexpr (General && Target::decomposes) {
            if (incs[i] >= GI_INC_COMPOSED_MIN && st->compose_table != NULL &&
                st->compose_mode == 1) {
                const compose_entry *e = compose_find(st, incs[i]);
                const unsigned count = e == NULL ? 0 : e->count < 4 ? e->count : 4;
                for (unsigned j = 0; j < count; j++)
                    if (!write_one(e->components[j]))
                        return;
                continue;
            }
        }
        if (!write_one(incs[i]))
            return;
    }
}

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
    src_enc.restore();
    st->_errno = 0;
    size_t pos = 0;
    for (int i = 0; i < count; i++) {
        unsigned c = GI_INC_NONE;
        pos += (size_t)src_enc.read(st, src + pos, src_len - pos, &c);
    }
    src_enc.save();
    st->_errno = e;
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
__attribute__((noinline)) int
generic_hex_prescan(generic_iconv_state *st, Source &src_enc, const unsigned char *src,
                    size_t src_len, bool reread, unsigned char *&out, size_t &outleft,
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
    st->raw_byte_written |= gi_raw_byte_is_control(byte) ? GI_RAW_BYTE | GI_RAW_CONTROL : GI_RAW_BYTE;
    if (byte == 0x0E)
        st->raw_byte_written |= GI_RAW_SHIFT_OUT;
    st->hex_buf_len = 0;
    *consumed = pos;
    return GI_PRESCAN_RESTORED;
}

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
        if (st->_errno == 0 && c == GI_INC_NONE && n > 0 && r > 0 &&
            pos + (size_t)r == src_len && src_enc.has_snapshot()) {
            // Escape sequences or shift functions that use up the input
            // after held incs: a source with a shift state reads them with
            // the character after them when the next call brings it, so the
            // entry is still undecided. They are consumed, and the incs stay
            // held (below).
            pos += (size_t)r;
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
                gi_snapshot_after(st, src_enc, src, src_len, n - n0);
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

// The loop of one call. `General` false is the loop without hex
// restoration, composition, pending incs and owed raw bytes, which the call
// then has no use for: what the common text costs.
template <class Source, class Target, class Run, bool General>
inline __attribute__((always_inline)) size_t
generic_iconv_call(generic_iconv_state *st, const char **inbuf, size_t *inbytesleft,
                   unsigned char **outbuf, size_t *outbytesleft)
{
    Source src_enc(st);
    Target tgt_enc(st);
    unsigned out_incs[GI_OUT_INCS];

    // The loop works on copies of the caller's pointers and counts, which
    // can stay in registers across the encodings' calls; every way out of
    // the loop goes through `end`, which stores them back.
    const char *in = *inbuf;
    size_t inleft = *inbytesleft;
    unsigned char *out = *outbuf;
    size_t outleft = *outbytesleft;

    // What the reader captured for hex text of the character to come, left
    // by an earlier call whose input ended in escapes: a read that fails here
    // is undone, and the capture with it.
    struct {
        unsigned char bytes[GI_RAW_BYTES];
        unsigned len;
    } held_capture;
    held_capture.len = st->raw_bytes_len;
    if (held_capture.len != 0)
        memcpy(held_capture.bytes, st->raw_bytes, GI_RAW_BYTES);
    // Where the input stood when that capture was made: the call's start,
    // or the end of a later read of escapes alone (one that ended before an
    // incomplete sequence, which the call then stops at).
    const char *held_at = in;

    size_t src_len = inleft;
    // The loop goes on while input is left, also when the output room is
    // used up: what is left may yield no output (a byte-order mark, a NUL
    // ending a string, illegal input to discard). It stops at a character
    // whose output does not fit.
    if (src_len == 0)
        goto end;

    for (;;) {
        // The fast path is for the common text: a call that has other work
        // goes character by character throughout.
        if constexpr (Run::enabled && !General) {
            if (Run::usable(st)) {
                Run::run(st, src_enc, tgt_enc, in, inleft, out, outleft);
                src_len = inleft;
                if (src_len == 0)
                    break;
            }
        }

        const unsigned char *src = reinterpret_cast<const unsigned char *>(in);
        unsigned inc = GI_INC_NONE;
        unsigned ucs4[1];
        unsigned ucs4_len = 0;
        size_t out_len = 0;
        size_t read_len;
        int held = GI_HELD_NONE;

        src_enc.save();

        if constexpr (General) {
            const bool composing =
                Source::composes && st->compose_table != NULL && st->compose_mode == 0;
            // Hex restoration ("IL--XX"/"NI--XX" in the input back to bytes),
            // before the read. Incs held for composition come first: they
            // stand before this input in the text.
            if (((st->behavior & GI_RESTORE_BITS) || st->hex_buf_len > 0) &&
                st->compose_buf_len == 0) {
                size_t used = 0;
                read_len = 0;
                switch (generic_hex_prescan(st, src_enc, src, src_len, composing, out, outleft,
                                            &used, &inc, &read_len)) {
                case GI_PRESCAN_RESTORED:
                    read_len = used;
                    goto consumed;
                case GI_PRESCAN_PENDING:
                case GI_PRESCAN_CUT:
                    in += used;
                    inleft -= used;
                    goto end;
                case GI_PRESCAN_FAILED:
                    goto end;
                case GI_PRESCAN_HELD:
                    inc = st->hex_buf[0];
                    read_len = 0;
                    held = GI_HELD_HEX;
                    goto have_read;
                case GI_PRESCAN_READ:
                    goto have_read;
                default:
                    break;
                }
            }
            // Composition of source sequences (compose_mode 0): a reader of
            // its own. Incs held by a table no longer in use go out first,
            // each as a character.
            if constexpr (Source::composes) {
                if (composing) {
                    read_len = (size_t)generic_read_compose_char(st, src_enc, src, src_len,
                                                                 &inc, &held);
                    goto have_read;
                }
            }
            if (st->compose_buf_len > 0) {
                inc = st->compose_buf[0];
                read_len = 0;
                held = GI_HELD_COMPOSE;
                goto have_read;
            }
        }
        read_len = (size_t)src_enc.read(st, src, src_len, &inc);

    have_read: __attribute__((unused));  // reached only from the features above
        if (st->_errno != 0) {
            const int e = st->_errno;
            if (e == EILSEQ || (e == EINVAL && st->via_iconvstr)) {
                if (!process_illegal(st, out_incs, &out_len, src, read_len))
                    goto end;
                st->_errno = 0;
                generic_output_str<Target, General>(st, tgt_enc, out_incs, out_len, &out, &outleft);
                if (st->_errno != 0)
                    goto end;
                if (e == EINVAL)
                    read_len = inleft;
                goto consumed;
            }
            if (held == GI_HELD_CUT) {
                in += read_len;
                inleft -= read_len;
            }
            goto end;
        }

        if (inc == GI_INC_NUL) {
            if (st->via_iconvstr) {
                // A string ends at its NUL, which stays unconsumed, unless
                // NULs are to be skipped.
                if (!(st->behavior & CB_IGNORE_NUL))
                    goto end;
            } else {
                out_incs[0] = GI_INC_NUL;
                out_len = 4;
            }
            goto output;
        }
        if (inc == GI_INC_NONE) {
            // Bytes without a character (a byte-order mark, an escape or
            // shift sequence): nothing is written and what the reader
            // captured for hex text stays for the character that follows.
            if (st->raw_bytes_len != 0) {
                held_capture.len = st->raw_bytes_len;
                memcpy(held_capture.bytes, st->raw_bytes, GI_RAW_BYTES);
                held_at = in + read_len;
            }
            goto advance;
        }
        if constexpr (Source::by_descriptor) {
            if (st->from_enc == st->to_enc) {
                out_incs[0] = inc;
                out_len = 4;
                goto output;
            }
            if (st->inc_map) {
                int r = st->inc_map(out_incs, inc);
                if (r == -1)
                    goto illegal_mapping;
                if (r == 0) {
                    src_enc.to_ucs4(ucs4, &ucs4_len, inc);
                    process_non_identical(st, out_incs, &out_len, src, read_len, ucs4, ucs4_len);
                } else {
                    out_len = 4;
                }
                goto output;
            }
        }
        if (src_enc.to_ucs4(ucs4, &ucs4_len, inc) <= 0)
            goto illegal_mapping;
        {
            int r = tgt_enc.from_ucs4(out_incs, ucs4, ucs4_len);
            if (r > 0)
                out_len = (size_t)r;
            else
                process_non_identical(st, out_incs, &out_len, src, read_len, ucs4, ucs4_len);
        }
        goto output;

    illegal_mapping:
        if (!process_illegal(st, out_incs, &out_len, src, read_len)) {
            st->_errno = EILSEQ;
            goto end;
        }
        st->_errno = 0;

    output:
        generic_output_str<Target, General>(st, tgt_enc, out_incs, out_len, &out, &outleft);
        if (st->_errno != 0)
            goto end;  // the character stays unconsumed, and is the one blamed

    consumed:
        // The capture of a consumed read goes; one that a held inc written
        // without input finds belongs to the input still to come.
        if (read_len != 0)
            st->raw_bytes_len = 0;

    advance:
        if constexpr (General) {
            if (held != GI_HELD_NONE)
                gi_drop_held(st, held);
        }
        in += read_len;
        inleft -= read_len;
        src_len = inleft;
        if (src_len == 0)
            break;
    }

end:
    *inbuf = in;
    *inbytesleft = inleft;
    *outbuf = out;
    *outbytesleft = outleft;
    if (st->_errno != 0) {
        // The character stays unconsumed: the capture of its read goes too,
        // back to the one its read found held.
        src_enc.restore();
        st->raw_bytes_len = in == held_at ? held_capture.len : 0;
        if (st->raw_bytes_len != 0)
            memcpy(st->raw_bytes, held_capture.bytes, GI_RAW_BYTES);
        errno = st->_errno;
        return (size_t)-1;
    }
    return st->num_non_identical;
}

// The loop with everything, kept out of line: the common text's loop is the
// one inlined into its caller.
template <class Source, class Target, class Run>
__attribute__((noinline)) size_t
generic_iconv_call_general(generic_iconv_state *st, const char **inbuf, size_t *inbytesleft,
                           unsigned char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_call<Source, Target, Run, true>(st, inbuf, inbytesleft, outbuf,
                                                         outbytesleft);
}

template <class Source, class Target, class Run = gi_no_run>
inline __attribute__((always_inline)) size_t
generic_iconv_loop(generic_iconv_state *st, const char **inbuf, size_t *inbytesleft,
                   char **outbuf_, size_t *outbytesleft)
{
    if (st == NULL) {
        errno = EBADF;
        return (size_t)-1;
    }
    unsigned char **outbuf = reinterpret_cast<unsigned char **>(outbuf_);
    if (inbuf == NULL || *inbuf == NULL)
        return generic_iconv_reset(st, outbuf, outbytesleft);

    st->num_non_identical = 0;
    st->_errno = 0;
    errno = 0;

    // Hex restoration, composition, incs an earlier call left pending and a
    // raw byte still owed its designation take the loop that knows them; the
    // common text never pays for them. (The behaviour word and the compose
    // table change only between calls.)
    if ((st->behavior & GI_RESTORE_BITS) || st->hex_buf_len > 0 || st->compose_buf_len > 0 ||
        st->raw_byte_written || st->compose_table != NULL)
        return generic_iconv_call_general<Source, Target, Run>(st, inbuf, inbytesleft, outbuf,
                                                               outbytesleft);
    return generic_iconv_call<Source, Target, Run, false>(st, inbuf, inbytesleft, outbuf,
                                                          outbytesleft);
}

#endif
