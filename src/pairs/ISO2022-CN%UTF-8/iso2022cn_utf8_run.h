// The fast path of the UTF-8 reverse module's own loop: runs of common
// ISO-2022-CN read with the reader's state held here, written as UTF-8.
//
// It reads as the run from ISO-2022-CN to a Unicode form reads (its tests,
// its table look-ups and its walk over escape sequences and shifts,
// `read_unit`, are that run's, over UTF-8's range), and writes each value as
// the UTF-8 writer does:
//  - ASCII while SI is in effect: every byte 0x01-0x7F but SO, SI and ESC,
//    sixteen bytes a step (SSE2), copied;
//  - characters of the SO set in effect while SO is: two code bytes to the
//    value's two or three bytes, sixteen code bytes tested a step and their
//    eight characters then looked up with no further test of range;
//  - the commonest ways between the two, each one read of the loop taken
//    whole: SO and a character of the SO set, SI and an ASCII byte, a line's
//    designation of G1 and the character after it;
//  - any other character with designations and shift functions in front of
//    it, and a single-shifted one (those of the CNS planes beyond U+FFFF
//    too, as four bytes), taken with them as one read of the loop.
// Everything else (NUL, an illegal or incomplete sequence, a cell without a
// character, escape sequences with no character after them, a character
// whose bytes do not fit) is the loop's.
#ifndef ISO2022CN_UTF8_RUN_H
#define ISO2022CN_UTF8_RUN_H

#include <emmintrin.h>
#include <stdint.h>
#include <string.h>

#include "encodings/UCS-4.h"
#include "encodings/UTF-8.h"
#include "encodings/ascii_vector.h"
#include "pairs/iso2022cn_unicode_run.h"

// UTF-8 as the Unicode side of the run's reads: a value the UTF-8 target
// writes as itself is every Unicode scalar value but U+FFFE and U+FFFF, as
// its mapping (ucs4_to_unicode_inc_body) says. The reads use nothing else
// of the form; the writing is this run's own.
struct utf8_read_units {
    static constexpr unsigned width = 1;
    static constexpr bool holds(unsigned u) { return !unicode_value_is_illegal(u); }
};

struct iso2022cn_utf8_run {
    static constexpr bool enabled = true;
    using reading = iso2022cn_unicode_run<utf8_read_units>;

    static bool usable(const generic_iconv_state *st) { return reading::usable(st); }

    // The three bytes of BMP value u from U+0800 up at out.
    static inline __attribute__((always_inline)) void put3(unsigned char *out, unsigned u)
    {
        out[0] = (unsigned char)(0xE0 | u >> 12);
        out[1] = (unsigned char)(0x80 | (u >> 6 & 0x3F));
        out[2] = (unsigned char)(0x80 | (u & 0x3F));
    }

    // The UTF-8 of value u (one that holds() accepts: the SO tables or
    // read_unit give it) at out, where its bytes fit; returns the end, or
    // null when they do not.
    static inline __attribute__((always_inline)) unsigned char *
    put(unsigned char *out, const unsigned char *out_end, unsigned u)
    {
        const size_t room = (size_t)(out_end - out);
        if (u >= 0x800 && u < 0x10000) {
            if (room < 3)
                return nullptr;
            put3(out, u);
            return out + 3;
        }
        const size_t n = utf8_length(u);
        if (room < n)
            return nullptr;
        if (n == 1) {
            out[0] = (unsigned char)u;
        } else if (n == 2) {
            out[0] = (unsigned char)(0xC0 | u >> 6);
            out[1] = (unsigned char)(0x80 | (u & 0x3F));
        } else {
            out[0] = (unsigned char)(0xF0 | u >> 18);
            out[1] = (unsigned char)(0x80 | (u >> 12 & 0x3F));
            out[2] = (unsigned char)(0x80 | (u >> 6 & 0x3F));
            out[3] = (unsigned char)(0x80 | (u & 0x3F));
        }
        return out + n;
    }

    // In SO: the characters of the set of table tab, for as long as the
    // input holds their code bytes and the room their UTF-8; stops before
    // the first that is not one (or does not fit) and writes nothing beyond.
    static inline __attribute__((always_inline)) void
    so_span(const unsigned char *&in_, unsigned char *&out_, const unsigned char *in_end,
            const unsigned char *out_end, const uint16_t *tab)
    {
        const unsigned char *in = in_;
        unsigned char *out = out_;
        // Eight characters a step where the room holds eight of three bytes:
        // where all sixteen bytes are code bytes, the cells are read with no
        // test of range; a step with a byte that is not, or an empty cell,
        // ends the span at the character before it.
        while (in_end - in >= 16 && out_end - out >= 8 * 3) {
            const unsigned pairs =
                (unsigned)__builtin_ctz(reading::not_code16(in) | 0x10000) / 2;
            // Unrolled, as the full step's is: a loop of one to eight turns
            // costs more in its own counting than in its characters.
            unsigned k = 0;
#pragma GCC unroll 8
            for (; k < 8; k++) {
                if (k == pairs)
                    break;
                const unsigned u = tab[(in[2 * k] - 0x21u) * 94 + in[2 * k + 1] - 0x21u];
                if (u < 0x800) {
                    // An empty cell ends the span (and so would a value of
                    // one byte, which no SO set has); one below U+0800
                    // (Greek, Cyrillic, Latin-1 signs) is two bytes.
                    if (u < 0x80)
                        break;
                    out[0] = (unsigned char)(0xC0 | u >> 6);
                    out[1] = (unsigned char)(0x80 | (u & 0x3F));
                    out += 2;
                    continue;
                }
                put3(out, u);
                out += 3;
            }
            in += 2 * k;
            if (k < 8) {
                in_ = in;
                out_ = out;
                return;
            }
        }
        // Then one at a time.
        while (in_end - in >= 2) {
            const unsigned u = reading::so_unit(tab, in);
            unsigned char *const next = u != 0 ? put(out, out_end, u) : nullptr;
            if (next == nullptr)
                break;
            out = next;
            in += 2;
        }
        in_ = in;
        out_ = out;
    }

