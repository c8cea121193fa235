// Nothing is allocated during a conversion call or a reset: allocation
// happens only at open. The allocator is wrapped in this program to count
// calls; the sanitizer build owns the allocator itself and skips this.
#include <errno.h>
#include <malloc.h>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"
#include "generic_iconv/iconv_common_impl.h"

#ifndef GI_SANITIZE
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

static long allocations;
static long releases;
static long fail_after = -1;  // the allocation that fails, counting from 0

static bool should_fail()
{
    if (fail_after < 0)
        return false;
    return fail_after-- == 0;
}

extern "C" void *malloc(size_t n)
{
    if (should_fail())
        return nullptr;
    allocations++;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
    if (should_fail())
        return nullptr;
    allocations++;
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n)
{
    allocations++;
    return __libc_realloc(p, n);
}
extern "C" void free(void *p)
{
    if (p)
        releases++;
    __libc_free(p);
}
#endif

namespace {

#ifdef GI_SANITIZE
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer owns the allocator"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

TEST(Allocation, NoneDuringConversionOrReset)
{
    SKIP_UNDER_SANITIZER();
#ifndef GI_SANITIZE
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
#endif
}

TEST(Allocation, FailedOpenLeavesNothingBehind)
{
    SKIP_UNDER_SANITIZER();
#ifndef GI_SANITIZE
    // The loader keeps the message of its last failure (the absent
    // transliteration library) until the next one: settle that first.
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
        // dlopen of the absent transliteration library may allocate and free
        // on its own; what matters is that everything allocated is released.
        EXPECT_EQ(allocations - a0, releases - r0) << "allocation " << k;
    }
    long a0 = allocations, r0 = releases;
    void *cd = _icv_open();
    ASSERT_NE(cd, (void *)-1);
    _icv_close(cd);
    EXPECT_EQ(allocations - a0, releases - r0);
#endif
}

} // namespace
