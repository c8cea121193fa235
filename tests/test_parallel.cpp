// The parallel conversion of a large file: iconv-cn on several threads, with
// its chunks made small through the chunk size the tests may set, gives what
// it gives on one, byte for byte, on random texts of every pair under every
// option: the output (standard output or -o's file), the messages, the error
// and its position, the counts and the exit status. And the host's parts on
// their own: the cuts after line feeds, and the jobs taken in order.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

#include "generic_iconv/gi_vector.h"
#include "host/icv_parallel.h"

namespace {

namespace fs = std::filesystem;

struct run_result {
    int status = -1;
    std::string out, err, o_file;
    bool o_exists = false;
    bool operator==(const run_result &) const = default;
};

class ParallelCli {
public:
    ParallelCli()
    {
        char tmpl[] = "/tmp/iconv-cn-par.XXXXXX";
        dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
    }
    ~ParallelCli()
    {
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }
    const fs::path &dir() const { return dir_; }

    // Runs iconv-cn with args, input file `in`; with `o` it writes -o o,
    // which holds "old" before the run.
    run_result run(std::vector<std::string> args, const fs::path &in, bool o,
                   const std::vector<std::string> &env_extra)
    {
        const fs::path o_path = dir_ / "o.out";
        if (o) {
            std::ofstream(o_path, std::ios::binary) << "old";
            args.push_back("-o");
            args.push_back(o_path);
        }
        args.push_back(in);
        exec_strings envp = environment_without("ICONV_CN_MODULE_DIR=", env_extra);
        std::vector<std::string> argv_s{GI_CLI_PATH};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        exec_strings argv(std::move(argv_s));
        const fs::path out_path = dir_ / ".stdout";
        const fs::path err_path = dir_ / ".stderr";
        pid_t pid = fork();
        if (pid == 0) {
            if (!redirect_standard_streams(open("/dev/null", O_RDONLY), out_path, err_path)) {
                _exit(127);
            }
            execve(argv.data()[0], argv.data(), envp.data());
            _exit(127);
        }
        int wstatus = 0;
        run_result r;
        if (waitpid(pid, &wstatus, 0) != pid) {
            ADD_FAILURE() << "waitpid failed";
            return r;
        }
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        r.out = read_file(out_path);
        r.err = read_file(err_path);
        r.o_exists = o && fs::exists(o_path);
        if (r.o_exists) {
            r.o_file = read_file(o_path);
        }
        return r;
    }

private:
    fs::path dir_;
};

void put_unit(std::string &s, const char *form, char32_t c)
{
    const std::string f = form;
    if (f == "UTF-8") {
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | c >> 6);
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | c >> 12);
            s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | c >> 18);
            s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
        return;
    }
    auto unit = [&](unsigned u) {
        s += static_cast<char>(u & 0xFF);
        s += static_cast<char>(u >> 8);
    };
    if (c >= 0x10000 && f == "UTF-16LE") {
        unit(0xD800 + ((c - 0x10000) >> 10));
        unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        unit(c & 0xFFFF);
    }
}

