// Runs the built iconv-cn as a user would, on small files in a temporary
// directory, and checks its output bytes, messages and exit status.
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunking.h"

#include "host/icv_host.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string read_file(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const fs::path &p, const std::string &bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct cli_result {
    int status = -1;  // exit status, or -1 if the process did not exit normally
    std::string out;
    std::string err;
    long max_rss_kb = 0;
};

// How the child's standard input is fed.
struct cli_input {
    std::string path = "/dev/null";  // a file to read from ...
    const std::string *trickle = nullptr;  // ... or these bytes through a pipe, in odd pieces
};

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/iconv-cn-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file(const std::string &name, const std::string &bytes) {
        fs::path p = dir_ / name;
        write_file(p, bytes);
        return p;
    }

    // Runs the tool with args; standard output and error go to files, so
    // that nothing can block whatever the child writes.
    cli_result run(const std::vector<std::string> &args, const cli_input &in = {},
                   const std::vector<std::string> &env_extra = {}) {
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) {
            if (strncmp(*e, "ICONV_CN_MODULE_DIR=", 20) != 0) {
                env.emplace_back(*e);
            }
        }
        env.insert(env.end(), env_extra.begin(), env_extra.end());
        std::vector<char *> envp;
        for (std::string &e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> argv_s{GI_CLI_PATH};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : argv_s) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const fs::path out_path = dir_ / ".stdout";
        const fs::path err_path = dir_ / ".stderr";
        int pipefd[2] = {-1, -1};
        if (in.trickle != nullptr && pipe(pipefd) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return {};
        }
        pid_t pid = fork();
        if (pid == 0) {
            int in_fd = in.trickle != nullptr ? pipefd[0] : open(in.path.c_str(), O_RDONLY);
            int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
                dup2(err_fd, 2) < 0) {
                _exit(127);
            }
            if (in.trickle != nullptr) {
                close(pipefd[1]);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (in.trickle != nullptr) {
            close(pipefd[0]);
            // Pieces of 1, 2, 3, 5 and 7 bytes with a pause between them, so
            // the tool's reads end inside characters.
            const size_t pieces[] = {1, 2, 3, 5, 7};
            for (size_t off = 0, i = 0; off < in.trickle->size(); ++i) {
                size_t n = std::min(pieces[i % 5], in.trickle->size() - off);
                if (write(pipefd[1], in.trickle->data() + off, n) != static_cast<ssize_t>(n)) {
                    break;
                }
                off += n;
                usleep(50);
            }
            close(pipefd[1]);
        }
        int wstatus = 0;
        rusage ru{};
        cli_result r;
        if (wait4(pid, &wstatus, 0, &ru) != pid) {
            ADD_FAILURE() << "wait4: " << strerror(errno);
            return r;
        }
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        r.out = read_file(out_path);
        r.err = read_file(err_path);
        r.max_rss_kb = ru.ru_maxrss;
        return r;
    }

    fs::path dir_;
};

// The bytes of the module's own tests: "A", U+4E2D, "B".
const std::string A_ZHONG_B = "\x41\x1B\x24\x29\x41\x0E\x56\x50\x0F\x42";
// U+4E2D alone: designation, SO, the code, and the SI of the reset.
const std::string ZHONG = "\x1B\x24\x29\x41\x0E\x56\x50\x0F";
const std::string ILLEGAL_AT_2 = "iconv-cn: illegal input sequence at position 2\n";
const std::string ILLEGAL_AT_4 = "iconv-cn: illegal input sequence at position 4\n";
const std::string INCOMPLETE = "iconv-cn: incomplete character or shift sequence at end of buffer\n";

