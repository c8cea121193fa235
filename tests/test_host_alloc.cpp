// Loading a module when memory runs out: the host allocates nothing itself,
// but the dynamic loader does, in dlopen and in reporting its errors, and so
// does the module's open, through which the host asks it its pair. Every
// allocation of a load fails in turn; each load either succeeds whole or
// fails with a message naming the module, leaves the record cleared and the
// module not loaded, and nothing stays allocated.
//
// The program defines the allocator's entry points, which the dynamic loader
// calls too, and passes on to the C library's, or under a sanitizer to the
// sanitizer's (whose own definitions give way to these).
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "host/icv_host.h"

#if defined(GI_TSAN)
// ThreadSanitizer calls the allocator before it has started: it cannot pass
// on to itself from there. The test is for the other builds.
#elif defined(GI_SANITIZE)
#define GI_REAL(name) __interceptor_##name
#else
#define GI_REAL(name) __libc_##name
#endif
static long allocations;
static long releases;
static long fail_after = -1;  // the allocation that fails, counting from 0

[[maybe_unused]] static bool should_fail()
{
    if (fail_after < 0)
        return false;
    return fail_after-- == 0;
}

#ifdef GI_REAL
extern "C" void *GI_REAL(malloc)(size_t);
extern "C" void *GI_REAL(calloc)(size_t, size_t);
extern "C" void *GI_REAL(realloc)(void *, size_t);
extern "C" void GI_REAL(free)(void *);

extern "C" void *malloc(size_t n)
{
    if (should_fail())
        return nullptr;
    void *p = GI_REAL(malloc)(n);
    allocations += p != nullptr;
    return p;
}
extern "C" void *calloc(size_t n, size_t m)
{
    if (should_fail())
        return nullptr;
    void *p = GI_REAL(calloc)(n, m);
    allocations += p != nullptr;
    return p;
}
extern "C" void *realloc(void *p, size_t n)
{
    if (p == nullptr)
        return malloc(n);
    if (n == 0) {
        free(p);
        return nullptr;
    }
    if (should_fail())
        return nullptr;
    return GI_REAL(realloc)(p, n);
}
extern "C" void free(void *p)
{
    releases += p != nullptr;
    GI_REAL(free)(p);
}
#endif

namespace {

bool is_cleared(const icv_module &m)
{
    return m.handle == nullptr && m.lib_version == 0 && m.open == nullptr && m.iconv == nullptr &&
           m.close == nullptr && m.open_attr == nullptr && m.iconvstr == nullptr &&
           m.iconvctl == nullptr;
}

// Whether the loader still has the file loaded.
bool is_loaded(const char *path)
{
    void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr)
        dlclose(h);
    return h != nullptr;
}

// A loaded module converts: "a" to "a" either way.
void expect_works(const icv_module &m)
{
    void *cd = m.open();
    ASSERT_NE(cd, (void *)-1);
    char in[] = "a\0", out[8];
    const char *ip = in;
    char *op = out;
    size_t inleft = 2, outleft = sizeof out;
    EXPECT_NE(m.iconv(cd, &ip, &inleft, &op, &outleft), (size_t)-1);
    m.close(cd);
}

TEST(HostAllocation, EveryFailedAllocationOfALoadFailsItCleanly)
{
#ifndef GI_REAL
    GTEST_SKIP() << "the allocator is ThreadSanitizer's own";
#endif
    // By path, and by pair, where the host also opens a conversion of the
    // module to ask which pair it converts.
    const struct {
        const char *path;
        const char *from, *to;  // null: loaded by path
    } loads[] = {
        {GI_MODULE_PATH, nullptr, nullptr},
        {GI_REVERSE_MODULE_PATH, nullptr, nullptr},
        {GI_MODULE_PATH, "UCS-2LE", "ISO-2022-CN"},
        {GI_REVERSE_MODULE_PATH, "ISO-2022-CN", "UCS-2LE"},
    };
    for (const auto &l : loads) {
        const char *path = l.path;
        SCOPED_TRACE(std::string(path) + (l.from != nullptr ? " by pair" : " by path"));
        auto load = [&](icv_module *m, char *err, size_t errlen) {
            return l.from != nullptr ? icv_module_load(m, GI_MODULE_DIR, l.from, l.to, err, errlen)
                                     : icv_module_load_path(m, path, err, errlen);
        };
        // The first loads settle what the loader keeps for the process.
        char err[ICV_HOST_ERR_MAX];
        icv_module m;
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(load(&m, err, sizeof err), 0) << err;
            icv_module_unload(&m);
            ASSERT_FALSE(is_loaded(path));
        }

        const long a0 = allocations, r0 = releases;
        ASSERT_EQ(load(&m, err, sizeof err), 0) << err;
        const long in_load = allocations - a0;
        icv_module_unload(&m);
        const long live = (allocations - a0) - (releases - r0);
        EXPECT_EQ(live, 0) << "a load and unload leave blocks behind";
        EXPECT_GT(in_load, 0) << "the loader allocated nothing: the test shows nothing";

        long failed = 0;
        for (long k = 0; k < in_load + 2; k++) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            const long a1 = allocations, r1 = releases;
            err[0] = '\0';
            fail_after = k;
            const int r = load(&m, err, sizeof err);
            const int e = errno;
            fail_after = -1;
            if (r == 0) {
                // The loader got by without it: the module is whole.
                EXPECT_NE(m.open, nullptr);
                expect_works(m);
                icv_module_unload(&m);
            } else {
                failed++;
                EXPECT_EQ(r, -1);
                EXPECT_NE(strstr(err, path), nullptr) << err;
                // The loader's failures, or the module's open failing.
                EXPECT_TRUE(e == ENOEXEC || (l.from != nullptr && e == ENOMEM)) << strerror(e);
                EXPECT_TRUE(is_cleared(m));
            }
            // (The loader keeps its last message until the next call into
            // it, which this is.)
            EXPECT_FALSE(is_loaded(path)) << "half-loaded after: " << err;
            EXPECT_EQ(allocations - a1, releases - r1) << "blocks left after: " << err;
        }
        EXPECT_GT(failed, 0) << "no failed allocation failed a load";

        // And loading works again afterwards.
        ASSERT_EQ(load(&m, err, sizeof err), 0) << err;
        expect_works(m);
        icv_module_unload(&m);
    }
}

}  // namespace
