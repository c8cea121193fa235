// Runs the built iconv-cn as a user would, on small files in a temporary
// directory, and checks its output bytes, messages and exit status.
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "chunking.h"

#include "host/icv_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

void write_file(const fs::path &p, const std::string &bytes)
{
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
    std::string path = "/dev/null";        // a file to read from ...
    const std::string *trickle = nullptr;  // ... or these bytes through a pipe, in odd pieces
    // The arguments exactly as given: no "-f UCS-2LE" in front (below).
    bool as_typed = false;
};

// The texts of these tests are UCS-2LE where a command names no input
// encoding: "-f UCS-2LE" goes in front of its arguments unless they name one
// or only ask for a list, help or the version. The locale's default is
// tested on its own (as_typed).
std::vector<std::string> with_input_encoding(const std::vector<std::string> &args)
{
    for (const std::string &a : args) {
        if (a == "-f" || a.rfind("--from", 0) == 0 || (a.size() > 2 && a.rfind("-f", 0) == 0) ||
            a == "-l" || a == "--list" || a == "-h" || a == "-?" || a == "--help" ||
            a == "--usage" || a == "-V" || a == "--version") {
            return args;
        }
    }
    std::vector<std::string> r = {"-f", "UCS-2LE"};
    r.insert(r.end(), args.begin(), args.end());
    return r;
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/iconv-cn-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file(const std::string &name, const std::string &bytes)
    {
        fs::path p = dir_ / name;
        write_file(p, bytes);
        return p;
    }

    // Runs the tool with args; standard output and error go to files, so
    // that nothing can block whatever the child writes.
    cli_result run(const std::vector<std::string> &args, const cli_input &in = {},
                   const std::vector<std::string> &env_extra = {})
    {
        exec_strings envp = environment_without("ICONV_CN_MODULE_DIR=", env_extra);
        std::vector<std::string> argv_s{GI_CLI_PATH};
        const std::vector<std::string> given = in.as_typed ? args : with_input_encoding(args);
        argv_s.insert(argv_s.end(), given.begin(), given.end());
        exec_strings argv(std::move(argv_s));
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
            if (!redirect_standard_streams(in_fd, out_path, err_path)) {
                _exit(127);
            }
            if (in.trickle != nullptr) {
                close(pipefd[1]);
            }
            execve(argv.data()[0], argv.data(), envp.data());
            _exit(127);
        }
        if (in.trickle != nullptr) {
            close(pipefd[0]);
            // A run that stops early closes the pipe: the write fails then,
            // rather than raising SIGPIPE here.
            struct sigaction ignore = {}, old = {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &ignore, &old);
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
            sigaction(SIGPIPE, &old, nullptr);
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
// In the messages, "@a" and "@b" stand for the paths of the files a and b.
const std::string ILLEGAL_AT_2 = "iconv-cn: @a: illegal input sequence at position 2\n";
const std::string ILLEGAL_AT_4 = "iconv-cn: @a: illegal input sequence at position 4\n";
const std::string TRANSLIT_MISSING = "iconv-cn: transliteration library " GI_TRANSLIT_LIBRARY
                                     " not found: characters without a form in ISO-2022-CN are "
                                     "written as \"?\"\n";
const std::string INCOMPLETE =
    "iconv-cn: @a: incomplete character or shift sequence at end of buffer\n";
const std::string ONE_REPLACED =
    "iconv-cn: 1 character without a form in ISO-2022-CN replaced by \"?\"\n";

// The message texts with "@a" and "@b" replaced by the files' paths.
std::string with_paths(std::string text, const std::string &a, const std::string &b)
{
    for (auto [key, path] : {std::pair{"@a", &a}, std::pair{"@b", &b}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) {
            text.replace(at, 2, *path);
        }
    }
    return text;
}

TEST_F(Cli, ConvertsFilesAndStandardInput)
{
    const struct {
        const char *name;
        std::vector<std::string> args;  // "@a", "@b" stand for the files a and b
        std::string a, b, in;           // contents of a, b and standard input
        std::string out, err;
        int status;
    } cases[] = {
        {"file", {"@a"}, ucs2le_text(u"A\u4E2DB"), "", "", A_ZHONG_B, "", 0},
        {"standard input", {}, "", "", ucs2le_text(u"A\u4E2DB"), A_ZHONG_B, "", 0},
        {"dash is standard input",
         {"@a", "-"},
         ucs2le_text(u"\u4E2D"),
         "",
         ucs2le_text(u"\u4E2D"),
         ZHONG + ZHONG,
         "",
         0},
        {"aliases",
         {"-f", "ucs2le", "--to-code=iso2022cn", "@a"},
         ucs2le_text(u"A\u4E2DB"),
         "",
         "",
         A_ZHONG_B,
         "",
         0},
        // Each file is a text of its own, closed with SI and designated afresh.
        {"two files",
         {"@a", "@b"},
         ucs2le_text(u"\u4E2D"),
         ucs2le_text(u"\u4E2D"),
         "",
         ZHONG + ZHONG,
         "",
         0},
        {"replacement is no error, and counted",
         {"@a"},
         ucs2le_text(u"a\u0085b"),
         "",
         "",
         "a?b",
         ONE_REPLACED,
         0},
        {"utf-8",
         {"-f", "UTF-8", "@a"},
         "A\xE4\xB8\xAD"
         "B",
         "",
         "",
         A_ZHONG_B,
         "",
         0},
        {"utf-8 beyond U+FFFF is replaced",
         {"--from-code=utf8", "@a"},
         "A\xF0\x9F\x98\x80"
         "B",
         "",
         "",
         "A?B",
         ONE_REPLACED,
         0},
        // Illegal input: everything before it, closed; the position counts
        // bytes of the file it is in.
        {"lone surrogate",
         {"@a"},
         ucs2le_text(u"\u4E2D") + "\x00\xD8"s + ucs2le_text(u"B"),
         "",
         "",
         ZHONG,
         ILLEGAL_AT_2,
         1},
        {"illegal in the second file",
         {"@a", "@b"},
         ucs2le_text(u"AB"),
         ucs2le_text(u"A") + "\x00\xDC"s,
         "",
         "ABA",
         "iconv-cn: @b: illegal input sequence at position 2\n",
         1},
        {"illegal stops the run",
         {"@a", "@b"},
         "\xFF\xFF",
         ucs2le_text(u"B"),
         "",
         "",
         "iconv-cn: @a: illegal input sequence at position 0\n",
         1},
        {"silent", {"-s", "@a"}, ucs2le_text(u"A") + "\x00\xD8"s, "", "", "A", "", 1},
        {"truncated last byte",
         {"@a"},
         ucs2le_text(u"\u4E2D") + "\x41",
         "",
         "",
         ZHONG,
         INCOMPLETE,
         1},
        {"malformed utf-8",
         {"-f", "UTF-8", "@a"},
         "A\xE4\xB8\xAD\xFF"
         "B",
         "",
         "",
         "A" + ZHONG,
         ILLEGAL_AT_4,
         1},
        {"utf-8 beyond U+10FFFF",
         {"-f", "UTF-8", "@a"},
         "A\xE4\xB8\xAD\xF4\x90\x80\x80",
         "",
         "",
         "A" + ZHONG,
         ILLEGAL_AT_4,
         1},
        // U+FFFF is valid UTF-8 but illegal to the module: the position is
        // still that of its UTF-8 bytes.
        {"utf-8 noncharacter",
         {"-f", "UTF-8", "@a"},
         "A\xE4\xB8\xAD\xEF\xBF\xBF"
         "B",
         "",
         "",
         "A" + ZHONG,
         ILLEGAL_AT_4,
         1},
        {"truncated utf-8", {"-f", "UTF-8", "@a"}, "A\xE4\xB8", "", "", "A", INCOMPLETE, 1},
        // Behaviour options: what is written instead, and no error.
        {"discard illegal",
         {"--discard-illegal", "@a"},
         ucs2le_text(u"\u4E2D") + "\x00\xD8"s + ucs2le_text(u"\u554A"),
         "",
         "",
         "\x1B$)A\x0EVP0!\x0F",
         "iconv-cn: 1 illegal input sequence dropped\n",
         0},
        // -c drops both kinds, and what it dropped makes the status 1.
        {"-c",
         {"-c", "@a"},
         ucs2le_text(u"\u4E2D\u0085") + "\x00\xD8"s + ucs2le_text(u"\u554A"),
         "",
         "",
         "\x1B$)A\x0EVP0!\x0F",
         "iconv-cn: 1 character without a form in ISO-2022-CN dropped\n"
         "iconv-cn: 1 illegal input sequence dropped\n",
         1},
        {"-c with nothing to drop",
         {"-c", "@a"},
         ucs2le_text(u"A\u4E2DB"),
         "",
         "",
         A_ZHONG_B,
         "",
         0},
        {"replace illegal",
         {"--replace-illegal", "@a"},
         ucs2le_text(u"A") + "\x00\xD8"s + ucs2le_text(u"B"),
         "",
         "",
         "A?B",
         "iconv-cn: 1 illegal input sequence replaced by \"?\"\n",
         0},
        {"illegal as hex",
         {"--hex-illegal", "@a"},
         ucs2le_text(u"\u4E2D") + "\x00\xD8"s,
         "",
         "",
         "\x1B$)A\x0EVP\x0FIL--00IL--D8",
         "iconv-cn: 1 illegal input sequence written as hex text\n",
         0},
        {"unrepresentable dropped",
         {"--discard-unrepresentable", "@a"},
         ucs2le_text(u"a\u0085b"),
         "",
         "",
         "ab",
         "iconv-cn: 1 character without a form in ISO-2022-CN dropped\n",
         0},
        {"unrepresentable as hex",
         {"--hex-unrepresentable", "@a"},
         ucs2le_text(u"a\u0085b"),
         "",
         "",
         "aNI--85NI--00b",
         "iconv-cn: 1 character without a form in ISO-2022-CN written as hex text\n",
         0},
        // The build tree's engine looks for the library where an installed
        // one lies; without it the converter says so once.
        {"transliteration falls back to ?",
         {"--translit", "@a"},
         ucs2le_text(u"a\u0085b"),
         "",
         "",
         "a?b",
         (access(GI_TRANSLIT_LIBRARY, R_OK) == 0 ? ""s : TRANSLIT_MISSING) +
             "iconv-cn: 1 character without a form in ISO-2022-CN transliterated or replaced by "
             "\"?\"\n",
         0},
        // Hex text turned back into the bytes it stands for, written raw.
        {"illegal hex restored",
         {"--restore-illegal-hex", "@a"},
         ucs2le_text(u"\u4E2DIL--00IL--d8\u4E2D"),
         "",
         "",
         "\x1B$)A\x0EVP\x00\xD8\x1B$)A\x0EVP\x0F"s,
         "",
         0},
        {"unrepresentable hex restored, illegal kept",
         {"--restore-unrepresentable-hex", "@a"},
         ucs2le_text(u"NI--85IL--41"),
         "",
         "",
         "\x85IL--41",
         "",
         0},
        {"hex text cut at the end is text",
         {"--restore-illegal-hex", "--restore-unrepresentable-hex", "@a"},
         ucs2le_text(u"aIL--4"),
         "",
         "",
         "aIL--4",
         "",
         0},
        // Malformed UTF-8 is illegal input to the same options.
        {"utf-8 illegal discarded",
         {"-c", "-f", "UTF-8", "@a"},
         "A\xFF\xFE"
         "B",
         "",
         "",
         "AB",
         "iconv-cn: 2 illegal input sequences dropped\n",
         1},
        {"utf-8 illegal replaced",
         {"--replace-illegal", "-f", "UTF-8", "@a"},
         "\xE4\xB8\xAD\xFF"
         "B",
         "",
         "",
         "\x1B$)A\x0EVP\x0F?B",
         "iconv-cn: 1 illegal input sequence replaced by \"?\"\n",
         0},
        {"utf-8 illegal as hex",
         {"--hex-illegal", "-f", "UTF-8", "@a"},
         "A\xFF\xF8\x88\x80\x80\x80"
         "B",
         "",
         "",
         "AIL--FFIL--F8IL--88IL--80IL--80IL--80B",
         // Each byte is an illegal sequence of its own: none starts a
         // well-formed one.
         "iconv-cn: 6 illegal input sequences written as hex text\n",
         0},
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
        EXPECT_EQ(r.err, with_paths(tc.err, a.string(), b.string())) << tc.name;
        EXPECT_EQ(r.status, tc.status) << tc.name;
    }
}

// Decoding: ISO-2022-CN in, UCS-2LE or UTF-8 out, with the same options
// and messages; positions count bytes of the ISO-2022-CN input.
TEST_F(Cli, DecodesIso2022cn)
{
    const struct {
        const char *name;
        std::vector<std::string> args;  // "@a" stands for the file a
        std::string a;
        std::string out, err;
        int status;
    } cases[] = {
        {"to UCS-2LE by default",
         {"-f", "ISO-2022-CN", "@a"},
         A_ZHONG_B,
         ucs2le_text(u"A\u4E2DB"),
         "",
         0},
        {"to UCS-2LE",
         {"-f", "iso2022cn", "-t", "UCS-2LE", "@a"},
         A_ZHONG_B,
         ucs2le_text(u"A\u4E2DB"),
         "",
         0},
        {"to UTF-8",
         {"-f", "ISO-2022-CN", "-t", "UTF-8", "@a"},
         A_ZHONG_B,
         "A\xE4\xB8\xAD"
         "B",
         "",
         0},
        {"the extension's name",
         {"-f", "ISO-2022-CN-EXT", "-t", "utf8", "@a"},
         "\x1B$*H\x1BN!-\x1B$+I\x1BO4;",
         "\xE4\xB8\x8F\xE3\x90\xA1",
         "",
         0},
        // CNS plane 5 0x2125 is U+20000: whole in UTF-8 and UTF-16LE, without
        // a form in UCS-2LE, which the message names.
        {"beyond U+FFFF to UTF-8",
         {"-f", "ISO-2022-CN", "-t", "UTF-8", "@a"},
         "\x1B$+K\x1BO!%a",
         "\xF0\xA0\x80\x80"
         "a",
         "",
         0},
        {"beyond U+FFFF to UTF-16LE",
         {"-f", "ISO-2022-CN", "-t", "UTF-16LE", "@a"},
         "\x1B$+K\x1BO!%a",
         "\x40\xD8\x00\xDC"
         "a\0"s,
         "",
         0},
        {"beyond U+FFFF to UCS-2LE is replaced",
         {"-f", "ISO-2022-CN", "-t", "UCS-2LE", "@a"},
         "\x1B$+K\x1BO!%a",
         "?\0a\0"s,
         "iconv-cn: 1 character without a form in UCS-2LE replaced by \"?\"\n",
         0},
        {"illegal input: the position of its read",
         {"-f", "ISO-2022-CN", "-t", "UTF-8", "@a"},
         "A\x1B$)A\x0EVP\n",
         "A\xE4\xB8\xAD",
         "iconv-cn: @a: illegal input sequence at position 8\n",
         1},
        // The Chinese sets designated into G0: illegal, unless read leniently.
        {"sets designated into G0",
         {"-f", "ISO-2022-CN", "-t", "UTF-8", "@a"},
         "A\x1B$AVP\x1B(B\n",
         "A",
         "iconv-cn: @a: illegal input sequence at position 1\n",
         1},
        {"sets designated into G0, read leniently",
         {"--lenient", "-f", "ISO-2022-CN", "-t", "UTF-8", "@a"},
         "A\x1B$AVP\x1B(B\x1B$(Ga^\x1B$(H!-\x1B(B\n",
         "A\xE4\xB8\xAD\xE8\x8F\xAF\xE4\xB8\x8F\n",
         "",
         0},
        {"illegal as hex",
         {"--hex-illegal", "-f", "ISO-2022-CN", "-t", "UTF-8", "@a"},
         "A\x80"
         "B",
         "AIL--0FIL--80B",
         "iconv-cn: 1 illegal input sequence written as hex text\n",
         0},
        {"discarded",
         {"-c", "-f", "ISO-2022-CN", "-t", "UTF-8", "@a"},
         "A\x80"
         "B",
         "AB",
         "iconv-cn: 1 illegal input sequence dropped\n",
         1},
        {"incomplete at the end",
         {"-f", "ISO-2022-CN", "@a"},
         "A\x1B$)A\x0EV",
         ucs2le_text(u"A"),
         INCOMPLETE,
         1},
        {"encoding to the extension's name",
         {"-f", "UTF-8", "-t", "ISO-2022-CN-EXT", "@a"},
         "A\xE4\xB8\xAD"
         "B",
         A_ZHONG_B,
         "",
         0},
    };
    for (const auto &tc : cases) {
        const fs::path a = file("a", tc.a);
        std::vector<std::string> args;
        for (const std::string &arg : tc.args) {
            args.push_back(arg == "@a" ? a.string() : arg);
        }
        cli_result r = run(args);
        EXPECT_EQ(hex(r.out), hex(tc.out)) << tc.name;
        EXPECT_EQ(r.err, with_paths(tc.err, a.string(), "")) << tc.name;
        EXPECT_EQ(r.status, tc.status) << tc.name;
    }

    // Streamed through a pipe in odd pieces, reads ending inside escape
    // sequences and characters: the same as from a file.
    std::string iso;
    for (int i = 0; i < 300; ++i) {
        iso += "a\x1B$)A\x0EVP\x1B$*H\x1BN!-\x0F\n\x1B$+I\x1BO4;";
    }
    cli_result whole = run({"-f", "ISO-2022-CN", "-t", "UTF-8", file("b", iso).string()});
    ASSERT_EQ(whole.status, 0) << whole.err;
    cli_result trickled = run({"-f", "ISO-2022-CN", "-t", "UTF-8"}, {.trickle = &iso});
    EXPECT_EQ(trickled.status, 0) << trickled.err;
    EXPECT_EQ(trickled.out, whole.out);
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        expected += "a\xE4\xB8\xAD\xE4\xB8\x8F\n\xE3\x90\xA1";
    }
    EXPECT_EQ(whole.out, expected);
}

// --write: the module's writing options by name, for conversions into
// ISO-2022-CN only.
TEST_F(Cli, WritingOptions)
{
    // 華 (CNS plane 1 only), 中文 (both sets), 㐡 (CNS plane 3).
    const std::string text = "\xE8\x8F\xAF\xE4\xB8\xAD\xE6\x96\x87\xE3\x90\xA1\n";
    const fs::path a = file("a", text);
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{},
         "\x1B$)G\x0E"
         "a^\x1B$)AVPND\x1B$+I\x1BO4;\x0F\n",
         0},
        {{"--write=peer-friendly"},
         "\x1B$)G\x0E"
         "a^DcEF\x1B$+I\x1BO4;\x0F\n",
         0},
        {{"--write=keep-so-set,so-after-designation,iso-2022-cn"},
         "\x1B$)G\x0E"
         "a^DcEF\x0F?\n",
         0},
        {{"--write=so-after-designation"},
         "\x1B$)G\x0E"
         "a^\x1B$)A\x0EVPND\x1B$+I\x1BO4;\x0F\n",
         0},
        {{"--write=keep-so-set,bogus"}, "", 64},
        {{"--write=iso-2022-cn", "-f", "ISO-2022-CN", "-t", "UTF-8"}, "", 1},
    };
    for (const auto &tc : cases) {
        std::vector<std::string> args = tc.args;
        if (std::find(args.begin(), args.end(), "-f") == args.end())
            args.insert(args.end(), {"-f", "UTF-8"});
        args.push_back(a.string());
        cli_result r = run(args);
        EXPECT_EQ(hex(r.out), hex(tc.out)) << tc.args[0];
        EXPECT_EQ(r.status, tc.status) << tc.args.size() << " " << r.err;
    }
}