TEST_F(Cli, ConvertsFilesAndStandardInput) {
    const struct {
        const char *name;
        std::vector<std::string> args;  // "@a", "@b" stand for the files a and b
        std::string a, b, in;           // contents of a, b and standard input
        std::string out, err;
        int status;
    } cases[] = {
        {"file", {"@a"}, ucs2le_text(u"A\u4E2DB"), "", "", A_ZHONG_B, "", 0},
        {"standard input", {}, "", "", ucs2le_text(u"A\u4E2DB"), A_ZHONG_B, "", 0},
        {"dash is standard input", {"@a", "-"}, ucs2le_text(u"\u4E2D"), "", ucs2le_text(u"\u4E2D"),
         ZHONG + ZHONG, "", 0},
        {"aliases", {"-f", "ucs2le", "--to-code=iso2022cn", "@a"}, ucs2le_text(u"A\u4E2DB"), "", "",
         A_ZHONG_B, "", 0},
        // Each file is a text of its own, closed with SI and designated afresh.
        {"two files", {"@a", "@b"}, ucs2le_text(u"\u4E2D"), ucs2le_text(u"\u4E2D"), "", ZHONG + ZHONG, "", 0},
        {"replacement is no error", {"@a"}, ucs2le_text(u"a\u0085b"), "", "", "a?b", "", 0},
        {"utf-8", {"-f", "UTF-8", "@a"}, "A\xE4\xB8\xAD" "B", "", "", A_ZHONG_B, "", 0},
        {"utf-8 beyond U+FFFF is replaced", {"--from-code=utf8", "@a"},
         "A\xF0\x9F\x98\x80" "B", "", "", "A?B", "", 0},
        // Illegal input: everything before it, closed; the position counts
        // bytes of the file it is in.
        {"lone surrogate", {"@a"}, ucs2le_text(u"\u4E2D") + "\x00\xD8"s + ucs2le_text(u"B"), "", "", ZHONG,
         ILLEGAL_AT_2, 1},
        {"illegal in the second file", {"@a", "@b"}, ucs2le_text(u"AB"), ucs2le_text(u"A") + "\x00\xDC"s, "",
         "ABA", ILLEGAL_AT_2, 1},
        {"illegal stops the run", {"@a", "@b"}, "\xFF\xFF", ucs2le_text(u"B"), "", "", 
         "iconv-cn: illegal input sequence at position 0\n", 1},
        {"silent", {"-s", "@a"}, ucs2le_text(u"A") + "\x00\xD8"s, "", "", "A", "", 1},
        {"truncated last byte", {"@a"}, ucs2le_text(u"\u4E2D") + "\x41", "", "", ZHONG, INCOMPLETE, 1},
        {"malformed utf-8", {"-f", "UTF-8", "@a"}, "A\xE4\xB8\xAD\xFF" "B", "", "",
         "A" + ZHONG, ILLEGAL_AT_4, 1},
        {"utf-8 beyond U+10FFFF", {"-f", "UTF-8", "@a"}, "A\xE4\xB8\xAD\xF4\x90\x80\x80", "", "",
         "A" + ZHONG, ILLEGAL_AT_4, 1},
        // U+FFFF is valid UTF-8 but illegal to the module: the position is
        // still that of its UTF-8 bytes.
        {"utf-8 noncharacter", {"-f", "UTF-8", "@a"}, "A\xE4\xB8\xAD\xEF\xBF\xBF" "B", "", "",
         "A" + ZHONG, ILLEGAL_AT_4, 1},
        {"truncated utf-8", {"-f", "UTF-8", "@a"}, "A\xE4\xB8", "", "", "A", INCOMPLETE, 1},
        // Behaviour options: what is written instead, and no error.
        {"discard illegal", {"-c", "@a"}, ucs2le_text(u"\u4E2D") + "\x00\xD8"s + ucs2le_text(u"\u554A"), "",
         "", "\x1B$)A\x0EVP0!\x0F", "", 0},
        {"replace illegal", {"--replace-illegal", "@a"}, ucs2le_text(u"A") + "\x00\xD8"s + ucs2le_text(u"B"),
         "", "", "A?B", "", 0},
        {"illegal as hex", {"--hex-illegal", "@a"}, ucs2le_text(u"\u4E2D") + "\x00\xD8"s, "", "",
         "\x1B$)A\x0EVP\x0FIL--00IL--D8", "", 0},
        {"unrepresentable dropped", {"--discard-unrepresentable", "@a"}, ucs2le_text(u"a\u0085b"), "",
         "", "ab", "", 0},
        {"unrepresentable as hex", {"--hex-unrepresentable", "@a"}, ucs2le_text(u"a\u0085b"), "", "",
         "aNI--85NI--00b", "", 0},
        {"transliteration falls back to ?", {"--translit", "@a"}, ucs2le_text(u"a\u0085b"), "", "",
         "a?b", "", 0},
        // Hex text turned back into the bytes it stands for, written raw.
        {"illegal hex restored", {"--restore-illegal-hex", "@a"},
         ucs2le_text(u"\u4E2DIL--00IL--d8\u4E2D"), "", "",
         "\x1B$)A\x0EVP\x00\xD8\x1B$)A\x0EVP\x0F"s, "", 0},
        {"unrepresentable hex restored, illegal kept", {"--restore-unrepresentable-hex", "@a"},
         ucs2le_text(u"NI--85IL--41"), "", "", "\x85IL--41", "", 0},
        {"hex text cut at the end is text", {"--restore-illegal-hex", "--restore-unrepresentable-hex", "@a"},
         ucs2le_text(u"aIL--4"), "", "", "aIL--4", "", 0},
        // Malformed UTF-8 is illegal input to the same options.
        {"utf-8 illegal discarded", {"-c", "-f", "UTF-8", "@a"}, "A\xFF\xFE" "B", "", "", "AB", "",
         0},
        {"utf-8 illegal replaced", {"--replace-illegal", "-f", "UTF-8", "@a"},
         "\xE4\xB8\xAD\xFF" "B", "", "", "\x1B$)A\x0EVP\x0F?B", "", 0},
        {"utf-8 illegal as hex", {"--hex-illegal", "-f", "UTF-8", "@a"},
         "A\xFF\xF8\x88\x80\x80\x80" "B", "", "", "AIL--FFIL--F8IL--88IL--80IL--80IL--80B", "", 0},
    };
    for (const auto &tc : cases) {
        const fs::path a = file("a", tc.a);
        const fs::path b = file("b", tc.b);
        const fs::path in = file("in", tc.in);
        std::vector<std::string> args;
        for (const std::string &arg : tc.args) {
            args.push_back(arg == "@a" ? a.string() : arg == "@b" ? b.string() : arg);
        }
        cli_result r = run(args, {.path = in.string()});
        EXPECT_EQ(hex(r.out), hex(tc.out)) << tc.name;
        EXPECT_EQ(r.err, tc.err) << tc.name;
        EXPECT_EQ(r.status, tc.status) << tc.name;
    }
}

