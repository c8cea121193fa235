// The bridge's steps from and to the C library's internal form, through which
// every encoding the C library knows reaches our modules: the C library's
// conventions for a character the target cannot write (EILSEQ at the
// character; //TRANSLIT: our transliteration, then "?"; //IGNORE: dropped;
// each counted as irreversible) from every input encoding, characters beyond
// U+FFFF both ways, and the system's iconv(1) and a plain C program against
// iconv-cn on real text. Here the bridge is the build's second one, which
// loads the transliteration library of the build, and the module of this
// program's engine loads the same library.
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunking.h"
#include "engine_fixture.h"

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-4.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/iconv_common_impl.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Set before the first conversion of the process is opened: the C library
// reads its configuration once.
const bool GCONV_PATH_SET = setenv("GCONV_PATH", GI_GCONV_TRANSLIT_DIR, 1) == 0;

// One conversion by the C library: every byte, or nothing.
std::optional<std::string> libc(const char *to, const char *from, const std::string &in)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) {
        return std::nullopt;
    }
    std::string out(in.size() * 4 + 64, '\0');
    char *i = const_cast<char *>(in.data());
    size_t il = in.size();
    char *o = out.data();
    size_t ol = out.size();
    bool ok =
        iconv(cd, &i, &il, &o, &ol) != (size_t)-1 && iconv(cd, nullptr, nullptr, &o, &ol) == 0;
    iconv_close(cd);
    if (!ok) {
        return std::nullopt;
    }
    out.resize(out.size() - ol);
    return out;
}

std::string utf8(char32_t c)
{
    std::u32string s(1, c);
    return *libc("UTF-8", "UCS-4LE", std::string(reinterpret_cast<const char *>(s.data()), 4));
}

// One call of iconv(3) with ample room, and the flush when asked.
struct call_result {
    size_t ret;
    int err;
    size_t consumed;
    std::string out;
};

call_result call_once(const std::string &to, const std::string &from, const std::string &in,
                      bool flush)
{
    call_result r{};
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    EXPECT_NE(cd, (iconv_t)-1) << to << " from " << from << ": " << strerror(errno);
    if (cd == (iconv_t)-1) {
        return r;
    }
    std::string out(in.size() * 8 + 64, '\0');
    char *i = const_cast<char *>(in.data());
    size_t il = in.size();
    char *o = out.data();
    size_t ol = out.size();
    errno = 0;
    r.ret = iconv(cd, &i, &il, &o, &ol);
    r.err = r.ret == (size_t)-1 ? errno : 0;
    r.consumed = in.size() - il;
    if (flush) {
        EXPECT_EQ(iconv(cd, nullptr, nullptr, &o, &ol), 0u);
    }
    iconv_close(cd);
    r.out.assign(out.data(), o);
    return r;
}

// The module of this program (whose engine loads the build's
// transliteration library) on a UCS-2LE text: one call, then the reset.
struct module_result {
    size_t ret;
    std::string out;
};

module_result module_once(int bits, const std::string &ucs2, bool reset)
{
    void *cd = _icv_open_attr(bits, nullptr);
    std::string out(ucs2.size() * 16 + 64, '\0');
    const char *i = ucs2.data();
    size_t il = ucs2.size();
    char *o = out.data();
    size_t ol = out.size();
    module_result m;
    m.ret = _icv_iconv(cd, &i, &il, &o, &ol);
    if (reset) {
        _icv_iconv(cd, nullptr, nullptr, &o, &ol);
    }
    _icv_close(cd);
    m.out.assign(out.data(), o);
    return m;
}

bool writable(char16_t c)
{
    return module_once(0, ucs2le_text(std::u16string(1, c)), false).ret == 0;
}

// Each of the C library's ways of asking, and the module's behaviour word
// that writes the same for a character without a form.
struct suffix_row {
    const char *suffix;
    int bits;
};
constexpr suffix_row SUFFIXES[] = {
    {"", 0},
    {"//TRANSLIT", CB_NON_ID_TRANSLITERATE},
    {"//IGNORE", CB_NON_ID_DISCARD},
    {"//TRANSLIT//IGNORE", CB_NON_ID_TRANSLITERATE},
};

const char *const INPUT_ENCODINGS[] = {"UTF-8",   "UTF-16LE", "UTF-16", "UCS-2LE",
                                       "UCS-4LE", "UCS-4",    "GBK",    "BIG5"};

