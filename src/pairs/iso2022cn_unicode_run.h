// The fast path of the reverse pair's own loop: runs of common ISO-2022-CN
// read with the reader's state held here.
//
// The loop offers the input to the run before each character.
// The run converts characters for as long as each of them is one it can
// convert exactly as the loop would, and returns at the first one that is
// not; the loop then reads that character through the reader's own body and
// offers the rest again. What the run leaves behind is what the loop would
// have left after the same characters: the output, the reader's state and
// the writer's byte-order fields. (The snapshots are the loop's to take,
// before each character it reads or writes itself.)
//
// It converts:
//  - ASCII while SI is in effect: every byte 0x01-0x7F but SO, SI and ESC,
//    after its first byte sixteen bytes a step (SSE2), also the last step
//    of a run;
//  - characters of the SO set in effect while SO is: two code bytes each
//    (every SO set has a dense table of UCS-2 units), sixteen bytes tested
//    a step;
//  - such a character with designations (of any G set) and shift functions
//    in front of it, and a single-shifted character whose value the form holds,
//    its designations in front of it: a read of the loop takes the escape
//    sequences and shift functions and the character together, so the run
//    takes them only together too. The commonest of these reads (SI and
//    ASCII, SO and a character, a line's designation of G1 and what follows
//    it) are taken where the runs of ASCII and of SO end; the rest go
//    through `read_unit`, which walks any number of them.
// Everything else (NUL, an illegal or incomplete sequence, a single shift
// that something else ends, a cell without a character, a character beyond
// U+FFFF, escape sequences with no character after them) is the loop's.
#ifndef ISO2022CN_UNICODE_RUN_H
#define ISO2022CN_UNICODE_RUN_H

#include <emmintrin.h>
#include <string.h>

#include <algorithm>

#include "encodings/ISO2022-CN.h"
#include "encodings/ISO2022-CN_reader.h"
#include "generic_iconv/generic_iconv_loop.h"

// The reader's fields, unpacked: what the run holds in registers. Between
// characters the recovery point equals them, so they are all it needs.
struct iso2022cn_reader_regs {
    unsigned _gstate, _gset, _g1, _g2, _g3, _shift;
};

// The run over `Out`, the Unicode form it writes (a run policy as
// ucs2le_run_units is: `width` bytes a character, store, widen16,
// widen_short, widen_wide, holds, written); a pair names its form in its own
// run header.
template <class Out>
struct iso2022cn_unicode_run {
    static constexpr unsigned W = Out::width;
    static constexpr bool enabled = true;

    // Hex restoration reads ahead; hex replacement captures replay bytes at
    // every read, which the loop's reader does.
    static constexpr int REPLACE_HEX_BITS = CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX;

    static constexpr unsigned ASCII_PROBE = 1;

    static bool usable(const generic_iconv_state *st)
    {
        return !(st->behavior & REPLACE_HEX_BITS) && st->raw_bytes_len == 0;
    }

    // A byte that SI makes a character of its own, with nothing else to it.
    static constexpr bool plain_ascii(unsigned b)
    {
        return b - 1 < 0x7F && b != SO && b != SI && b != ESC;
    }

