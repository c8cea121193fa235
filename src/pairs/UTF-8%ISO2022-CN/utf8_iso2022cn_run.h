// The fast path of the UTF-8 module's own loop: runs of common text converted
// with the writer's state in registers.
//
// The loop offers the input to `utf8_iso2022cn_run` before each character;
// the run converts characters for as long as each is one it converts exactly
// as the loop would, and returns at the first that is not. What it leaves
// behind is what the loop would have left after the same characters: the
// output, the non-identical count and the writer's state (UTF-8 keeps none).
//
// It converts, each case the writer's own rule for it:
//  - ASCII while in SI with no designation due: the bytes themselves,
//    sixteen a step (SSE2), where a line feed ends the step once a set was
//    used, since it makes the next character owe a designation;
//  - characters of the SO set in effect while in SO with no line feed since
//    its designation: a three-byte sequence to two code bytes, one
//    four-byte load a character and two characters a step; among them a
//    character of the other SO set, its designation first (SO stays);
//  - an SO-set character after ASCII (SO, and its designation where the
//    writer owes one), ASCII after SO-set characters (SI first), a line
//    feed once a set was used and the ASCII after it that owes the set's
//    designation, through the writer's plan in the state the run knows;
//  - every other well-formed sequence of one to four bytes whose value maps,
//    and the default "?" of one that does not (or its discarding), through
//    the writer's own body on the state held here; a mark is dropped.
// Under writing options it follows the UCS-2LE run: compiled for each choice
// of the two that change how the common text is written (SO after
// designations, CNS plane 1 kept as the SO set), the plan taking them where
// it folds; the repertoire and ISO-IR-165 change only which form a character
// takes beyond the SO sets and plane 2, and are read in the one-character
// path, whose mapping applies them as the loop's does.
// It returns to the loop at illegal or cut sequences (the reader's rules,
// U+FFFE and U+FFFF among them), a NUL under the one-shot entry, an
// unrepresentable character to be written as hex text or transliterated,
// and a character whose sequence does not fit the room (the loop then
// reports E2BIG); it does not run at all while the loop has to read ahead
// for hex text or has incs pending from an earlier call.
#ifndef UTF8_ISO2022CN_RUN_H
#define UTF8_ISO2022CN_RUN_H

#include <emmintrin.h>
#include <string.h>

#include "encodings/ISO2022-CN.h"
#include "encodings/ISO2022-CN_writer.h"
#include "encodings/ascii_vector.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "generic_iconv/gi_handling.h"
#include "pairs/UCS-2LE%ISO2022-CN/ucs2le_iso2022cn_run.h"

struct utf8_iso2022cn_run {
    static constexpr bool enabled = true;

    // Captured replay bytes belong to the character the loop reads next.
    static bool usable(const generic_iconv_state *st) { return st->raw_bytes_len == 0; }

    // Bytes that the writer writes as themselves in SI with no designation
    // due: 0x01..0x7F but SO, SI and ESC (which have no form) and, when
    // `lf_ends`, the line feed. NUL is left to the single-character path.
    static constexpr bool plain_ascii(unsigned b, bool lf_ends)
    {
        return b - 1 < 0x7F && b != SO && b != SI && b != ESC && !(lf_ends && b == LF);
    }