// From every input encoding, in one call: the default stops at the first
// character without a form, after the module's bytes for what precedes it;
// //TRANSLIT gives the module's bytes and its count as iconv's result;
// //IGNORE the module's bytes when it drops such characters, and EILSEQ once
// all is read. The euro sign is transliterated (EUR), U+FE4F and U+0085 have
// no proposal ("?").
TEST(GconvInternal, EveryInputEncodingAsTheModule)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    static constexpr char16_t PALETTE[] = {u'a',   u'Z',   u' ',   u'\n',  0x4E2D, 0x6587,
                                           0x83EF, 0x570B, 0x4E0F, 0x3421, 0x7881, 0x5440,
                                           0x02CA, 0x2460, 0x2573, 0x20AC, 0xFE4F, 0x0085};
    for (const char *from : INPUT_ENCODINGS) {
        std::u16string text = u"a";
        uint32_t s = 0x2545F491;
        while (text.size() < 400) {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            const char16_t c = PALETTE[s % (sizeof PALETTE / sizeof PALETTE[0])];
            if (libc(from, "UCS-2LE", ucs2le_text(std::u16string(1, c)))) {
                text += c;
            }
        }
        const std::string in = *libc(from, "UCS-2LE", ucs2le_text(text));
        size_t first = 0;
        while (first < text.size() && writable(text[first])) {
            ++first;
        }
        ASSERT_LT(first, text.size()) << from << ": no character without a form";
        for (const suffix_row &row : SUFFIXES) {
            const std::string to = "ISO-2022-CN-GI"s + row.suffix;
            const bool refuses = row.suffix[0] == '\0';
            const bool ignores = row.bits == CB_NON_ID_DISCARD;
            const call_result got = call_once(to, from, in, !refuses);
            if (refuses) {
                const std::u16string before = text.substr(0, first);
                EXPECT_EQ(got.ret, (size_t)-1) << from;
                EXPECT_EQ(got.err, EILSEQ) << from;
                EXPECT_EQ(got.consumed, libc(from, "UCS-2LE", ucs2le_text(before))->size()) << from;
                EXPECT_EQ(hex(got.out), hex(module_once(0, ucs2le_text(before), false).out))
                    << from;
                continue;
            }
            const module_result want = module_once(row.bits, ucs2le_text(text), true);
            EXPECT_EQ(hex(got.out), hex(want.out)) << from << row.suffix;
            EXPECT_EQ(got.consumed, in.size()) << from << row.suffix;
            if (ignores) {
                EXPECT_EQ(got.err, EILSEQ) << from << row.suffix;
            } else {
                EXPECT_EQ(got.err, 0) << from << row.suffix;
                EXPECT_EQ(got.ret, want.ret) << from << row.suffix;
                EXPECT_GT(got.ret, 0u);
            }
        }
        // The default refuses at the same place whatever the cuts and rooms.
        converter c;
        const std::string f = from;
        c.open = [f] { return static_cast<void *>(iconv_open("ISO-2022-CN-GI", f.c_str())); };
        c.conv = [](void *cd, const char **i, size_t *il, char **o, size_t *ol) {
            return iconv(static_cast<iconv_t>(cd), const_cast<char **>(i), il, o, ol);
        };
        c.close = [](void *cd) { iconv_close(static_cast<iconv_t>(cd)); };
        c.skip_on_eilseq = 1;
        expect_same_whatever_the_cuts(c, in.substr(0, 120), 6);
    }
}