    // Bit i set for each of the sixteen bytes at p that is not plain ASCII:
    // bytes of 0x80 or more are negative; NUL, SO, SI and ESC compare equal.
    static inline __attribute__((always_inline)) unsigned not_plain16(const unsigned char *p)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i bad = _mm_cmplt_epi8(v, _mm_set1_epi8(1));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(SO)));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(SI)));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(ESC)));
        return (unsigned)_mm_movemask_epi8(bad);
    }

    // Bit i set for each of the sixteen bytes at p that is not a code byte
    // (0x21-0x7E; as signed bytes, those from 0x80 up are negative).
    static inline __attribute__((always_inline)) unsigned not_code16(const unsigned char *p)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i good = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x20)),
                                           _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
        return ~(unsigned)_mm_movemask_epi8(good) & 0xFFFF;
    }

    static constexpr bool code_byte(unsigned b) { return b - 0x21 < 0x5E; }

    // The dense table of each SO set, by charset id (1 to 3).
    static inline const uint16_t *so_table(unsigned g1)
    {
        static const uint16_t *const tables[4] = {nullptr, gb2312_unicode_tab, cns1_unicode_tab,
                                                  iso_ir165_unicode_tab};
        return tables[g1];
    }

    // The unit of the character at p (two code bytes) in the SO set of the
    // table, 0 for none: a cell without a character, or a byte out of range.
    // Every value of the SO sets' tables is a UCS-2 unit (the tables' test
    // checks it), so the unit is written without asking; the same cells as
    // the decoder's body reads, with the table chosen by a load rather than
    // a branch, since the set that a designation makes changes from line to
    // line.
    static inline __attribute__((always_inline)) unsigned so_unit(const uint16_t *tab,
                                                                  const unsigned char *p)
    {
        const unsigned row = p[0] - 0x21u, col = p[1] - 0x21u;
        if (row >= 94 || col >= 94)
            return 0;
        return tab[row * 94 + col];
    }
    static inline __attribute__((always_inline)) unsigned so_unit(unsigned g1,
                                                                  const unsigned char *p)
    {
        return so_unit(so_table(g1), p);
    }

    // One read of the reader at p, from state s between characters, when it
    // is escape sequences and shift functions the run follows and then a
    // character the run converts: the bytes it takes, with the reader's
    // state after it in t and the character's unit in *unit. 0 for anything
    // else, which is the loop's.
    // The recovery point the reader takes after each designation, shift and
    // double-byte character is the state itself here; the run stores it with
    // the state when it ends.
    static inline __attribute__((always_inline)) size_t
    read_unit(const iso2022cn_reader_regs &s, iso2022cn_reader_regs &t,
              const unsigned char *const in, const unsigned char *const in_end, unsigned *unit)
    {
        t = s;
        for (const unsigned char *p = in; p != in_end;) {
            const unsigned b = *p;
            if (b == ESC) {
                if (in_end - p < 4)
                    return 0;
                if (const unsigned g = iso2022cn_gset_of_single_shift(p[1]); g != 0) {
                    // A single-shifted character.
                    const unsigned cs = g == 2 ? t._g2 : t._g3;
                    unsigned ucs4, len;
                    if (cs == 0 || !code_byte(p[2]) || !code_byte(p[3]) ||
                        iso2022cn_inc_to_ucs4_body(&ucs4, &len, make_inc(cs, p[2], p[3])) <= 0 ||
                        !Out::holds(ucs4))
                        return 0;
                    t._gset = g;
                    iso2022cn_return_to_shift(t);
                    *unit = ucs4;
                    return (size_t)(p + 4 - in);
                }
                if (p[1] != '$')
                    return 0;
                // Text switches between the SO sets from line to line: which
                // one is designated is looked up, not branched on.
                const unsigned g = iso2022cn_gset_of_intermediate(p[2]);
                const unsigned cs = g != 0 ? ISO2022CN_DESIGNATED(g, p[3]) : 0;
                if (cs == 0)
                    return 0;
                iso2022cn_designate(t, g, cs);
                iso2022cn_return_to_shift(t);
                p += 4;
            } else if (t._gstate == PS_SI) {
                if (b == SO && t._g1 != 0) {
                    t._shift = SHIFT_SO;
                    t._gstate = PS_SO;
                } else if (b == SI) {
                    // A redundant SI: a recovery point, nothing else.
                } else if (plain_ascii(b)) {
                    *unit = b;
                    return (size_t)(p + 1 - in);
                } else {
                    return 0;
                }
                p++;
            } else {
                if (b == SI) {
                    t._shift = SHIFT_SI;
                    t._gstate = PS_SI;
                } else if (b == SO) {
                    // A redundant SO: a recovery point, nothing else.
                } else {
                    const unsigned u = in_end - p >= 2 ? so_unit(t._g1, p) : 0;
                    if (u == 0)
                        return 0;
                    *unit = u;
                    return (size_t)(p + 2 - in);
                }
                p++;
            }
        }
        return 0;
    }

    static void store_regs(iso2022cn_states &d, const iso2022cn_reader_regs &r)
    {
        d._gstate = d._recover_gstate = r._gstate & 0xF;
        d._gset = d._recover_gset = r._gset & 0xF;
        d._g1 = d._recover_g1 = r._g1 & 0xFF;
        d._g2 = d._recover_g2 = r._g2 & 0xFF;
        d._g3 = d._recover_g3 = r._g3 & 0xFF;
        d._shift = r._shift & 0xF;
    }

    template <class Source, class Target>
    static void run(generic_iconv_state *, Source &src, Target &tgt, const char *&in_,
                    size_t &inleft, unsigned char *&out_, size_t &outleft)
    {
        const unsigned char *const in0 = reinterpret_cast<const unsigned char *>(in_);
        const unsigned char *in = in0;
        const unsigned char *const in_end = in + inleft;
        unsigned char *out = out_;
        unsigned char *const out_end = out + outleft;
        iso2022cn_states &cur = src.u->curr_states;
        // The run follows only states the reader's own reads leave (SO with
        // its G1 set among them); any other is the reader's to settle first.
        if (!iso2022cn_reader_sound(cur))
            return;
        iso2022cn_reader_regs s = {cur._gstate, cur._gset, cur._g1, cur._g2, cur._g3, cur._shift};

        // The loop stops when the output is full: so does the run.
        while ((size_t)(out_end - out) >= W && in != in_end) {
            if (s._gstate == PS_SI) {
                // One byte on its own first: between Chinese text ASCII is
                // mostly a single byte (a line feed, a space), which a step
                // of sixteen would cost more than it saves. (Of one to five
                // bytes, one measured best on every corpus.)
                const unsigned char *const probe =
                    in + std::min({(size_t)(in_end - in), (size_t)(out_end - out) / W,
                                   (size_t)ASCII_PROBE});
                while (in != probe && plain_ascii(*in)) {
                    Out::store(out, *in);
                    in++;
                    out += W;
                }
                if (in == probe) {
                    // Then sixteen bytes a step; the first step that meets a
                    // byte that is not plain writes the plain ones before it
                    // and ends the run of ASCII (the byte loop below then
                    // stops at once). Only the last fifteen bytes of the
                    // input or units of the room go one at a time.
                    while (in_end - in >= 16 && (size_t)(out_end - out) >= 16 * W) {
                        const unsigned bad = not_plain16(in);
                        if (bad == 0) {
                            Out::widen16(in, out);
                            in += 16;
                            out += 16 * W;
                            if (Out::template widen_wide<SO, SI, ESC>(in, out, in_end, out_end))
                                break;
                            continue;
                        }
                        const unsigned n = (unsigned)__builtin_ctz(bad);
                        Out::widen_short(in, out, n);
                        in += n;
                        out += W * n;
                        break;
                    }
                    while (in != in_end && (size_t)(out_end - out) >= W && plain_ascii(*in)) {
                        Out::store(out, *in);
                        in++;
                        out += W;
                    }
                }
                if (in == in_end || (size_t)(out_end - out) < W)
                    break;
                // The commonest ways out of ASCII, each one read of the loop
                // taken whole: SO and a character of the SO set; a line's
                // designation of G1 and the ASCII byte after it, or SO and a
                // character of the set just designated.
                if (in[0] == SO) {
                    const unsigned u = s._g1 != 0 && in_end - in >= 3 ? so_unit(s._g1, in + 1) : 0;
                    if (u != 0) {
                        s._shift = SHIFT_SO;
                        s._gstate = PS_SO;
                        Out::store(out, u);
                        in += 3;
                        out += W;
                        continue;
                    }
                } else if (in[0] == ESC && in_end - in >= 5 && in[1] == '$' &&
                           in[2] == iso2022cn_intermediate(1)) {
                    const unsigned g1 = ISO2022CN_DESIGNATED(1, in[3]);
                    if (g1 != 0 && plain_ascii(in[4])) {
                        s._g1 = g1;
                        Out::store(out, in[4]);
                        in += 5;
                        out += W;
                        continue;
                    }
                    const unsigned u =
                        g1 != 0 && in[4] == SO && in_end - in >= 7 ? so_unit(g1, in + 5) : 0;
                    if (u != 0) {
                        s._g1 = g1;
                        s._shift = SHIFT_SO;
                        s._gstate = PS_SO;
                        Out::store(out, u);
                        in += 7;
                        out += W;
                        continue;
                    }
                }
            } else if (s._gstate == PS_SO) {
                const unsigned g1 = s._g1;
                const uint16_t *const tab = so_table(g1);
                // Eight characters a step: where all sixteen bytes are code
                // bytes, the cells are read with no test of range and the
                // step's loop always runs eight times; a step with a byte
                // that is not ends the run at the pair before it.
                bool ended = false;
                while (in_end - in >= 16 && (size_t)(out_end - out) >= 8 * W) {
                    // Eight pairs where no byte is bad.
                    const unsigned pairs = (unsigned)__builtin_ctz(not_code16(in) | 0x10000) / 2;
                    unsigned k = 0;
                    for (; k < pairs; k++) {
                        const unsigned u = tab[(in[2 * k] - 0x21u) * 94 + in[2 * k + 1] - 0x21u];
                        if (u == 0)
                            break;
                        Out::store(out + W * k, u);
                    }
                    in += 2 * k;
                    out += W * k;
                    if (k < 8) {
                        ended = true;
                        break;
                    }
                }
                // Then, unless the run has ended, as many characters as both
                // the input and the room hold.
                const size_t n =
                    ended ? 0 : std::min((size_t)(in_end - in) / 2, (size_t)(out_end - out) / W);
                const unsigned char *const stop = in + 2 * n;
                while (in != stop) {
                    const unsigned u = so_unit(tab, in);
                    if (u == 0)
                        break;
                    Out::store(out, u);
                    in += 2;
                    out += W;
                }
                if (in == in_end || (size_t)(out_end - out) < W)
                    break;
                // The commonest ways out of a run of SO, each one read of the
                // loop taken whole: SI and an ASCII byte; a designation of
                // G1 (perhaps with a redundant SO after it) and a character
                // of the set it designates.
                if (in[0] == SI) {
                    if (in_end - in >= 2 && plain_ascii(in[1])) {
                        s._shift = SHIFT_SI;
                        s._gstate = PS_SI;
                        Out::store(out, in[1]);
                        in += 2;
                        out += W;
                        continue;
                    }
                } else if (in[0] == ESC && in_end - in >= 6 && in[1] == '$' &&
                           in[2] == iso2022cn_intermediate(1)) {
                    const unsigned g1 = ISO2022CN_DESIGNATED(1, in[3]);
                    const size_t k = in[4] == SO ? 5 : 4;
                    const unsigned u =
                        g1 != 0 && (size_t)(in_end - in) >= k + 2 ? so_unit(g1, in + k) : 0;
                    if (u != 0) {
                        // The designation returns the reader to SO, with G1.
                        s._g1 = g1;
                        s._gset = 1;
                        Out::store(out, u);
                        in += k + 2;
                        out += W;
                        continue;
                    }
                }
            } else {
                break;
            }
            // Escape sequences or shift functions, and the character after
            // them, as one read of the loop.
            iso2022cn_reader_regs after;
            unsigned u;
            const size_t n = read_unit(s, after, in, in_end, &u);
            if (n == 0)
                break;
            s = after;
            Out::store(out, u);
            in += n;
            out += W;
        }

        if (in != in0) {
            store_regs(cur, s);
            Out::written(tgt.u);
        }
        inleft -= (size_t)(in - in0);
        outleft = (size_t)(out_end - out);
        in_ = reinterpret_cast<const char *>(in);
        out_ = out;
    }
};

#endif
