// The loadable module as a host sees it: loaded from the module directory,
// driven only through its exported entry points.
#include <errno.h>
#include <stdio.h>

#include <random>
#include <set>

#include "chunking.h"
#include "generic_iconv/iconv_common_impl.h"
#include "host/icv_host.h"
#include "module_file.h"

namespace {

// Checks one loaded module through function pointers, then the same file on disk. The fixture
// loads it once for the suite and keeps it in a static member that its tests share, so each test
// opens and closes its own descriptors and leaves the module loaded. The control tests follow one
// behaviour word through a chain of requests, and the string tests run a table of inputs, rooms
// and expected results. The ModuleFile tests need no loaded module: they look at the file's
// symbols and dependencies.
class Module : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char err[ICV_HOST_ERR_MAX];
        ASSERT_EQ(icv_module_load(&m, GI_MODULE_DIR, "UCS-2LE", "ISO-2022-CN", err, sizeof err), 0)
            << err;
    }
    static void TearDownTestSuite() { icv_module_unload(&m); }
    static icv_module m;
};
icv_module Module::m;

#define D_GB "\x1B$)A"
// SO and SI stay separate literals because a hex escape takes every hex digit after it: SI "B" is
// two bytes, while "\x0FB" would be one escape.
#define SO "\x0E"
#define SI "\x0F"

TEST_F(Module, VersionAndExtensions)
{
    EXPECT_EQ(m.lib_version, 1);
    // The tests below call through these three pointers without checking them again.
    EXPECT_NE(m.open_attr, nullptr);
    EXPECT_NE(m.iconvstr, nullptr);
    EXPECT_NE(m.iconvctl, nullptr);
}