// Every value from U+10000 to U+3FFFF, one conversion each from UCS-4LE:
// what our engine writes from UCS-4LE is what the bridge writes, and a value
// it has no form for is EILSEQ; each written one reads back, through the
// bridge and, for CNS planes 3 to 7 (ESC $ + I to M), through the C
// library's ISO-2022-CN-EXT decoder, whose encoder writes the same bytes
// where it writes the value at all. Then all of them in one text, from
// UTF-8, UTF-16LE and UCS-4LE alike, and back into each.
TEST(GconvInternal, BeyondTheBmpBothWays)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    iconv_t enc = iconv_open("ISO-2022-CN-GI", "UCS-4LE");
    iconv_t dec = iconv_open("UCS-4LE", "ISO-2022-CN-GI");
    iconv_t peer_dec = iconv_open("UCS-4LE", "ISO-2022-CN-EXT");
    iconv_t peer_enc = iconv_open("ISO-2022-CN-EXT", "UCS-4LE");
    generic_iconv_state *engine = open_state(&ucs4le_desc, &iso2022cn_desc);
    ASSERT_NE(enc, (iconv_t)-1);
    ASSERT_NE(dec, (iconv_t)-1);
    ASSERT_NE(peer_dec, (iconv_t)-1);
    ASSERT_NE(peer_enc, (iconv_t)-1);
    auto run = [](auto fn, void *cd, const std::string &in, int *err) {
        char buf[64];
        char *i = const_cast<char *>(in.data());
        size_t il = in.size();
        char *o = buf;
        size_t ol = sizeof buf;
        const size_t r = fn(cd, &i, &il, &o, &ol);
        *err = r == (size_t)-1 ? errno : 0;
        if (*err == 0) {
            fn(cd, nullptr, nullptr, &o, &ol);
        } else {
            fn(cd, nullptr, nullptr, nullptr, nullptr);
        }
        return std::string(buf, o) + (*err == 0 && r != 0 ? "#counted" : "");
    };
    auto libc_fn = [](void *cd, char **i, size_t *il, char **o, size_t *ol) {
        return iconv(static_cast<iconv_t>(cd), i, il, o, ol);
    };
    auto engine_fn = [](void *st, char **i, size_t *il, char **o, size_t *ol) {
        return _generic_iconv(static_cast<generic_iconv_state *>(st), const_cast<const char **>(i),
                              il, o, ol);
    };
    std::u32string all;
    size_t peer_checked = 0;
    for (char32_t c = 0x10000; c < 0x40000; ++c) {
        const std::string in(reinterpret_cast<const char *>(&c), 4);
        int err, engine_err;
        const std::string ours = run(libc_fn, enc, in, &err);
        const std::string want = run(engine_fn, engine, in, &engine_err);
        ASSERT_EQ(engine_err, 0);
        if (want.ends_with("#counted")) {
            ASSERT_EQ(err, EILSEQ) << std::hex << "U+" << (unsigned)c << " has no form";
            continue;
        }
        ASSERT_EQ(err, 0) << std::hex << "U+" << (unsigned)c;
        ASSERT_EQ(hex(ours), hex(want)) << std::hex << "U+" << (unsigned)c;
        ASSERT_EQ(hex(run(libc_fn, dec, ours, &err)), hex(in)) << std::hex << "U+" << (unsigned)c;
        if (ours.size() > 3 && ours.compare(0, 3, "\x1B$+") == 0 && ours[3] >= 'I' &&
            ours[3] <= 'M') {
            EXPECT_EQ(hex(run(libc_fn, peer_dec, ours, &err)), hex(in))
                << std::hex << "U+" << (unsigned)c;
            std::string theirs = run(libc_fn, peer_enc, in, &err);
            // Its flush writes an SI though nothing shifted out.
            if (theirs.ends_with("\x0F")) {
                theirs.pop_back();
            }
            if (err == 0) {
                EXPECT_EQ(hex(theirs), hex(ours)) << std::hex << "U+" << (unsigned)c;
                ++peer_checked;
            }
        }
        all += c;
        if (all.size() % 40 == 0) {
            all += U'\n';
        }
    }
    iconv_close(enc);
    iconv_close(dec);
    iconv_close(peer_dec);
    iconv_close(peer_enc);
    close_state(engine);
    EXPECT_GT(all.size(), 30000u);
    EXPECT_GT(peer_checked, 20000u);
    // U+2000B is CNS 11643 plane 3 0x2144, as the C library's encoder writes it.
    EXPECT_EQ(hex(call_once("ISO-2022-CN-GI", "UTF-8", utf8(0x2000B), true).out),
              hex("\x1B$+I\x1BO!D"s));

    const std::string ucs4(reinterpret_cast<const char *>(all.data()), all.size() * 4);
    const call_result cn = call_once("ISO-2022-CN-GI", "UCS-4LE", ucs4, true);
    ASSERT_EQ(cn.err, 0);
    for (const char *form : {"UTF-8", "UTF-16LE", "UCS-4LE"}) {
        const std::string text = *libc(form, "UCS-4LE", ucs4);
        const call_result w = call_once("ISO-2022-CN-GI", form, text, true);
        EXPECT_EQ(w.err, 0) << form;
        EXPECT_TRUE(w.out == cn.out) << "other bytes from " << form;
        const call_result r = call_once(form, "ISO-2022-CN-GI", cn.out, true);
        EXPECT_EQ(r.err, 0) << form;
        EXPECT_TRUE(r.out == text) << "another text read into " << form;
    }
    // Cut anywhere, a UTF-8 sequence or a surrogate pair included.
    const std::u32string some = all.substr(0, 24);
    const std::string some4(reinterpret_cast<const char *>(some.data()), some.size() * 4);
    for (const char *form : {"UTF-8", "UTF-16LE"}) {
        converter c;
        const std::string f = form;
        c.open = [f] { return static_cast<void *>(iconv_open("ISO-2022-CN-GI", f.c_str())); };
        c.conv = [](void *cd, const char **i, size_t *il, char **o, size_t *ol) {
            return iconv(static_cast<iconv_t>(cd), const_cast<char **>(i), il, o, ol);
        };
        c.close = [](void *cd) { iconv_close(static_cast<iconv_t>(cd)); };
        expect_same_whatever_the_cuts(c, *libc(form, "UCS-4LE", some4), 12);
    }
}

