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
// (the loop of every pair). A pair (src/pairs/FROM%TO) instantiates it again
// with the policies of its two encodings, their bodies inlined
// (encodings/*_policy.h), and may add a Run: a fast path for common text
// that the loop offers the input before each character. A Run consumes only
// characters it converts exactly as the loop would (output, count, both
// udata blocks), and hands back to the loop at anything else; the snapshots
// are the loop's to take.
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
#include "generic_iconv/gi_compose.h"
#include "generic_iconv/gi_handling.h"
#include "generic_iconv/gi_held.h"
#include "generic_iconv/gi_hex_restore.h"
#include "generic_iconv/gi_output.h"

// The loop of every pair, through the descriptors: what _generic_iconv runs
// when no module has a loop of its own for the state's pair.
GI_HIDDEN size_t generic_iconv_by_descriptors(generic_iconv_state *st, const char **inbuf,
                                              size_t *inbytesleft, char **outbuf,
                                              size_t *outbytesleft);

// A pair's own instantiation of the loop for its pair of descriptors. A
// module's glue names one (gi_module_pair_loop) and _generic_iconv takes it
// for states of that pair that use none of the settings the pair's loop
// leaves out (wide reading or writing, a direct inc mapping, composition).
// The choice is made per call, so control requests between calls change
// nothing of it. The record also names the pair as the module's file is
// named, FROM%TO, the answer to the CTL_GET_PAIR request.
typedef size_t (*gi_pair_loop_fn)(generic_iconv_state *st, const char **inbuf, size_t *inbytesleft,
                                  char **outbuf, size_t *outbytesleft);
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
    {}
};

// What the reader captured for hex text of the character to come, left by
// a read of escapes alone (at the end of an earlier call's input, or before
// an incomplete sequence that the call then stops at): a read that fails
// where that capture was made is undone, and the capture with it.
struct gi_held_capture {
    unsigned char bytes[GI_RAW_BYTES];
    unsigned len;
    const char *at;  // where the input stood when the capture was made

    gi_held_capture(const generic_iconv_state *st, const char *in) : len(st->raw_bytes_len), at(in)
    {
        if (len != 0)
            memcpy(bytes, st->raw_bytes, GI_RAW_BYTES);
    }
    // A read of escapes alone that ends at `in` left a capture.
    void take(const generic_iconv_state *st, const char *in)
    {
        if (st->raw_bytes_len != 0) {
            len = st->raw_bytes_len;
            memcpy(bytes, st->raw_bytes, GI_RAW_BYTES);
            at = in;
        }
    }
    // The call ends with its character at `in` unconsumed: the capture of
    // its read goes too, back to the one its read found held.
    void give_back(generic_iconv_state *st, const char *in) const
    {
        st->raw_bytes_len = in == at ? len : 0;
        if (st->raw_bytes_len != 0)
            memcpy(st->raw_bytes, bytes, GI_RAW_BYTES);
    }
};

// How the read of a character ended, for the loop.
enum gi_read_end : int {
    GI_READ_CHAR,      // *inc (or GI_INC_NONE, or st->_errno) after *read_len bytes
    GI_READ_RESTORED,  // hex text became a raw byte: *read_len bytes consumed
    GI_READ_STOP,      // the call ends here, *read_len bytes consumed first
};