// A random Unicode text in `form`, in lines: ASCII, characters of GB 2312,
// of CNS 11643 planes 1, 2 and 3, characters ISO-2022-CN lacks, hex text, a
// byte-order mark, now and then illegal input (a lone surrogate, a byte UTF-8
// never has) and an incomplete character at the end.
std::string unicode_text(std::mt19937 &rng, const char *form, size_t n)
{
    static const char32_t POOL[] = {
        U'a',   U'b',   U' ',   U'.',   U'\n',  U'\n',  0x4E2D, 0x6587,  0x6C11,
        0x83EF, 0x570B, 0x4E0F, 0x3421, 0x00E9, 0x0E01, 0xAC00, 0x2000B, 0x1F600,
        0xFEFF, U'\t',  0x4E2D, 0x83EF, U'x',   U'\n',  0x9F98,
    };
    static const char *const HEX[] = {"IL--41", "NI--2D", "NI--4E", "IL--1B", "IL--0E"};
    std::string s;
    const bool lines_only_ascii = rng() % 4 == 0;  // long ASCII stretches after Chinese
    while (s.size() < n) {
        const unsigned r = rng() % 100;
        if (r < 3) {
            for (const char *h = HEX[rng() % 5]; *h != '\0'; ++h) {
                put_unit(s, form, static_cast<unsigned char>(*h));
            }
        } else if (r < 4 && rng() % 3 == 0) {
            // Illegal input.
            if (std::string(form) == "UTF-8") {
                s += rng() % 2 ? "\xFF" : "\xE4\xB8";
            } else {
                put_unit(s, "UCS-2LE", 0xD800 + (rng() % 0x800));
            }
        } else if (lines_only_ascii && s.size() > n / 3 && s.size() < 2 * n / 3) {
            put_unit(s, form, rng() % 5 == 0 ? U'\n' : U'a' + rng() % 26);
        } else {
            put_unit(s, form, POOL[rng() % (sizeof POOL / sizeof POOL[0])]);
        }
    }
    if (rng() % 8 == 0) {
        s += '\xE4';  // an incomplete character at the end
    }
    return s;
}

// A random ISO-2022-CN text in lines: ASCII, SO runs of GB 2312 and CNS
// plane 1 with designations inside them, single-shifted characters of
// planes 2 and 3, designations without characters, and now and then what
// is illegal (a line feed in SO, a byte above 0x7F, an unknown escape
// sequence) or incomplete at the end. A sparse text designates G2 and G3
// rarely, once in some chunks, and single-shifts them now and then on
// their own, before and after a chunk's own designation, where neither
// set may be designated at all.
std::string iso2022cn_text(std::mt19937 &rng, size_t n, bool sparse = false)
{
    static const char *const SPARSE_SHIFTS[] = {"\x1BN!-", "\x1BO4;", "\x1BO6K"};
    static const char *const PIECES[] = {
        "abc ",
        "\n",
        "\n",
        "x\n",
        "\x1B$)A\x0EVPND\x0F",
        "\x1B$)G\016a^\x0F",
        "\x1B$)A\x0EVP\x1B$)Ga^\x0F",
        "\x1B$*H\x1BN!-",
        "\x1B$+I\x1BO4;",
        "\x1B$)A",
        "\x1B$*H",
        "\x1B$+J",
        "IL--41",
        "NI--4E",
        "\x0EVP\x0F",
        "  ",
    };
    static const char *const BAD[] = {"\x1B$)A\x0E\n\x0F", "\x80", "\x1B(Z", "\x0E!\x0F"};
    std::string s;
    if (sparse && rng() % 4 != 0) {
        s += "\x1B$*H\x1B$+I";  // once, for the whole text
    }
    while (s.size() < n) {
        const char *piece = PIECES[rng() % (sizeof PIECES / sizeof PIECES[0])];
        if (rng() % 60 == 0) {
            s += BAD[rng() % 4];
        } else if (!sparse) {
            s += piece;
        } else if (rng() % 40 == 0) {
            s += SPARSE_SHIFTS[rng() % 3];
        } else if ((strstr(piece, "\x1B$*") == nullptr && strstr(piece, "\x1B$+") == nullptr) ||
                   rng() % 150 == 0) {
            s += piece;
        }
    }
    if (rng() % 8 == 0) {
        s += "\x1B$";
    }
    return s;
}

const std::vector<std::vector<std::string>> OPTION_SETS = {
    {},
    {"--discard-illegal"},
    {"--replace-illegal"},
    {"--hex-illegal"},
    {"--hex-unrepresentable"},
    {"--discard-unrepresentable"},
    {"-c"},
    {"--strict"},
    {"--restore-illegal-hex"},
    {"--restore-unrepresentable-hex", "--replace-illegal"},
    {"--translit"},
    {"--hex-illegal", "--hex-unrepresentable", "--restore-illegal-hex"},
    {"--write=peer-friendly"},
    {"--write=keep-so-set,iso-ir-165", "--hex-unrepresentable"},
    {"--write=iso-2022-cn"},
    {"--lenient"},
};

