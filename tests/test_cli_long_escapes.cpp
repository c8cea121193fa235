// The converter reading ISO-2022-CN whose escape sequences and shift
// functions run on for longer than its input buffer: the text after them
// is converted, nothing is reported incomplete.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "chunking.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string run_cli(const std::string &input, int *status)
{
    const fs::path dir =
        fs::temp_directory_path() / ("gi-long-escapes-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path in = dir / "in", out = dir / "out", err = dir / "err";
    std::ofstream(in, std::ios::binary) << input;
    const std::string cmd = "'"s + GI_CLI_PATH + "' -f ISO-2022-CN -t UTF-8 '" + in.string() +
                            "' >'" + out.string() + "' 2>'" + err.string() + "'";
    *status = system(cmd.c_str());
    std::ifstream o(out, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
    std::ifstream e(err, std::ios::binary);
    std::string diag((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    EXPECT_EQ(diag, "");
    fs::remove_all(dir);
    return got;
}

TEST(CliLongEscapes, RunsLongerThanTheBufferAreRead)
{
    const size_t n = 200000;  // each run is several times the converter's 64 KiB
    // Text before the run, the sequence repeated, text after it.
    auto make = [](const char *before, const char *seq, size_t times, const char *after) {
        std::string r = before;
        for (size_t i = 0; i < times; i++)
            r += seq;
        r += after;
        return r;
    };
    const struct {
        const char *name;
        std::string in;
    } rows[] = {
        // Single shifts that the next one drops, then a character of plane 2.
        {"single shifts", make("\x1B$*H", "\x1BN", n, "!!")},
        {"designations", make("", "\x1B$)A", n, "\x0EVP\x0F")},
        {"shift functions", make("\x1B$)A", "\x0E\x0F", n, "\x0EVP\x0F")},
        // An odd start, so that no buffer ends between sequences.
        {"designations, odd start", make("a", "\x1B$*H", n, "\x1BN!!")},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        int status = -1;
        const std::string got = run_cli(r.in + "\nend\n", &status);
        EXPECT_EQ(status, 0);
        const std::string tail = "\nend\n";
        ASSERT_GE(got.size(), tail.size());
        EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
        EXPECT_LE(got.size(), 16u);
    }
}

}  // namespace
