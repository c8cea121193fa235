// How the engine takes the transliteration library: once for the process,
// found by a state opened after it was installed, never silently missing
// from a state because memory ran short while it was loaded; and opens,
// conversions and closes on many threads at once.
//
// This program links the engine built to look for the library in the build
// tree, and points it at a folder of its own to install it there. It wraps
// the allocator to fail one allocation on demand; the sanitizer build owns
// the allocator and leaves that part out.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chunking.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/iconv_common_impl.h"
#include "host/icv_host.h"

#ifndef GI_SANITIZE
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);

static std::atomic<long> fail_after{-1};  // the allocation that fails, counting from 0

static bool should_fail()
{
    if (fail_after.load(std::memory_order_relaxed) < 0)
        return false;
    return fail_after.fetch_sub(1) == 0;
}

extern "C" void *malloc(size_t n)
{
    return should_fail() ? nullptr : __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
    return should_fail() ? nullptr : __libc_calloc(n, m);
}
#endif

namespace {

std::string convert_with(void *cd, const std::string &in)
{
    std::string out(in.size() * 8 + 16, '\0');
    const char *ip = in.data();
    size_t inleft = in.size();
    char *op = out.data();
    size_t outleft = out.size();
    EXPECT_NE(_icv_iconv(cd, &ip, &inleft, &op, &outleft), (size_t)-1);
    EXPECT_NE(_icv_iconv(cd, nullptr, nullptr, &op, &outleft), (size_t)-1);
    out.resize(out.size() - outleft);
    return out;
}

// U+20AC has no ISO-2022-CN form; the library proposes "EUR" for it.
const std::string TEXT = ucs2le({'a', 0x20AC, 0x4E2D});

std::string converted(int behavior)
{
    void *cd = _icv_open_attr(behavior, nullptr);
    EXPECT_NE(cd, (void *)-1);
    std::string out = convert_with(cd, TEXT);
    _icv_close(cd);
    return out;
}

void copy_file(const char *from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    ASSERT_TRUE(out.good());
}

// Runs first: nothing in this program has taken the library before.
TEST(TranslitLoading, TakenOnceInstalledAndNeverSilentlyMissing)
{
    char dir_template[] = "/tmp/gi_translit_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string lib = dir + "/ideo_approx.so.1";
    gi_set_translit_library_path(lib.c_str());

    // Absent: no transliteration, and no error.
    void *absent = _icv_open();
    ASSERT_NE(absent, (void *)-1);
    EXPECT_EQ(static_cast<generic_iconv_state *>(absent)->transliterate_fn, nullptr);
    EXPECT_EQ(hex(converted(CB_NON_ID_TRANSLITERATE)), hex(converted(0)));

    copy_file(IDEO_APPROX_PATH, lib);
    // Opens look for an absent library again once a second.
    usleep(1100000);

#ifndef GI_SANITIZE
    // Installed, and every allocation of the open that first loads it fails
    // in turn: each such open fails with ENOMEM or has the library.
    int failures = 0;
    for (long k = 0;; k++) {
        fail_after = k;
        errno = 0;
        void *cd = _icv_open();
        const bool injected = fail_after.exchange(-1) < 0;
        if (cd == (void *)-1) {
            EXPECT_EQ(errno, ENOMEM) << "allocation " << k;
            failures++;
            continue;
        }
        EXPECT_NE(static_cast<generic_iconv_state *>(cd)->transliterate_fn, nullptr)
            << "allocation " << k << " failed and the state lacks the library";
        _icv_close(cd);
        if (!injected)
            break;  // every allocation of the open has been failed once
    }
    EXPECT_GE(failures, 3);  // the record, both udata blocks, and the loader's own
#endif

    // A state opened after the library was installed has it, and uses it.
    void *cd = _icv_open_attr(CB_NON_ID_TRANSLITERATE, nullptr);
    ASSERT_NE(cd, (void *)-1);
    EXPECT_NE(static_cast<generic_iconv_state *>(cd)->transliterate_fn, nullptr);
    EXPECT_EQ(hex(convert_with(cd, TEXT)), "61 45 55 52 1B 24 29 41 0E 56 50 0F ");
    // The state opened while it was absent still lacks it, as it did.
    EXPECT_EQ(static_cast<generic_iconv_state *>(absent)->transliterate_fn, nullptr);
    _icv_close(absent);
    // Closing a state leaves the library to the others.
    void *other = _icv_open_attr(CB_NON_ID_TRANSLITERATE, nullptr);
    _icv_close(cd);
    EXPECT_EQ(hex(convert_with(other, TEXT)), "61 45 55 52 1B 24 29 41 0E 56 50 0F ");
    _icv_close(other);

    unlink(lib.c_str());
    rmdir(dir.c_str());
}

// Sixteen threads open, convert and close states of their own, and convert
// whole strings with the one-shot entry, all at once: the same bytes as one
// thread alone.
TEST(Threads, OpenConvertCloseAndOneShotOnSixteenThreads)
{
    gi_set_translit_library_path(IDEO_APPROX_PATH);
    std::string text;
    for (int i = 0; i < 200; i++)
        text += ucs2le({'a', 0x20AC, 0x4E2D, '\n', 0x4E0F, 0x3421, 0x0085});
    const std::string expected = converted(CB_NON_ID_TRANSLITERATE);
    void *cd = _icv_open_attr(CB_NON_ID_TRANSLITERATE, nullptr);
    const std::string expected_text = convert_with(cd, text);
    _icv_close(cd);
    std::string expected_str(text.size() * 8, '\0');
    size_t inleft = text.size(), outleft = expected_str.size();
    ASSERT_EQ(_icv_iconvstr(text.data(), &inleft, expected_str.data(), &outleft, 0), 200u * 2);
    expected_str.resize(expected_str.size() - outleft);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; i++) {
                void *c = _icv_open_attr(CB_NON_ID_TRANSLITERATE, nullptr);
                if (c == (void *)-1) {
                    mismatches++;
                    continue;
                }
                if (convert_with(c, i % 10 ? TEXT : text) != (i % 10 ? expected : expected_text))
                    mismatches++;
                _icv_close(c);
                std::string out(text.size() * 8, '\0');
                size_t il = text.size(), ol = out.size();
                _icv_iconvstr(text.data(), &il, out.data(), &ol, 0);
                out.resize(out.size() - ol);
                if (out != expected_str)
                    mismatches++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// The reverse module, loaded as a host loads it, decoding on sixteen threads
// at once, each with states of its own: the same text as one thread alone.
TEST(Threads, ReverseModuleOnSixteenThreads)
{
    icv_module m{};
    char err[ICV_HOST_ERR_MAX];
    ASSERT_EQ(icv_module_load(&m, GI_MODULE_DIR, "ISO-2022-CN", "UCS-2LE", err, sizeof err), 0)
        << err;
    std::string text;
    for (int i = 0; i < 100; i++)
        text += ucs2le({'a', 0x4E2D, '\n', 0x4E0F, 0x3421, 0x6587, 'b', 0x5344});
    void *enc = _icv_open();
    const std::string encoded = convert_with(enc, text);
    _icv_close(enc);
    auto decode = [&](std::string &out) {
        icv_conv c{};
        char e[ICV_HOST_ERR_MAX];
        if (icv_conv_open(&c, &m, 0, e, sizeof e) != 0)
            return false;
        out.assign(encoded.size() * 4 + 16, '\0');
        const char *ip = encoded.data();
        size_t inleft = encoded.size(), outleft = out.size();
        char *op = out.data();
        const bool ok = icv_conv_convert(&c, &ip, &inleft, &op, &outleft) != (size_t)-1 &&
                        icv_conv_reset(&c, &op, &outleft) != (size_t)-1;
        out.resize(out.size() - outleft);
        icv_conv_close(&c);
        return ok;
    };
    std::string expected;
    ASSERT_TRUE(decode(expected));
    ASSERT_EQ(hex(expected), hex(text));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++)
        threads.emplace_back([&] {
            std::string out;
            for (int i = 0; i < 100; i++)
                if (!decode(out) || out != expected)
                    mismatches++;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    icv_module_unload(&m);
}

}  // namespace

namespace {

// Two threads on one state: what no caller may do. Run only as the child of
// the test below, which checks that the thread sanitizer reports it.
TEST(ThreadsRace, DISABLED_TwoThreadsOnOneState)
{
    void *cd = _icv_open();
    const std::string text = ucs2le({'a', 0x4E2D, '\n', 0x4E0F});
    auto convert = [&] {
        for (int i = 0; i < 1000; i++)
            convert_with(cd, text);
    };
    std::thread a(convert), b(convert);
    a.join();
    b.join();
    _icv_close(cd);
}

#ifdef GI_TSAN
// The positive control of the thread tests: this build does report a race.
TEST(Threads, TheSanitizerReportsARaceOnOneState)
{
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = '\0';
    const std::string cmd = std::string("'") + self +
                            "' --gtest_also_run_disabled_tests "
                            "--gtest_filter=ThreadsRace.DISABLED_TwoThreadsOnOneState 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output.append(buf, n);
    const int status = pclose(p);
    EXPECT_NE(status, 0);
    EXPECT_NE(output.find("ThreadSanitizer: data race"), std::string::npos) << output;
}
#endif

}  // namespace
