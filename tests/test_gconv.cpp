// The bridge into the C library's converter framework: the C library's own
// iconv_open/iconv/iconv_close in this process, the system's iconv(1) and a
// small C program, each with GCONV_PATH at the bridge's directory, against
// the module itself and iconv-cn.
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "chunking.h"

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/iconv_common_impl.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Set before the first conversion of the process is opened: the C library
// reads its configuration once.
const bool GCONV_PATH_SET = setenv("GCONV_PATH", GI_GCONV_DIR, 1) == 0;

// A text of everything the writer does: ASCII, GB 2312, ISO-IR-165's own
// stand-ins, CNS planes 1, 2, 3 and 15, line ends under a set, a byte-order
// mark, and characters without a form (U+0085, the euro sign, which the
// transliteration library writes as EUR).
bool writable(char16_t c);

std::string mixed_text(size_t units, bool writable_only = false)
{
    static constexpr char16_t PALETTE[] = {u'a',   u'Z',   u' ',   u'\n',  0x4E2D,
                                           0x6587, 0x02CA, 0x4E0F, 0x3421, 0x3406,
                                           0x0085, 0xFEFF, u'7',   0x20AC, 0x5B57};
    std::u16string t;
    uint64_t s = 0x9E3779B97F4A7C15u;
    for (size_t i = 0; i < units; ++i) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        const char16_t c = PALETTE[s % (sizeof PALETTE / sizeof PALETTE[0])];
        if (!writable_only || writable(c)) {
            t += c;
        }
    }
    return ucs2le_text(t);
}

// Whether the module writes the character as itself (not as "?").
bool writable(char16_t c)
{
    void *cd = _icv_open();
    const std::string in = ucs2le_text(std::u16string(1, c));
    const char *i = in.data();
    size_t il = in.size();
    char out[32];
    char *o = out;
    size_t ol = sizeof out;
    const size_t r = _icv_iconv(cd, &i, &il, &o, &ol);
    _icv_close(cd);
    return r == 0;
}

// Where the C library's default stops in a UCS-2LE text: at each character
// that the target cannot write (U+FEFF is no character and no error).
std::vector<conv_error> unwritable_at(const std::string &text)
{
    std::vector<conv_error> at;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                                 static_cast<unsigned char>(text[i + 1]) << 8);
        if (c != 0xFEFF && (c < 0xD800 || c > 0xDFFF) && !writable(c)) {
            at.push_back({EILSEQ, i});
        }
    }
    return at;
}

// How each of the C library's ways of asking maps onto our behaviour word.
// By default a character without a form is EILSEQ at the character: a
// caller that skips it (2 bytes) gets what the module writes when it drops
// such characters. //TRANSLIT: transliterated, or "?", whatever //IGNORE says.
struct behaviour_row {
    const char *suffix;  // after the target name
    int bits;            // the module's behaviour word for the same result
    bool ignore;         // illegal input is skipped, reported at the end
};
constexpr behaviour_row BEHAVIOURS[] = {
    {"", CB_NON_ID_DISCARD, false},
    {"//TRANSLIT", CB_NON_ID_TRANSLITERATE, false},
    {"//IGNORE", CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD, true},
    {"//TRANSLIT//IGNORE", CB_ILLEGAL_DISCARD | CB_NON_ID_TRANSLITERATE, true},
};

std::vector<conv_error> merged(std::vector<conv_error> a, const std::vector<conv_error> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end(),
              [](const conv_error &x, const conv_error &y) { return x.pos < y.pos; });
    return a;
}

converter bridge(const std::string &to, bool ignore)
{
    converter c;
    c.open = [to] {
        iconv_t cd = iconv_open(to.c_str(), "UCS-2LE");
        return static_cast<void *>(cd);
    };
    c.conv = [](void *cd, const char **in, size_t *inleft, char **out, size_t *outleft) {
        return iconv(static_cast<iconv_t>(cd), const_cast<char **>(in), inleft, out, outleft);
    };
    c.close = [](void *cd) { iconv_close(static_cast<iconv_t>(cd)); };
    c.skip_on_eilseq = ignore ? 0 : 2;
    return c;
}

converter module(int bits)
{
    converter c;
    c.open = [bits] { return _icv_open_attr(bits, nullptr); };
    c.conv = _icv_iconv;
    c.close = _icv_close;
    return c;
}