// Drops the chunk report from a parallel run's messages, adding up what it says.
std::string without_report(const std::string &err, unsigned long long *chunks,
                           unsigned long long *redone)
{
    static const std::regex REPORT("iconv-cn: ([0-9]+) chunks, ([0-9]+) converted again\n");
    std::smatch m;
    if (!std::regex_search(err, m, REPORT)) {
        return err;
    }
    *chunks += std::stoull(m[1]);
    *redone += std::stoull(m[2]);
    return m.prefix().str() + m.suffix().str();
}

struct pair_case {
    const char *from, *to;
};
const pair_case PAIRS[] = {
    {"UCS-2LE", "ISO-2022-CN"}, {"UTF-16LE", "ISO-2022-CN"}, {"UTF-8", "ISO-2022-CN"},
    {"ISO-2022-CN", "UCS-2LE"}, {"ISO-2022-CN", "UTF-16LE"}, {"ISO-2022-CN", "UTF-8"},
};

TEST(Threads, ParallelConverterGivesWhatOneThreadGives)
{
    ParallelCli cli;
    ASSERT_FALSE(cli.dir().empty());
    std::mt19937 rng(20260);
    unsigned long long chunks = 0;
    unsigned long long redone = 0;
    int failures = 0;
    for (const pair_case &p : PAIRS) {
        const bool decoding = std::string(p.from) == "ISO-2022-CN";
        for (int i = 0; i < 30 && failures < 3; ++i) {
            const size_t n = 100 + rng() % 2500;
            const std::string text =
                decoding ? iso2022cn_text(rng, n, rng() % 2 == 0) : unicode_text(rng, p.from, n);
            const fs::path in = cli.dir() / "in.txt";
            std::ofstream(in, std::ios::binary) << text;
            std::vector<std::string> args = {"-f", p.from, "-t", p.to};
            for (const std::string &o : OPTION_SETS[rng() % OPTION_SETS.size()]) {
                args.push_back(o);
            }
            const bool o = rng() % 3 == 0;
            const unsigned threads = 2 + rng() % 7;
            const size_t chunk = 8 + rng() % 400;
            std::vector<std::string> one = args;
            one.insert(one.begin(), {"-j", "1"});
            std::vector<std::string> many = args;
            many.insert(many.begin(), {"-j", std::to_string(threads)});
            // Half the runs guess every chunk to start as the file does, so
            // that many chunks are converted again from the true state.
            // Pieces of a few bytes cut characters and sequences at their
            // ends.
            const size_t piece = 1 + rng() % (rng() % 2 ? 8 : chunk);
            std::vector<std::string> env = {"ICONV_CN_CHUNK_BYTES=" + std::to_string(chunk),
                                            "ICONV_CN_CHUNK_PIECE_BYTES=" + std::to_string(piece),
                                            "ICONV_CN_CHUNK_REPORT=1"};
            if (rng() % 2 == 0) {
                env.push_back("ICONV_CN_CHUNK_PLAIN_GUESS=1");
            }
            const run_result a = cli.run(one, in, o, {});
            run_result b = cli.run(many, in, o, env);
            b.err = without_report(b.err, &chunks, &redone);
            if (!(a == b)) {
                ++failures;
            }
            EXPECT_EQ(a.status, b.status);
            EXPECT_EQ(a.err, b.err);
            EXPECT_TRUE(a.out == b.out) << "outputs differ";
            EXPECT_EQ(a.o_exists, b.o_exists);
            EXPECT_TRUE(a.o_file == b.o_file) << "-o files differ";
            if (!(a == b)) {
                std::ofstream(cli.dir().parent_path() / "iconv-cn-par-failed.txt", std::ios::binary)
                    << text;
                ADD_FAILURE() << p.from << " to " << p.to << ", -j " << threads << ", chunks of "
                              << chunk << " bytes, pieces of " << piece << ", options:" <<
                    [&] {
                        std::string all;
                        for (const std::string &x : args) {
                            all += " " + x;
                        }
                        return all;
                    }() << "; the text is in /tmp/iconv-cn-par-failed.txt";
            }
        }
    }
    // Both ways of taking a chunk were gone through: as it was converted from
    // its guessed state, and converted again from the true one.
    EXPECT_GT(chunks, 1000u);
    EXPECT_GT(redone, 0u);
    EXPECT_LT(redone, chunks / 2);
}

