// Wide vector steps over plain ASCII, for the runs of the pairs: kernels
// that carry no state, each returning where it stopped, for the caller to
// go on with its own 16-byte (SSE2) steps and its byte loop.
//
// Plain ASCII here is 0x01-0x7F but up to four stop bytes, which the caller
// packs into `stops`, one a byte (a slot it does not need holds 0, which
// stops anyway). A kernel converts the plain units at the start of the n
// units at in (n >= 32, which the input and the room both hold), 32 a step:
// it returns their number, k, having written their output and no byte
// beyond it; k < n when the unit at k is not plain.
//
// The kernels are AVX2 code, compiled for it function by function, and must
// be called only where gi_vector_bytes is 32 (generic_iconv/gi_vector.h). The
// `*_wide` helpers below do that, after a run's first 16-byte step: a short
// run of ASCII never pays for the call.
#ifndef ASCII_VECTOR_H
#define ASCII_VECTOR_H

#include <stddef.h>
#include <stdint.h>

#include "generic_iconv/gi_vector.h"

// The stop bytes s1 to s4 packed for a kernel.
constexpr uint32_t ascii_stops(unsigned char s1, unsigned char s2, unsigned char s3,
                               unsigned char s4)
{
    return s1 | (uint32_t)s2 << 8 | (uint32_t)s3 << 16 | (uint32_t)s4 << 24;
}

// Units of two bytes, low byte first, as one byte each (UCS-2LE and UTF-16LE
// to an encoding that writes ASCII as itself). A unit of 0x80 or more is not
// plain.
size_t ascii_units_to_bytes_avx2(const unsigned char *in, unsigned char *out, size_t n,
                                 uint32_t stops);
// Bytes as units of two bytes, low byte first (the other way).
size_t ascii_bytes_to_units_avx2(const unsigned char *in, unsigned char *out, size_t n,
                                 uint32_t stops);
// Bytes as themselves (UTF-8 on one side, ISO-2022-CN on the other).
size_t ascii_bytes_to_bytes_avx2(const unsigned char *in, unsigned char *out, size_t n,
                                 uint32_t stops);

// Below this many units left a wide step is not tried: the call and the
// 16-byte steps that end the run would cost what the step saves.
constexpr size_t ASCII_WIDE_MIN = 32;

// The runs' calls: the kernel over what both the input and the room hold,
// where the machine runs it and enough is left; in and out move past what it
// converted. True when it stopped before a unit that is not plain (the run
// of ASCII is over), false when it did nothing or the input or the room
// ended.
inline __attribute__((always_inline)) bool
ascii_units_to_bytes_wide(const unsigned char *&in, unsigned char *&out,
                          const unsigned char *in_end, const unsigned char *out_end, uint32_t stops)
{
    if (gi_vector_bytes != 32)
        return false;
    const size_t in_n = (size_t)(in_end - in) / 2, out_n = (size_t)(out_end - out);
    const size_t n = in_n < out_n ? in_n : out_n;
    if (n < ASCII_WIDE_MIN)
        return false;
    const size_t k = ascii_units_to_bytes_avx2(in, out, n, stops);
    in += 2 * k;
    out += k;
    return k < n;
}

inline __attribute__((always_inline)) bool
ascii_bytes_to_units_wide(const unsigned char *&in, unsigned char *&out,
                          const unsigned char *in_end, const unsigned char *out_end, uint32_t stops)
{
    if (gi_vector_bytes != 32)
        return false;
    const size_t in_n = (size_t)(in_end - in), out_n = (size_t)(out_end - out) / 2;
    const size_t n = in_n < out_n ? in_n : out_n;
    if (n < ASCII_WIDE_MIN)
        return false;
    const size_t k = ascii_bytes_to_units_avx2(in, out, n, stops);
    in += k;
    out += 2 * k;
    return k < n;
}

inline __attribute__((always_inline)) bool
ascii_bytes_to_bytes_wide(const unsigned char *&in, unsigned char *&out,
                          const unsigned char *in_end, const unsigned char *out_end, uint32_t stops)
{
    if (gi_vector_bytes != 32)
        return false;
    const size_t in_n = (size_t)(in_end - in), out_n = (size_t)(out_end - out);
    const size_t n = in_n < out_n ? in_n : out_n;
    if (n < ASCII_WIDE_MIN)
        return false;
    const size_t k = ascii_bytes_to_bytes_avx2(in, out, n, stops);
    in += k;
    out += k;
    return k < n;
}

#endif
