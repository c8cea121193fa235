// The fast path of the UTF-8 reverse module's own loop: runs of common
// ISO-2022-CN read with the reader's state held here, written as UTF-8.
//
// It reads as the run from ISO-2022-CN to a Unicode form reads, and in the
// same shape (its tests, its table look-ups and its walk over escape
// sequences and shifts, `read_unit`, are that run's, over UTF-8's range; the
// code stands in ASCII or in SO as the shift state does), and writes each
// value as the UTF-8 writer does:
//  - ASCII while SI is in effect: every byte 0x01-0x7F but SO, SI and ESC,
//    one byte first, then sixteen a step (SSE2), copied;
//  - characters of the SO set in effect while SO is: two code bytes to the
//    value's two or three bytes, sixteen code bytes tested a step and their
//    eight cells taken from the step's lanes, the step that meets a byte
//    that is not a code byte too; a full step whose eight values are all of
//    three bytes makes them in the lanes, any other character's three bytes
//    come from two small tables by its high and low byte;
//  - the commonest ways between the two, each one read of the loop taken
//    whole, where the runs end: SO and a character of the SO set, SI and an
//    ASCII byte, a line's designation of G1 and the character after it, a
//    set switch in SO (with or without a redundant SO) and its character;
//    and at one look the end of a line in SO and the start of the next (SI,
//    x and SO and a character; SI, a line feed, a designation and SO and a
//    character or an ASCII byte: two reads), and a single-shifted character
//    of CNS plane 2 with or without its designation;
//  - any other character with designations and shift functions in front of
//    it, and a single-shifted one (those of the CNS planes beyond U+FFFF
//    too, as four bytes), taken with them as one read of the loop.
// Where the room holds one and a half bytes an input byte the run does not
// ask about the room at all; it writes nothing beyond the characters it
// reports.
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

// The three bytes of a value from U+0800 to U+FFFF, as one word (the
// first byte lowest), are the sum of two words looked up by the value's
// high and low byte: the high byte gives the first byte and the top four
// bits of the second's six, the low byte the second's last two bits and
// the third byte. Two loads and an or, where the shifts and masks of the
// three bytes cost eleven instructions a character.
struct three_byte_parts {
    uint32_t by_high[256] = {}, by_low[256] = {};
    constexpr three_byte_parts()
    {
        for (unsigned b = 0; b < 256; b++) {
            by_high[b] = (0xE0 | b >> 4) | (0x80 | (b & 0xF) << 2) << 8;
            by_low[b] = (b >> 6) << 8 | (0x80 | (b & 0x3F)) << 16;
        }
    }
};
inline constexpr three_byte_parts UTF8_3{};