struct proc_result {
    int status = -1;
    std::string out, err;
};

std::string read_file(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs a program on a standard input file, with GCONV_PATH as given (or
// none).
proc_result run(const std::vector<std::string> &args, const fs::path &in, const fs::path &dir,
                const std::string &gconv_path)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "GCONV_PATH=", 11) != 0) {
            env.emplace_back(*e);
        }
    }
    if (!gconv_path.empty()) {
        env.push_back("GCONV_PATH=" + gconv_path);
    }
    std::vector<char *> envp;
    for (std::string &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = args;
    std::vector<char *> argv;
    for (std::string &a : argv_s) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const fs::path out = dir / ".out", err = dir / ".err";
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
            _exit(127);
        }
        execvpe(argv[0], argv.data(), envp.data());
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

class GconvInternalPrograms : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef GI_SANITIZE
        // The bridge and modules of this build need the sanitizer runtime,
        // which the system's iconv(1) and the plain C program do not load.
        GTEST_SKIP() << "sanitized modules cannot load into unsanitized programs";
#endif
        char tmpl[] = "/tmp/gconv-internal.XXXXXX";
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

// Real text: Chinese verse and prose of the fortune files where they are
// installed, else the sample text; as lines of UTF-8.
std::vector<std::string> real_lines()
{
    std::vector<std::string> lines;
    for (const char *name :
         {"/usr/share/games/fortunes/tang300.u8", "/usr/share/games/fortunes/chinese.u8",
          GI_SOURCE_DIR "/samples/hello.txt"}) {
        std::ifstream f(name, std::ios::binary);
        for (std::string line; std::getline(f, line) && lines.size() < 6000;) {
            // Without the terminal escapes of the fortune files' titles.
            if (line.find('\x1B') == std::string::npos) {
                lines.push_back(line + "\n");
            }
        }
    }
    return lines;
}