TEST(Gconv, SameBytesAsTheModuleWhateverTheCutsAndRooms)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    // The module of this test program carries the build's transliteration
    // path, as the bridge does.
    const std::string text = mixed_text(120) + "\x00\xD8"s + mixed_text(30);
    for (const behaviour_row &b : BEHAVIOURS) {
        const converter c = bridge("ISO-2022-CN-GI"s + b.suffix, b.ignore);
        const std::string clean = mixed_text(200);
        const conv_outcome want = drive(module(b.bits), clean, {}, 1 << 16);
        const conv_outcome got = drive(c, clean, {}, 1 << 16);
        ASSERT_EQ(hex(got.out), hex(want.out)) << b.suffix;
        const bool refuses = b.suffix[0] == '\0';
        if (refuses) {
            EXPECT_EQ(got.errors, unwritable_at(clean));
        }
        // What //IGNORE drops is reported as EILSEQ once the input is used up.
        for (const conv_error &e : refuses ? std::vector<conv_error>{} : got.errors) {
            EXPECT_TRUE(b.ignore && e.err == EILSEQ && e.pos == clean.size()) << b.suffix;
        }
        if (!b.ignore) {
            // Same output and the same EILSEQ at the same place, in any pieces.
            const conv_outcome m = drive(module(b.bits), text, {}, 1 << 16);
            const conv_outcome g = drive(c, text, {}, 1 << 16);
            EXPECT_EQ(hex(g.out), hex(m.out)) << b.suffix;
            EXPECT_EQ(g.errors, refuses ? merged(m.errors, unwritable_at(text)) : m.errors)
                << b.suffix;
            expect_same_whatever_the_cuts(c, text, 24);
            continue;
        }
        // //IGNORE: the illegal unit is skipped wherever the pieces fall.
        const std::string want_out = drive(module(b.bits), text, {}, 1 << 16).out;
        for (size_t cut = 0; cut <= text.size(); cut += 7) {
            for (size_t room : {size_t{1}, size_t{5}, size_t{1} << 16}) {
                const conv_outcome o = drive(c, text, {cut}, room);
                ASSERT_EQ(hex(o.out), hex(want_out))
                    << b.suffix << " cut " << cut << " room " << room;
                // What the bridge drops is reported. The illegal unit is
                // skipped by the C library's own step from UCS-2LE, which,
                // as into any other encoding, does not report it when a
                // later call ends with E2BIG or EINVAL.
                if (b.bits & CB_NON_ID_DISCARD) {
                    ASSERT_FALSE(o.errors.empty()) << "the skip is reported";
                }
                for (const conv_error &e : o.errors) {
                    EXPECT_EQ(e.err, EILSEQ);
                }
            }
        }
    }
}

TEST(Gconv, ErrorNumbersPositionsAndCounts)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    const struct {
        const char *name;
        std::string in;
        const char *suffix;
        size_t result;  // iconv's result, (size_t)-1 for an error
        int err;
        size_t consumed;  // where the input pointer stands
        std::string out;
    } cases[] = {
        {"plain", ucs2le_text(u"A\u4E2DB"), "", 0, 0, 6,
         "A\x1B$)A\x0EVP\x0F"
         "B"},
        {"unwritable refused", ucs2le_text(u"a\u0085b\u0085"), "", size_t(-1), EILSEQ, 2, "a"},
        {"unwritable after a set", ucs2le_text(u"\u4E2D\u0085"), "", size_t(-1), EILSEQ, 2,
         "\x1B$)A\x0EVP"},
        {"translit counted", ucs2le_text(u"a\u0085b\u0085"), "//TRANSLIT", 2, 0, 8, "a?b?"},
        {"translit and ignore", ucs2le_text(u"a\u0085") + "\x00\xDC"s + ucs2le_text(u"b"),
         "//TRANSLIT//IGNORE", size_t(-1), EILSEQ, 8, "a?b"},
        {"lone surrogate", ucs2le_text(u"\u4E2D") + "\x00\xD8"s + ucs2le_text(u"b"), "", size_t(-1),
         EILSEQ, 2, "\x1B$)A\x0EVP"},
        {"incomplete", ucs2le_text(u"ab") + "c", "", size_t(-1), EINVAL, 4, "ab"},
        {"ignore reports at the end", ucs2le_text(u"a") + "\x00\xDC"s + ucs2le_text(u"b\u0085"),
         "//IGNORE", size_t(-1), EILSEQ, 8, "ab"},
        {"ignore drops what has no form", ucs2le_text(u"a\u0085b"), "//IGNORE", size_t(-1), EILSEQ,
         6, "ab"},
        {"too small", ucs2le_text(u"a\u4E2D"), "", size_t(-1), E2BIG, 2, "a"},
    };
    for (const auto &tc : cases) {
        iconv_t cd = iconv_open(("ISO-2022-CN-GI"s + tc.suffix).c_str(), "UCS-2LE");
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << strerror(errno);
        char out[64];
        char *in = const_cast<char *>(tc.in.data());
        size_t inleft = tc.in.size();
        char *o = out;
        size_t room = tc.err == E2BIG ? 3 : sizeof out;
        errno = 0;
        size_t r = iconv(cd, &in, &inleft, &o, &room);
        int e = r == static_cast<size_t>(-1) ? errno : 0;
        EXPECT_EQ(r, tc.result) << tc.name;
        EXPECT_EQ(e, tc.err) << tc.name;
        EXPECT_EQ(static_cast<size_t>(in - tc.in.data()), tc.consumed) << tc.name;
        EXPECT_EQ(hex(std::string(out, o)), hex(tc.out)) << tc.name;
        iconv_close(cd);
    }
}

