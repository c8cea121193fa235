// The output stage of the conversion loop.
#ifndef GI_OUTPUT_H
#define GI_OUTPUT_H

#include <errno.h>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_compose.h"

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
    // One inc, or the components of its entry while decomposition is on.
    auto write_inc = [&](unsigned inc) {
        if constexpr (General && Target::decomposes) {
            if (inc >= GI_INC_COMPOSED_MIN && st->compose_table != NULL && st->compose_mode == 1) {
                const compose_entry *e = compose_find(st, inc);
                const unsigned count = e == NULL ? 0 : e->count < 4 ? e->count : 4;
                for (unsigned j = 0; j < count; j++)
                    if (!write_one(e->components[j]))
                        return false;
                return true;
            }
        }
        return write_one(inc);
    };
    // The common case, one inc for one character, without the loop.
    if (run_len == sizeof *incs) {
        write_inc(incs[0]);
        return;
    }
    for (size_t i = 0; i < run_len / 4; i++)
        if (!write_inc(incs[i]))
            return;
}

#endif
