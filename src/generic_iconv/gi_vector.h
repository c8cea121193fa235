// The width of the vector steps that the runs take over ASCII, chosen once
// when the code is loaded: 32 bytes (AVX2) where the processor and the
// operating system run them, else 16 (SSE2, which every x86-64 processor
// has). The SSE2 steps stay the runs' own; the wider ones are kernels apart
// (encodings/ascii_vector.h) that a run calls once a run of ASCII is long.
//
// The environment variable ICONV_CN_VECTOR=sse2, read at load, keeps the
// 16-byte steps on a machine that has wider ones (a set-user-ID program
// ignores it): the output is the same either way, only the speed differs.
#ifndef GI_VECTOR_H
#define GI_VECTOR_H

// 16 or 32. Zero only before the load-time choice has run, which the runs
// take as 16.
extern unsigned gi_vector_bytes;

// The widest steps this processor and operating system run, whatever the
// environment says.
unsigned gi_vector_bytes_supported();

// For the tests and the benchmarks, which run both widths in one process:
// sets the width (16, or 32 where supported, else 16) and returns the one
// before. Not for use while another thread converts.
unsigned gi_set_vector_bytes(unsigned bytes);

#endif
