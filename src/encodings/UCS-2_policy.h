// UCS-2LE as a policy of the conversion loop (generic_iconv_loop.h): the
// bodies that the descriptor's slots call, inlined into a pair's own loop,
// as its source and as its target.
#ifndef UCS_2_POLICY_H
#define UCS_2_POLICY_H

#include <emmintrin.h>
#include <stdint.h>
#include <string.h>

#include "encodings/UCS-2.h"
#include "encodings/UCS-2_reader.h"
#include "encodings/UCS-2_writer.h"
#include "encodings/ascii_vector.h"
#include "generic_iconv/generic_iconv.h"

struct ucs2le_source {
    static constexpr bool by_descriptor = false;
    static constexpr bool composes = false;  // taken only without a compose table
    unicode_udata *u;

    explicit ucs2le_source(const generic_iconv_state *st)
        : u(static_cast<unicode_udata *>(st->from_enc_udata))
    {}
    // UCS-2LE keeps no shift state: nothing to snapshot.
    void save() {}
    void restore() {}
    ssize_t read(generic_iconv_state *st, const unsigned char *in, size_t left, unsigned *inc)
    {
        return read_ucs2_char_body(st, u, in, left, inc);
    }
    int to_ucs4(unsigned *ucs4, unsigned *len, unsigned inc)
    {
        return ucs2_inc_to_ucs4_body(ucs4, len, inc);
    }
    // Hex restoration only: through the descriptor.
    int hex_to_int(unsigned inc) { return ucs2le_desc.hex_to_int(inc); }
    const unsigned *illegal_prefix() const { return ucs2le_desc.illegal_prefix; }
    const unsigned *non_id_prefix() const { return ucs2le_desc.non_id_prefix; }
    bool has_snapshot() const { return false; }
};

struct ucs2le_target {
    static constexpr bool decomposes = false;  // taken only without a compose table
    unicode_udata *u;

    explicit ucs2le_target(const generic_iconv_state *st)
        : u(static_cast<unicode_udata *>(st->to_enc_udata))
    {}
    // UCS-2LE keeps no shift state: nothing to snapshot.
    void save() {}
    void restore() {}
    ssize_t write(generic_iconv_state *st, unsigned inc, unsigned char *out, size_t room)
    {
        return output_ucs2_char_body(st, u, inc, out, room);
    }
    int from_ucs4(unsigned *inc, const unsigned *ucs4, unsigned len)
    {
        return ucs4_to_ucs2_inc_body(inc, ucs4, len);
    }
};

// UCS-2LE as the Unicode side of a pair's run (see the runs under
// src/pairs): every character one unit of two bytes, low byte first.
struct ucs2le_run_units {
    static constexpr unsigned width = 2;  // bytes of every character