// The system's iconv from UTF-8, GBK and Big5 through the bridge: the bytes
// of iconv-cn for the same text (read by the C library from that encoding
// into UTF-8), and the same from the C program in pieces and small rooms;
// with -c on lines that hold characters without a form too.
TEST_F(GconvInternalPrograms, RealTextFromUtf8GbkAndBig5AsIconvCn)
{
    const std::vector<std::string> lines = real_lines();
    ASSERT_GT(lines.size(), 2u);
    std::map<char16_t, bool> can_write;
    for (const char *from : {"UTF-8", "GBK", "BIG5"}) {
        std::string all8, all_in, clean8, clean_in;
        for (const std::string &line : lines) {
            const std::optional<std::string> in = libc(from, "UTF-8", line);
            const std::optional<std::string> u16 = libc("UCS-2LE", "UTF-8", line);
            if (!in || !u16) {
                continue;  // a character the encoding lacks, or beyond U+FFFF
            }
            // The text as the C library reads it from that encoding.
            const std::string line8 = *libc("UTF-8", from, *in);
            all8 += line8;
            all_in += *in;
            bool clean = true;
            for (size_t i = 0; i + 1 < u16->size(); i += 2) {
                const char16_t c =
                    static_cast<char16_t>(static_cast<unsigned char>((*u16)[i]) |
                                          static_cast<unsigned char>((*u16)[i + 1]) << 8);
                auto [it, fresh] = can_write.try_emplace(c, false);
                if (fresh) {
                    it->second = writable(c);
                }
                clean = clean && it->second;
            }
            if (clean) {
                clean8 += line8;
                clean_in += *in;
            }
        }
        ASSERT_GT(clean8.size(), 40u) << from;
        const struct {
            const char *name;
            std::string text8, text_in;
            std::vector<std::string> flags;  // of both converters
            const char *client_to;
        } cases[] = {
            {"written whole", clean8, clean_in, {}, "ISO-2022-CN-GI"},
            {"-c", all8, all_in, {"-c"}, "ISO-2022-CN-GI//IGNORE"},
        };
        for (const auto &tc : cases) {
            const fs::path u8 = file("text.u8", tc.text8);
            const fs::path in = file("text.in", tc.text_in);
            std::vector<std::string> cn{GI_CLI_PATH, "-f", "UTF-8"};
            cn.insert(cn.end(), tc.flags.begin(), tc.flags.end());
            const proc_result want = run(cn, u8, dir_, "");
            ASSERT_FALSE(want.out.empty()) << from << " " << tc.name << ": " << want.err;
            std::vector<std::string> sys{"iconv", "-f", from, "-t", "ISO-2022-CN-GI"};
            sys.insert(sys.end(), tc.flags.begin(), tc.flags.end());
            const proc_result got = run(sys, in, dir_, GI_GCONV_DIR);
            EXPECT_EQ(got.status, 0) << from << " " << tc.name << ": " << got.err;
            EXPECT_TRUE(got.out == want.out)
                << from << " " << tc.name << ": other bytes than iconv-cn's";
            for (const char *pieces : {"0", "7", "4096"}) {
                const proc_result c =
                    run({GI_GCONV_CLIENT, from, tc.client_to, pieces, "5"}, in, dir_, GI_GCONV_DIR);
                EXPECT_TRUE(c.out == want.out) << from << " " << tc.name << " pieces " << pieces;
                EXPECT_EQ(c.err.find("allocations"), std::string::npos) << c.err;
            }
        }
    }
}

// iconv(1) and the C program with each way of asking, from UTF-8, UCS-2LE
// and GBK, the transliteration library present: by default the conversion
// stops at the euro sign (the C program names its byte), //TRANSLIT writes
// EUR and "?" and counts both, //IGNORE and -c drop them.
TEST_F(GconvInternalPrograms, TranslitIgnoreAndTheDefaultWithIconvAndACProgram)
{
    const std::u16string text = u"a\u4E2D\u20ACb\uFE4Fc\u4E0F\n";
    const std::string ucs2 = ucs2le_text(text);
    const std::string stop = module_once(0, ucs2le_text(u"a\u4E2D"), false).out;
    const std::string flushed_stop = module_once(0, ucs2le_text(u"a\u4E2D"), true).out;
    const std::string translit = module_once(CB_NON_ID_TRANSLITERATE, ucs2, true).out;
    const std::string dropped = module_once(CB_NON_ID_DISCARD, ucs2, true).out;
    ASSERT_NE(translit.find("EUR"), std::string::npos) << "the build's library is not loaded";
    for (const char *from : {"UTF-8", "UCS-2LE", "GBK"}) {
        const std::string in = *libc(from, "UCS-2LE", ucs2);
        const size_t euro_at = libc(from, "UCS-2LE", ucs2le_text(u"a\u4E2D"))->size();
        const fs::path f = file("in", in);
        const struct {
            std::vector<std::string> iconv_args;
            const char *client_to;
            std::string out;
            int status;
            std::string client_err;
        } rows[] = {
            {{"-t", "ISO-2022-CN-GI"},
             "ISO-2022-CN-GI",
             stop,
             1,
             "error EILSEQ " + std::to_string(euro_at) + "\n"},
            {{"-t", "ISO-2022-CN-GI//TRANSLIT"}, "ISO-2022-CN-GI//TRANSLIT", translit, 0, "ok 2\n"},
            {{"-t", "ISO-2022-CN-GI//IGNORE"},
             "ISO-2022-CN-GI//IGNORE",
             dropped,
             1,
             "error EILSEQ " + std::to_string(in.size()) + "\n"},
            {{"-c", "-t", "ISO-2022-CN-GI"},
             "ISO-2022-CN-GI//IGNORE",
             dropped,
             0,
             "error EILSEQ " + std::to_string(in.size()) + "\n"},
        };
        for (const auto &row : rows) {
            const std::string name = std::string(from) + " " + row.client_to;
            std::vector<std::string> args{"iconv", "-f", from};
            args.insert(args.end(), row.iconv_args.begin(), row.iconv_args.end());
            const proc_result sys = run(args, f, dir_, GI_GCONV_TRANSLIT_DIR);
            EXPECT_EQ(sys.status, row.status) << name << ": " << sys.err;
            EXPECT_EQ(hex(sys.out), hex(row.out)) << name;
            const bool refuses = row.out == stop;
            for (const char *pieces : {"0", "1", "3"}) {
                for (const char *room : {"0", "1"}) {
                    const proc_result c = run({GI_GCONV_CLIENT, from, row.client_to, pieces, room},
                                              f, dir_, GI_GCONV_TRANSLIT_DIR);
                    // The count and a skip reach the caller only through a
                    // call that ends without E2BIG or EINVAL.
                    if (refuses || (pieces[0] == '0' && room[0] == '0')) {
                        EXPECT_EQ(c.err, row.client_err)
                            << name << " pieces " << pieces << " room " << room;
                    }
                    // The C program ends the text with the flush after an
                    // error too: SI after the refused character.
                    EXPECT_EQ(hex(c.out), hex(refuses ? flushed_stop : row.out))
                        << name << " pieces " << pieces << " room " << room;
                }
            }
        }
    }
}