// The names that carry writing options: each writes as the module does
// under those options, refuses by default what their sets lack, and reads
// as ISO-2022-CN-GI.
TEST(Gconv, WritingOptionsByName)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    // 華 (CNS plane 1 only), 中文 (both sets), 㐡 (CNS plane 3), 㐆 (plane 15).
    const struct {
        const char *to;
        std::u16string in;
        size_t result;
        int err;
        std::string out;
    } cases[] = {
        {"ISO-2022-CN-GI", u"\u83EF\u4E2D\u6587", 0, 0,
         "\x1B$)G\x0E"
         "a^\x1B$)AVPND\x0F"},
        {"ISO-2022-CN-GI-PEER", u"\u83EF\u4E2D\u6587\u3421", 0, 0,
         "\x1B$)G\x0E"
         "a^DcEF\x1B$+I\x1BO4;\x0F"},
        {"ISO-2022-CN-GI-PEER", u"\u83EF\u3406", size_t(-1), EILSEQ,
         "\x1B$)G\x0E"
         "a^"},
        {"ISO-2022-CN-GI-CN", u"a\u3421", size_t(-1), EILSEQ, "a"},
        {"ISO-2022-CN-GI-CN//TRANSLIT", u"a\u3421b", 1, 0, "a?b"},
        {"iso-2022-cn-gi-ext", u"\u3421", 0, 0, "\x1B$+I\x1BO4;"},
        {"ISO-2022-CN-GI-EXT", u"\u3406", size_t(-1), EILSEQ, ""},
    };
    for (const auto &tc : cases) {
        iconv_t cd = iconv_open(tc.to, "UCS-2LE");
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << tc.to << ": " << strerror(errno);
        const std::string in_bytes = ucs2le_text(tc.in);
        char out[64];
        char *in = const_cast<char *>(in_bytes.data());
        size_t inleft = in_bytes.size();
        char *o = out;
        size_t room = sizeof out;
        errno = 0;
        size_t r = iconv(cd, &in, &inleft, &o, &room);
        const int e = r == static_cast<size_t>(-1) ? errno : 0;
        if (r != static_cast<size_t>(-1))
            iconv(cd, nullptr, nullptr, &o, &room);
        EXPECT_EQ(r, tc.result) << tc.to;
        EXPECT_EQ(e, tc.err) << tc.to;
        EXPECT_EQ(hex(std::string(out, o)), hex(tc.out)) << tc.to;
        iconv_close(cd);
    }
    iconv_t rd = iconv_open("UTF-8", "ISO-2022-CN-GI-PEER");
    ASSERT_NE(rd, reinterpret_cast<iconv_t>(-1));
    std::string iso = "\x1B$)G\x0E"
                      "a^DcEF\x0F";
    char out[32];
    char *in = iso.data(), *o = out;
    size_t inleft = iso.size(), room = sizeof out;
    EXPECT_EQ(iconv(rd, &in, &inleft, &o, &room), 0u);
    EXPECT_EQ(std::string(out, o), "\xE8\x8F\xAF\xE4\xB8\xAD\xE6\x96\x87");
    iconv_close(rd);
}