// Every value from U+0800 to U+FFFF gets its three bytes from the parts.
constexpr bool utf8_3_parts_hold()
{
    for (unsigned u = 0x800; u < 0x10000; u++) {
        const uint32_t w = (0xE0 | u >> 12) | (0x80 | (u >> 6 & 0x3F)) << 8 |
                           (0x80 | (u & 0x3F)) << 16;
        if ((UTF8_3.by_high[u >> 8] | UTF8_3.by_low[u & 0xFF]) != w)
            return false;
    }
    return true;
}
static_assert(utf8_3_parts_hold(), "the parts make every three-byte form");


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

    // A value of an SO set's table (every one is a BMP value from U+0080
    // up, or 0 for an empty cell) at out as its two or three bytes (the
    // first two of three stored as one half-word; nothing is written beyond
    // the character, not even a byte the next one would cover). False, with
    // nothing written, for a value below U+0080 (an empty cell).
    static inline __attribute__((always_inline)) bool put_so(unsigned char *&out, unsigned u)
    {
        if (u >= 0x800) [[likely]] {
            const uint32_t w = UTF8_3.by_high[u >> 8] | UTF8_3.by_low[u & 0xFF];
            const uint16_t w01 = (uint16_t)w;
            memcpy(out, &w01, 2);
            out[2] = (unsigned char)(w >> 16);
            out += 3;
            return true;
        }
        if (u < 0x80)
            return false;
        const uint16_t w = (uint16_t)((0xC0 | u >> 6) | (0x80 | (u & 0x3F)) << 8);
        memcpy(out, &w, 2);
        out += 2;
        return true;
    }

    // The room a character of the SO sets needs at most.
    static constexpr size_t SO_ROOM = 3;

    template <class Source, class Target>
    static void run(generic_iconv_state *st, Source &src, Target &tgt, const char *&in_,
                    size_t &inleft, unsigned char *&out_, size_t &outleft)
    {
        // Every read writes at most one and a half bytes an input byte (two
        // code bytes to three, a single shift's four bytes to four or less,
        // ASCII to itself): with room for one and a half bytes an input
        // byte, the room never runs out before the input, and the run asks
        // only about the input.
        if (outleft / 3 >= inleft / 2 + 1)
            run_body<true>(st, src, tgt, in_, inleft, out_, outleft);
        else
            run_body<false>(st, src, tgt, in_, inleft, out_, outleft);
    }

    template <bool Roomy, class Source, class Target>
    static inline __attribute__((always_inline)) void
    run_body(generic_iconv_state *, Source &src, Target &, const char *&in_, size_t &inleft,
             unsigned char *&out_, size_t &outleft)
    {
        using R = reading;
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
        // switches; _g1 is worked out of it where the run hands the state on.
        const uint16_t *tab = R::so_table(s._g1);
        iso2022cn_reader_regs after;
        // 94 in each lane, hidden from the compiler (one multiply, not the
        // shifts and adds it would make of a factor it knows).
        __m128i by94 = _mm_set1_epi16(94);
        __asm__("" : "+x"(by94));
        unsigned u;
        size_t n;

        // The shift state is where the code stands: ascii (SI) or so_text
        // (SO), as in the run to UCS-2; the reader's fields for the shift are
        // written only where the run leaves the code of a state.
        if (s._gstate == PS_SO)
            goto so_text;

    ascii:
        if (!room(1) || in == in_end)
            goto done_si;
        // One byte on its own first (between Chinese text ASCII is mostly a
        // single byte), then sixteen a step.
        if (!R::plain_ascii(*in))
            goto ascii_end;
        *out++ = *in++;
        while (in_end - in >= 16 && room(16)) {
            const unsigned bad = R::not_plain16(in);
            if (bad != 0) {
                const unsigned k = (unsigned)__builtin_ctz(bad);
                memcpy(out, in, k);
                in += k;
                out += k;
                goto ascii_end;
            }
            memcpy(out, in, 16);
            in += 16;
            out += 16;
            if (ascii_bytes_to_bytes_wide(in, out, in_end, out_end, ascii_stops(SO, SI, ESC, 0)))
                goto ascii_end;
        }
        while (in != in_end && room(1) && R::plain_ascii(*in))
            *out++ = *in++;
    ascii_end:
        if (in == in_end || !room(SO_ROOM))
            goto done_si;
        // SO and a character of the SO set; a line's designation of G1 and
        // the ASCII byte after it, or SO and a character of the set just
        // designated.
        if (in[0] == SO) {
            u = tab != nullptr && in_end - in >= 3 ? R::so_unit(tab, in + 1) : 0;
            if (put_so(out, u)) {
                in += 3;
                goto so_text;
            }
        } else if (in_end - in >= 5 && R::g1_designation_at(in)) {
            const uint16_t *const t = R::G1_TABLES.by_final[in[3]];
            if (t != nullptr && R::plain_ascii(in[4])) {
                tab = t;
                *out++ = in[4];
                in += 5;
                goto ascii;
            }
            u = t != nullptr && in[4] == SO && in_end - in >= 7 ? R::so_unit(t, in + 5) : 0;
            if (put_so(out, u)) {
                tab = t;
                in += 7;
                goto so_text;
            }
        }
        goto other_read_si;

    so_text:
        if (!room(SO_ROOM) || in == in_end)
            goto done_so;
        // Eight characters a step: where all sixteen bytes are code bytes,
        // the eight cells are read with no test of range; a step with a
        // byte that is not ends the run at the pair before it, its cells
        // taken from the step's lanes too.
        while (in_end - in >= 16 && room(8 * SO_ROOM)) {
            const __m128i v = R::code_moved16(in);
            const unsigned bad = R::not_code16(v);
            unsigned k = 0;
            alignas(16) uint16_t cell[8];
            _mm_store_si128(reinterpret_cast<__m128i *>(cell), R::cells8(v, by94));
            if (bad == 0) {
                // The eight values gathered into the lanes; where all of
                // them are of three bytes (Chinese text: all but Greek,
                // Cyrillic and a few signs), the bytes are made in the lanes
                // and stored eight words a step, each over the last byte of
                // the one before, the last as its three bytes.
                const __m128i c = R::cells8(v, by94);
                __m128i w = _mm_setzero_si128();
#define GI_U8_LANE(i)                                                                              \
    w = _mm_insert_epi16(w, tab[(size_t)_mm_extract_epi16(c, i) - R::CELL_BIAS], i)
                GI_U8_LANE(0); GI_U8_LANE(1); GI_U8_LANE(2); GI_U8_LANE(3);
                GI_U8_LANE(4); GI_U8_LANE(5); GI_U8_LANE(6); GI_U8_LANE(7);
#undef GI_U8_LANE
                // (No lane below U+0800: 0x7FF less each, saturated, is 0.)
                const __m128i below = _mm_subs_epu16(_mm_set1_epi16(0x7FF), w);
                if (_mm_movemask_epi8(_mm_cmpeq_epi16(below, _mm_setzero_si128())) == 0xFFFF) {
                    const __m128i six = _mm_set1_epi16(0x3F), cont = _mm_set1_epi16(0x80);
                    const __m128i b0 = _mm_or_si128(_mm_srli_epi16(w, 12), _mm_set1_epi16(0xE0));
                    const __m128i b1 =
                        _mm_or_si128(_mm_and_si128(_mm_srli_epi16(w, 6), six), cont);
                    const __m128i b2 = _mm_or_si128(_mm_and_si128(w, six), cont);
                    const __m128i b01 = _mm_or_si128(b0, _mm_slli_epi16(b1, 8));
                    alignas(16) uint32_t word[8];
                    _mm_store_si128(reinterpret_cast<__m128i *>(word), _mm_unpacklo_epi16(b01, b2));
                    _mm_store_si128(reinterpret_cast<__m128i *>(word + 4),
                                    _mm_unpackhi_epi16(b01, b2));
#pragma GCC unroll 7
                    for (unsigned j = 0; j < 7; j++)
                        memcpy(out + 3 * j, &word[j], 4);
                    memcpy(out + 21, &word[7], 2);
                    out[23] = (unsigned char)(word[7] >> 16);
                    in += 16;
                    out += 24;
                    continue;
                }
                for (; k < 8; k++)
                    if (!put_so(out, tab[(size_t)cell[k] - R::CELL_BIAS]))
                        break;
                in += 2 * k;
                if (k == 8)
                    continue;
                goto so_end;
            }
            const unsigned pairs = (unsigned)__builtin_ctz(bad) / 2;
#pragma GCC unroll 8
            for (; k < 7; k++) {
                if (k == pairs)
                    break;
                if (!put_so(out, tab[(size_t)cell[k] - R::CELL_BIAS]))
                    break;
            }
            in += 2 * k;
            goto so_end;
        }
        // Near the end of the input or of the room: one at a time.
        while (in_end - in >= 2 && room(SO_ROOM) && put_so(out, R::so_unit(tab, in)))
            in += 2;
    so_end:
        if (in == in_end || !room(SO_ROOM))
            goto done_so;
        // The commonest ways out of a run of SO, each read of the loop taken
        // whole: SI and an ASCII byte, and after them SO (a line's
        // designation of G1 perhaps in front of it) and a character, or a
        // line's designation and an ASCII byte; a designation of G1 (perhaps
        // with a redundant SO after it) and a character of the set it
        // designates.
        if (in[0] == SI) {
            if (in_end - in >= 2 && R::plain_ascii(in[1])) {
                // SI, x, SO and a character: the shift state, G1 and the
                // single shift after both reads are the ones before them.
                if (in_end - in >= 5 && in[2] == SO && room(1 + SO_ROOM)) {
                    unsigned char *o = out + 1;
                    if (put_so(o, R::so_unit(tab, in + 3))) {
                        out[0] = in[1];
                        out = o;
                        in += 5;
                        goto so_text;
                    }
                }
                // SI, a line feed and the next line's designation of G1,
                // then an ASCII byte or SO and a character: two reads, looked
                // for only where nine bytes hold the longer of them.
                if (in_end - in >= 9 && room(1 + SO_ROOM) && R::g1_designation_at(in + 2)) {
                    const uint16_t *const t = R::G1_TABLES.by_final[in[5]];
                    if (t != nullptr && R::plain_ascii(in[6])) {
                        tab = t;
                        out[0] = in[1];
                        out[1] = in[6];
                        out += 2;
                        in += 7;
                        goto ascii;
                    }
                    unsigned char *o = out + 1;
                    if (t != nullptr && in[6] == SO && put_so(o, R::so_unit(t, in + 7))) {
                        tab = t;
                        out[0] = in[1];
                        out = o;
                        in += 9;
                        goto so_text;
                    }
                }
                *out++ = in[1];
                in += 2;
                goto ascii;
            }
        } else if (in_end - in >= 7 && R::g1_designation_at(in)) {
            // The designation returns the reader to SO, with G1.
            if (const uint16_t *const t = R::G1_TABLES.by_final[in[3]]; t != nullptr) {
                const unsigned skip = in[4] == SO ? 5 : 4;
                if (put_so(out, R::so_unit(t, in + skip))) {
                    tab = t;
                    s._gset = 1;
                    in += skip + 2;
                    // Text that switches sets often switches again right
                    // after one character.
                    if (in != in_end && !R::code_byte(*in))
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
        // stood in, with the G set 1 in SO and 2 in SI.
        if (in_end - in >= 8) [[unlikely]] {
            const unsigned k = R::cns2_single_shift_at(in, s._g2);
            u = k != 0 ? R::so_unit(cns2_unicode_tab, in + k) : 0;
            if (u != 0 && room(SO_ROOM) && put_so(out, u)) {
                s._g2 = CS_CNS2;
                s._gset = s._gstate == PS_SO ? 1 : 2;
                in += k + 2;
                if (s._gstate == PS_SO)
                    goto so_text;
                goto ascii;
            }
        }
        // Escape sequences or shift functions, and the character after
        // them, as one read of the loop.
        {
            s._g1 = R::g1_of_table(tab);
            n = R::read_unit(s, after, in, in_end, &u);
            unsigned char *const next = n != 0 ? put(out, out_end, u) : nullptr;
            if (next == nullptr)
                goto done;
            s = after;
            tab = R::so_table(s._g1);
            out = next;
            in += n;
        }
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
            s._g1 = R::g1_of_table(tab);
            R::store_regs(cur, s);
        }
        inleft -= (size_t)(in - in0);
        outleft = (size_t)(out_end - out);
        in_ = reinterpret_cast<const char *>(in);
        out_ = out;
    }
};

#endif