TEST_F(Cli, ReadsThatEndInsideACharacterAreCarriedOver)
{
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

TEST_F(Cli, ModuleDirectoryComesFromTheOptionThenTheEnvironment)
{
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

TEST_F(Cli, UsageHelpAndVersion)
{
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
        {{"--no-such-option"}, 64, "iconv-cn: unknown option '--no-such-option'\n"},
        {{"-x"}, 64, "iconv-cn: unknown option '-x'\n"},
        {{"-f"}, 64, "iconv-cn: missing argument of option '-f'\n"},
        {{"-t", "../x"}, 1, "iconv-cn: invalid encoding name \"../x\""},
        {{"/no/such/file"}, 1, "iconv-cn: cannot open /no/such/file: No such file or directory\n"},
    };
    for (const auto &tc : errors) {
        r = run(tc.args);
        EXPECT_EQ(r.status, tc.status) << tc.args[0];
        EXPECT_EQ(r.err.substr(0, strlen(tc.err_start)), tc.err_start) << tc.args[0];
    }
}

// Rough edges a user of iconv(1) meets, as one table. "@a" and "@b" are the
// files a and b; with `trickle` the text of a also comes through standard
// input in small pieces. `out` may be a beginning of the output only
// (out_start), and `err` a regular expression (err_regex), with the paths
// put in before either is compared.
TEST_F(Cli, RoughEdges)
{
    // One character of GB 2312's unassigned row 10 after its designation
    // and SO: one illegal sequence, at the code bytes (position 6).
    const std::string bad = "A\x1B$)A\x0E\x2A\x21\x0F"
                            "B";
    const std::string at6 = "iconv-cn: @a: illegal input sequence at position 6\n";
    const std::string usage_hint = "Try 'iconv-cn --help' for more information.\n";
    const std::vector<std::string> decode = {"-f", "ISO-2022-CN", "-t", "UTF-8"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> v = decode;
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string a, b;
        std::string out, err;
        int status;
        bool trickle = false;
        bool out_start = false;
        bool err_regex = false;
    } cases[] = {
        // Counted once, whatever becomes of it.
        {"replaced: one", with({"--replace-illegal", "@a"}), bad, "", "A?B",
         "iconv-cn: 1 illegal input sequence replaced by \"?\"\n", 0},
        {"dropped: one", with({"--discard-illegal", "@a"}), bad, "", "AB",
         "iconv-cn: 1 illegal input sequence dropped\n", 0},
        {"-c: one", with({"-c", "@a"}), bad, "", "AB",
         "iconv-cn: 1 illegal input sequence dropped\n", 1},
        {"hex text: one, its designation shown", with({"--hex-illegal", "@a"}), bad, "",
         "AIL--1BIL--24IL--29IL--41IL--0EIL--2AIL--21B",
         "iconv-cn: 1 illegal input sequence written as hex text\n", 0},
        {"two in one SO run: two", with({"--replace-illegal", "@a"}),
         "\x1B$)A\x0E\x2A\x21\x2A\x22\x0F", "", "??",
         "iconv-cn: 2 illegal input sequences replaced by \"?\"\n", 0},
        {"piped in pieces: one", with({"--replace-illegal"}), bad, "", "A?B",
         "iconv-cn: 1 illegal input sequence replaced by \"?\"\n", 0, true},
        // At the same position whatever the options and the pieces.
        {"position by default", with({"@a"}), bad, "", "A", at6, 1},
        {"position under --strict", with({"--strict", "@a"}), bad, "", "A", at6, 1},
        {"position to UCS-2LE", {"-f", "ISO-2022-CN", "@a"}, bad, "", "A\0"s, at6, 1},
        {"position piped in pieces", decode, bad, "", "A",
         "iconv-cn: standard input: illegal input sequence at position 6\n", 1, true},
        // Option errors name the option as it was typed.
        {"--help=x",
         {"--help=x"},
         "",
         "",
         "",
         "iconv-cn: no argument allowed for option '--help=x'\n" + usage_hint,
         64},
        {"--strict=1",
         {"--strict=1", "@a"},
         "",
         "",
         "",
         "iconv-cn: no argument allowed for option '--strict=1'\n" + usage_hint,
         64},
        {"--list=x",
         {"--list=x"},
         "",
         "",
         "",
         "iconv-cn: no argument allowed for option '--list=x'\n" + usage_hint,
         64},
        {"--translit=1",
         {"--translit=1"},
         "",
         "",
         "",
         "iconv-cn: no argument allowed for option '--translit=1'\n" + usage_hint,
         64},
        {"ambiguous --dis",
         {"--dis", "@a"},
         "",
         "",
         "",
         "iconv-cn: ambiguous option '--dis' (--discard-illegal, --discard-unrepresentable)\n" +
             usage_hint,
         64},
        {"missing argument of --from",
         {"@a", "--from"},
         "",
         "",
         "",
         "iconv-cn: missing argument of option '--from'\n" + usage_hint,
         64},
        {"missing argument of -t in a cluster",
         {"-st"},
         "",
         "",
         "",
         "iconv-cn: missing argument of option '-t'\n" + usage_hint,
         64},
        {"unknown letter after a long option",
         {"--silent", "-sx"},
         "",
         "",
         "",
         "iconv-cn: unknown option '-x'\n" + usage_hint,
         64},
        // iconv(1)'s --usage, -? and --verbose.
        {"--usage",
         {"--usage"},
         "",
         "",
         "Usage: iconv-cn [-cls?V] [-f NAME] [-t NAME] [-o FILE]",
         "",
         0,
         false,
         true},
        {"-? is --help",
         {"-?"},
         "",
         "",
         "Usage: iconv-cn [OPTION...] [FILE...]\n",
         "",
         0,
         false,
         true},
        {"--verbose names each file",
         {"--verbose", "@a", "@b"},
         ucs2le_text(u"\u4E2D"),
         ucs2le_text(u"\u4E2D"),
         ZHONG + ZHONG,
         "@a:\n@b:\n",
         0},
        // Forced progress into a file: plain lines, in MiB.
        {"progress in a file",
         {"--progress", "@a"},
         ucs2le_text(u"A\u4E2DB"),
         "",
         A_ZHONG_B,
         "(iconv-cn: @a: [0-9]+\\.[0-9] of 0\\.0 MiB, [0-9]+\\.[0-9] MiB/s, [0-9]+:[0-9]{2} "
         "left\n)+",
         0,
         false,
         false,
         true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const fs::path a = file("a", tc.a);
        const fs::path b = file("b", tc.b);
        std::vector<std::string> args;
        for (const std::string &arg : tc.args) {
            args.push_back(arg == "@a" ? a.string() : arg == "@b" ? b.string() : arg);
        }
        cli_result r = tc.trickle ? run(args, {.trickle = &tc.a}) : run(args);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(hex(tc.out_start ? r.out.substr(0, tc.out.size()) : r.out), hex(tc.out));
        const std::string err = with_paths(tc.err, a.string(), b.string());
        if (tc.err_regex) {
            EXPECT_TRUE(std::regex_match(r.err, std::regex(err))) << r.err;
        } else {
            EXPECT_EQ(r.err, err);
        }
    }
}

// The count of "N things ..." in a message of the converter, 0 without one.
unsigned long count_in(const std::string &err, const std::string &what)
{
    const size_t at = err.find(what);
    if (at == std::string::npos) {
        return 0;
    }
    const size_t start = err.rfind("iconv-cn: ", at);
    return start == std::string::npos ? 0 : std::stoul(err.substr(start + 10));
}

// Random ISO-2022-CN texts of escapes, shifts, good and bad characters:
// under --replace-illegal every illegal sequence is one "?" and one count
// (the texts hold no "?" of their own), whatever the pieces the input comes
// in; without it the run stops at the same position under --strict, and
// whatever the pieces.
TEST_F(Cli, IllegalInputCountedOnceAndPlacedAlike)
{
    static const char *const FRAGMENTS[] = {
        "A",  "\n",   "\x1B$)A", "\x1B$)G", "\x1B$*H", "\x0E", "\x0F",  "VP",
        "*!", "\x80", "\x1BN!-", "\x1B$)Z", "\x1B$",   "0\n",  "\x1BN",
    };
    uint64_t rng = 0x2545F4914F6CDD1Du;
    auto next = [&rng] {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return rng;
    };
    const std::vector<std::string> decode = {"-f", "ISO-2022-CN", "-t", "UTF-8"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> v = decode;
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    int stopped = 0;
    for (int round = 0; round < 40; ++round) {
        std::string text;
        for (size_t n = 4 + next() % 12; n > 0; --n) {
            text += FRAGMENTS[next() % (sizeof FRAGMENTS / sizeof FRAGMENTS[0])];
        }
        text += "\x0FZ";  // no sequence left open at the end
        SCOPED_TRACE(hex(text));
        const std::string a = file("a", text).string();
        cli_result replaced = run(with({"--replace-illegal", a}));
        ASSERT_EQ(replaced.status, 0) << replaced.err;
        const auto marks =
            static_cast<unsigned long>(std::count(replaced.out.begin(), replaced.out.end(), '?'));
        EXPECT_EQ(marks, count_in(replaced.err, " illegal input sequence") +
                             count_in(replaced.err, " without a form"))
            << replaced.err;
        cli_result piped = run(with({"--replace-illegal"}), {.trickle = &text});
        EXPECT_EQ(piped.out, replaced.out);
        EXPECT_EQ(piped.err, replaced.err);

        cli_result plain = run(with({a}));
        cli_result strict = run(with({"--strict", a}));
        cli_result plain_piped = run(decode, {.trickle = &text});
        EXPECT_EQ(plain_piped.status, plain.status);
        EXPECT_EQ(plain_piped.out, plain.out);
        std::string err = plain.err;
        for (size_t at; (at = err.find(a)) != std::string::npos;) {
            err.replace(at, a.size(), "standard input");
        }
        EXPECT_EQ(plain_piped.err, err);
        if (plain.err.find("illegal input sequence at") != std::string::npos) {
            ++stopped;
            if (strict.err.find("cannot convert") == std::string::npos) {
                EXPECT_EQ(strict.err, plain.err);
                EXPECT_EQ(strict.out, plain.out);
            }
        }
    }
    EXPECT_GT(stopped, 10);  // the texts do reach illegal input
}

// The habits of iconv(1) users, as one table: "@a" is the input file a,
// "@keep" an existing file holding "KEEP", "@new" a file that does not exist
// yet, "@dir" a module directory whose UCS-2LE%ISO2022-CN.so holds `module`
// (the real module when empty; "fifo" makes it a FIFO). The messages are
// compared with those words replaced by their paths.
// Every Unicode form through its own module, and the C library's other
// encodings on either side through UTF-8: the bytes, the messages (which
// name the encoding that lacks a character) and the exit status. U+2000B is
// CNS 11643 plane 3 0x2144; U+4EEC (们) is GB 2312's, not Big5's.
TEST_F(Cli, EveryUnicodeFormAndTheCLibrarysEncodings)
{
    const std::string plane3 = "A\x1B$+I\x1BO!DB";
    const std::string men = "A\x1B$)A\x0E"
                            "CG\x0F"
                            "B";
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string in, out, err;
        int status;
        std::vector<std::string> env = {};  // the locale, for the default input
    } cases[] = {
        {"UTF-8 beyond U+FFFF",
         {"-f", "UTF-8", "@a"},
         "A\xF0\xA0\x80\x8B"
         "B",
         plane3,
         "",
         0},
        {"UTF-8 cut inside a sequence", {"-f", "UTF-8", "@a"}, "A\xF0\xA0\x80", "A", INCOMPLETE, 1},
        {"UTF-16LE surrogate pair",
         {"-f", "UTF-16LE", "@a"},
         "A\0\x40\xD8\x0B\xDC"
         "B\0"s,
         plane3,
         "",
         0},
        {"UTF-16LE lone surrogate",
         {"-f", "UTF-16LE", "@a"},
         "A\0\x00\xD8"
         "B\0"s,
         "A",
         ILLEGAL_AT_2,
         1},
        {"UCS-2LE has no pairs",
         {"-f", "UCS-2LE", "@a"},
         "A\0\x40\xD8\x0B\xDC"
         "B\0"s,
         "A",
         ILLEGAL_AT_2,
         1},
        {"GBK", {"-f", "GBK", "@a"}, "\xD6\xD0", ZHONG, "", 0},
        {"Big5", {"-f", "BIG5", "@a"}, "\xA4\xA4", ZHONG, "", 0},
        {"EUC-TW", {"-f", "EUC-TW", "@a"}, "\xC4\xE3", ZHONG, "", 0},
        {"GB 18030 beyond U+FFFF",
         {"-f", "GB18030", "@a"},
         "A\x95\x32\x83\x37"
         "B",
         plane3,
         "",
         0},
        {"UTF-16 with a mark",
         {"-f", "UTF-16", "@a"},
         "\xFF\xFE"
         "A\0\x2D\x4E"s,
         "A" + ZHONG,
         "",
         0},
        // The position counts bytes of GBK.
        {"illegal GBK",
         {"-f", "GBK", "@a"},
         "A\xD6\xD0\xFF"
         "B",
         "A" + ZHONG.substr(0, 7) + "\x0F",
         "iconv-cn: @a: illegal input sequence at position 3\n",
         1},
        {"illegal GBK dropped",
         {"-c", "-f", "GBK", "@a"},
         "A\xD6\xD0\xFF"
         "B",
         "A" + ZHONG.substr(0, 7) +
             "\x0F"
             "B",
         "iconv-cn: 1 illegal input sequence dropped\n",
         1},
        {"illegal GBK as hex",
         {"--hex-illegal", "-f", "GBK", "@a"},
         "A\xD6\xD0\xFF"
         "B",
         "A" + ZHONG.substr(0, 7) + "\x0FIL--FFB",
         "iconv-cn: 1 illegal input sequence written as hex text\n",
         0},
        {"to GBK",
         {"-f", "ISO-2022-CN", "-t", "GBK", "@a"},
         A_ZHONG_B,
         "A\xD6\xD0"
         "B",
         "",
         0},
        {"to GB 18030 beyond U+FFFF",
         {"-f", "ISO-2022-CN", "-t", "GB18030", "@a"},
         plane3,
         "A\x95\x32\x83\x37"
         "B",
         "",
         0},
        {"to UTF-16 with its mark",
         {"-f", "ISO-2022-CN", "-t", "UTF-16", "@a"},
         A_ZHONG_B,
         "\xFF\xFE"
         "A\0\x2D\x4E"
         "B\0"s,
         "",
         0},
        {"to Big5, which lacks a character",
         {"-f", "ISO-2022-CN", "-t", "BIG5", "@a"},
         men,
         "A?B",
         "iconv-cn: 1 character without a form in BIG5 replaced by \"?\"\n",
         0},
        {"to Big5, dropped",
         {"-f", "ISO-2022-CN", "-t", "BIG5//IGNORE", "@a"},
         men,
         "AB",
         "iconv-cn: 1 character without a form in BIG5 dropped\n",
         1},
        {"to Big5, strict",
         {"--strict", "-f", "ISO-2022-CN", "-t", "BIG5", "@a"},
         men,
         "",
         "iconv-cn: cannot convert the character U+4EEC to BIG5\n",
         1},
        {"ISO-2022-CN on neither side",
         {"-f", "GBK", "-t", "BIG5", "@a"},
         "A",
         "",
         "iconv-cn: no conversion from GBK to BIG5: " GI_MODULE_DIR "/GBK%BIG5.so not found\n",
         1},
        // The default input is the locale's, UTF-8 where that is ASCII.
        {"default input in the C locale",
         {"@a"},
         "A\xE4\xB8\xAD"
         "B",
         A_ZHONG_B,
         "",
         0,
         {"LC_ALL=C"}},
        {"default input in a UTF-8 locale",
         {"@a"},
         "A\xF0\xA0\x80\x8B"
         "B",
         plane3,
         "",
         0,
         {"LC_ALL=C.UTF-8"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const fs::path a = file("a", tc.in);
        std::vector<std::string> args;
        for (const std::string &arg : tc.args) {
            args.push_back(arg == "@a" ? a.string() : arg);
        }
        cli_result r = run(args, {.as_typed = true}, tc.env);
        EXPECT_EQ(hex(r.out), hex(tc.out));
        EXPECT_EQ(r.err, with_paths(tc.err, a.string(), ""));
        EXPECT_EQ(r.status, tc.status);
    }
}

TEST_F(Cli, HabitsOfIconvUsers)
{
    std::string real;
    {
        std::ifstream f(GI_MODULE_PATH, std::ios::binary);
        std::ostringstream b;
        b << f.rdbuf();
        real = b.str();
    }
    std::string fake_noiconv;
    {
        std::ifstream f(GI_MODULE_DIR "/../fake_modules/UCS-2LE%NOICONV.so", std::ios::binary);
        std::ostringstream b;
        b << f.rdbuf();
        fake_noiconv = b.str();
    }
    std::string other_machine = real;
    other_machine[18] = static_cast<char>(other_machine[18] == 0x3E ? 0xB7 : 0x3E);  // e_machine
    const std::string refused = "iconv-cn: @dir/UCS-2LE%ISO2022-CN.so: refused: ";
    const std::string lone = ucs2le_text(u"a\u0085b");
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string a;
        std::string out, err;
        int status;
        std::string keep = "KEEP";  // what @keep holds afterwards
        std::string module = "";
    } cases[] = {
        {"missing input leaves the output file alone",
         {"-o", "@keep", "@dir/missing"},
         "",
         "",
         "iconv-cn: cannot open @dir/missing: No such file or directory\n",
         1},
        {"illegal first character leaves it alone",
         {"-o", "@keep", "@a"},
         "\x00\xD8"s,
         "",
         "iconv-cn: @a: illegal input sequence at position 0\n",
         1},
        {"the output file once there is output",
         {"-o", "@keep", "@a"},
         ucs2le_text(u"A\u4E2DB"),
         "",
         "",
         0,
         A_ZHONG_B},
        {"an empty success makes an empty file", {"-o", "@keep", "@a"}, "", "", "", 0, ""},
        {"count of replaced characters",
         {"@a"},
         lone + lone,
         "a?ba?b",
         "iconv-cn: 2 characters without a form in ISO-2022-CN replaced by \"?\"\n",
         0},
        {"silent leaves the count out", {"-s", "@a"}, lone, "a?b", "", 0},
        {"strict: an error at its position",
         {"--strict", "@a"},
         lone,
         "a",
         "iconv-cn: @a: cannot convert the character at position 2\n",
         1},
        {"strict closes the shift state",
         {"--strict", "@a"},
         ucs2le_text(u"\u4E2D\u0085"),
         ZHONG,
         "iconv-cn: @a: cannot convert the character at position 2\n",
         1},
        {"strict from UTF-8",
         {"--strict", "-f", "UTF-8", "@a"},
         "\xE4\xB8\xAD\xC2\x85",
         ZHONG,
         "iconv-cn: @a: cannot convert the character at position 3\n",
         1},
        {"strict with nothing to refuse",
         {"--strict", "@a"},
         ucs2le_text(u"A\u4E2DB"),
         A_ZHONG_B,
         "",
         0},
        {"strict excludes the options for those characters",
         {"--strict", "--translit", "@a"},
         lone,
         "",
         "iconv-cn: --strict and an option for characters without a form exclude each other: "
         "'--strict'\nTry 'iconv-cn --help' for more information.\n",
         64},
        {"//IGNORE is -c",
         {"-t", "ISO-2022-CN//IGNORE", "@a"},
         lone,
         "ab",
         "iconv-cn: 1 character without a form in ISO-2022-CN dropped\n",
         1},
        {"//TRANSLIT is --translit",
         {"-s", "-t", "ISO-2022-CN//translit", "@a"},
         lone,
         "a?b",
         access(GI_TRANSLIT_LIBRARY, R_OK) == 0 ? "" : TRANSLIT_MISSING,
         0},
        {"both suffixes",
         {"-s", "-t", "ISO-2022-CN//TRANSLIT//IGNORE", "@a"},
         lone,
         "ab",
         access(GI_TRANSLIT_LIBRARY, R_OK) == 0 ? "" : TRANSLIT_MISSING,
         1},
        {"an unknown suffix",
         {"-t", "ISO-2022-CN//NOPE", "@a"},
         lone,
         "",
         "iconv-cn: unknown suffix in encoding name 'ISO-2022-CN//NOPE'\n"
         "Try 'iconv-cn --help' for more information.\n",
         64},
        {"UTF-16LE", {"-f", "UTF-16LE", "@a"}, ucs2le_text(u"A\u4E2DB"), A_ZHONG_B, "", 0},
        {"UCS-2",
         {"-f", "ucs-2", "-t", "ISO-2022-CN-EXT", "@a"},
         ucs2le_text(u"A\u4E2DB"),
         A_ZHONG_B,
         "",
         0},
        {"csISO2022CN", {"-t", "csISO2022CN", "@a"}, ucs2le_text(u"A\u4E2DB"), A_ZHONG_B, "", 0},
        {"an empty --module-dir=",
         {"--module-dir=", "@a"},
         lone,
         "",
         "iconv-cn: empty directory name in option '--module-dir'\n"
         "Try 'iconv-cn --help' for more information.\n",
         64},
        {"a real module copied",
         {"--module-dir=@dir", "@a"},
         ucs2le_text(u"A\u4E2DB"),
         A_ZHONG_B,
         "",
         0},
        {"an empty module file",
         {"--module-dir=@dir", "@a"},
         lone,
         "",
         refused + "too short to be a loadable module\n",
         1,
         "KEEP",
         "empty"},
        {"a module cut in its headers",
         {"--module-dir=@dir", "@a"},
         lone,
         "",
         refused + "truncated (program headers beyond the end of the file)\n",
         1,
         "KEEP",
         real.substr(0, 100)},
        {"a module cut in its first segment",
         {"--module-dir=@dir", "@a"},
         lone,
         "",
         refused + "truncated (a load segment beyond the end of the file)\n",
         1,
         "KEEP",
         real.substr(0, 2000)},
        {"a module cut in half",
         {"--module-dir=@dir", "@a"},
         lone,
         "",
         refused + "truncated (a load segment beyond the end of the file)\n",
         1,
         "KEEP",
         real.substr(0, real.size() / 2)},
        {"a FIFO in the module's place",
         {"--module-dir=@dir", "@a"},
         lone,
         "",
         refused + "not a regular file\n",
         1,
         "KEEP",
         "fifo"},
        {"a text file",
         {"--module-dir=@dir", "@a"},
         lone,
         "",
         refused + "not an ELF file\n",
         1,
         "KEEP",
         std::string(100, 'x')},
        {"another machine's ELF",
         {"--module-dir=@dir", "@a"},
         lone,
         "",
         refused + "built for another machine\n",
         1,
         "KEEP",
         other_machine},
        {"a library without the entry points",
         {"--module-dir=@dir", "@a"},
         lone,
         "",
         "iconv-cn: @dir/UCS-2LE%ISO2022-CN.so: missing entry point _icv_iconv\n",
         1,
         "KEEP",
         fake_noiconv},
    };
    for (const auto &tc : cases) {
        const fs::path a = file("a", tc.a);
        const fs::path keep = file("keep", "KEEP");
        const fs::path mdir = dir_ / "modules";
        fs::remove_all(mdir);
        fs::create_directory(mdir);
        const fs::path module = mdir / "UCS-2LE%ISO2022-CN.so";
        if (tc.module == "fifo") {
            ASSERT_EQ(mkfifo(module.c_str(), 0600), 0);
        } else {
            write_file(module, tc.module.empty() ? real : tc.module == "empty" ? "" : tc.module);
        }
        auto expand = [&](std::string t) {
            for (auto [key, path] :
                 {std::pair{"@keep", keep.string()}, std::pair{"@dir", mdir.string()},
                  std::pair{"@a", a.string()}}) {
                for (size_t at; (at = t.find(key)) != std::string::npos;) {
                    t.replace(at, strlen(key), path);
                }
            }
            return t;
        };
        std::vector<std::string> args;
        for (const std::string &arg : tc.args) {
            args.push_back(expand(arg));
        }
        cli_result r = run(args);
        EXPECT_EQ(hex(r.out), hex(tc.out)) << tc.name;
        EXPECT_EQ(r.err, expand(tc.err)) << tc.name;
        EXPECT_EQ(r.status, tc.status) << tc.name;
        EXPECT_EQ(hex(read_file(keep)), hex(tc.keep)) << tc.name;
    }
}

TEST_F(Cli, ListsTheModulesAndTheirNames)
{
    cli_result r = run({"-l"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "ISO-2022-CN -> UCS-2LE\t(ISO2022-CN%UCS-2LE.so)\n"
                     "  from: ISO-2022-CN, csISO2022CN, ISO-2022-CN-EXT\n"
                     "  to:   UCS-2LE, UNICODELITTLE, UCS-2\n"
                     "ISO-2022-CN -> UTF-16LE\t(ISO2022-CN%UTF-16LE.so)\n"
                     "  from: ISO-2022-CN, csISO2022CN, ISO-2022-CN-EXT\n"
                     "  to:   UTF-16LE\n"
                     "ISO-2022-CN -> UTF-8\t(ISO2022-CN%UTF-8.so)\n"
                     "  from: ISO-2022-CN, csISO2022CN, ISO-2022-CN-EXT\n"
                     "  to:   UTF-8; any other encoding of the C library (iconv -l) through UTF-8\n"
                     "UCS-2LE -> ISO-2022-CN\t(UCS-2LE%ISO2022-CN.so)\n"
                     "  from: UCS-2LE, UNICODELITTLE, UCS-2\n"
                     "  to:   ISO-2022-CN, csISO2022CN, ISO-2022-CN-EXT\n"
                     "UTF-16LE -> ISO-2022-CN\t(UTF-16LE%ISO2022-CN.so)\n"
                     "  from: UTF-16LE\n"
                     "  to:   ISO-2022-CN, csISO2022CN, ISO-2022-CN-EXT\n"
                     "UTF-8 -> ISO-2022-CN\t(UTF-8%ISO2022-CN.so)\n"
                     "  from: UTF-8; any other encoding of the C library (iconv -l) through UTF-8\n"
                     "  to:   ISO-2022-CN, csISO2022CN, ISO-2022-CN-EXT\n");
    fs::create_directory(dir_ / "empty");
    r = run({"--list", "--module-dir", (dir_ / "empty").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "iconv-cn: no conversion modules in " + (dir_ / "empty").string() + "\n");
}

// Progress goes to a terminal only: shown when standard error is one (a
// pseudo-terminal here) for a large input, absent when it is redirected, and
// the converted bytes are the same either way.
TEST_F(Cli, ProgressOnATerminalOnly)
{
    std::u16string text;
    for (int i = 0; i < 600000; ++i) {
        text += u"ab\u4E2D\u6587\n";
    }
    const fs::path a = file("a", ucs2le_text(text));  // 6 MB, over the default's threshold
    cli_result plain = run({a.string()});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    cli_result forced = run({"--progress", a.string()});
    EXPECT_EQ(forced.out, plain.out);
    EXPECT_NE(forced.err.find(" MiB/s, "), std::string::npos) << forced.err;

    // The same run with standard error on a pseudo-terminal.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << strerror(errno);
    const fs::path out = dir_ / "tty.out";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int i = open("/dev/null", O_RDONLY);
        if (o < 0 || i < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(slave, 2) < 0) {
            _exit(127);
        }
        close(master);
        execl(GI_CLI_PATH, GI_CLI_PATH, "-f", "UCS-2LE", a.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(slave);
    std::string tty;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
        tty.append(buf, static_cast<size_t>(n));  // ends with EIO once the child is gone
    }
    close(master);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    EXPECT_NE(tty.find("iconv-cn: " + a.string() + ": "), std::string::npos) << tty;
    EXPECT_NE(tty.find(" MiB, "), std::string::npos) << tty;
    EXPECT_NE(tty.find("\033[K"), std::string::npos) << tty;  // rewritten in place there
    EXPECT_NE(tty.find(" left"), std::string::npos) << tty;
    EXPECT_EQ(read_file(out), plain.out);
    // --no-progress silences even the terminal.
    cli_result none = run({"--no-progress", a.string()});
    EXPECT_EQ(none.err, "");
}

TEST_F(Cli, OutputFileAndWriteErrors)
{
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

// How the file-handling test sets up one of the child's descriptors 0 to 2.
enum class fd_as {
    standard,  // /dev/null for input, a file of the test for output
    closed,
    a,         // the file a, for reading
    append_a,  // the file a, opened for appending, as the shell's >> a
    pipe,      // input through a pipe that the test holds open
};

// Runs `program` with its descriptors set up as asked. A signal is sent once
// a temporary file beside o/keep holds output, while the test still holds
// the input pipe open. The child may write at most 1 MiB to any file, so a
// run that would grow its own input without end dies of SIGXFSZ instead.
// The status is the exit status, or minus the signal that ended the run.
cli_result spawn(const std::string &program, const std::vector<std::string> &args,
                 const fs::path &dir, std::array<fd_as, 3> fds, const std::string &pipe_text,
                 int signal_mid_run)
{
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_s) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const fs::path out_path = dir / ".stdout";
    const fs::path err_path = dir / ".stderr";
    write_file(out_path, "");
    write_file(err_path, "");
    int pipefd[2] = {-1, -1};
    if (pipe(pipefd) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        int want[3] = {-1, -1, -1};
        for (int fd = 0; fd < 3; ++fd) {
            switch (fds[static_cast<size_t>(fd)]) {
            case fd_as::standard:
                want[fd] = fd == 0 ? open("/dev/null", O_RDONLY)
                                   : open((fd == 1 ? out_path : err_path).c_str(), O_WRONLY);
                break;
            case fd_as::closed:
                want[fd] = -2;
                break;
            case fd_as::a:
                want[fd] = open((dir / "a").c_str(), O_RDONLY);
                break;
            case fd_as::append_a:
                want[fd] = open((dir / "a").c_str(), O_WRONLY | O_APPEND);
                break;
            case fd_as::pipe:
                want[fd] = dup(pipefd[0]);
                break;
            }
            if (want[fd] == -1) {
                _exit(127);
            }
        }
        for (int fd = 0; fd < 3; ++fd) {
            if (want[fd] >= 0 && dup2(want[fd], fd) < 0) {
                _exit(127);
            }
        }
        for (int fd = 0; fd < 3; ++fd) {
            if (want[fd] == -2) {
                close(fd);
            }
        }
        closefrom(3);
        const rlimit fsize{1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &fsize);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[0]);
    if (fds[0] == fd_as::pipe && write(pipefd[1], pipe_text.data(), pipe_text.size()) !=
                                     static_cast<ssize_t>(pipe_text.size())) {
        ADD_FAILURE() << "write to the pipe: " << strerror(errno);
    }
    if (signal_mid_run != 0) {
        // The run is in the middle of its output once the temporary file has some.
        bool mid_run = false;
        for (int i = 0; i < 2000 && !mid_run; ++i) {
            for (const auto &e : fs::directory_iterator(dir / "o")) {
                mid_run |= e.path().filename() != "keep" && fs::file_size(e.path()) > 0;
            }
            if (!mid_run) {
                usleep(5000);
            }
        }
        EXPECT_TRUE(mid_run) << "no temporary file with output beside o/keep";
        kill(pid, signal_mid_run);
    }
    close(pipefd[1]);
    int wstatus = 0;
    cli_result r;
    for (int i = 0; i < 3000; ++i) {  // 30 s, then the run counts as hung
        if (waitpid(pid, &wstatus, WNOHANG) == pid) {
            r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
            break;
        }
        if (i == 2999) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "the run did not end";
        }
        usleep(10000);
    }
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// A copy of the converter, set-user-ID or set-group-ID to another user or
// group than the test's; empty when this process cannot make one (not root
// and in no other group, a file system mounted nosuid, or a set-user-ID
// copy in a sanitizer build).
std::string privileged_copy(const fs::path &dir, bool setuid_bit)
{
#ifdef GI_SANITIZE
    // The leak checker cannot inspect a process of another user at its exit,
    // and a set-user-ID run ignores the options that would turn it off.
    if (setuid_bit) {
        return "";
    }
#endif
    struct statvfs vfs;
    if (statvfs(dir.c_str(), &vfs) != 0 || (vfs.f_flag & ST_NOSUID) != 0) {
        return "";
    }
    const fs::path copy = dir / (setuid_bit ? "suid-iconv-cn" : "sgid-iconv-cn");
    fs::copy_file(GI_CLI_PATH, copy, fs::copy_options::overwrite_existing);
    gid_t other_group = 65534;
    if (geteuid() != 0) {
        gid_t groups[64];
        int n = getgroups(64, groups);
        other_group = static_cast<gid_t>(-1);
        for (int i = 0; i < n; ++i) {
            if (groups[i] != getegid()) {
                other_group = groups[i];
            }
        }
        if (setuid_bit || other_group == static_cast<gid_t>(-1)) {
            return "";
        }
    }
    if (chown(copy.c_str(), setuid_bit ? 65534 : static_cast<uid_t>(-1),
              setuid_bit ? static_cast<gid_t>(-1) : other_group) != 0 ||
        chmod(copy.c_str(), setuid_bit ? 04755 : 02755) != 0) {
        return "";
    }
    return copy.string();
}

// The converter's handling of its files and descriptors, as one table: "@a"
// is the input file a, "@o" a directory holding only the file "keep" (mode
// 0640, contents "KEEP"), "@keep" that file and "@new" o/new, which does not
// exist at first. Whatever a run does, a stays as it was, o holds no other
// file than keep (and new when it is expected), and keep keeps its mode.
TEST_F(Cli, FileHandling)
{
    const std::string text = ucs2le_text(u"A\u4E2DB");
    const std::string lone = ucs2le_text(u"a\u0085b");
    const std::string stdin_text = ucs2le_text(u"\u4E2D\n");
    const std::string same = "iconv-cn: input file @a is the output file\n";
    const std::string refused = "iconv-cn: refusing to run set-user-ID or set-group-ID\n";
    using enum fd_as;
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string a;
        std::array<fd_as, 3> fds;  // standard input, output and error
        int sig;                   // sent mid-run
        int status;                // the exit status, or minus the signal
        std::string out, err;
        std::string keep = "KEEP";          // o/keep afterwards
        std::optional<std::string> made{};  // o/new afterwards, if made
        const char *program = "";           // "suid", "sgid": a privileged copy
    } cases[] = {
        // The output must not be an input: >> onto the input grows it forever.
        {">> onto the input", {"@a"}, text, {standard, append_a, standard}, 0, 1, "", same},
        {"standard input >> onto itself",
         {},
         text,
         {a, append_a, standard},
         0,
         1,
         "",
         "iconv-cn: standard input is the output file\n"},
        {"- >> onto its input", {"@a", "-"}, text, {a, append_a, standard}, 0, 1, "", same + ""},
        {"-o onto the input",
         {"-o", "@a", "@a"},
         text,
         {standard, standard, standard},
         0,
         1,
         "",
         same},
        // -o replaces its file only with a whole conversion.
        {"-o replaces the file, its mode kept",
         {"-o", "@keep", "@a"},
         text,
         {standard, standard, standard},
         0,
         0,
         "",
         "",
         A_ZHONG_B},
        {"-o of a new file",
         {"-o", "@new", "@a"},
         text,
         {standard, standard, standard},
         0,
         0,
         "",
         "",
         "KEEP",
         A_ZHONG_B},
        {"-o - is standard output",
         {"-o", "-", "@a"},
         text,
         {standard, standard, standard},
         0,
         0,
         A_ZHONG_B,
         ""},
        {"illegal input mid-run keeps the old file",
         {"-o", "@keep", "@a"},
         text + "\x00\xD8"s + text,
         {standard, standard, standard},
         0,
         1,
         "",
         "iconv-cn: @a: illegal input sequence at position 6\n"},
        {"a missing second input keeps it",
         {"-o", "@keep", "@a", "@o/missing"},
         text,
         {standard, standard, standard},
         0,
         1,
         "",
         "iconv-cn: cannot open @o/missing: No such file or directory\n"},
        {"SIGINT mid-run keeps it",
         {"-o", "@keep"},
         "",
         {pipe, standard, standard},
         SIGINT,
         -SIGINT,
         "",
         ""},
        {"SIGTERM mid-run keeps it",
         {"-o", "@keep"},
         "",
         {pipe, standard, standard},
         SIGTERM,
         -SIGTERM,
         "",
         ""},
        {"SIGHUP mid-run keeps it",
         {"-o", "@keep"},
         "",
         {pipe, standard, standard},
         SIGHUP,
         -SIGHUP,
         "",
         ""},
        // Descriptors closed at the start stay unusable, and nothing meant
        // for them lands in a file opened later.
        {"closed standard error",
         {"-o", "@new", "@a"},
         lone,
         {standard, standard, closed},
         0,
         0,
         "",
         "",
         "KEEP",
         "a?b"},
        {"closed standard output",
         {"@a"},
         text,
         {standard, closed, standard},
         0,
         1,
         "",
         "iconv-cn: cannot write standard output: Bad file descriptor\n"},
        {"closed standard input",
         {"-o", "@keep"},
         "",
         {closed, standard, standard},
         0,
         1,
         "",
         "iconv-cn: cannot read standard input: Bad file descriptor\n"},
        // Never with another user's rights: neither their module directory
        // nor their files.
        {"set-user-ID",
         {"--module-dir=@o", "-o", "@keep", "@a"},
         text,
         {standard, standard, standard},
         0,
         1,
         "",
         refused,
         "KEEP",
         {},
         "suid"},
        {"set-group-ID",
         {"-o", "@keep", "@a"},
         text,
         {standard, standard, standard},
         0,
         1,
         "",
         refused,
         "KEEP",
         {},
         "sgid"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const fs::path a = file("a", tc.a);
        const fs::path o = dir_ / "o";
        fs::remove_all(o);
        fs::create_directory(o);
        const fs::path keep = o / "keep";
        write_file(keep, "KEEP");
        ASSERT_EQ(chmod(keep.c_str(), 0640), 0);
        std::string program = GI_CLI_PATH;
        if (*tc.program != '\0') {
            program = privileged_copy(dir_, strcmp(tc.program, "suid") == 0);
            if (program.empty()) {
                std::cout << "row \"" << tc.name << "\" left out: no " << tc.program
                          << " copy can be made here\n";
                continue;
            }
        }
        auto expand = [&](std::string t) {
            for (auto [key, path] :
                 {std::pair{"@keep", keep.string()}, std::pair{"@new", (o / "new").string()},
                  std::pair{"@o", o.string()}, std::pair{"@a", a.string()}}) {
                for (size_t at; (at = t.find(key)) != std::string::npos;) {
                    t.replace(at, strlen(key), path);
                }
            }
            return t;
        };
        std::vector<std::string> args;
        for (const std::string &arg : tc.args) {
            args.push_back(expand(arg));
        }
        cli_result r = spawn(program, with_input_encoding(args), dir_, tc.fds, stdin_text, tc.sig);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(hex(r.out), hex(tc.out));
        EXPECT_EQ(r.err, expand(tc.err));
        const std::string a_after = read_file(a);
        EXPECT_TRUE(a_after == tc.a) << a_after.size() << " bytes in a";
        EXPECT_EQ(hex(read_file(keep)), hex(tc.keep));
        struct stat sb;
        ASSERT_EQ(stat(keep.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, 0640u);
        std::vector<std::string> left_over;
        for (const auto &e : fs::directory_iterator(o)) {
            const std::string name = e.path().filename().string();
            if (name != "keep" && !(name == "new" && tc.made)) {
                left_over.push_back(name);
            }
        }
        EXPECT_EQ(left_over, std::vector<std::string>{});
        if (tc.made) {
            EXPECT_EQ(hex(read_file(o / "new")), hex(*tc.made));
        }
    }
}

// A deterministic mixed text: ASCII, GB 2312, ISO-IR-165, CNS planes 2, 3
// and 15, line feeds, byte-order marks and a character without an
// ISO-2022-CN form.
class text_source {
public:
    char16_t next()
    {
        static constexpr char16_t PALETTE[] = {u'a',   u'Z',   u' ',   u'\n',  0x4E2D,
                                               0x6587, 0x02CA, 0x4E0F, 0x3421, 0x3406,
                                               0x0085, 0xFEFF, u'7'};
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return PALETTE[state_ % (sizeof PALETTE / sizeof PALETTE[0])];
    }

private:
    uint64_t state_ = 0x9E3779B97F4A7C15u;
};

void append_utf8(std::string *s, char16_t u)
{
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
void write_text(const fs::path &p, size_t units, bool utf8)
{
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

std::string one_shot(const std::string &in)
{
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

TEST_F(Cli, LargeInputStreamsInBoundedMemoryAndMatchesTheOneShotConversion)
{
    constexpr size_t SMALL = 512 * 1024;        // characters: 1 MB of UCS-2LE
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

    // On one thread (a large file on more is converted in chunks held in
    // memory, a window of them whatever its size; the parallel run's own
    // tests show that).
    cli_result small = run({"-j", "1", "-o", out.string(), small_in.string()});
    ASSERT_EQ(small.status, 0) << small.err;
    cli_result large = run({"-j", "1", "-o", out.string(), large_in.string()});
    ASSERT_EQ(large.status, 0) << large.err;
    cli_result large8 = run({"-j", "1", "-f", "UTF-8", "-o", out8.string(), large_utf8.string()});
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
std::string peer_decode(const std::string &bytes)
{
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

TEST_F(Cli, OutputDecodesToTheOriginalTextWithThePeerConverter)
{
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
