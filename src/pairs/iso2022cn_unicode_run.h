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
//    it, a set switch in SO and its character) are taken where the runs of
//    ASCII and of SO end, the end of a line in SO and the start of the next
//    (SI, a line feed, a designation, and SO and a character or an ASCII
//    byte: two reads) at one look; the rest go through `read_unit`, which
//    walks any number of them.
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

// The bytes 0x01-0x7F but SO, SI and ESC: what SI makes a character of its
// own, looked up rather than compared four times.
struct iso2022cn_plain_bytes {
    bool is[0x80] = {};
    constexpr iso2022cn_plain_bytes()
    {
        for (unsigned b = 1; b < 0x80; b++)
            is[b] = b != SO && b != SI && b != ESC;
    }
    constexpr bool operator[](unsigned b) const { return is[b]; }
};
inline constexpr iso2022cn_plain_bytes PLAIN{};

// The reader's fields, unpacked: what the run holds in registers. Between
// characters the recovery point equals them, so they are all it needs.
struct iso2022cn_reader_regs {
    unsigned _gstate, _gset, _g1, _g2, _g3, _shift;
};

// The run over `Out`, the Unicode form it writes (a run policy as
// ucs2le_run_units is: `width` bytes a character, store, widen16,
// widen_wide, widen_short, holds, written); a pair names its form in its own run header.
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
    static constexpr bool plain_ascii(unsigned b) { return b < 0x80 && PLAIN[b]; }

    // Bit i set for each of the sixteen bytes at p that is not plain ASCII:
    // NUL and the bytes of 0x80 or more are below 1 as signed bytes; ESC
    // compares equal, and so do SO and SI with their lowest bit set.
    static inline __attribute__((always_inline)) unsigned not_plain16(const unsigned char *p)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i bad = _mm_cmplt_epi8(v, _mm_set1_epi8(1));
        static_assert((SO | 1) == SI, "SO and SI differ in the lowest bit only");
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)),
                                               _mm_set1_epi8(SI)));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(ESC)));
        return (unsigned)_mm_movemask_epi8(bad);
    }

    // The sixteen bytes at p moved so that the code bytes (0x21-0x7E) and
    // only they are the lowest 94 signed bytes, -128 to -35: one compare
    // tells them, and the pairs of them give the cells.
    static constexpr int CODE_SHIFT = 0x80 - 0x21;
    static inline __attribute__((always_inline)) __m128i code_moved16(const unsigned char *p)
    {
        return _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
                            _mm_set1_epi8((char)CODE_SHIFT));
    }

    // Bit i set for each of the sixteen bytes that is not a code byte, of
    // bytes as code_moved16 gives them.
    static inline __attribute__((always_inline)) unsigned not_code16(__m128i moved)
    {
        return (unsigned)_mm_movemask_epi8(_mm_cmpgt_epi8(moved, _mm_set1_epi8(-128 + 93)));
    }
    static inline __attribute__((always_inline)) unsigned not_code16(const unsigned char *p)
    {
        return not_code16(code_moved16(p));
    }

    // The cells of the eight pairs of code bytes, of bytes as code_moved16
    // gives them, one 16-bit lane each: row * 94 + column (from 0), plus
    // CELL_BIAS, which the look-up takes off (a constant in its address).
    // The lanes of pairs that are not code bytes hold nothing of use. by94
    // is 94 in each lane.
    static constexpr unsigned CELL_BIAS = 0x80 * 94 + 0x80;
    static_assert((0x80 + 93) * 94 + 0x80 + 93 < 0x10000, "a cell fits its lane");
    static inline __attribute__((always_inline)) __m128i cells8(__m128i moved, __m128i by94)
    {
        const __m128i row = _mm_and_si128(moved, _mm_set1_epi16(0xFF));
        const __m128i col = _mm_srli_epi16(moved, 8);
        return _mm_add_epi16(_mm_mullo_epi16(row, by94), col);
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

    // The table of the SO set that ESC $ ) F designates, by F; null for
    // none. One look-up from the escape sequence to the cells: the run keeps
    // the table and works the charset id out of it where it needs it.
    struct g1_tables {
        const uint16_t *by_final[256] = {};
        constexpr g1_tables()
        {
            for (unsigned f = 0; f < 256; f++)
                if (const unsigned cs = ISO2022CN_DESIGNATED(1, f); cs != 0)
                    by_final[f] = cs == CS_GB2312 ? gb2312_unicode_tab
                                  : cs == CS_CNS1 ? cns1_unicode_tab
                                                  : iso_ir165_unicode_tab;
        }
    };
    static constexpr g1_tables G1_TABLES{};
    static constexpr unsigned g1_of_table(const uint16_t *tab)
    {
        return tab == gb2312_unicode_tab ? CS_GB2312
               : tab == cns1_unicode_tab ? CS_CNS1
               : tab != nullptr          ? CS_ISO_IR_165
                                         : 0;
    }

    // ESC $ ) at p (the first three bytes of a designation of G1), read as
    // one word.
    static inline __attribute__((always_inline)) bool g1_designation_at(const unsigned char *p)
    {
        uint32_t w;
        memcpy(&w, p, 4);
        return (w & 0xFFFFFF) == (ESC | '$' << 8 | (unsigned)iso2022cn_intermediate(1) << 16);
    }

    // A single shift of G2 at p for a character of CNS 11643 plane 2, with
    // the plane's designation in front of it (ESC $ * H ESC N, as a line's
    // first such character has it) or after it with G2 holding the plane
    // (ESC N): the bytes before the character, 6 or 2; 0 for anything else.
    // Eight bytes at p, read as one word.
    static constexpr uint64_t CNS2_SINGLE_SHIFT =
        (uint64_t)cs_prefix[CS_CNS2][0] | (uint64_t)cs_prefix[CS_CNS2][1] << 8 |
        (uint64_t)cs_prefix[CS_CNS2][2] << 16 | (uint64_t)cs_prefix[CS_CNS2][3] << 24 |
        (uint64_t)ESC << 32 | (uint64_t)iso2022cn_single_shift(2) << 40;
    static_assert(ISO2022CN_CHARSETS[CS_CNS2].gset == 2, "CNS plane 2 is a G2 set");
    static inline __attribute__((always_inline)) unsigned cns2_single_shift_at(
        const unsigned char *p, unsigned g2)
    {
        uint64_t w;
        memcpy(&w, p, 8);
        if ((w & 0xFFFFFFFFFFFF) == CNS2_SINGLE_SHIFT)
            return 6;
        return (w & 0xFFFF) == CNS2_SINGLE_SHIFT >> 32 && g2 == CS_CNS2 ? 2 : 0;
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
    static void run(generic_iconv_state *st, Source &src, Target &tgt, const char *&in_,
                    size_t &inleft, unsigned char *&out_, size_t &outleft)
    {
        // Every character takes at least one byte of input and writes W
        // bytes: with room for W bytes an input byte, the room never runs
        // out before the input, and the run asks only about the input.
        if (outleft / W >= inleft)
            run_body<true>(st, src, tgt, in_, inleft, out_, outleft);
        else
            run_body<false>(st, src, tgt, in_, inleft, out_, outleft);
    }

    template <bool Roomy, class Source, class Target>
    static inline __attribute__((always_inline)) void
    run_body(generic_iconv_state *, Source &src, Target &tgt, const char *&in_, size_t &inleft,
             unsigned char *&out_, size_t &outleft)
    {
        const unsigned char *const in0 = reinterpret_cast<const unsigned char *>(in_);
        const unsigned char *in = in0;
        const unsigned char *const in_end = in + inleft;
        unsigned char *out = out_;
        unsigned char *const out_end = out + outleft;
        // Room for n bytes more.
        auto room = [&](size_t n) __attribute__((always_inline))
        {
            return Roomy || (size_t)(out_end - out) >= n;
        };
        iso2022cn_states &cur = src.u->curr_states;
        // The run follows only states the reader's own reads leave (SO with
        // its G1 set among them); any other is the reader's to settle first.
        if (!iso2022cn_reader_sound(cur))
            return;
        iso2022cn_reader_regs s = {cur._gstate, cur._gset, cur._g1, cur._g2, cur._g3, cur._shift};
        // The table of the G1 set, kept at hand across the shifts and set
        // switches the run takes in its stride; the reader's fields change
        // with them as its own reads change them, but for _g1, which is
        // worked out of the table where the run hands the state on.
        const uint16_t *tab = so_table(s._g1);
        iso2022cn_reader_regs after;
        // 94 in each lane, for the cells of a step: one multiply, not the
        // shifts and adds the compiler would make of a factor it knows, so
        // the factor is hidden from it.
        __m128i by94 = _mm_set1_epi16(94);
        __asm__("" : "+x"(by94));
        unsigned u;
        size_t n;

        // The shift state is where the code stands: ascii (SI) or so_text
        // (SO). Each way from one to the other, or from a set to another,
        // goes straight on in the code of the state it leads to; the loop
        // stops when the output is full, as the run does. The reader's
        // fields for the shift are written only where the run leaves the
        // code of a state (done_si, done_so, other_read_si and the way into
        // other_read from the end of SO), not held in registers meanwhile.
        if (s._gstate == PS_SO)
            goto so_text;

    ascii:
        if (!room(W) || in == in_end)
            goto done_si;
        {
            // One byte on its own first: between Chinese text ASCII is
            // mostly a single byte (a line feed, a space), which a step of
            // sixteen would cost more than it saves. (Of one to five bytes,
            // one measured best on every corpus.)
            const unsigned char *const probe =
                in + (Roomy ? std::min((size_t)(in_end - in), (size_t)ASCII_PROBE)
                            : std::min({(size_t)(in_end - in), (size_t)(out_end - out) / W,
                                        (size_t)ASCII_PROBE}));
            while (in != probe && plain_ascii(*in)) {
                Out::store(out, *in);
                in++;
                out += W;
            }
            if (in == probe) {
                // Then sixteen bytes a step; the first step that meets a
                // byte that is not plain writes the plain ones before it and
                // ends the run of ASCII. Only the last fifteen bytes of the
                // input or units of the room go one at a time.
                while (in_end - in >= 16 && room(16 * W)) {
                    const unsigned bad = not_plain16(in);
                    if (bad == 0) {
                        Out::widen16(in, out);
                        in += 16;
                        out += 16 * W;
                        // Wider steps where the machine has them, once
                        // the text shows it is a long run of ASCII.
                        if (Out::template widen_wide<SO, SI, ESC>(in, out, in_end, out_end))
                            goto ascii_end;  // at a byte that is not plain
                        continue;
                    }
                    const unsigned k = (unsigned)__builtin_ctz(bad);
                    Out::widen_short(in, out, k);
                    in += k;
                    out += W * k;
                    goto ascii_end;  // at a byte that is not plain
                }
                while (in != in_end && room(W) && plain_ascii(*in)) {
                    Out::store(out, *in);
                    in++;
                    out += W;
                }
            }
        }
    ascii_end:
        if (in == in_end || !room(W))
            goto done_si;
        // The commonest ways out of ASCII, each one read of the loop taken
        // whole: SO and a character of the SO set; a line's designation of
        // G1 and the ASCII byte after it, or SO and a character of the set
        // just designated.
        if (in[0] == SO) {
            u = tab != nullptr && in_end - in >= 3 ? so_unit(tab, in + 1) : 0;
            if (u != 0) {
                Out::store(out, u);
                in += 3;
                out += W;
                goto so_text;
            }
        } else if (in_end - in >= 5 && g1_designation_at(in)) {
            const uint16_t *const t = G1_TABLES.by_final[in[3]];
            if (t != nullptr && plain_ascii(in[4])) {
                tab = t;
                Out::store(out, in[4]);
                in += 5;
                out += W;
                goto ascii;
            }
            u = t != nullptr && in[4] == SO && in_end - in >= 7 ? so_unit(t, in + 5) : 0;
            if (u != 0) {
                tab = t;
                Out::store(out, u);
                in += 7;
                out += W;
                goto so_text;
            }
        }
        goto other_read_si;

    so_text:
        if (!room(W) || in == in_end)
            goto done_so;
        // Eight characters a step: where all sixteen bytes are code bytes,
        // the eight cells are read with no test of range; a step with a
        // byte that is not ends the run at the pair before it.
        while (in_end - in >= 16 && room(8 * W)) {
            const __m128i v = code_moved16(in);
            const unsigned bad = not_code16(v);
            unsigned k = 0;
            alignas(16) uint16_t cell[8];
            _mm_store_si128(reinterpret_cast<__m128i *>(cell), cells8(v, by94));
            if (bad == 0) {
                for (; k < 8; k++) {
                    u = tab[(size_t)cell[k] - CELL_BIAS];
                    if (u == 0)
                        break;
                    Out::store(out + W * k, u);
                }
                in += 2 * k;
                out += W * k;
                if (k == 8)
                    continue;
                goto so_end;
            }
            // The pairs before the first byte that is not a code byte, in
            // code unrolled as the full step's is (a loop of one to seven
            // turns costs more in its own counting than in its cells), their
            // cells taken from the step's lanes as the full step's are.
            const unsigned pairs = (unsigned)__builtin_ctz(bad) / 2;
#pragma GCC unroll 8
            for (; k < 7; k++) {
                if (k == pairs)
                    break;
                u = tab[(size_t)cell[k] - CELL_BIAS];
                if (u == 0)
                    break;
                Out::store(out + W * k, u);
            }
            in += 2 * k;
            out += W * k;
            goto so_end;
        }
        {
            // Near the end of the input or of the room: as many characters
            // as both hold, one at a time.
            const unsigned char *const stop =
                in + 2 * (Roomy ? (size_t)(in_end - in) / 2
                                : std::min((size_t)(in_end - in) / 2, (size_t)(out_end - out) / W));
            while (in != stop) {
                u = so_unit(tab, in);
                if (u == 0)
                    break;
                Out::store(out, u);
                in += 2;
                out += W;
            }
        }
    so_end:
        if (in == in_end || !room(W))
            goto done_so;
        // The commonest ways out of a run of SO, each read of the loop taken
        // whole: SI and an ASCII byte, and after them SO (a line's
        // designation of G1 perhaps in front of it) and a character, the
        // run of SO going on, or a line's designation and an ASCII byte; a designation of G1 (perhaps with a redundant
        // SO after it) and a character of the set it designates, the run of
        // SO going on in that set.
        if (in[0] == SI) {
            if (in_end - in >= 2 && plain_ascii(in[1])) {
                // SI, x, SO and a character: the shift state, G1 and the
                // single shift the reader leaves after both reads are the
                // ones it had before them.
                if (in_end - in >= 5 && in[2] == SO && room(2 * W)) {
                    u = so_unit(tab, in + 3);
                    if (u != 0) {
                        Out::store(out, in[1]);
                        Out::store(out + W, u);
                        in += 5;
                        out += 2 * W;
                        goto so_text;
                    }
                }
                // SI, a line feed and the next line's designation of G1,
                // then an ASCII byte (a line of ASCII, or an empty one: the
                // run goes on in SI) or SO and a character (the same as
                // above, with the set designated; a designation in SI leaves
                // the G set as it is): two reads, looked for only where nine
                // bytes hold the longer of them (the input's last few bytes
                // go one read at a time).
                if (in_end - in >= 9 && room(2 * W) && g1_designation_at(in + 2)) {
                    const uint16_t *const t = G1_TABLES.by_final[in[5]];
                    if (t != nullptr && plain_ascii(in[6])) {
                        tab = t;
                        Out::store(out, in[1]);
                        Out::store(out + W, in[6]);
                        in += 7;
                        out += 2 * W;
                        goto ascii;
                    }
                    u = t != nullptr && in[6] == SO ? so_unit(t, in + 7) : 0;
                    if (u != 0) {
                        tab = t;
                        Out::store(out, in[1]);
                        Out::store(out + W, u);
                        in += 9;
                        out += 2 * W;
                        goto so_text;
                    }
                }
                Out::store(out, in[1]);
                in += 2;
                out += W;
                goto ascii;
            }
        } else if (in_end - in >= 7 && g1_designation_at(in)) {
            // The designation returns the reader to SO, with G1. (Looked
            // for where seven bytes hold it, a redundant SO and a character:
            // one nearer the input's end goes through read_unit.)
            if (const uint16_t *const t = G1_TABLES.by_final[in[3]]; t != nullptr) {
                const unsigned skip = in[4] == SO ? 5 : 4;
                u = so_unit(t, in + skip);
                if (u != 0) {
                    tab = t;
                    s._gset = 1;
                    Out::store(out, u);
                    in += skip + 2;
                    out += W;
                    // Text that switches sets often switches again right
                    // after one character: that goes straight to the end of
                    // the run, not through a step that would find nothing.
                    if (in != in_end && !code_byte(*in))
                        goto so_end;
                    goto so_text;
                }
            }
        }

        // (From the end of a run of SO.)
        s._shift = SHIFT_SO;
        s._gstate = PS_SO;
        goto other_read;
    other_read_si:
        s._shift = SHIFT_SI;
        s._gstate = PS_SI;
    other_read:
        // A single-shifted character of CNS plane 2, its designation perhaps
        // in front of it: after it the reader stands in the shift state it
        // stood in, with the G set 1 in SO and 2 in SI. (Looked for here,
        // where every less common read comes, to leave the code of the
        // common ones as it is.)
        if (in_end - in >= 8) [[unlikely]] {
            const unsigned k = cns2_single_shift_at(in, s._g2);
            u = k != 0 ? so_unit(cns2_unicode_tab, in + k) : 0;
            if (u != 0) {
                s._g2 = CS_CNS2;
                s._gset = s._gstate == PS_SO ? 1 : 2;
                Out::store(out, u);
                in += k + 2;
                out += W;
                if (s._gstate == PS_SO)
                    goto so_text;
                goto ascii;
            }
        }
        // Escape sequences or shift functions, and the character after
        // them, as one read of the loop.
        s._g1 = g1_of_table(tab);
        n = read_unit(s, after, in, in_end, &u);
        if (n == 0)
            goto done;
        s = after;
        tab = so_table(s._g1);
        Out::store(out, u);
        in += n;
        out += W;
        if (s._gstate == PS_SO)
            goto so_text;
        goto ascii;

    done_so:
        s._shift = SHIFT_SO;
        s._gstate = PS_SO;
        goto done;
    done_si:
        s._shift = SHIFT_SI;
        s._gstate = PS_SI;
    done:
        if (in != in0) {
            s._g1 = g1_of_table(tab);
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