// A configuration of earlier releases named the bridge's step from the C
// library's UCS-2 form (ISO-10646/UCS2/): the bridge still serves it, with
// the same bytes and the same default; and under the override directory
// ISO-2022-CN from UTF-8 is ours, planes 3 and beyond included, both ways.
TEST_F(GconvInternalPrograms, TheOldUcs2StepAndTheOverrideDirectory)
{
    const fs::path conf = dir_ / "conf";
    fs::create_directory(conf);
    std::ofstream(conf / "gconv-modules")
        << "module\tISO-10646/UCS2/\tISO-2022-CN-GI//\t" GI_GCONV_DIR "/ISO2022CN-GI\t1\n"
        << "module\tISO-2022-CN-GI//\tISO-10646/UCS2/\t" GI_GCONV_DIR "/ISO2022CN-GI\t1\n";
    const fs::path hello = GI_SOURCE_DIR "/samples/hello.ucs2le";
    const proc_result want = run({GI_CLI_PATH, "-f", "UCS-2LE"}, hello, dir_, "");
    ASSERT_FALSE(want.out.empty()) << want.err;
    proc_result r = run({"iconv", "-f", "UCS-2LE", "-t", "ISO-2022-CN-GI"}, hello, dir_, conf);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want.out);
    const fs::path euro = file("euro", ucs2le_text(u"a\u20ACb"));
    r = run({"iconv", "-f", "UCS-2LE", "-t", "ISO-2022-CN-GI"}, euro, dir_, conf);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a");
    r = run({"iconv", "-f", "UCS-2LE", "-t", "ISO-2022-CN-GI//IGNORE"}, euro, dir_, conf);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ab");
    r = run({"iconv", "-f", "ISO-2022-CN-GI", "-t", "UCS-2LE"}, file("cn", want.out), dir_, conf);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == read_file(hello));

    // U+2000B and U+20000: CNS 11643 planes 3 and 5, which the C library's
    // own ISO-2022-CN has not.
    std::string text = "a";
    text += utf8(0x2000B);
    text += utf8(0x20000);
    text += "\xE4\xB8\xAD\n";
    const std::string cn = "a\x1B$+I\x1BO!D\x1B$+K\x1BO!%\x1B$)A\x0EVP\x0F\n"s;
    r = run({"iconv", "-f", "UTF-8", "-t", "ISO-2022-CN"}, file("t", text), dir_,
            GI_GCONV_OVERRIDE_DIR);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hex(r.out), hex(cn));
    r = run({"iconv", "-f", "ISO-2022-CN", "-t", "UTF-8"}, file("c", cn), dir_,
            GI_GCONV_OVERRIDE_DIR);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hex(r.out), hex(text));
}

}  // namespace