// The read of one character: hex restoration ("IL--XX"/"NI--XX" in the
// input back to bytes) and composition of source sequences first where the
// call has them, and incs held from an earlier call before new input (they
// stand before it in the text); else the source's own read. *held says which
// held inc the character is.
template <class Source, bool General>
inline __attribute__((always_inline)) gi_read_end
gi_read_char(generic_iconv_state *st, Source &src_enc, const unsigned char *src, size_t src_len,
             unsigned char *&out, size_t &outleft, unsigned *inc, size_t *read_len, int *held)
{
    if constexpr (General) {
        const bool composing =
            Source::composes && st->compose_table != NULL && st->compose_mode == 0;
        if (((st->behavior & GI_RESTORE_BITS) || st->hex_buf_len > 0) && st->compose_buf_len == 0) {
            size_t used = 0;
            *read_len = 0;
            switch (generic_hex_prescan(st, src_enc, src, src_len, composing, out, outleft, &used,
                                        inc, read_len)) {
            case GI_PRESCAN_RESTORED:
                *read_len = used;
                return GI_READ_RESTORED;
            case GI_PRESCAN_PENDING:
            case GI_PRESCAN_CUT:
                *read_len = used;
                return GI_READ_STOP;
            case GI_PRESCAN_FAILED:
                *read_len = 0;
                return GI_READ_STOP;
            case GI_PRESCAN_HELD:
                *inc = st->hex_buf[0];
                *read_len = 0;
                *held = GI_HELD_HEX;
                return GI_READ_CHAR;
            case GI_PRESCAN_READ:
                return GI_READ_CHAR;
            default:
                break;
            }
        }
        // Incs held by a table no longer in use go out first, each as a
        // character.
        if constexpr (Source::composes) {
            if (composing) {
                *read_len = (size_t)generic_read_compose_char(st, src_enc, src, src_len, inc, held);
                return GI_READ_CHAR;
            }
        }
        if (st->compose_buf_len > 0) {
            *inc = st->compose_buf[0];
            *read_len = 0;
            *held = GI_HELD_COMPOSE;
            return GI_READ_CHAR;
        }
    }
    *read_len = (size_t)src_enc.read(st, src, src_len, inc);
    return GI_READ_CHAR;
}

// The target incs of source inc `inc` (neither NUL nor GI_INC_NONE), or what
// the non-identical handling writes in its place, at out_incs; false when
// the inc has no UCS-4 form (illegal input).
template <class Source, class Target>
inline __attribute__((always_inline)) bool
gi_map_char(generic_iconv_state *st, Source &src_enc, Target &tgt_enc, unsigned inc,
            const unsigned char *src, size_t read_len, unsigned *out_incs, size_t *out_len)
{
    unsigned ucs4[1];
    unsigned ucs4_len = 0;
    if constexpr (Source::by_descriptor) {
        if (st->from_enc == st->to_enc) {
            out_incs[0] = inc;
            *out_len = 4;
            return true;
        }
        if (st->inc_map) {
            const int r = st->inc_map(out_incs, inc);
            if (r == -1)
                return false;
            if (r == 0) {
                src_enc.to_ucs4(ucs4, &ucs4_len, inc);
                process_non_identical(st, out_incs, out_len, src, read_len, ucs4, ucs4_len);
            } else {
                *out_len = 4;
            }
            return true;
        }
    }
    if (src_enc.to_ucs4(ucs4, &ucs4_len, inc) <= 0)
        return false;
    const int r = tgt_enc.from_ucs4(out_incs, ucs4, ucs4_len);
    if (r > 0)
        *out_len = (size_t)r;
    else
        process_non_identical(st, out_incs, out_len, src, read_len, ucs4, ucs4_len);
    return true;
}