    // Bit i set for each of the sixteen bytes at p that is not plain ASCII.
    static inline __attribute__((always_inline)) unsigned not_plain16(const unsigned char *p,
                                                                      bool lf_ends)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // Bytes of 0x80 or more are negative, NUL below 1.
        __m128i bad = _mm_cmplt_epi8(v, _mm_set1_epi8(1));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(SO)));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(SI)));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(ESC)));
        if (lf_ends)
            bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(LF)));
        return (unsigned)_mm_movemask_epi8(bad);
    }

    // Plain ASCII, sixteen bytes a step while the input and the room hold
    // sixteen, then one at a time; stops before the first byte that is not
    // and writes nothing beyond it.
    static inline __attribute__((always_inline)) void
    ascii_run(const unsigned char *&in, unsigned char *&out, const unsigned char *in_end,
              const unsigned char *out_end, bool lf_ends)
    {
        while (in_end - in >= 16 && out_end - out >= 16) {
            const unsigned bad = not_plain16(in, lf_ends);
            if (bad != 0) {
                const unsigned k = (unsigned)__builtin_ctz(bad);
                memcpy(out, in, k);
                in += k;
                out += k;
                return;
            }
            memcpy(out, in, 16);
            in += 16;
            out += 16;
            if (ascii_bytes_to_bytes_wide(in, out, in_end, out_end,
                                          ascii_stops(SO, SI, ESC, lf_ends ? LF : 0)))
                return;
        }
        while (in != in_end && out != out_end && plain_ascii(*in, lf_ends))
            *out++ = *in++;
    }

    static constexpr bool continuation(unsigned b) { return (b & 0xC0) == 0x80; }

    // The value of a three-byte sequence at p (three bytes there) that the
    // reader reads as one character, else 0: no overlong form, no
    // surrogate. U+FFFE and U+FFFF pass; their table entries are empty.
    // Text of Chinese is mostly these: the marks are tested together.
    static inline __attribute__((always_inline)) unsigned three_byte(const unsigned char *p)
    {
        const unsigned b0 = p[0], b1 = p[1], b2 = p[2];
        const unsigned u = (b0 & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (b2 & 0x3Fu);
        // The lead's and the continuation bytes' marks, all at once.
        const unsigned marks = ((b0 & 0xF0) ^ 0xE0) | ((b1 & 0xC0) ^ 0x80) | ((b2 & 0xC0) ^ 0x80);
        return marks == 0 && u >= 0x800 && u - 0xD800 >= 0x800 ? u : 0;
    }

    // The writer's plan for an entry in a state the run knows, and its
    // bytes: the UCS-2LE run's, which fold to what that state needs.
    using ucs2_run = ucs2le_iso2022cn_run;

    // The value and length of the well-formed sequence at in that the reader
    // reads as a character (not a mark, U+FFFE or U+FFFF: those the reader
    // treats apart), or 0 for anything else, which is the loop's.
    static inline __attribute__((always_inline)) size_t
    decode(const unsigned char *in, const unsigned char *in_end, unsigned *u)
    {
        const unsigned b0 = in[0];
        const size_t left = (size_t)(in_end - in);
        if (b0 < 0x80) {
            *u = b0;
            return 1;
        }
        if (b0 >= 0xC2 && b0 < 0xE0) {
            if (left < 2 || !continuation(in[1]))
                return 0;
            *u = (b0 & 0x1Fu) << 6 | (in[1] & 0x3Fu);
            return 2;
        }
        if (b0 < 0xF0) {
            const unsigned v = left >= 3 ? three_byte(in) : 0;
            if (v == 0 || v == 0xFEFF || v >= 0xFFFE)
                return 0;
            *u = v;
            return 3;
        }
        if (b0 < 0xF5 && left >= 4 && continuation(in[1]) && continuation(in[2]) &&
            continuation(in[3])) {
            const unsigned v =
                (b0 & 0x07u) << 18 | (in[1] & 0x3Fu) << 12 | (in[2] & 0x3Fu) << 6 | (in[3] & 0x3Fu);
            if (v < 0x10000 || v > 0x10FFFF)
                return 0;
            *u = v;
            return 4;
        }
        return 0;
    }

    // The two code bytes of an SO-set character's entry, as they stand: the
    // entry holds them in output order for a little-endian store.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    static void store_code(unsigned char *p, uint32_t c)
    {
        const uint16_t code = (uint16_t)c;
        memcpy(p, &code, 2);
    }

    // The value of the three-byte sequence in the low three bytes of w (the
    // input's next four bytes, low byte first) when its lead is E1..EF, else
    // 0: the lead and the marks of both continuation bytes tested in one
    // comparison. Such a sequence is never an overlong form; those of lead
    // E0 (U+0800..U+0FFF, which no SO set holds) are left to the
    // one-character path. Surrogates and U+FFFE, U+FFFF pass; their table
    // entries are empty, so no SO set takes them.
    static inline __attribute__((always_inline)) unsigned three_byte_word(uint32_t w)
    {
        if ((w & 0xC0C0FFu) - 0x8080E1u > 0x0Eu)
            return 0;
        return (w & 0x0Fu) << 12 | (w >> 2 & 0xFC0u) | (w >> 16 & 0x3Fu);
    }

    // The entry of the three-byte sequence at in (three bytes there, or
    // fewer: then 0), 0 where it is not one the reader reads as a character
    // of the BMP.
    static inline __attribute__((always_inline)) uint32_t
    three_byte_entry(const unsigned char *in, const unsigned char *in_end)
    {
        if (in_end - in >= 4) {
            uint32_t w;
            memcpy(&w, in, 4);
            return iso2022cn_bmp_code[three_byte_word(w)];
        }
        return in_end - in == 3 ? iso2022cn_bmp_entry(three_byte(in)) : 0;
    }

    // In SO with the designation of set so_cs good for this line: its
    // characters, three bytes each, as their two code bytes, two a step
    // where the input holds seven bytes (one four-byte load a character) and
    // the room four; and a character of the other SO set among them, its
    // designation first (SO stays), after which so_cs is that set. Stops
    // before the first character that is neither, or that does not fit, and
    // writes nothing beyond. With CNS plane 1 kept (opts), a GB 2312
    // character that plane 1 holds is plane 1's while plane 1 is in effect.
    template <unsigned opts>
    static inline __attribute__((always_inline)) void
    so_span(const unsigned char *&in_, unsigned char *&out_, const unsigned char *in_end,
            const unsigned char *out_end, unsigned &so_cs_)
    {
        const unsigned char *in = in_;
        unsigned char *out = out_;
        unsigned so_cs = so_cs_;
        uint32_t flag = iso2022cn_so_flag(so_cs);
        for (;;) {
            const size_t by_in = in_end - in >= 4 ? (size_t)(in_end - in - 1) / 3 : 0;
            const size_t by_out = (size_t)(out_end - out) / 2;
            const unsigned char *const stop2 = in + 6 * ((by_in < by_out ? by_in : by_out) / 2);
            // The entry of the character at in, of plane 1 where that is kept.
            const uint32_t e =
                (opts & ISO2022CN_W_KEEP_SO_SET) && so_cs == CS_CNS1
                    ? so_pairs<true>(in, out, in_end, stop2, flag)
                    : so_pairs<false>(in, out, in_end, stop2, flag);
            if (e & flag) {
                // Near the end of the input or the room: one at a time.
                if (out_end - out < 2)
                    break;
                store_code(out, e);
                in += 3;
                out += 2;
                continue;
            }
            // A character of another SO set: its designation, and SO stays
            // (or comes again, as the options ask).
            if (!(e & ISO2022CN_SO_FLAGS))
                break;
            const iso2022cn_plan p = ucs2_run::plan_of({SHIFT_SO, 0, so_cs, opts}, e);
            if (p.n > (size_t)(out_end - out))
                break;
            out = ucs2_run::put<true>(out, p, e);
            in += 3;
            so_cs = p.out_cs;
            flag = e & ISO2022CN_SO_FLAGS;
        }
        in_ = in;
        out_ = out;
        so_cs_ = so_cs;
    }

    // The entry the writer writes for entry e while CNS plane 1 is in effect
    // and kept (`keeping`): plane 1's for a GB 2312 character it holds.
    template <bool keeping>
    static inline __attribute__((always_inline)) uint32_t kept(uint32_t e)
    {
        if (keeping && (e & iso2022cn_so_flag(CS_GB2312))) {
            const uint32_t k = ucs2_run::keep_cns1(e);
            if (k != 0)
                return k;
        }
        return e;
    }

    // so_span's characters of the set of `flag`, two a step up to stop2;
    // returns the entry of the character at in where it stops (kept as
    // above), which it has not written.
    template <bool keeping>
    static inline __attribute__((always_inline)) uint32_t
    so_pairs(const unsigned char *&in, unsigned char *&out, const unsigned char *in_end,
             const unsigned char *stop2, uint32_t flag)
    {
        for (;;) {
            if (in == stop2)
                return kept<keeping>(three_byte_entry(in, in_end));
            uint32_t w0, w1;
            memcpy(&w0, in, 4);
            memcpy(&w1, in + 3, 4);
            const uint32_t e0 = kept<keeping>(iso2022cn_bmp_code[three_byte_word(w0)]);
            const uint32_t e1 = kept<keeping>(iso2022cn_bmp_code[three_byte_word(w1)]);
            if (!(e0 & e1 & flag)) {
                if (!(e0 & flag))
                    return e0;
                store_code(out, e0);
                in += 3;
                out += 2;
                return e1;
            }
            store_code(out, e0);
            store_code(out + 2, e1);
            in += 6;
            out += 4;
        }
    }

    // The run is compiled for a conversion without writing options, where
    // they fold away, and for each choice of the two that change how the
    // common text is written, with the rest read as the run goes: O is 0, or
    // ANY_OPTIONS and those two (as in the UCS-2LE run).
    static constexpr unsigned ANY_OPTIONS = ucs2_run::ANY_OPTIONS;
    static constexpr unsigned WRITER_OPTIONS = ucs2_run::WRITER_OPTIONS;
    static constexpr unsigned writer_options(unsigned O) { return O & WRITER_OPTIONS; }

    template <class Source, class Target>
    static void run(generic_iconv_state *st, Source &src, Target &tgt, const char *&in_,
                    size_t &inleft, unsigned char *&out_, size_t &outleft)
    {
        ucs2_run::with_writer_options(tgt.u->curr_states._opts, [&]<unsigned O>() {
            run_with<O>(st, src, tgt, in_, inleft, out_, outleft);
        });
    }

    template <unsigned O, class Source, class Target>
    static inline __attribute__((always_inline)) void
    run_with(generic_iconv_state *st, Source &, Target &tgt, const char *&in_, size_t &inleft,
             unsigned char *&out_, size_t &outleft)
    {
        constexpr unsigned opts = writer_options(O);
        const unsigned char *const in0 = reinterpret_cast<const unsigned char *>(in_);
        const unsigned char *in = in0;
        const unsigned char *const in_end = in + inleft;
        unsigned char *out = out_;
        unsigned char *const out_end = out + outleft;
        iso2022cn_udata *w = tgt.u;
        const gi_non_id_way non_id_way = gi_non_id_way_of(st);
        size_t non_identical = 0;

        // The writer's state, unpacked into registers for the run.
        iso2022cn_writer_regs r = {w->curr_states._shift, w->curr_states._newline,
                                   w->curr_states._out_cs, O != 0 ? w->curr_states._opts : 0u};

        // The loop stops when the output is full, even before input that
        // would write nothing: so does the run.
        while (in != in_end && out != out_end) {
            if (r._shift == SHIFT_SI) {
                // ASCII writes itself and changes nothing of the state, but
                // for a line feed once a set was used, and owes nothing
                // unless a line feed came since an SO set was used.
                if (!r._newline || !cs_is_so_set(r._out_cs)) {
                    ascii_run(in, out, in_end, out_end, r._out_cs != 0);
                    if (in == in_end || out == out_end)
                        break;
                }
                const unsigned b = *in;
                if (b - 0xE0 < 0x10) {
                    // A character of an SO set after the ASCII: SO, and its
                    // designation when the set changed or a line feed came
                    // since (of CNS plane 1 where that is kept).
                    uint32_t e = three_byte_entry(in, in_end);
                    if (e & ISO2022CN_SO_FLAGS) {
                        if (opts & ISO2022CN_W_KEEP_SO_SET)
                            e = ucs2_run::keep_so_set(opts, r._out_cs, e);
                        const iso2022cn_plan p =
                            ucs2_run::plan_of({SHIFT_SI, r._newline, r._out_cs, opts}, e);
                        if (p.n > (size_t)(out_end - out))
                            break;  // E2BIG: the loop meets it and reports it
                        out = ucs2_run::put<true>(out, p, e);
                        take_iso2022cn_plan(r, p);
                        in += 3;
                        continue;
                    }
                } else if (plain_ascii(b, false) && cs_is_so_set(r._out_cs)) {
                    // A line feed after a set was used (the next character
                    // owes the set's designation), or ASCII owing it: the
                    // first on a line after a set was used, since the writer
                    // keeps the set designated on every line after it.
                    const iso2022cn_plan p =
                        ucs2_run::plan_of({SHIFT_SI, r._newline, r._out_cs, opts}, b);
                    if (p.n > (size_t)(out_end - out))
                        break;
                    out = ucs2_run::put<false>(out, p, b);
                    take_iso2022cn_plan(r, p);
                    in++;
                    continue;
                }
            } else if (r._shift == SHIFT_SO && !r._newline && cs_is_so_set(r._out_cs)) {
                // In SO with the set's designation good for this line: its
                // characters (three bytes each in UTF-8) are their code bytes.
                unsigned so_cs = r._out_cs;
                so_span<opts>(in, out, in_end, out_end, so_cs);
                r._out_cs = so_cs;
                if (in == in_end || out == out_end)
                    break;
                const unsigned b = *in;
                if (plain_ascii(b, false)) {
                    // ASCII after them (a line feed among it): SI first.
                    const iso2022cn_plan p =
                        ucs2_run::plan_of({SHIFT_SO, 0, r._out_cs, opts}, b);
                    if (p.n > (size_t)(out_end - out))
                        break;
                    out = ucs2_run::put<false>(out, p, b);
                    take_iso2022cn_plan(r, p);
                    in++;
                    continue;
                }
            }

            // One character by the reader's rules and the writer's own body:
            // what none of the cases above covers.
            unsigned u;
            const size_t n = decode(in, in_end, &u);
            if (n == 0)
                break;  // illegal, cut short, or a value the reader treats apart
            unsigned c;
            bool non_id = false;
            if (u == 0) {
                // The one-shot entry ends a string at its NUL, or skips it.
                if (st->via_iconvstr)
                    break;
                c = GI_INC_NUL;
            } else {
                if (u < 0x10000) {
                    c = iso2022cn_bmp_lookup(u);
                } else if (iso2022cn_ucs4_to_inc_body(&c, &u) <= 0) {
                    c = 0;
                }
                // The options' repertoire and ISO-IR-165, for what lies
                // beyond the sets every repertoire has.
                if (O != 0 && (r._opts & ISO2022CN_W_MAPPING) &&
                    (c == 0 || inc_charset(c) > CS_CNS2) &&
                    iso2022cn_inc_under_options(&c, u, c != 0 ? 4 : 0, r._opts) <= 0)
                    c = 0;
                if (c == 0) {
                    // Unrepresentable: discarded, or the default "?"; hex
                    // text and transliteration are the loop's.
                    if (non_id_way == GI_NON_ID_DISCARD) {
                        non_identical++;
                        in += n;
                        continue;
                    }
                    if (non_id_way != GI_NON_ID_REPLACE)
                        break;
                    non_id = true;
                    c = GENERIC_UCS4_NON_ID_CHARS[0];
                }
            }
            const ssize_t k = output_iso2022cn_char_body(st, r, c, out, (size_t)(out_end - out));
            if (k <= 0) {
                st->_errno = 0;  // E2BIG: the loop meets it again and reports it
                break;
            }
            out += k;
            in += n;
            if (non_id)
                non_identical++;
        }

        iso2022cn_states &cur = w->curr_states;
        cur._shift = r._shift & 0xF;
        cur._newline = r._newline & 0xF;
        cur._out_cs = r._out_cs & 0xFF;
        st->num_non_identical += non_identical;
        inleft -= (size_t)(in - in0);
        outleft = (size_t)(out_end - out);
        in_ = reinterpret_cast<const char *>(in);
        out_ = out;
    }
};

#endif
