// The AVX2 kernels of ascii_vector.h. Every function here that uses the
// 256-bit registers carries the target attribute itself, rather than the
// file being compiled for AVX2 as a whole: nothing else of this file (and no
// inline function of a header it includes) may come out as AVX2 code that a
// caller on another machine would reach.
#include "encodings/ascii_vector.h"

#include <immintrin.h>
#include <string.h>

#define GI_AVX2 __attribute__((target("avx2")))
#define GI_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace {

struct stop_set {
    __m256i s1, s2, s3, s4;
};

GI_AVX2_INLINE stop_set make_stop_set(uint32_t stops)
{
    return {_mm256_set1_epi8((char)(stops & 0xFF)), _mm256_set1_epi8((char)(stops >> 8 & 0xFF)),
            _mm256_set1_epi8((char)(stops >> 16 & 0xFF)), _mm256_set1_epi8((char)(stops >> 24))};
}

// Bit i set for each of the 32 bytes of v that is not plain: NUL and the
// bytes from 0x80 up are below 1 as signed bytes; the stops compare equal.
GI_AVX2_INLINE unsigned not_plain32(__m256i v, const stop_set &s)
{
    __m256i bad = _mm256_cmpgt_epi8(_mm256_set1_epi8(1), v);
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi8(v, s.s1));
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi8(v, s.s2));
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi8(v, s.s3));
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi8(v, s.s4));
    return (unsigned)_mm256_movemask_epi8(bad);
}

// The three ways of a unit from input to output. Each gives the 32 units at
// p as 32 bytes, the form that not_plain32 tests (`bytes32`), writes them
// (`put32`), and writes the first k < 32 of them with no byte beyond
// (`put_short`): two stores of 16, 8 or 4 units that overlap where k is not
// their sum, each made afresh from the input, which is still at hand.

struct units_to_bytes {
    static constexpr size_t IN = 2, OUT = 1;
    // Units above 0xFF saturate to 0xFF and those from 0x8000 up to 0: not
    // plain either way, as the units 0x80-0xFF themselves are.
    static GI_AVX2_INLINE __m256i bytes32(const unsigned char *p)
    {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        // The pack works within each 128-bit lane: a's low, b's low, a's
        // high, b's high eight, put in order.
        return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    }
    static GI_AVX2_INLINE void put32(const unsigned char *, unsigned char *q, __m256i bytes)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q), bytes);
    }
    static GI_AVX2_INLINE __m128i bytes16(const unsigned char *p)
    {
        return _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
    }
    static GI_AVX2_INLINE __m128i bytes8(const unsigned char *p)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        return _mm_packus_epi16(v, v);
    }
    static GI_AVX2_INLINE void put_short(const unsigned char *p, unsigned char *q, unsigned k)
    {
        if (k >= 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q), bytes16(p));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q + k - 16), bytes16(p + 2 * (k - 16)));
        } else if (k >= 8) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(q), bytes8(p));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(q + k - 8), bytes8(p + 2 * (k - 8)));
        } else {
            for (unsigned j = 0; j < k; j++)
                q[j] = p[2 * j];
        }
    }
};

struct bytes_to_units {
    static constexpr size_t IN = 1, OUT = 2;
    static GI_AVX2_INLINE __m256i bytes32(const unsigned char *p)
    {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    static GI_AVX2_INLINE void put32(const unsigned char *, unsigned char *q, __m256i bytes)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q),
                            _mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + 32),
                            _mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes, 1)));
    }
    static GI_AVX2_INLINE __m256i units16(const unsigned char *p)
    {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
    static GI_AVX2_INLINE __m128i units8(const unsigned char *p)
    {
        return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
    }
    static GI_AVX2_INLINE void put_short(const unsigned char *p, unsigned char *q, unsigned k)
    {
        if (k >= 16) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(q), units16(p));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + 2 * (k - 16)), units16(p + k - 16));
        } else if (k >= 8) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q), units8(p));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q + 2 * (k - 8)), units8(p + k - 8));
        } else {
            for (unsigned j = 0; j < k; j++) {
                q[2 * j] = p[j];
                q[2 * j + 1] = 0;
            }
        }
    }
};

struct bytes_to_bytes {
    static constexpr size_t IN = 1, OUT = 1;
    static GI_AVX2_INLINE __m256i bytes32(const unsigned char *p)
    {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    static GI_AVX2_INLINE void put32(const unsigned char *, unsigned char *q, __m256i bytes)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q), bytes);
    }
    static GI_AVX2_INLINE void put_short(const unsigned char *p, unsigned char *q, unsigned k)
    {
        if (k >= 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q + k - 16),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k - 16)));
        } else if (k >= 8) {
            uint64_t a, b;
            memcpy(&a, p, 8);
            memcpy(&b, p + k - 8, 8);
            memcpy(q, &a, 8);
            memcpy(q + k - 8, &b, 8);
        } else {
            for (unsigned j = 0; j < k; j++)
                q[j] = p[j];
        }
    }
};

template <class Form>
GI_AVX2_INLINE size_t plain_run(const unsigned char *in, unsigned char *out, size_t n,
                                uint32_t stops)
{
    const stop_set s = make_stop_set(stops);
    size_t i = 0;
    for (; n - i >= 32; i += 32) {
        const unsigned char *const p = in + Form::IN * i;
        unsigned char *const q = out + Form::OUT * i;
        const __m256i v = Form::bytes32(p);
        const unsigned bad = not_plain32(v, s);
        if (bad != 0) {
            const unsigned k = (unsigned)__builtin_ctz(bad);
            Form::put_short(p, q, k);
            return i + k;
        }
        Form::put32(p, q, v);
    }
    if (i == n)
        return n;
    // The last units, fewer than 32: the step over the last 32 of the n,
    // whose first ones are written already (the same bytes again).
    const size_t left = n - i, back = 32 - left;
    const unsigned char *const p = in + Form::IN * (n - 32);
    const __m256i v = Form::bytes32(p);
    const unsigned bad = not_plain32(v, s) >> back;
    if (bad != 0) {
        const unsigned k = (unsigned)__builtin_ctz(bad);
        Form::put_short(in + Form::IN * i, out + Form::OUT * i, k);
        return i + k;
    }
    Form::put32(p, out + Form::OUT * (n - 32), v);
    return n;
}

}  // namespace

GI_AVX2 size_t ascii_units_to_bytes_avx2(const unsigned char *in, unsigned char *out, size_t n,
                                         uint32_t stops)
{
    return plain_run<units_to_bytes>(in, out, n, stops);
}

GI_AVX2 size_t ascii_bytes_to_units_avx2(const unsigned char *in, unsigned char *out, size_t n,
                                         uint32_t stops)
{
    return plain_run<bytes_to_units>(in, out, n, stops);
}

GI_AVX2 size_t ascii_bytes_to_bytes_avx2(const unsigned char *in, unsigned char *out, size_t n,
                                         uint32_t stops)
{
    return plain_run<bytes_to_bytes>(in, out, n, stops);
}