// A chunk's starting G2 and G3 matter only through the single shifts it
// reads before designating the set itself. Every chunk here is guessed to
// start as the file does (no G2, no G3), in small chunks: one that reads a
// set it has not designated is converted again, whatever the options make
// of the shift it cannot read (an error, or a sequence dropped or
// replaced); one that never does is taken as converted, and its end given
// the designations the text before it made, which a later chunk reads.
TEST(Threads, ParallelChunkReadsItsStartingSetsOnlyThroughSingleShifts)
{
    ParallelCli cli;
    ASSERT_FALSE(cli.dir().empty());
    auto lines = [](const std::string &head, const std::string &line, int n,
                    const std::string &tail = "") {
        std::string s = head;
        for (int i = 0; i < n; ++i) {
            s += line;
        }
        return s + tail;
    };
    struct text_case {
        const char *what;
        std::string text;
        bool all_taken;  // no chunk needs converting again
    };
    const text_case CASES[] = {
        {"G3 designated once, shifted in every line", lines("\x1B$+I", "abc \x1BO4; x\n", 150),
         false},
        {"G2 designated once, shifted in every line", lines("\x1B$*H", "abc \x1BN!- x\n", 150),
         false},
        {"each line designates before it shifts", lines("", "\x1B$+J\x1BO4;\x1B$*H\x1BN!- y\n", 90),
         true},
        {"a set designated again far from the lines that shift it",
         lines("\x1B$+I\x1B$*H", "plain text\n", 60) + lines("\x1B$+J", "more text\n", 60) +
             lines("", "\x1BO4;\x1BN!-\n", 40),
         false},
        {"shifted, then designated, in each line",
         lines("\x1B$+K\x1B$*H", "\x1BO4; \x1B$+J\x1BO4; \x1BN!-\n", 80), false},
    };
    const std::vector<std::vector<std::string>> OPTIONS = {
        {}, {"--discard-illegal"}, {"--replace-illegal"}, {"-c"}};
    for (const text_case &t : CASES) {
        const fs::path in = cli.dir() / "in.txt";
        std::ofstream(in, std::ios::binary) << t.text;
        for (const std::vector<std::string> &o : OPTIONS) {
            std::vector<std::string> args = {"-f", "ISO-2022-CN", "-t", "UTF-8"};
            args.insert(args.end(), o.begin(), o.end());
            std::vector<std::string> one = args, many = args;
            one.insert(one.begin(), {"-j", "1"});
            many.insert(many.begin(), {"-j", "4"});
            const run_result a = cli.run(one, in, false, {});
            unsigned long long chunks = 0, redone = 0;
            run_result b = cli.run(many, in, false,
                                   {"ICONV_CN_CHUNK_BYTES=100", "ICONV_CN_CHUNK_REPORT=1",
                                    "ICONV_CN_CHUNK_PLAIN_GUESS=1"});
            b.err = without_report(b.err, &chunks, &redone);
            const std::string opt = o.empty() ? "" : o[0];
            EXPECT_GT(chunks, 10u) << t.what;
            EXPECT_TRUE(a == b) << t.what << " " << opt;
            if (t.all_taken) {
                EXPECT_EQ(redone, 0u) << t.what << " " << opt;
            }
        }
    }
}

