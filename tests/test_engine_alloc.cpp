// Nothing is allocated during a conversion call or a reset: allocation
// happens only at open, and an open whose allocation fails leaves nothing
// behind. The allocator is wrapped in this program to count calls and to
// fail one on demand, in the sanitizer build too.
#include <errno.h>
#include <malloc.h>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"
#include "generic_iconv/iconv_common_impl.h"

// Without sanitizers the program defines the allocator's entry points and
// passes on to the C library's; under a sanitizer, which owns the allocator,
// the link wraps the calls of the code under test instead (--wrap).
#ifdef GI_SANITIZE
#define GI_ALLOC(name) __wrap_##name
#define GI_REAL(name) __real_##name
#else
#define GI_ALLOC(name) name
#define GI_REAL(name) __libc_##name
#endif
extern "C" void *GI_REAL(malloc)(size_t);
extern "C" void *GI_REAL(calloc)(size_t, size_t);
extern "C" void *GI_REAL(realloc)(void *, size_t);
extern "C" void GI_REAL(free)(void *);

static long allocations;
static long releases;
static long fail_after = -1;  // the allocation that fails, counting from 0

static bool should_fail()
{
    if (fail_after < 0)
        return false;
    return fail_after-- == 0;
}

extern "C" void *GI_ALLOC(malloc)(size_t n)
{
    if (should_fail())
        return nullptr;
    allocations++;
    return GI_REAL(malloc)(n);
}
extern "C" void *GI_ALLOC(calloc)(size_t n, size_t m)
{
    if (should_fail())
        return nullptr;
    allocations++;
    return GI_REAL(calloc)(n, m);
}
extern "C" void *GI_ALLOC(realloc)(void *p, size_t n)
{
    allocations++;
    return GI_REAL(realloc)(p, n);
}
extern "C" void GI_ALLOC(free)(void *p)
{
    if (p)
        releases++;
    GI_REAL(free)(p);
}

namespace {

TEST(Allocation, NoneDuringConversionOrReset)
{
    // Every kind of character and ending: ASCII, GB 2312, CNS planes 1-3,
    // line feeds, an unrepresentable character, a mark, a surrogate, an odd byte.
    std::string text = ucs2le({0x41, 0x4E2D, 0x0A, 0x02CA, 0x4E0F, 0x3421, 0x0085, 0xFEFF, 0x42});
    std::string out(4096, '\0');
    for (const encoding_desc *to : {&ucs2le_desc, &iso2022cn_desc}) {
        generic_iconv_state *st = open_state(&ucs2le_desc, to);
        const std::string inputs[] = {text, text + ucs2le({0xD800}), text + "x"};
        long before = allocations;
        for (const std::string &in : inputs) {
            for (size_t room : {size_t(1), size_t(7), size_t(4096)}) {
                const char *ip = in.data();
                size_t inleft = in.size();
                char *op = out.data();
                size_t outleft = room;
                _generic_iconv(st, &ip, &inleft, &op, &outleft);
                op = out.data();
                outleft = room;
                _generic_iconv(st, nullptr, nullptr, &op, &outleft);
                _generic_iconv(st, nullptr, nullptr, nullptr, nullptr);
            }
        }
        EXPECT_EQ(allocations, before);
        close_state(st);
    }
}

TEST(Allocation, FailedOpenLeavesNothingBehind)
{
    // The first open takes the process's view of the transliteration
    // library (absent here): settle that first.
    _icv_close(_icv_open());
    // Fail the first, second and third allocation of an open in turn: the
    // state record, the source's block, the target's block.
    for (long k = 0; k < 3; k++) {
        long a0 = allocations, r0 = releases;
        fail_after = k;
        errno = 0;
        void *cd = _icv_open();
        fail_after = -1;
        EXPECT_EQ(cd, (void *)-1) << "allocation " << k;
        EXPECT_EQ(errno, ENOMEM) << "allocation " << k;
        // Whatever was allocated is released.
        EXPECT_EQ(allocations - a0, releases - r0) << "allocation " << k;
    }
    long a0 = allocations, r0 = releases;
    void *cd = _icv_open();
    ASSERT_NE(cd, (void *)-1);
    _icv_close(cd);
    EXPECT_EQ(allocations - a0, releases - r0);
}

}  // namespace
