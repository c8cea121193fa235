// The choice of the runs' vector width (gi_vector.h).
#include "generic_iconv/gi_vector.h"

#include <cpuid.h>
#include <stdlib.h>
#include <string.h>

namespace {

// AVX2 runs where the processor has it and the operating system saves the
// vector registers' upper halves (XCR0 bits 1 and 2, readable with XGETBV
// once OSXSAVE says so). XGETBV is executed only then.
bool avx2_supported()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const unsigned OSXSAVE = 1u << 27, AVX = 1u << 28;
    if ((c & (OSXSAVE | AVX)) != (OSXSAVE | AVX))
        return false;
    unsigned xcr0_lo, xcr0_hi;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6) != 6)
        return false;
    if (__get_cpuid_max(0, nullptr) < 7)
        return false;
    __cpuid_count(7, 0, a, b, c, d);
    const unsigned AVX2 = 1u << 5;
    return (b & AVX2) != 0;
}

unsigned chosen_at_load()
{
    const unsigned best = gi_vector_bytes_supported();
    const char *const force = secure_getenv("ICONV_CN_VECTOR");
    if (force != nullptr && strcmp(force, "sse2") == 0)
        return 16;
    return best;
}

}  // namespace

unsigned gi_vector_bytes_supported()
{
    return avx2_supported() ? 32 : 16;
}

unsigned gi_vector_bytes = chosen_at_load();

unsigned gi_set_vector_bytes(unsigned bytes)
{
    const unsigned was = gi_vector_bytes;
    gi_vector_bytes = bytes == 32 && gi_vector_bytes_supported() == 32 ? 32 : 16;
    return was;
}