// Memory holds a window of chunks, whatever the size of the file: three
// times the text takes the same memory, give or take the allocator, and
// gives the output of one thread.
TEST(Threads, ParallelConverterHoldsAWindowOfChunks)
{
    ParallelCli cli;
    ASSERT_FALSE(cli.dir().empty());
    std::mt19937 rng(4);
    std::string line;
    for (int i = 0; i < 4000; ++i) {
        put_unit(line, "UCS-2LE", i % 41 == 40 ? U'\n' : i % 3 ? 0x4E2D + i % 50 : U'a' + i % 26);
    }
    std::string text;
    while (text.size() < (8u << 20)) {
        text += line;
    }
    const fs::path small = cli.dir() / "small.txt";
    const fs::path large = cli.dir() / "large.txt";
    std::ofstream(small, std::ios::binary) << text;
    std::ofstream(large, std::ios::binary) << text << text << text;
    auto rss_kb = [&](const fs::path &in, const char *jobs, const fs::path &out) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!redirect_standard_streams(open("/dev/null", O_RDONLY), out, "/dev/null")) {
                _exit(127);
            }
            const std::string arg = in.string();
            execl(GI_CLI_PATH, GI_CLI_PATH, "-j", jobs, "-f", "UCS-2LE", arg.c_str(), nullptr);
            _exit(127);
        }
        int wstatus = 0;
        rusage ru{};
        EXPECT_EQ(wait4(pid, &wstatus, 0, &ru), pid);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
        return ru.ru_maxrss;
    };
    // Chunks of 256 KiB: the small text is some windows of chunks long, so
    // that both runs reach the window's steady state (a slot that takes no
    // more chunks gives its memory back, which the last window of a text
    // of few chunks would show as the small text's lower peak).
    setenv("ICONV_CN_CHUNK_BYTES", "262144", 1);
    const long a = rss_kb(small, "2", cli.dir() / "small.out");
    const long b = rss_kb(large, "2", cli.dir() / "large.out");
    unsetenv("ICONV_CN_CHUNK_BYTES");
    rss_kb(large, "1", cli.dir() / "large.one");
    EXPECT_LT(b - a, 4096) << a << " KiB for the small text, " << b << " for the large";
    EXPECT_TRUE(read_file(cli.dir() / "large.out") == read_file(cli.dir() / "large.one"));
}

// A chunk's output larger than the memory first set aside for it (ASCII
// decoded to UCS-2LE doubles) grows it, keeping what was converted before.
TEST(Threads, ParallelChunkOutputGrowsPastItsFirstMemory)
{
    ParallelCli cli;
    ASSERT_FALSE(cli.dir().empty());
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i) {
        text += "line " + std::to_string(i) + " of plain text, and more of it\n";
        if (i % 97 == 0) {
            text += "\x1B$)A\x0EVPND\x0F\n";
        }
    }
    const fs::path in = cli.dir() / "ascii.txt";
    std::ofstream(in, std::ios::binary) << text;
    const std::vector<std::string> args = {"-f", "ISO-2022-CN", "-t", "UCS-2LE"};
    std::vector<std::string> one = args, many = args;
    one.insert(one.begin(), {"-j", "1"});
    many.insert(many.begin(), {"-j", "3"});
    const run_result a = cli.run(one, in, false, {});
    unsigned long long chunks = 0, redone = 0;
    run_result b =
        cli.run(many, in, false, {"ICONV_CN_CHUNK_BYTES=65536", "ICONV_CN_CHUNK_REPORT=1"});
    b.err = without_report(b.err, &chunks, &redone);
    EXPECT_GT(chunks, 10u);
    EXPECT_EQ(a.status, 0);
    EXPECT_GT(a.out.size(), 2 * text.size() - 16384);
    EXPECT_TRUE(a == b);
}