TEST_F(Cli, ReadsThatEndInsideACharacterAreCarriedOver) {
    std::u16string text;
    for (int i = 0; i < 300; ++i) {
        text += u"a\u4E2D\u4E0F\n\u3421";
    }
    const std::string in = ucs2le_text(text);
    cli_result whole = run({file("a", in).string()});
    ASSERT_EQ(whole.status, 0) << whole.err;
    cli_result trickled = run({}, {.trickle = &in});
    EXPECT_EQ(trickled.status, 0) << trickled.err;
    EXPECT_EQ(trickled.out, whole.out);

    std::string utf8;
    for (int i = 0; i < 300; ++i) {
        utf8 += "a\xE4\xB8\xAD\xE4\xB8\x8F\n\xE3\x90\xA1";
    }
    cli_result trickled8 = run({"-f", "UTF-8"}, {.trickle = &utf8});
    EXPECT_EQ(trickled8.status, 0) << trickled8.err;
    EXPECT_EQ(trickled8.out, whole.out);
}

TEST_F(Cli, ModuleDirectoryComesFromTheOptionThenTheEnvironment) {
    fs::create_directory(dir_ / "empty");
    const std::string empty = (dir_ / "empty").string();
    const std::string missing = "iconv-cn: no conversion from UCS-2LE to ISO2022-CN: " + empty +
                                "/UCS-2LE%ISO2022-CN.so not found\n";
    const fs::path a = file("a", ucs2le_text(u"A\u4E2DB"));

    cli_result r = run({"--module-dir", empty, a.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing);
    EXPECT_EQ(r.out, "");

    r = run({a.string()}, {}, {"ICONV_CN_MODULE_DIR=" + empty});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing);

    r = run({"--module-dir=" GI_MODULE_DIR, a.string()}, {}, {"ICONV_CN_MODULE_DIR=" + empty});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hex(r.out), hex(A_ZHONG_B));
}