// Two conversions of one step share nothing but the step: each keeps its
// own shift state in its own mbstate_t.
TEST(Gconv, ConversionsKeepTheirOwnState)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    iconv_t a = iconv_open("ISO-2022-CN-GI", "UCS-2LE");
    iconv_t b = iconv_open("ISO-2022-CN-GI", "UCS-2LE");
    ASSERT_NE(a, reinterpret_cast<iconv_t>(-1));
    ASSERT_NE(b, reinterpret_cast<iconv_t>(-1));
    std::string got_a, got_b;
    auto feed = [](iconv_t cd, const std::string &in, std::string *got) {
        char out[64];
        char *i = const_cast<char *>(in.data());
        size_t il = in.size();
        char *o = out;
        size_t ol = sizeof out;
        EXPECT_NE(iconv(cd, in.empty() ? nullptr : &i, &il, &o, &ol), static_cast<size_t>(-1));
        got->append(out, o);
    };
    feed(a, ucs2le_text(u"\u4E2D"), &got_a);
    feed(b, ucs2le_text(u"x"), &got_b);
    feed(a, ucs2le_text(u"\u6587"), &got_a);
    feed(b, ucs2le_text(u"\u4E2D"), &got_b);
    feed(a, "", &got_a);
    feed(b, "", &got_b);
    EXPECT_EQ(hex(got_a), hex("\x1B$)A\x0EVPND\x0F"s));
    EXPECT_EQ(hex(got_b), hex("x\x1B$)A\x0EVP\x0F"s));
    iconv_close(a);
    iconv_close(b);
}

// The reverse direction is one more line of gconv-modules. Decoding to UTF-8
// makes the bridge a step in the middle of a chain (ours, then the C
// library's UCS-2 to its internal form, then UTF-8): the same characters as
// the C library's own decoder, in any cuts and rooms.
TEST(Gconv, DecodesInTheMiddleOfAChainAsTheCLibraryDoes)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    std::string text;
    for (int i = 0; i < 8; ++i) {
        text += "A\x1B$)A\x0EVPND\x0F"
                "B\n\x1B$*H\x1BN!-xyz\n\x1B$)G\x0E"
                "D!\x0F.";
    }
    auto decoder = [](const char *from) {
        converter c;
        c.open = [from] { return static_cast<void *>(iconv_open("UTF-8", from)); };
        c.conv = [](void *cd, const char **in, size_t *inleft, char **out, size_t *outleft) {
            return iconv(static_cast<iconv_t>(cd), const_cast<char **>(in), inleft, out, outleft);
        };
        c.close = [](void *cd) { iconv_close(static_cast<iconv_t>(cd)); };
        c.skip_on_eilseq = 1;
        return c;
    };
    const conv_outcome own = drive(decoder("ISO-2022-CN"), text, {}, 1 << 16);
    const conv_outcome ours = drive(decoder("ISO-2022-CN-GI"), text, {}, 1 << 16);
    ASSERT_TRUE(own.errors.empty());
    EXPECT_EQ(hex(ours.out), hex(own.out));
    EXPECT_TRUE(ours.errors.empty());
    expect_same_whatever_the_cuts(decoder("ISO-2022-CN-GI"), text, 12);
    // Illegal input: the same EILSEQ at the same byte as one call.
    expect_same_whatever_the_cuts(decoder("ISO-2022-CN-GI"),
                                  "ab\x1B$)A\x0EVP\x80\x0F"
                                  "c"s,
                                  12);
}

struct proc_result {
    int status = -1;
    std::string out, err;
};

// Runs a program with the given standard input file and extra environment.
proc_result run(const std::vector<std::string> &args, const fs::path &in, const fs::path &dir,
                const std::vector<std::string> &env_extra = {})
{
    exec_strings envp = environment_without("GCONV_PATH=", env_extra);
    exec_strings argv(args);
    const fs::path out = dir / ".out", err = dir / ".err";
    pid_t pid = fork();
    if (pid == 0) {
        if (!redirect_standard_streams(open(in.c_str(), O_RDONLY), out, err)) {
            _exit(127);
        }
        execvpe(argv.data()[0], argv.data(), envp.data());
        _exit(127);
    }
    int ws = 0;
    proc_result r;
    if (waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) {
        r.status = WEXITSTATUS(ws);
    }
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

class GconvPrograms : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef GI_SANITIZE
        // The bridge and module of this build need the sanitizer runtime,
        // which the system's iconv(1) and the plain C program do not load.
        GTEST_SKIP() << "sanitized modules cannot load into unsanitized programs";
#endif
        char tmpl[] = "/tmp/gconv-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }
    fs::path file(const std::string &name, const std::string &bytes)
    {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }
    fs::path dir_;
};

