// The bridge loading our modules: it takes them with the host's checks, so a
// file in a module's place that the loader must not see, or a module of
// another pair, makes the conversion unsupported instead of killing or
// hanging the program (a truncated module was SIGBUS in iconv(1), a FIFO
// hung it). Each case runs the bridge's step set-up, as the C library calls
// it, in a child process of its own: a crash or a hang is seen, not suffered.
#include <dlfcn.h>
#include <gconv.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "elf_edit.h"

namespace {

namespace fs = std::filesystem;

// How the bridge's set-up of one step ended in the child.
enum class outcome { ok, noconv, other, crashed, hung };

const char *name_of(outcome o)
{
    switch (o) {
    case outcome::ok:
        return "ok";
    case outcome::noconv:
        return "no conversion";
    case outcome::other:
        return "another status";
    case outcome::crashed:
        return "crashed";
    case outcome::hung:
        return "hung";
    }
    return "?";
}

// A module directory of one test: the bridge copied into its gconv/, so that
// it loads the modules beside it.
class BridgeLoading : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gconv-loading.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directory(dir_ / "gconv");
        fs::copy_file(fs::path(GI_GCONV_DIR) / "ISO2022CN-GI.so", dir_ / "gconv/ISO2022CN-GI.so");
    }
    void TearDown() override { fs::remove_all(dir_); }

    void put(const std::string &name, const std::string &bytes)
    {
        fs::remove(dir_ / name);
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }

    // The bridge's gconv_init for the step from `from` to `to`, in a child.
    outcome init_step(const char *from, const char *to)
    {
        const std::string bridge = (dir_ / "gconv/ISO2022CN-GI.so").string();
        pid_t pid = fork();
        if (pid == 0) {
            void *h = dlopen(bridge.c_str(), RTLD_NOW | RTLD_LOCAL);
            auto init = h ? reinterpret_cast<__gconv_init_fct>(dlsym(h, "gconv_init")) : nullptr;
            auto end = h ? reinterpret_cast<__gconv_end_fct>(dlsym(h, "gconv_end")) : nullptr;
            if (init == nullptr || end == nullptr)
                _exit(3);
            __gconv_step step{};
            step.__from_name = const_cast<char *>(from);
            step.__to_name = const_cast<char *>(to);
            const int status = init(&step);
            if (status == __GCONV_OK)
                end(&step);
            _exit(status == __GCONV_OK ? 0 : status == __GCONV_NOCONV ? 1 : 2);
        }
        // Ten seconds are ages for a set-up that loads one file.
        for (int waited = 0; waited < 1000; waited++) {
            int ws = 0;
            if (waitpid(pid, &ws, WNOHANG) == pid) {
                if (!WIFEXITED(ws))
                    return outcome::crashed;
                const int code = WEXITSTATUS(ws);
                return code == 0 ? outcome::ok : code == 1 ? outcome::noconv : outcome::other;
            }
            const timespec tick{0, 10 * 1000 * 1000};
            nanosleep(&tick, nullptr);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return outcome::hung;
    }

    fs::path dir_;
};

constexpr const char *UCS2 = "ISO-10646/UCS2/";
constexpr const char *OURS = "ISO-2022-CN-GI//";

TEST_F(BridgeLoading, DamagedOrMisfiledModulesMakeTheConversionUnsupported)
{
    const std::string forward =
        read_whole_file(std::string(GI_MODULE_DIR) + "/UCS-2LE%ISO2022-CN.so");
    const std::string reverse =
        read_whole_file(std::string(GI_MODULE_DIR) + "/ISO2022-CN%UCS-2LE.so");
    ASSERT_GT(forward.size(), 8192u);
    const struct {
        const char *what;
        std::string bytes;  // of UCS-2LE%ISO2022-CN.so; "fifo" makes a FIFO, "" none
        outcome want;
    } cases[] = {
        {"the module itself", forward, outcome::ok},
        {"no module", "", outcome::noconv},
        {"a truncated module", forward.substr(0, forward.size() / 2), outcome::noconv},
        {"a FIFO", "fifo", outcome::noconv},
        {"the reverse module", reverse, outcome::noconv},
        {"a version word outside the module", elf_with_symbol_at(forward, "_lib_version", 0x1000),
         outcome::noconv},
        {"a descriptor outside the module", elf_with_symbol_at(forward, "iso2022cn_desc", 0x1000),
         outcome::noconv},
    };
    const fs::path file = dir_ / "UCS-2LE%ISO2022-CN.so";
    for (const auto &tc : cases) {
        fs::remove(file);
        if (tc.bytes == "fifo")
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        else if (!tc.bytes.empty())
            put(file.filename(), tc.bytes);
        EXPECT_STREQ(name_of(init_step(UCS2, OURS)), name_of(tc.want)) << tc.what;
    }
    // The other direction takes the other file, checked the same way.
    put("ISO2022-CN%UCS-2LE.so", reverse);
    EXPECT_STREQ(name_of(init_step(OURS, UCS2)), name_of(outcome::ok));
    put("ISO2022-CN%UCS-2LE.so", forward);
    EXPECT_STREQ(name_of(init_step(OURS, UCS2)), name_of(outcome::noconv));
}

}  // namespace