TEST_F(Cli, UsageHelpAndVersion) {
    cli_result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char *word : {"Usage: iconv-cn", "--from-code", "--to-code", "--output",
                             "--module-dir", "--silent", "UCS-2LE", "UTF-8", "ISO-2022-CN"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("iconv-cn"), std::string::npos);

    const struct {
        std::vector<std::string> args;
        int status;
        const char *err_start;
    } errors[] = {
        {{"--no-such-option"}, 2, "iconv-cn: unknown option '--no-such-option'\n"},
        {{"-x"}, 2, "iconv-cn: unknown option '-x'\n"},
        {{"-f"}, 2, "iconv-cn: missing argument of option '-f'\n"},
        {{"-t", "../x"}, 1, "iconv-cn: invalid encoding name \"../x\""},
        {{"/no/such/file"}, 1, "iconv-cn: cannot open /no/such/file: No such file or directory\n"},
    };
    for (const auto &tc : errors) {
        r = run(tc.args);
        EXPECT_EQ(r.status, tc.status) << tc.args[0];
        EXPECT_EQ(r.err.substr(0, strlen(tc.err_start)), tc.err_start) << tc.args[0];
    }
}

TEST_F(Cli, OutputFileAndWriteErrors) {
    const fs::path a = file("a", ucs2le_text(u"A\u4E2DB"));
    const fs::path out = dir_ / "out";
    cli_result r = run({"-o", out.string(), a.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(hex(read_file(out)), hex(A_ZHONG_B));

    r = run({"--output=/dev/full", a.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "iconv-cn: cannot write /dev/full: No space left on device\n");

    // The output is not truncated before its own contents were read.
    r = run({"-o", a.string(), a.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(hex(read_file(a)), hex(ucs2le_text(u"A\u4E2DB")));
}

// A deterministic mixed text: ASCII, GB 2312, ISO-IR-165, CNS planes 2, 3
// and 15, line feeds, byte-order marks and a character without an
// ISO-2022-CN form.
class text_source {
  public:
    char16_t next() {
        static constexpr char16_t PALETTE[] = {u'a', u'Z', u' ', u'\n', 0x4E2D, 0x6587, 0x02CA,
                                               0x4E0F, 0x3421, 0x3406, 0x0085, 0xFEFF, u'7'};
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return PALETTE[state_ % (sizeof PALETTE / sizeof PALETTE[0])];
    }

  private:
    uint64_t state_ = 0x9E3779B97F4A7C15u;
};

void append_utf8(std::string *s, char16_t u) {
    if (u < 0x80) {
        s->push_back(static_cast<char>(u));
    } else if (u < 0x800) {
        s->push_back(static_cast<char>(0xC0 | u >> 6));
        s->push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
        s->push_back(static_cast<char>(0xE0 | u >> 12));
        s->push_back(static_cast<char>(0x80 | (u >> 6 & 0x3F)));
        s->push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
}

// Writes the first `units` characters of the text in chunks, so the test
// process stays small: a child's peak memory counts the parent's at the fork.
void write_text(const fs::path &p, size_t units, bool utf8) {
    std::ofstream f(p, std::ios::binary);
    text_source src;
    std::string chunk;
    for (size_t done = 0; done < units;) {
        chunk.clear();
        for (size_t i = 0; i < 32768 && done < units; ++i, ++done) {
            char16_t u = src.next();
            if (utf8) {
                append_utf8(&chunk, u);
            } else {
                chunk.push_back(static_cast<char>(u & 0xFF));
                chunk.push_back(static_cast<char>(u >> 8));
            }
        }
        f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
}

std::string one_shot(const std::string &in) {
    icv_module m;
    char err[ICV_HOST_ERR_MAX];
    if (icv_module_load_path(&m, GI_MODULE_PATH, err, sizeof err) != 0) {
        ADD_FAILURE() << err;
        return "";
    }
    std::string out(in.size() * 4 + 16, '\0');
    size_t inleft = in.size();
    size_t outleft = out.size();
    if (m.iconvstr(in.data(), &inleft, out.data(), &outleft, 0) == static_cast<size_t>(-1)) {
        ADD_FAILURE() << "one-shot conversion: " << strerror(errno);
    }
    out.resize(out.size() - outleft);
    icv_module_unload(&m);
    return out;
}

TEST_F(Cli, LargeInputStreamsInBoundedMemoryAndMatchesTheOneShotConversion) {
    constexpr size_t SMALL = 512 * 1024;      // characters: 1 MB of UCS-2LE
    constexpr size_t LARGE = 10 * 1024 * 1024;  // 20 MB
    constexpr size_t LARGE_UTF8 = 2 * 1024 * 1024;
    const fs::path small_in = dir_ / "small";
    const fs::path large_in = dir_ / "large";
    const fs::path large_utf8 = dir_ / "large8";
    const fs::path out = dir_ / "out";
    const fs::path out8 = dir_ / "out8";
    write_text(small_in, SMALL, false);
    write_text(large_in, LARGE, false);
    write_text(large_utf8, LARGE_UTF8, true);

    cli_result small = run({"-o", out.string(), small_in.string()});
    ASSERT_EQ(small.status, 0) << small.err;
    cli_result large = run({"-o", out.string(), large_in.string()});
    ASSERT_EQ(large.status, 0) << large.err;
    cli_result large8 = run({"-f", "UTF-8", "-o", out8.string(), large_utf8.string()});
    ASSERT_EQ(large8.status, 0) << large8.err;
    // Twenty times the input, the same memory give or take the allocator.
    EXPECT_LT(large.max_rss_kb - small.max_rss_kb, 2048) << small.max_rss_kb;
    EXPECT_LT(large8.max_rss_kb - small.max_rss_kb, 2048) << small.max_rss_kb;
#ifndef GI_SANITIZE
    // The sanitizers' shadow memory makes absolute figures meaningless there.
    EXPECT_LT(large.max_rss_kb, 16 * 1024);
    EXPECT_LT(large8.max_rss_kb, 16 * 1024);
#endif

    const std::string expected = one_shot(read_file(large_in));
    const std::string got = read_file(out);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);

    // The UTF-8 file holds the first LARGE_UTF8 characters of the same text.
    std::u16string chars;
    text_source src;
    for (size_t i = 0; i < LARGE_UTF8; ++i) {
        chars.push_back(src.next());
    }
    const std::string expected8 = one_shot(ucs2le_text(chars));
    const std::string got8 = read_file(out8);
    ASSERT_EQ(got8.size(), expected8.size());
    EXPECT_TRUE(got8 == expected8);
}

// Decodes ISO-2022-CN with the C library's own converter.
std::string peer_decode(const std::string &bytes) {
    iconv_t cd = iconv_open("UTF-8", "ISO-2022-CN-EXT");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return "(no peer converter)";
    }
    std::string out(bytes.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(bytes.data());
    size_t inleft = bytes.size();
    char *o = out.data();
    size_t outleft = out.size();
    size_t r = iconv(cd, &in, &inleft, &o, &outleft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) {
        return "(peer stopped at " + std::to_string(bytes.size() - inleft) + ")";
    }
    out.resize(out.size() - outleft);
    return out;
}

TEST_F(Cli, OutputDecodesToTheOriginalTextWithThePeerConverter) {
    // ASCII and GB 2312 across lines, each line with SO runs and returns to SI.
    const std::string text =
        "ISO-2022-CN \xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95 text\n"
        "\xE7\xAC\xAC\xE4\xBA\x8C\xE8\xA1\x8C: \xE6\xB1\x89\xE5\xAD\x97 and ASCII\n"
        "\n\xE6\x9C\x80\xE5\x90\x8E\xE4\xB8\x80\xE8\xA1\x8C\xE3\x80\x82";
    cli_result r = run({"-f", "UTF-8", file("a", text).string()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (unsigned char c : r.out) {
        ASSERT_LT(c, 0x80) << "7-bit output";
    }
    EXPECT_EQ(peer_decode(r.out), text);
}

}  // namespace