// The system's iconv(1), the C program through iconv_open(3) in pieces of
// several sizes, and iconv-cn give the same bytes for every way of asking.
TEST_F(GconvPrograms, IconvTheCProgramAndIconvCnAgree)
{
    const std::string gconv = "GCONV_PATH=" GI_GCONV_DIR;
    const fs::path text = file("text", mixed_text(5000, true));
    const fs::path unwritable = file("unwritable", mixed_text(5000));
    const fs::path illegal = file("illegal", mixed_text(300) + "\x00\xDC"s + mixed_text(300));
    const struct {
        const char *name;
        std::vector<std::string> iconv_args;  // after -f UCS-2LE
        std::string client_to;
        std::vector<std::string> cn_args;
        fs::path in;
        int iconv_status;
    } cases[] = {
        {"plain", {"-t", "ISO-2022-CN-GI"}, "ISO-2022-CN-GI", {}, text, 0},
        {"alias", {"-t", "iso2022cn-gi"}, "ISO2022CN-GI", {}, text, 0},
        {"translit",
         {"-t", "ISO-2022-CN-GI//TRANSLIT"},
         "ISO-2022-CN-GI//TRANSLIT",
         {"--translit"},
         unwritable,
         0},
        {"ignore", {"-t", "ISO-2022-CN-GI//IGNORE"}, "ISO-2022-CN-GI//IGNORE", {"-c"}, illegal, 1},
        {"-c", {"-c", "-t", "ISO-2022-CN-GI"}, "ISO-2022-CN-GI//IGNORE", {"-c"}, text, 0},
        // iconv -c exits with 0 here, as with the C library's own encoders.
        {"-c drops what has no form",
         {"-c", "-t", "ISO-2022-CN-GI"},
         "ISO-2022-CN-GI//IGNORE",
         {"-c"},
         unwritable,
         0},
    };
    for (const auto &tc : cases) {
        std::vector<std::string> args{"iconv", "-f", "UCS-2LE"};
        args.insert(args.end(), tc.iconv_args.begin(), tc.iconv_args.end());
        const proc_result sys = run(args, tc.in, dir_, {gconv});
        EXPECT_EQ(sys.status, tc.iconv_status) << tc.name << ": " << sys.err;
        std::vector<std::string> cn{GI_CLI_PATH, "-s", "-f", "UCS-2LE"};
        cn.insert(cn.end(), tc.cn_args.begin(), tc.cn_args.end());
        const proc_result ours = run(cn, tc.in, dir_);
        ASSERT_FALSE(ours.out.empty()) << tc.name << ": " << ours.err;
        EXPECT_EQ(sys.out, ours.out) << tc.name;
        for (const char *pieces : {"0", "1", "7", "64"}) {
            for (const char *room : {"0", "1", "5", "100"}) {
                const proc_result c = run({GI_GCONV_CLIENT, "UCS-2LE", tc.client_to, pieces, room},
                                          tc.in, dir_, {gconv});
                EXPECT_EQ(c.out, ours.out) << tc.name << " pieces " << pieces << " room " << room;
                EXPECT_EQ(c.err.find("allocations"), std::string::npos)
                    << tc.name << ": allocated during conversion: " << c.err;
            }
        }
    }
}

// The C library's own ISO-2022-CN stays in place under GCONV_PATH at the
// bridge's directory; the override directory makes it ours.
TEST_F(GconvPrograms, OwnIso2022CnIsShadowedOnlyWhenAsked)
{
    // CNS plane 3, which the C library's ISO-2022-CN does not have.
    const fs::path in = file("in", ucs2le_text(u"\u3421"));
    const std::vector<std::string> args{"iconv", "-f", "UCS-2LE", "-t", "ISO-2022-CN"};
    proc_result r = run(args, in, dir_, {"GCONV_PATH=" GI_GCONV_DIR});
    EXPECT_NE(r.status, 0);
    r = run(args, in, dir_, {"GCONV_PATH=" GI_GCONV_OVERRIDE_DIR});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hex(r.out), hex("\x1B$+I\x1BO4;"s));
}

}  // namespace