TEST_F(Module, ControlRequests)
{
    void *cd = m.open_attr(0x4000, nullptr);
    ASSERT_NE(cd, (void *)-1);
    int v = -1;
    EXPECT_EQ(m.iconvctl(cd, CTL_GET_TRANSLIT, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(m.iconvctl(cd, CTL_GET_BEHAVIOR, &v), 0);
    EXPECT_EQ(v, 0x4000);

    // request, argument in, then expected behaviour word and what a get returns
    struct {
        int request;
        // A get starts from -1 here, so one that stores nothing can't pass for an answer of 0 or
        // 1.
        int arg;
        int behavior;
        // -1 marks a set request, whose argument is not compared afterwards.
        int answer;
    } steps[] = {
        {CTL_GET_DISCARD, -1, 0x4000, 0},
        {CTL_SET_DISCARD, 7, 0x4900, -1},
        {CTL_GET_DISCARD, -1, 0x4900, 1},
        {CTL_SET_TRANSLIT, 0, 0x0900, -1},
        {CTL_GET_TRANSLIT, -1, 0x0900, 0},
        {CTL_SET_BEHAVIOR, 0x0100, 0x0100, -1},
        {CTL_GET_DISCARD, -1, 0x0100, 1},
        {CTL_SET_BEHAVIOR, 0x7F000F03, 0x7F000F03, -1},  // any bits, unchecked
        {CTL_SET_DISCARD, 0, 0x7F000603, -1},            // clears both, keeps the rest
        {CTL_SET_TRANSLIT, 1, 0x7F004603, -1},
        {CTL_GET_TRIVIAL, -1, 0x7F004603, 0},
    };
    // The steps share one descriptor, so their order matters: each expected word builds on the
    // last. Setting discard adds 0x0900 to 0x4000, giving 0x4900; clearing it later takes 0x0900
    // out of 0x7F000F03 and leaves 0x7F000603. The get after 0x0100 shows that one of the two
    // discard bits is enough to answer 1.
    for (auto &s : steps) {
        v = s.arg;
        EXPECT_EQ(m.iconvctl(cd, s.request, &v), 0) << "request " << s.request;
        if (s.answer >= 0) {
            EXPECT_EQ(v, s.answer) << "request " << s.request;
        }
        int b = 0;
        // Read back after gets too, which shows that they leave the word alone.
        m.iconvctl(cd, CTL_GET_BEHAVIOR, &b);
        EXPECT_EQ(b, s.behavior) << "after request " << s.request;
    }
    for (int bad : {0, 8, -1}) {
        v = 12345;
        errno = 0;
        EXPECT_EQ(m.iconvctl(cd, bad, &v), -1);
        EXPECT_EQ(errno, ENOTSUP);
        EXPECT_EQ(v, 12345) << "nothing stored";
    }
    m.close(cd);
}

TEST_F(Module, NullDescriptor)
{
    errno = 0;
    m.close(nullptr);
    EXPECT_EQ(errno, EBADF);
    const char *in = "A\0";
    size_t inleft = 2;
    char buf[8], *out = buf;
    size_t outleft = sizeof buf;
    // Cleared again because the close above has already left EBADF, which would satisfy the next
    // check by itself.
    errno = 0;
    EXPECT_EQ(m.iconv(nullptr, &in, &inleft, &out, &outleft), (size_t)-1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(inleft, 2u);
}

TEST_F(Module, ControlOnNullDescriptorStopsTheProcess)
{
    // In this style the child process runs the test binary afresh instead of carrying on from a
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int v;
    EXPECT_DEATH(m.iconvctl(nullptr, CTL_GET_BEHAVIOR, &v),
                 "generic_iconv/iconv_common_impl.*_icv_iconvctl.*cd != NULL && arg != NULL");
    void *cd = m.open();
    // The descriptor is valid here, so the null argument alone trips the assertion, and it does so
    // before the unknown request 99 can be refused with ENOTSUP.
    EXPECT_DEATH(m.iconvctl(cd, 99, nullptr), "cd != NULL && arg != NULL");
    m.close(cd);
}

struct str_row {
    const char *name;
    std::string in;
    // 1 skips NULs and 2 puts "?" for illegal or incomplete input.
    int flag;
    size_t room;
    std::string out;
    // Counts characters replaced as non-identical; a "?" put in for illegal input under flag 2 is
    // not counted.
    size_t ret;
    // Compared only when ret is (size_t)-1.
    int err;
    // In bytes, and a character that stops the conversion stays unread: a NUL after one character
    // of a three-unit input leaves 4.
    size_t inleft;
};

// The tight rooms follow from the output's size: designation 4, SO 1, character 2 and SI 1 make 8
// bytes. With 7 the text is all read but SI fails with E2BIG; with 8 and a second character, that
// character lacks room and no SI is written, though one byte is free.
TEST_F(Module, OneShotStringConversion)
{
    // Built by count, since a string made from a plain literal would end at the first NUL.
    const std::string nul(2, '\0');
    const str_row rows[] = {
        {"ends with GB 2312: closing SI", ucs2le({'A', 0x4E2D}), 0, 64, "A" D_GB SO "VP" SI, 0, 0,
         0},
        {"counts non-identical", ucs2le({0x85, 'a', 0x86}), 0, 64, "?a?", 2, 0, 0},
        {"stops at NUL", ucs2le({0x4E2D}) + nul + ucs2le({'B'}), 0, 64, D_GB SO "VP" SI, 0, 0, 4},
        {"NULs skipped", ucs2le({0x4E2D}) + nul + ucs2le({'B'}) + nul, 1, 64, D_GB SO "VP" SI "B",
         0, 0, 0},
        {"odd byte is incomplete", ucs2le({'A'}) + "x", 0, 64, "A", (size_t)-1, EINVAL, 1},
        {"odd byte replaced", ucs2le({'A'}) + "x", 2, 64, "A?", 0, 0, 0},
        {"surrogate", ucs2le({0x4E2D, 0xD800, 'B'}), 0, 64, D_GB SO "VP" SI, (size_t)-1, EILSEQ, 4},
        {"surrogate replaced", ucs2le({0x4E2D, 0xD800, 'B'}), 2, 64, D_GB SO "VP" SI "?B", 0, 0, 0},
        {"other flag bits dropped", ucs2le({0x85, 'a'}), 0x4000 | 0x0800, 64, "?a", 1, 0, 0},
        {"closing SI does not fit", ucs2le({0x4E2D}), 0, 7, D_GB SO "VP", (size_t)-1, E2BIG, 0},
        {"closing SI just fits", ucs2le({0x4E2D}), 0, 8, D_GB SO "VP" SI, 0, 0, 0},
        {"text does not fit: no SI", ucs2le({0x4E2D, 0x554A}), 0, 8, D_GB SO "VP", (size_t)-1,
         E2BIG, 2},
        {"empty", "", 0, 4, "", 0, 0, 0},
        // Input that yields no output after the last byte of room is no E2BIG.
        {"room used up exactly before the NUL", ucs2le({'A', 'B'}) + nul + ucs2le({'C'}), 0, 2,
         "AB", 0, 0, 4},
        {"room used up exactly before a skipped NUL", ucs2le({'A'}) + nul, 1, 1, "A", 0, 0, 0},
        {"room used up exactly before a mark", ucs2le({'A', 0xFEFF}), 0, 1, "A", 0, 0, 0},
        // Illegal input after the room is used up: the closing SI does not
        // fit, and the output that cannot be closed is the failure reported.
        {"illegal input, closing SI does not fit", ucs2le({0x4E2D, 0xD800}), 0, 7, D_GB SO "VP",
         (size_t)-1, E2BIG, 2},
        {"illegal input, closing SI fits", ucs2le({0x4E2D, 0xD800}), 0, 8, D_GB SO "VP" SI,
         (size_t)-1, EILSEQ, 2},
    };
    for (const str_row &r : rows) {
        SCOPED_TRACE(r.name);
        // The filler byte occurs in no expected output, so a byte counted as written but never
        // stored shows up in the comparison.
        std::string buf(r.room, '\xA5');
        size_t inleft = r.in.size(), outleft = r.room;
        errno = 0;
        size_t ret = m.iconvstr(r.in.data(), &inleft, buf.data(), &outleft, r.flag);
        EXPECT_EQ(ret, r.ret);
        if (ret == (size_t)-1) {
            EXPECT_EQ(errno, r.err);
        }
        EXPECT_EQ(inleft, r.inleft);
        EXPECT_EQ(hex(buf.substr(0, r.room - outleft)), hex(r.out));
    }
}

// The open callback holds a reference to the module, so the converter must not outlive it or be
// used after the module is unloaded.
converter module_converter(const icv_module &mod)
{
    converter c;
    c.open = [&mod] { return mod.open(); };
    c.conv = mod.iconv;
    c.close = mod.close;
    return c;
}

TEST_F(Module, SameBytesWhateverTheCuts)
{
    // The fixed seed repeats the same 20 texts on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    const uint16_t pool[] = {'a',    '\n',   0x4E2D, 0x554A, 0x83EF, 0x02CA, 0x4E0F,
                             0x3421, 0x3406, 0x0085, 0xD800, 0xFEFF, 0x0000};
    converter c = module_converter(m);
    for (int i = 0; i < 20; i++) {
        std::vector<uint16_t> v;
        for (size_t n = 1 + rng() % 30; n > 0; n--)
            v.push_back(pool[rng() % std::size(pool)]);
        std::string text = ucs2le(v);
        SCOPED_TRACE(hex(text));
        expect_same_whatever_the_cuts(c, text, 9);
    }
}

TEST(ModuleFile, ExportsExactlyItsInterface)
{
    std::set<std::string> names;
    // The name is what follows the last space of a line; in a line without one, rfind gives npos,
    // adding 1 wraps to 0, and the whole line is kept.
    for (const std::string &l : command_lines("nm -D --defined-only '" GI_MODULE_PATH "'"))
        names.insert(l.substr(l.rfind(' ') + 1));
    const std::set<std::string> expected = {
        "_icv_open",      "_icv_open_attr",       "_icv_iconv",   "_icv_close",
        "_icv_iconvstr",  "_icv_iconvctl",        "_lib_version", "_generic_iconv_open",
        "_generic_iconv", "_generic_iconv_close", "ucs2le_desc",  "iso2022cn_desc",
    };
    // Comparing whole sets makes an extra export fail just as a missing one does.
    EXPECT_EQ(names, expected);
}

TEST(ModuleFile, NeedsOnlyTheCLibrary)
{
#ifdef GI_SANITIZE
    // The skip returns from the test, so the check below does not run in this build.
    GTEST_SKIP() << "the sanitizer runtime is part of this build";
#endif
    expect_needs_only_the_c_library(GI_MODULE_PATH);
}

}  // namespace
