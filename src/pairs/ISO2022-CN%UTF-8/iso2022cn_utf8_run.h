// The fast path of the UTF-8 reverse module's own loop: runs of common
// ISO-2022-CN read with the reader's state held here, written as UTF-8.
//
// It reads as the UCS-2LE reverse module's run reads (its tests, its table
// look-ups and its walk over escape sequences and shifts, `read_unit`, are
// that run's), and writes each value as the UTF-8 writer does:
//  - ASCII while SI is in effect: every byte 0x01-0x7F but SO, SI and ESC,
//    sixteen bytes a step (SSE2), copied;
//  - characters of the SO set in effect while SO is: two code bytes to the
//    value's two or three bytes;
//  - a character with designations and shift functions in front of it, or a
//    single-shifted one of the BMP, taken with them as one read of the loop.
// Everything else (NUL, an illegal or incomplete sequence, a cell without a
// character, a character beyond U+FFFF, escape sequences with no character
// after them, a character whose bytes do not fit) is the loop's.
#ifndef ISO2022CN_UTF8_RUN_H
#define ISO2022CN_UTF8_RUN_H

#include <emmintrin.h>
#include <string.h>

#include "encodings/UTF-8.h"
#include "encodings/ascii_vector.h"
#include "pairs/ISO2022-CN%UCS-2LE/iso2022cn_ucs2le_run.h"

struct iso2022cn_utf8_run {
    static constexpr bool enabled = true;
    using reading = iso2022cn_ucs2le_run;

    static bool usable(const generic_iconv_state *st) { return reading::usable(st); }

    // The UTF-8 of BMP value u (one that the SO tables or read_unit give) at
    // out, where its bytes fit; returns the end, or null when they do not.
    static inline __attribute__((always_inline)) unsigned char *
    put(unsigned char *out, const unsigned char *out_end, unsigned u)
    {
        const size_t n = utf8_length(u);
        if ((size_t)(out_end - out) < n)
            return nullptr;
        if (n == 3) {
            out[0] = (unsigned char)(0xE0 | u >> 12);
            out[1] = (unsigned char)(0x80 | (u >> 6 & 0x3F));
            out[2] = (unsigned char)(0x80 | (u & 0x3F));
        } else if (n == 2) {
            out[0] = (unsigned char)(0xC0 | u >> 6);
            out[1] = (unsigned char)(0x80 | (u & 0x3F));
        } else {
            out[0] = (unsigned char)u;
        }
        return out + n;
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
            } else if (s._gstate == PS_SO) {
                const uint16_t *const tab = reading::so_table(s._g1);
                while (in_end - in >= 2) {
                    const unsigned u = reading::so_unit(tab, in);
                    unsigned char *const next = u != 0 ? put(out, out_end, u) : nullptr;
                    if (next == nullptr)
                        break;
                    out = next;
                    in += 2;
                }
            } else {
                break;
            }
            if (in == in_end || out == out_end)
                break;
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