// The loop of one call. `General` false is the loop without hex
// restoration, composition, pending incs and owed raw bytes, which the call
// then has no use for: what the common text costs.
//
// Each character: read it (gi_read_char), find what the target writes for
// it (gi_map_char, or the illegal-input handling), write that all or nothing
// (generic_output_str), move past it. The call ends at the end of the input,
// at an error, and at a character whose output does not fit; it goes on
// while input is left even when the room is used up, since what is left may
// yield no output (a byte-order mark, a NUL ending a string, illegal input
// to discard).
template <class Source, class Target, class Run, bool General>
inline __attribute__((always_inline)) size_t
generic_iconv_call(generic_iconv_state *st, const char **inbuf, size_t *inbytesleft,
                   unsigned char **outbuf, size_t *outbytesleft)
{
    Source src_enc(st);
    Target tgt_enc(st);
    unsigned out_incs[GI_OUT_INCS];

    // The loop works on copies of the caller's pointers and counts, which
    // can stay in registers across the encodings' calls, and stores them
    // back once at the end.
    const char *in = *inbuf;
    size_t inleft = *inbytesleft;
    unsigned char *out = *outbuf;
    size_t outleft = *outbytesleft;
    gi_held_capture held_capture(st, in);

    while (inleft != 0) {
        // The fast path is for the common text: a call that has other work
        // goes character by character throughout.
        if constexpr (Run::enabled && !General) {
            if (Run::usable(st)) {
                Run::run(st, src_enc, tgt_enc, in, inleft, out, outleft);
                if (inleft == 0)
                    break;
            }
        }

        const unsigned char *src = reinterpret_cast<const unsigned char *>(in);
        unsigned inc = GI_INC_NONE;
        size_t out_len = 0;
        size_t read_len;
        int held = GI_HELD_NONE;

        src_enc.save();
        const gi_read_end how = gi_read_char<Source, General>(st, src_enc, src, inleft, out,
                                                              outleft, &inc, &read_len, &held);
        if (how == GI_READ_STOP) {
            in += read_len;
            inleft -= read_len;
            // Escapes that hex restoration read ahead and the call consumed
            // left their capture for the character after them, as a read of
            // escapes alone does.
            if (read_len != 0)
                held_capture.take(st, in);
            break;
        }
        if (how == GI_READ_CHAR) {
            bool write = true;
            if (st->_errno != 0) {
                const int e = st->_errno;
                if (!(e == EILSEQ || (e == EINVAL && st->via_iconvstr))) {
                    // The input ends inside a character (after incs now held,
                    // whose bytes are consumed).
                    if (held == GI_HELD_CUT) {
                        in += read_len;
                        inleft -= read_len;
                    }
                    break;
                }
                if (!process_illegal(st, out_incs, &out_len, src, read_len))
                    break;
                st->_errno = 0;
                if (e == EINVAL)
                    read_len = inleft;
            } else if (inc == GI_INC_NUL) {
                if (st->via_iconvstr) {
                    // A string ends at its NUL, which stays unconsumed, unless
                    // NULs are to be skipped.
                    if (!(st->behavior & CB_IGNORE_NUL))
                        break;
                } else {
                    out_incs[0] = GI_INC_NUL;
                    out_len = 4;
                }
            } else if (inc == GI_INC_NONE) {
                // Bytes without a character (a byte-order mark, an escape or
                // shift sequence): nothing is written and what the reader
                // captured for hex text stays for the character that follows.
                write = false;
                held_capture.take(st, in + read_len);
            } else if (!gi_map_char(st, src_enc, tgt_enc, inc, src, read_len, out_incs, &out_len)) {
                if (!process_illegal(st, out_incs, &out_len, src, read_len)) {
                    st->_errno = EILSEQ;
                    break;
                }
                st->_errno = 0;
            }
            if (write) {
                generic_output_str<Target, General>(st, tgt_enc, out_incs, out_len, &out, &outleft);
                if (st->_errno != 0)
                    break;  // the character stays unconsumed, and is the one blamed
                // The capture of a consumed read goes; one that a held inc
                // written without input finds belongs to the input still to
                // come.
                if (read_len != 0)
                    st->raw_bytes_len = 0;
            }
        } else if (read_len != 0) {
            st->raw_bytes_len = 0;  // restored hex text: a consumed read
        }
        if constexpr (General) {
            if (held != GI_HELD_NONE)
                gi_drop_held(st, held);
        }
        in += read_len;
        inleft -= read_len;
    }

    *inbuf = in;
    *inbytesleft = inleft;
    *outbuf = out;
    *outbytesleft = outleft;
    if (st->_errno != 0) {
        src_enc.restore();
        held_capture.give_back(st, in);
    }
    // Between calls a snapshot is the state itself: the next call takes its
    // own before it reads or writes, so none is carried over.
    src_enc.save();
    tgt_enc.save();
    if (st->_errno != 0) {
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
generic_iconv_loop(generic_iconv_state *st, const char **inbuf, size_t *inbytesleft, char **outbuf_,
                   size_t *outbytesleft)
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
