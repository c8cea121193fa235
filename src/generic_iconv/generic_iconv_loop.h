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
//   Target(st)                      likewise for the target
//   tgt.save(), tgt.restore()       the target udata's snapshot
//   tgt.write(st, inc, out, room)   output_char's contract
//   tgt.from_ucs4(&inc, ucs4, len)  ucs4_to_inc's contract
//   Source::by_descriptor           true when the policies call a pair of
//                                   descriptors chosen at run time, which
//                                   may be one descriptor or joined by
//                                   st->inc_map
//
// The engine instantiates it with policies that call the descriptors' slots
// (the loop of every pair). A module's glue instantiates it again with the
// bodies of its two encodings inlined, and may add a Run: a fast path for
// common text that the loop offers the input before each character. A Run
// consumes only characters it converts exactly as the loop would (output,
// count, both udata blocks and their snapshots), and hands back to the loop
// at anything else.
#ifndef GENERIC_ICONV_LOOP_H
#define GENERIC_ICONV_LOOP_H

#include <errno.h>

#include "generic_iconv/generic_iconv.h"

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

// The loop of every pair, through the descriptors: what _generic_iconv runs
// when no module has a loop of its own for the state's pair.
GI_HIDDEN size_t generic_iconv_by_descriptors(generic_iconv_state *st, const char **inbuf,
                                              size_t *inbytesleft, char **outbuf,
                                              size_t *outbytesleft);

// A module's own instantiation of the loop for its pair of descriptors. A
// glue defines one (GI_PAIR_LOOP) and _generic_iconv takes it for states of
// that pair that use none of the settings the pair's loop leaves out (wide
// reading or writing, a direct inc mapping, composition). The choice is made
// per call, so control requests between calls change nothing of it.
typedef size_t (*gi_pair_loop_fn)(generic_iconv_state *st, const char **inbuf,
                                  size_t *inbytesleft, char **outbuf, size_t *outbytesleft);
struct gi_pair_loop {
    const encoding_desc *from;
    const encoding_desc *to;
    gi_pair_loop_fn loop;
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
// in st->_errno: E2BIG when the run did not fit, in which case the output
// pointers and the target's udata are exactly as before the run.
template <class Target>
inline __attribute__((always_inline)) void
generic_output_str(generic_iconv_state *st, Target &tgt, const unsigned *incs, size_t run_len,
                   unsigned char **outbuf, size_t *outbytesleft)
{
    tgt.save();
    unsigned char *const out0 = *outbuf;
    const size_t left0 = *outbytesleft;
    for (size_t i = 0; i < run_len / 4; i++) {
        // Decomposition of composed incs (compose_mode 1) plugs in here; until
        // it exists such incs are written like any other.
        ssize_t n = tgt.write(st, incs[i], *outbuf, *outbytesleft);
        if (n <= 0) {
            *outbuf = out0;
            *outbytesleft = left0;
            tgt.restore();
            // A writer that fails must say E2BIG; make sure the loop never
            // mistakes a failed run for a written one.
            if (st->_errno == 0)
                st->_errno = E2BIG;
            return;
        }
        *outbuf += n;
        *outbytesleft -= (size_t)n;
    }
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

    st->num_non_identical = 0;
    st->_errno = 0;
    errno = 0;

    size_t src_len = inleft;
    if (src_len == 0 || outleft == 0)
        goto end;

    for (;;) {
        if constexpr (Run::enabled) {
            if (Run::usable(st)) {
                Run::run(st, src_enc, tgt_enc, in, inleft, out, outleft);
                src_len = inleft;
                if (src_len == 0 || outleft == 0)
                    break;
            }
        }

        const unsigned char *src = reinterpret_cast<const unsigned char *>(in);
        unsigned inc = GI_INC_NONE;
        unsigned ucs4[1];
        unsigned ucs4_len = 0;
        size_t out_len = 0;

        src_enc.save();

        // Hex restoration ("IL--XX"/"NI--XX" in the input back to bytes)
        // plugs in here, before the read; until it exists the restore bits
        // have no effect.

        // Composition of source sequences (compose_mode 0) plugs in here as a
        // reader of its own; until it exists characters are read singly.
        size_t read_len = (size_t)src_enc.read(st, src, src_len, &inc);

        if (st->_errno != 0) {
            const int e = st->_errno;
            if (e == EILSEQ || (e == EINVAL && st->via_iconvstr)) {
                if (!process_illegal(st, out_incs, &out_len, src, read_len))
                    goto end;
                st->_errno = 0;
                generic_output_str(st, tgt_enc, out_incs, out_len, &out, &outleft);
                if (st->_errno == E2BIG)
                    goto end;
                if (e == EINVAL)
                    read_len = inleft;
                goto consumed;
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
        generic_output_str(st, tgt_enc, out_incs, out_len, &out, &outleft);
        if (st->_errno == E2BIG)
            goto end;

    consumed:
        st->raw_bytes_len = 0;

    advance:
        in += read_len;
        inleft -= read_len;
        src_len = inleft;
        if (src_len == 0 || outleft == 0)
            break;
    }

end:
    *inbuf = in;
    *inbytesleft = inleft;
    *outbuf = out;
    *outbytesleft = outleft;
    if (st->_errno != 0) {
        src_enc.restore();
        errno = st->_errno;
        return (size_t)-1;
    }
    if (*inbytesleft > 0 && *outbytesleft == 0) {
        st->_errno = E2BIG;
        errno = E2BIG;
        return (size_t)-1;
    }
    return st->num_non_identical;
}

#endif