// Line starts in two-byte units: a 0x0A byte at an odd offset, or one not
// followed by 0x00, is no line feed.
TEST(Threads, ParallelCutsAfterLineFeedsOnly)
{
    const std::string u = std::string("a\0\n\0", 4) + std::string("\x0A\x4E", 2) +
                          std::string("\0\x0A", 2) + std::string("b\0\n\0c\0", 6);
    // Units: a, LF, U+4E0A, U+0A00, b, LF, c: line starts at 4 and 12.
    EXPECT_EQ(icv_line_start_after(u.data(), u.size(), 1 * 2, 2), 4u);
    EXPECT_EQ(icv_line_start_after(u.data(), u.size(), 4, 2), 4u);
    EXPECT_EQ(icv_line_start_after(u.data(), u.size(), 6, 2), 12u);
    EXPECT_EQ(icv_line_start_after(u.data(), u.size(), 13 + 1, 2), u.size());
    EXPECT_EQ(icv_line_start_before(u.data(), u.size(), 10, 2), 4u);
    EXPECT_EQ(icv_line_start_before(u.data(), u.size(), 12, 2), 12u);
    EXPECT_EQ(icv_line_start_before(u.data(), u.size(), 2, 2), 0u);
    const std::string b = "ab\ncd\n\nef";
    EXPECT_EQ(icv_line_start_after(b.data(), b.size(), 1, 1), 3u);
    EXPECT_EQ(icv_line_start_after(b.data(), b.size(), 3, 1), 3u);
    EXPECT_EQ(icv_line_start_after(b.data(), b.size(), 4, 1), 6u);
    EXPECT_EQ(icv_line_start_after(b.data(), b.size(), 7, 1), 7u);
    EXPECT_EQ(icv_line_start_after(b.data(), b.size(), 8, 1), b.size());
    EXPECT_EQ(icv_line_start_before(b.data(), b.size(), 5, 1), 3u);
    EXPECT_EQ(icv_line_start_before(b.data(), b.size(), 7, 1), 7u);
    EXPECT_EQ(icv_line_start_before(b.data(), b.size(), 2, 1), 0u);
}

// The last designations of G2 and G3 in a text, and whether it designates
// each set and single-shifts it before that, against a plain search, on
// random texts of the bytes that make them (hits at every place of a step
// of either width, sparse and dense, and cut at the end), searched whole and
// in two pieces.
TEST(Threads, ParallelFindsTheLastDesignations)
{
    std::mt19937 rng(1922);
    const char ALPHABET[] = {'\x1B', '$', '*', '+', 'H', 'I', 'M', 'N', 'O', 'W', ')', 'A', '\n'};
    // Each vector width this machine runs: the 32-byte steps take the
    // front of a long text, the 16-byte ones what is left.
    const unsigned width_before = gi_vector_bytes;
    for (int i = 0; i < 60000; ++i) {
        gi_set_vector_bytes(i % 2 ? 16 : 32);
        // Mostly the sequences' bytes, or mostly spaces, where the steps
        // go far between hits.
        const unsigned fill = rng() % 3 == 0 ? 40 : 0;
        std::string t(rng() % (i % 3 == 0 ? 300 : 80), ' ');
        for (char &c : t) {
            const unsigned r = rng() % (sizeof ALPHABET + fill);
            c = r < sizeof ALPHABET ? ALPHABET[r] : ' ';
        }
        unsigned char want[2] = {0, 0};
        bool designated[2] = {false, false}, shifted[2] = {false, false};
        for (size_t k = 0; k + 1 < t.size(); ++k) {
            if (t[k] != '\x1B') {
                continue;
            }
            if (k + 3 < t.size() &&
                (t.compare(k, 3, "\x1B$*") == 0 || t.compare(k, 3, "\x1B$+") == 0)) {
                const int g = t[k + 2] - '*';
                want[g] = static_cast<unsigned char>(t[k + 3]);
                designated[g] = designated[g] ||
                                (g == 0 ? t[k + 3] == 'H' : t[k + 3] >= 'I' && t[k + 3] <= 'V');
            } else if (t[k + 1] == 'N' || t[k + 1] == 'O') {
                const int g = t[k + 1] - 'N';
                shifted[g] = shifted[g] || !designated[g];
            }
        }
        unsigned char got[2] = {9, 9};
        icv_iso2022cn_last_designations(t.data(), t.size(), got);
        ASSERT_EQ(got[0], want[0]) << i << " width " << gi_vector_bytes;
        ASSERT_EQ(got[1], want[1]) << i << " width " << gi_vector_bytes;
        // Whole, and in two pieces cut where no sequence is (after a
        // line feed), the second searched on what the first told.
        icv_iso2022cn_sets whole{}, pieces{};
        icv_iso2022cn_scan_sets(t.data(), t.size(), &whole);
        const size_t lf = t.find('\n', rng() % (t.size() + 1));
        const size_t cut = lf == std::string::npos ? t.size() : lf + 1;
        icv_iso2022cn_scan_sets(t.data(), cut, &pieces);
        icv_iso2022cn_scan_sets(t.data() + cut, t.size() - cut, &pieces);
        for (const icv_iso2022cn_sets &sets : {whole, pieces}) {
            for (int g = 0; g < 2; ++g) {
                ASSERT_EQ(sets.final[g], want[g]) << i << " width " << gi_vector_bytes;
                ASSERT_EQ(sets.designated[g], designated[g] ? 1 : 0)
                    << i << " G" << g + 2 << " width " << gi_vector_bytes;
                ASSERT_EQ(sets.shifted[g], shifted[g] ? 1 : 0)
                    << i << " G" << g + 2 << " width " << gi_vector_bytes;
            }
        }
    }
    gi_set_vector_bytes(width_before);
}