    template <class Source, class Target>
    static void run(generic_iconv_state *, Source &src, Target &, const char *&in_, size_t &inleft,
                    unsigned char *&out_, size_t &outleft)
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
        while (out != out_end && in != in_end) {
            if (s._gstate == PS_SI) {
                while (in_end - in >= 16 && out_end - out >= 16) {
                    const unsigned bad = reading::not_plain16(in);
                    if (bad != 0) {
                        const unsigned k = (unsigned)__builtin_ctz(bad);
                        memcpy(out, in, k);
                        in += k;
                        out += k;
                        break;
                    }
                    memcpy(out, in, 16);
                    in += 16;
                    out += 16;
                    if (ascii_bytes_to_bytes_wide(in, out, in_end, out_end,
                                                  ascii_stops(SO, SI, ESC, 0)))
                        break;
                }
                while (in != in_end && out != out_end && reading::plain_ascii(*in))
                    *out++ = *in++;
                if (in == in_end || out == out_end)
                    break;
                // SO and a character of the SO set; a line's designation of
                // G1 and the ASCII byte after it, or SO and a character of the
                // set just designated.
                if (in[0] == SO) {
                    const unsigned u =
                        s._g1 != 0 && in_end - in >= 3 ? reading::so_unit(s._g1, in + 1) : 0;
                    unsigned char *const next = u != 0 ? put(out, out_end, u) : nullptr;
                    if (next != nullptr) {
                        s._shift = SHIFT_SO;
                        s._gstate = PS_SO;
                        out = next;
                        in += 3;
                        continue;
                    }
                } else if (in[0] == ESC && in_end - in >= 5 && in[1] == '$' &&
                           in[2] == iso2022cn_intermediate(1)) {
                    const unsigned g1 = ISO2022CN_DESIGNATED(1, in[3]);
                    if (g1 != 0 && reading::plain_ascii(in[4])) {
                        s._g1 = g1;
                        *out++ = in[4];
                        in += 5;
                        continue;
                    }
                    const unsigned u = g1 != 0 && in[4] == SO && in_end - in >= 7
                                           ? reading::so_unit(g1, in + 5)
                                           : 0;
                    unsigned char *const next = u != 0 ? put(out, out_end, u) : nullptr;
                    if (next != nullptr) {
                        s._g1 = g1;
                        s._shift = SHIFT_SO;
                        s._gstate = PS_SO;
                        out = next;
                        in += 7;
                        continue;
                    }
                }
            } else if (s._gstate == PS_SO) {
                so_span(in, out, in_end, out_end, reading::so_table(s._g1));
                if (in == in_end || out == out_end)
                    break;
                // SI and an ASCII byte; a designation of G1 (perhaps with a
                // redundant SO after it) and a character of the set it
                // designates.
                if (in[0] == SI) {
                    if (in_end - in >= 2 && reading::plain_ascii(in[1])) {
                        s._shift = SHIFT_SI;
                        s._gstate = PS_SI;
                        *out++ = in[1];
                        in += 2;
                        continue;
                    }
                } else if (in[0] == ESC && in_end - in >= 6 && in[1] == '$' &&
                           in[2] == iso2022cn_intermediate(1)) {
                    const unsigned g1 = ISO2022CN_DESIGNATED(1, in[3]);
                    const size_t k = in[4] == SO ? 5 : 4;
                    const unsigned u = g1 != 0 && (size_t)(in_end - in) >= k + 2
                                           ? reading::so_unit(g1, in + k)
                                           : 0;
                    unsigned char *const next = u != 0 ? put(out, out_end, u) : nullptr;
                    if (next != nullptr) {
                        // The designation returns the reader to SO, with G1.
                        s._g1 = g1;
                        s._gset = 1;
                        out = next;
                        in += k + 2;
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
            const size_t n = reading::read_unit(s, after, in, in_end, &u);
            unsigned char *const next = n != 0 ? put(out, out_end, u) : nullptr;
            if (next == nullptr)
                break;
            s = after;
            out = next;
            in += n;
        }

        if (in != in0)
            reading::store_regs(cur, s);
        inleft -= (size_t)(in - in0);
        outleft = (size_t)(out_end - out);
        in_ = reinterpret_cast<const char *>(in);
        out_ = out;
    }
};

#endif