    // A value this form writes as it stands.
    static constexpr bool holds(unsigned u) { return !ucs2_unit_is_illegal(u); }
    // The character u (one this form holds) at p.
    static inline __attribute__((always_inline)) void store(unsigned char *p, unsigned u)
    {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        const uint16_t v = (uint16_t)u;
        memcpy(p, &v, 2);
#else
        p[0] = (unsigned char)u;
        p[1] = (unsigned char)(u >> 8);
#endif
    }
    // The sixteen ASCII bytes at in as sixteen characters at out.
    static inline __attribute__((always_inline)) void widen16(const unsigned char *in,
                                                              unsigned char *out)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_unpackhi_epi8(v, zero));
    }
    // The n ASCII bytes at in (n < 16) as n characters at out, writing no
    // byte beyond them: two stores of eight or four units that overlap where
    // n is not their sum.
    static inline __attribute__((always_inline)) void widen_short(const unsigned char *in,
                                                                  unsigned char *out, unsigned n)
    {
        const __m128i zero = _mm_setzero_si128();
        if (n >= 8) {
            const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in));
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + n - 8));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi8(a, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * n - 16),
                             _mm_unpacklo_epi8(b, zero));
        } else if (n >= 4) {
            uint32_t a, b;
            memcpy(&a, in, 4);
            memcpy(&b, in + n - 4, 4);
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out),
                             _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)a), zero));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 2 * n - 8),
                             _mm_unpacklo_epi8(_mm_cvtsi32_si128((int)b), zero));
        } else {
            for (unsigned i = 0; i < n; i++)
                store(out + 2 * i, in[i]);
        }
    }
    // After a step of widen16: the rest of a long run of ASCII bytes, 0x01 to
    // 0x7F but Stop1 to Stop3, as characters in wider steps where the machine
    // has them (ascii_vector.h); in and out move past what they converted.
    // True when they stopped before a byte that is not such ASCII.
    template <unsigned Stop1, unsigned Stop2, unsigned Stop3>
    static inline __attribute__((always_inline)) bool
    widen_wide(const unsigned char *&in, unsigned char *&out, const unsigned char *in_end,
               const unsigned char *out_end)
    {
        return ascii_bytes_to_units_wide(in, out, in_end, out_end,
                                         ascii_stops(Stop1, Stop2, Stop3, 0));
    }
    // (As a run's source.) The reader has decided the byte order, which it
    // does at its first unit.
    static bool ready(const void *udata)
    {
        return static_cast<const unicode_udata *>(udata)->_endian_set;
    }

    // ASCII that a target writes as its own bytes: units 0x01..0x7F but the
    // three controls Stop1..Stop3 and, when `last_ends`, Last.
    // Which of eight units are not such ASCII: bit 2k + 1 for unit k.
    template <unsigned Stop1, unsigned Stop2, unsigned Stop3, unsigned Last>
    static inline __attribute__((always_inline)) unsigned not_plain_ascii8(__m128i v,
                                                                           bool last_ends)
    {
        // A unit of 0x80 or more sets its high byte's top bit once 0x7F80 is
        // added with saturation.
        __m128i bad = _mm_adds_epu16(v, _mm_set1_epi16(0x7F80));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_setzero_si128()));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_set1_epi16(Stop1)));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_set1_epi16(Stop2)));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_set1_epi16(Stop3)));
        if (last_ends)
            bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_set1_epi16(Last)));
        return (unsigned)_mm_movemask_epi8(bad) & 0xAAAA;
    }

    // The character at p.
    static unsigned load(const unsigned char *p)
    {
        return (unsigned)p[1] << 8 | p[0];
    }

    // Such ASCII as its own bytes, eight units a step, for as long as the
    // input holds eight and the room eight bytes (in a long run, wider steps
    // where the machine has them, which may go on to the end of the input or
    // the room); stops before the first unit that is not such ASCII and
    // writes no byte beyond it. Returns whether it stopped at such a unit.
    template <unsigned Stop1, unsigned Stop2, unsigned Stop3, unsigned Last>
    static inline __attribute__((always_inline)) bool
    ascii8_run(const unsigned char *&in, unsigned char *&out, const unsigned char *in_end,
               const unsigned char *out_end, bool last_ends)
    {
        unsigned steps = 0;
        while ((uintptr_t)in + 16 <= (uintptr_t)in_end &&
               (uintptr_t)out + 8 <= (uintptr_t)out_end) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
            const __m128i bytes = _mm_packus_epi16(v, v);
            const unsigned bad = not_plain_ascii8<Stop1, Stop2, Stop3, Last>(v, last_ends);
            if (bad == 0) {
                _mm_storel_epi64(reinterpret_cast<__m128i *>(out), bytes);
                in += 16;
                out += 8;
                // A run this long goes on in wider steps where the machine
                // has them; only after two steps, since runs of ASCII between
                // Chinese words are often ten units or so, and a call that
                // the next unit already ends costs more than it saves.
                if (++steps == 2 && ascii_units_to_bytes_wide(
                                        in, out, in_end, out_end,
                                        ascii_stops(Stop1, Stop2, Stop3, last_ends ? Last : 0)))
                    return true;
                continue;
            }
            // The units before the first that is not plain ASCII, and no
            // byte beyond them.
            const unsigned k = (unsigned)__builtin_ctz(bad) / 2;
            uint64_t b = (uint64_t)_mm_cvtsi128_si64(bytes);
            for (unsigned i = 0; i < k; i++, b >>= 8)
                out[i] = (unsigned char)b;
            in += 2 * k;
            out += k;
            return true;
        }
        return false;
    }

    // (As a run's target.) After a run wrote characters: the writer's state,
    // as its own first character would leave it.
    static void written(unicode_udata *u)
    {
        if (!u->_endian_set)
            assign_endianness(u);
    }
};

#endif