// Jobs of random lengths are taken in order, each after its work, a slot
// never held by two jobs at once, and a stop leaves the jobs after it
// unworked once the call returns.
TEST(Threads, ParallelJobsAreTakenInOrder)
{
    struct record {
        std::vector<std::atomic<int>> worked;
        std::vector<std::atomic<int>> slot_job;
        std::vector<int> taken;
        size_t stop_at;
        std::atomic<bool> overlap{false};
        record(size_t n, unsigned window) : worked(n), slot_job(window), stop_at(n) {}
    };
    for (const size_t stop_at : {size_t{1000}, size_t{137}}) {
        const unsigned window = 6;
        record r(300, window);
        r.stop_at = stop_at;
        for (auto &s : r.slot_job) {
            s = -1;
        }
        icv_par_jobs jobs{};
        jobs.user = &r;
        jobs.njobs = r.worked.size();
        jobs.threads = 4;
        jobs.window = window;
        jobs.work = [](void *user, size_t job, unsigned slot) {
            record *r = static_cast<record *>(user);
            int expected = -1;
            if (!r->slot_job[slot].compare_exchange_strong(expected, static_cast<int>(job))) {
                r->overlap = true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds((job * 7919) % 300));
            r->worked[job] = 1;
        };
        jobs.take = [](void *user, size_t job, unsigned slot) {
            record *r = static_cast<record *>(user);
            if (r->worked[job] != 1 || r->slot_job[slot] != static_cast<int>(job)) {
                r->overlap = true;
            }
            r->slot_job[slot] = -1;
            r->taken.push_back(static_cast<int>(job));
            return job == r->stop_at ? 7 : 0;
        };
        const int result = icv_par_run(&jobs);
        EXPECT_FALSE(r.overlap);
        const size_t last = std::min(stop_at, r.worked.size() - 1);
        EXPECT_EQ(result, stop_at < r.worked.size() ? 7 : 0);
        ASSERT_EQ(r.taken.size(), last + 1);
        for (size_t j = 0; j < r.taken.size(); ++j) {
            EXPECT_EQ(r.taken[j], static_cast<int>(j));
        }
        for (size_t j = last + window + 1; j < r.worked.size(); ++j) {
            EXPECT_EQ(r.worked[j], 0) << j;
        }
    }
}

}  // namespace
