// The runs' wide ASCII steps (encodings/ascii_vector.h) and the choice of
// their width (generic_iconv/gi_vector.h).
//
// The kernels against a byte loop: every count of units from one wide step
// to four, every place of the first unit that is not plain (or none), every
// kind of such unit; the count they return, the bytes they write and no byte
// beyond them. Then the pairs' loops on texts of long ASCII runs broken by
// every kind of character, at the machine's width and with SSE2 steps,
// against the engine's loop, call for call (as the modules' loop tests do
// on common text, whose runs of ASCII are mostly too short to reach a wide
// step).
//
// Faults these tests were seen to catch (each put in on purpose, then taken
// out): a short tail that wrote one unit too many; the pack of two vectors
// of units taken without putting its 64-bit quarters back in order; a line
// feed that did not stop the forward step once a set was used.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "encodings/ascii_vector.h"
#include "engine_fixture.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "generic_iconv/gi_vector.h"
#include "loop_differential.h"
#include "pairs/ISO2022-CN%UCS-2LE/iso2022cn_ucs2le_loop.h"
#include "pairs/ISO2022-CN%UTF-16LE/iso2022cn_utf16le_loop.h"
#include "pairs/ISO2022-CN%UTF-8/iso2022cn_utf8_loop.h"
#include "pairs/UCS-2LE%ISO2022-CN/ucs2le_iso2022cn_loop.h"
#include "pairs/UTF-16LE%ISO2022-CN/utf16le_iso2022cn_loop.h"
#include "pairs/UTF-8%ISO2022-CN/utf8_iso2022cn_loop.h"

namespace {

// The stops of the runs: SO, SI, ESC, and the line feed or nothing.
const uint32_t STOPS[] = {ascii_stops(SO, SI, ESC, LF), ascii_stops(SO, SI, ESC, 0)};

bool plain(unsigned u, uint32_t stops)
{
    if (u - 1 >= 0x7F)
        return false;
    for (int i = 0; i < 4; i++)
        if (u == (stops >> 8 * i & 0xFF))
            return false;
    return true;
}

// One kernel's shape: the bytes of a unit on each side.
struct kernel {
    const char *name;
    size_t (*fn)(const unsigned char *, unsigned char *, size_t, uint32_t);
    unsigned in_width, out_width;
};

const kernel KERNELS[] = {
    {"units to bytes", ascii_units_to_bytes_avx2, 2, 1},
    {"bytes to units", ascii_bytes_to_units_avx2, 1, 2},
    {"bytes to bytes", ascii_bytes_to_bytes_avx2, 1, 1},
};

unsigned unit_at(const std::vector<unsigned char> &in, size_t i, unsigned width)
{
    return width == 2 ? in[2 * i] | (unsigned)in[2 * i + 1] << 8 : in[i];
}

// What a kernel must do: the plain units from the start.
size_t expected_count(const std::vector<unsigned char> &in, size_t n, unsigned width,
                      uint32_t stops)
{
    size_t k = 0;
    while (k < n && plain(unit_at(in, k, width), stops))
        k++;
    return k;
}

TEST(AsciiVector, KernelsAsAByteLoopAtEveryLengthAndStop)
{
    if (gi_vector_bytes_supported() < 32)
        GTEST_SKIP() << "no AVX2 on this machine";
    // Units that are not plain, of each kind the kernels tell apart: NUL, the
    // stops, bytes from 0x80 up, and (as units of two bytes) values whose low
    // byte is plain or a stop and values that a signed pack would turn to 0.
    const unsigned bad_bytes[] = {0x00, SO, SI, ESC, LF, 0x80, 0xA1, 0xFF};
    const unsigned bad_units[] = {0x00,   SO,     SI,     ESC,    LF,     0x80,   0xFF,
                                  0x0100, 0x0141, 0x010E, 0x7FFF, 0x8000, 0x8041, 0xFFFF};
    std::mt19937 rng(32);
    for (const kernel &kn : KERNELS) {
        const unsigned *bad = kn.in_width == 2 ? bad_units : bad_bytes;
        const size_t n_bad = kn.in_width == 2 ? std::size(bad_units) : std::size(bad_bytes);
        for (uint32_t stops : STOPS) {
            for (size_t n = 32; n <= 128 && !::testing::Test::HasFailure(); n++) {
                for (size_t at = 0; at <= n; at++) {
                    // Every kind at some lengths, one drawn at the others.
                    const bool every_kind = n % 16 == 0 || n % 32 == 1 || n % 32 == 31;
                    const size_t first = every_kind ? 0 : rng() % n_bad;
                    const size_t last = at == n ? first + 1 : every_kind ? n_bad : first + 1;
                    for (size_t b = first; b < last; b++) {
                        // Plain units of every value, then the one that is
                        // not at `at`, and anything after it.
                        std::vector<unsigned char> in(n * kn.in_width);
                        for (size_t i = 0; i < n; i++) {
                            unsigned u;
                            do
                                u = i > at && rng() % 4 == 0 ? rng() % 0x10000 : 1 + rng() % 0x7F;
                            while (i < at && !plain(u, stops));
                            if (i == at)
                                u = bad[b];
                            if (kn.in_width == 2) {
                                in[2 * i] = (unsigned char)u;
                                in[2 * i + 1] = (unsigned char)(u >> 8);
                            } else {
                                in[i] = (unsigned char)u;
                            }
                        }
                        const size_t room = n * kn.out_width;
                        std::vector<unsigned char> out(room + 64, 0xA5);
                        const size_t k = kn.fn(in.data(), out.data(), n, stops);
                        const size_t want = expected_count(in, n, kn.in_width, stops);
                        ASSERT_EQ(k, want) << kn.name << " n " << n << " at " << at << " unit "
                                           << (at < n ? bad[b] : 0) << " stops " << stops;
                        for (size_t i = 0; i < k; i++) {
                            const unsigned u = unit_at(in, i, kn.in_width);
                            const unsigned got = kn.out_width == 2
                                                     ? out[2 * i] | (unsigned)out[2 * i + 1] << 8
                                                     : out[i];
                            ASSERT_EQ(got, u) << kn.name << " n " << n << " unit " << i;
                        }
                        for (size_t i = k * kn.out_width; i < out.size(); i++)
                            ASSERT_EQ(out[i], 0xA5)
                                << kn.name << " n " << n << " at " << at << ": byte " << i
                                << " written beyond the " << k << " units";
                    }
                }
            }
        }
    }
}

// The width chosen at load: the machine's widest, unless the environment
// keeps SSE2.
TEST(AsciiVector, ChosenAtLoad)
{
    const char *const force = getenv("ICONV_CN_VECTOR");
    const bool sse2 = force != nullptr && strcmp(force, "sse2") == 0;
    EXPECT_EQ(gi_vector_bytes, sse2 ? 16u : gi_vector_bytes_supported());
    // And the tests' setting never goes beyond the machine.
    const unsigned was = gi_set_vector_bytes(32);
    EXPECT_EQ(gi_vector_bytes, gi_vector_bytes_supported());
    gi_set_vector_bytes(16);
    EXPECT_EQ(gi_vector_bytes, 16u);
    gi_set_vector_bytes(was);
}

// ICONV_CN_VECTOR=sse2 read at load: this program again, as a child, with it
// set, on the test above.
TEST(AsciiVector, EnvironmentKeepsSse2)
{
    std::vector<std::string> env_s;
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "ICONV_CN_VECTOR=", 16) != 0)
            env_s.emplace_back(*e);
    env_s.emplace_back("ICONV_CN_VECTOR=sse2");
    exec_strings env(env_s);
    exec_strings args({"/proc/self/exe", "--gtest_filter=AsciiVector.ChosenAtLoad"});
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execve("/proc/self/exe", args.data(), env.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Texts of long runs of ASCII (line feeds, tabs and spaces among them),
// broken by one character of another kind.
std::string long_ascii_units(std::mt19937 &rng)
{
    static const uint16_t breakers[] = {
        0x4E2D, 0x83EF, 0x6587, '\n',   0x0000, SO,     SI,     ESC,    0x7F,   0x80,
        0xFF,   0x0100, 0x010E, 0xFEFF, 0xD800, 0xDC00, 0x4E0F, 0xE000, 0xFFFE, 0x3000,
    };
    std::vector<uint16_t> units;
    for (size_t pieces = 1 + rng() % 8; pieces > 0; pieces--) {
        for (size_t n = rng() % 300; n > 0; n--)
            units.push_back((uint16_t)(rng() % 40 ? 0x20 + rng() % 0x5F : "\n\t\r"[rng() % 3]));
        for (size_t n = rng() % 4 == 0 ? 2 + rng() % 3 : 1; n > 0; n--)
            units.push_back(breakers[rng() % std::size(breakers)]);
    }
    std::string text = ucs2le(units);
    if (rng() % 8 == 0)
        text += (char)(rng() % 256);
    return text;
}

std::string long_ascii_utf8(std::mt19937 &rng)
{
    static const char *const breakers[] = {
        "\xE4\xB8\xAD",
        "\xE8\x8F\xAF",
        "\n",
        "\x0E",
        "\x0F",
        "\x1B",
        "\x7F",
        "\x80",
        "\xC3\xA9",
        "\xEF\xBB\xBF",
        "\xF0\xA0\x80\x8B",
        "\xE4\xB8",
        "\xFF",
        "\xE3\x80\x80",
    };
    std::string text;
    for (size_t pieces = 1 + rng() % 8; pieces > 0; pieces--) {
        for (size_t n = rng() % 300; n > 0; n--)
            text += (char)(rng() % 40 ? 0x20 + rng() % 0x5F : "\n\t\r"[rng() % 3]);
        if (rng() % 16 == 0)
            text += '\0';
        else
            text += breakers[rng() % std::size(breakers)];
    }
    return text;
}

std::string long_ascii_iso2022cn(std::mt19937 &rng)
{
    static const char *const breakers[] = {
        "\x1B$)A\x0EVPND\x0F",
        "\x0E"
        "6P\x0F",
        "\x1B$)G\x0E"
        "D!\x0F",
        "\n",
        "\x0E",
        "\x0F",
        "\x1B",
        "\x1B$*H\x1BN!-",
        "\x80",
        "\xFF",
        "\x7F",
        "\x0E\x0F",
    };
    std::string text;
    for (size_t pieces = 1 + rng() % 8; pieces > 0; pieces--) {
        for (size_t n = rng() % 300; n > 0; n--)
            text += (char)(rng() % 40 ? 0x20 + rng() % 0x5F : "\n\t\r"[rng() % 3]);
        if (rng() % 16 == 0)
            text += '\0';
        else
            text += breakers[rng() % std::size(breakers)];
    }
    return text;
}

const int BEHAVIOURS[] = {
    0,
    CB_NON_ID_DISCARD,
    CB_ILLEGAL_DISCARD,
    CB_REPLACE_INVALID | CB_IGNORE_NUL,
    CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
    CB_ILLEGAL_RESTORE_HEX,
};

struct pair_case {
    const char *name;
    const encoding_desc *from, *to;
    loop_fn run;
    loop_fn run_sse2;
    std::string (*text)(std::mt19937 &);
};

const pair_case PAIRS[] = {
    {"UCS-2LE%ISO2022-CN", &ucs2le_desc, &iso2022cn_desc, ucs2le_iso2022cn_iconv,
     with_sse2_steps<ucs2le_iso2022cn_iconv>, long_ascii_units},
    {"UTF-16LE%ISO2022-CN", &utf16le_desc, &iso2022cn_desc, utf16le_iso2022cn_iconv,
     with_sse2_steps<utf16le_iso2022cn_iconv>, long_ascii_units},
    {"UTF-8%ISO2022-CN", &utf8_desc, &iso2022cn_desc, utf8_iso2022cn_iconv,
     with_sse2_steps<utf8_iso2022cn_iconv>, long_ascii_utf8},
    {"ISO2022-CN%UCS-2LE", &iso2022cn_desc, &ucs2le_desc, iso2022cn_ucs2le_iconv,
     with_sse2_steps<iso2022cn_ucs2le_iconv>, long_ascii_iso2022cn},
    {"ISO2022-CN%UTF-16LE", &iso2022cn_desc, &utf16le_desc, iso2022cn_utf16le_iconv,
     with_sse2_steps<iso2022cn_utf16le_iconv>, long_ascii_iso2022cn},
    {"ISO2022-CN%UTF-8", &iso2022cn_desc, &utf8_desc, iso2022cn_utf8_iconv,
     with_sse2_steps<iso2022cn_utf8_iconv>, long_ascii_iso2022cn},
};

TEST(AsciiVector, LongAsciiRunsSameAsTheEngineAtEveryWidth)
{
#ifdef GI_SANITIZE
    const int texts = 300;
#else
    const int texts = 1500;
#endif
    for (const pair_case &pc : PAIRS) {
        const loop_under_test loops[] = {
            {"engine", generic_iconv_by_descriptors},
            {"module with runs", pc.run},
            {"module with runs, SSE2 steps", pc.run_sse2},
        };
        auto open = [&pc](int behavior) { return open_state(pc.from, pc.to, behavior); };
        std::mt19937 rng(2026);
        for (int t = 0; t < texts && !::testing::Test::HasFailure(); t++) {
            SCOPED_TRACE(pc.name);
            same_calls_on_every_loop(loops, BEHAVIOURS, open, rng, pc.text(rng));
        }
    }
}

}  // namespace
