// The host drives the real module as any host would: loaded with dlopen out
// of the module directory and reached only through its exported entry points.
#include <elf.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunking.h"
#include "elf_edit.h"

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "generic_iconv/iconv_common_impl.h"
#include "host/icv_host.h"

namespace {

// The stand-in modules sit beside the real module directory in the build tree.
const std::string FAKE_MODULE_DIR = std::string(GI_MODULE_DIR) + "/../fake_modules";

class HostModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(icv_module_load(&m_, GI_MODULE_DIR, "ucs2le", "iso-2022-cn", err_, sizeof err_),
                  0)
            << err_;
    }
    void TearDown() override { icv_module_unload(&m_); }

    // One-shot conversion by the module itself, the reference for streaming.
    std::string one_shot(const std::string &in)
    {
        std::string out(in.size() * 4 + 16, '\0');
        size_t inleft = in.size();
        size_t outleft = out.size();
        EXPECT_NE(m_.iconvstr(in.data(), &inleft, out.data(), &outleft, 0), static_cast<size_t>(-1))
            << strerror(errno);
        out.resize(out.size() - outleft);
        return out;
    }

    // Converts `in` as a host streaming it would: the input offered `step`
    // more bytes at a time (an incomplete character waits for the next
    // offer), the output through a buffer of `room` bytes drained on E2BIG,
    // and the text closed by the reset call.
    std::string stream(icv_conv *c, const std::string &in, size_t step, size_t room)
    {
        std::string out;
        std::vector<char> buf(room);
        size_t pos = 0;
        size_t lim = 0;
        bool offer_more = true;
        while (pos < in.size()) {
            if (offer_more) {
                lim = std::min(in.size(), lim + step);
            }
            const char *p = in.data() + pos;
            size_t left = lim - pos;
            char *o = buf.data();
            size_t ol = room;
            size_t r = icv_conv_convert(c, &p, &left, &o, &ol);
            int e = errno;
            out.append(buf.data(), static_cast<size_t>(o - buf.data()));
            bool progressed = p != in.data() + pos || o != buf.data();
            pos = static_cast<size_t>(p - in.data());
            offer_more = r != static_cast<size_t>(-1) || e == EINVAL;
            if (r == static_cast<size_t>(-1)) {
                if (e == EINVAL && lim < in.size()) {
                    continue;
                }
                if (e != E2BIG || !progressed) {
                    ADD_FAILURE() << "stopped at " << pos << ": " << strerror(e);
                    return out;
                }
            }
        }
        for (;;) {
            char *o = buf.data();
            size_t ol = room;
            size_t r = icv_conv_reset(c, &o, &ol);
            out.append(buf.data(), static_cast<size_t>(o - buf.data()));
            if (r != static_cast<size_t>(-1)) {
                return out;
            }
            if (errno != E2BIG || o == buf.data()) {
                ADD_FAILURE() << "reset failed: " << strerror(errno);
                return out;
            }
        }
    }

    icv_module m_{};
    char err_[ICV_HOST_ERR_MAX] = "";
};

TEST_F(HostModule, LoadsTheModuleWithAllEntryPoints)
{
    EXPECT_NE(m_.handle, nullptr);
    EXPECT_EQ(m_.lib_version, ICV_HOST_LIB_VERSION);
    EXPECT_NE(m_.open, nullptr);
    EXPECT_NE(m_.iconv, nullptr);
    EXPECT_NE(m_.close, nullptr);
    EXPECT_NE(m_.open_attr, nullptr);
    EXPECT_NE(m_.iconvstr, nullptr);
    EXPECT_NE(m_.iconvctl, nullptr);
}

TEST_F(HostModule, ConvertsAndClosesTheTextWithTheReset)
{
    icv_conv c;
    ASSERT_EQ(icv_conv_open(&c, &m_, 0, err_, sizeof err_), 0) << err_;
    const std::string expected = "\x41\x1B\x24\x29\x41\x0E\x56\x50\x0F\x42";
    EXPECT_EQ(hex(stream(&c, ucs2le_text(u"A\u4E2DB"), 64, 64)), hex(expected));
    // A text that ends shifted out gets its SI from the reset; the reset
    // also puts the conversion back to the start, so the same text converted
    // again on the same descriptor designates afresh.
    const std::string shifted = "\x1B\x24\x29\x41\x0E\x56\x50\x0F";
    EXPECT_EQ(hex(stream(&c, ucs2le_text(u"\u4E2D"), 64, 64)), hex(shifted));
    EXPECT_EQ(hex(stream(&c, ucs2le_text(u"\u4E2D"), 64, 64)), hex(shifted));
    icv_conv_close(&c);
    EXPECT_EQ(c.cd, nullptr);
}

// Two modules loaded at once, in either order, and one loaded again after
// the other was unloaded: each converts its own direction. (The loader knows
// a loaded object by the name it was opened under, and the host opens them
// under /proc/self/fd names: a reused name once gave the first module for the
// second.)
TEST_F(HostModule, TwoModulesInOneProcessEachConvertTheirOwnWay)
{
    char err[ICV_HOST_ERR_MAX];
    const std::string text = ucs2le_text(u"A\u4E2DB");
    const std::string iso = "\x41\x1B\x24\x29\x41\x0E\x56\x50\x0F\x42";
    for (int order = 0; order < 2; order++) {
        icv_module fwd{}, rev{};
        icv_module *first = order ? &rev : &fwd, *second = order ? &fwd : &rev;
        auto load = [&](icv_module *m) {
            return m == &fwd ? icv_module_load(m, GI_MODULE_DIR, "UCS-2LE", "ISO-2022-CN", err,
                                               sizeof err)
                             : icv_module_load(m, GI_MODULE_DIR, "ISO-2022-CN", "UCS-2LE", err,
                                               sizeof err);
        };
        ASSERT_EQ(load(first), 0) << err;
        ASSERT_EQ(load(second), 0) << err;
        EXPECT_NE(fwd.handle, rev.handle);
        icv_conv c;
        ASSERT_EQ(icv_conv_open(&c, &fwd, 0, err, sizeof err), 0) << err;
        EXPECT_EQ(hex(stream(&c, text, 64, 64)), hex(iso));
        icv_conv_close(&c);
        ASSERT_EQ(icv_conv_open(&c, &rev, 0, err, sizeof err), 0) << err;
        EXPECT_EQ(hex(stream(&c, iso, 64, 64)), hex(text));
        icv_conv_close(&c);
        // Unloaded and loaded again while the other stays.
        icv_module_unload(first);
        ASSERT_EQ(load(first), 0) << err;
        ASSERT_EQ(icv_conv_open(&c, &rev, 0, err, sizeof err), 0) << err;
        EXPECT_EQ(hex(stream(&c, iso, 64, 64)), hex(text));
        icv_conv_close(&c);
        icv_module_unload(&fwd);
        icv_module_unload(&rev);
    }
}

TEST_F(HostModule, StreamingGivesTheOneShotBytesWhateverTheBufferSizes)
{
    // ASCII, GB 2312, ISO-IR-165, CNS planes 2, 3 and 15, line feeds, a
    // byte-order mark and a character ISO-2022-CN lacks (U+0085 -> "?").
    const std::u16string texts[] = {
        u"A\u4E2DB",
        u"\u4E2D\u6587\n\u4E2D\n\nabc\u02CA\u4E0F\u4E2D\u3421x\u3406\u0085\uFEFF\u4E2D",
        u"plain ASCII only\n",
        u"\u4E0F\u4E0F\n\u3421\u4E2D\u0085\u0085 \u6587",
    };
    const size_t steps[] = {1, 2, 3, 7, 64, 100000};
    const size_t rooms[] = {8, 9, 13, 64, 4096};  // 8: the longest character
    icv_conv c;
    ASSERT_EQ(icv_conv_open(&c, &m_, 0, err_, sizeof err_), 0) << err_;
    for (const std::u16string &t : texts) {
        const std::string in = ucs2le_text(t);
        const std::string expected = one_shot(in);
        for (size_t step : steps) {
            for (size_t room : rooms) {
                EXPECT_EQ(hex(stream(&c, in, step, room)), hex(expected))
                    << "step " << step << " room " << room;
            }
        }
    }
    icv_conv_close(&c);
}

TEST_F(HostModule, BehaviourWordReachesTheModuleThroughTheOpen)
{
    icv_conv c;
    ASSERT_EQ(icv_conv_open(&c, &m_, CB_NON_ID_DISCARD, err_, sizeof err_), 0) << err_;
    int word = 0;
    ASSERT_EQ(icv_conv_ctl(&c, CTL_GET_BEHAVIOR, &word), 0);
    EXPECT_EQ(word, CB_NON_ID_DISCARD);
    icv_conv_close(&c);
    ASSERT_EQ(icv_conv_open(&c, &m_, 0, err_, sizeof err_), 0) << err_;
    ASSERT_EQ(icv_conv_ctl(&c, CTL_GET_BEHAVIOR, &word), 0);
    EXPECT_EQ(word, 0);
    icv_conv_close(&c);
}

TEST(HostNames, UserSpellingsMapToModuleNames)
{
    const struct {
        const char *given;
        const char *name;
    } cases[] = {
        {"ISO-2022-CN", "ISO2022-CN"},
        {"ISO2022CN", "ISO2022-CN"},
        {"iso2022-cn", "ISO2022-CN"},
        {"iso_2022_cn", "ISO2022-CN"},
        {"UCS-2LE", "UCS-2LE"},
        {"ucs2le", "UCS-2LE"},
        {"UTF8", "UTF-8"},
        {"utf-8", "UTF-8"},
        {"ISO-2022-CN-EXT", "ISO2022-CN"},
        {"iso2022cnext", "ISO2022-CN"},
        // Names the host knows nothing of are kept as given.
        {"BAD", "BAD"},
        {"x.y:z_1-2", "x.y:z_1-2"},
    };
    for (const auto &tc : cases) {
        char out[ICV_HOST_NAME_MAX + 1];
        char err[ICV_HOST_ERR_MAX] = "";
        ASSERT_EQ(icv_canonical_name(tc.given, out, sizeof out, err, sizeof err), 0)
            << tc.given << ": " << err;
        EXPECT_STREQ(out, tc.name) << tc.given;
    }
}

TEST(HostNames, NamesThatCouldLeaveTheModuleDirectoryAreRefused)
{
    const std::string too_long(ICV_HOST_NAME_MAX + 1, 'A');
    const char *rejected[] = {"",    "../x", "a/b", ".hidden",         "..",
                              "x y", "a%b",  "a\n", "UTF-8//TRANSLIT", too_long.c_str()};
    for (const char *name : rejected) {
        char out[ICV_HOST_NAME_MAX + 1];
        char err[ICV_HOST_ERR_MAX] = "";
        EXPECT_EQ(icv_canonical_name(name, out, sizeof out, err, sizeof err), -1) << name;
        EXPECT_NE(err[0], '\0') << name;
    }
    // The load refuses before it looks at the disk: no path appears.
    icv_module m;
    char err[ICV_HOST_ERR_MAX] = "";
    EXPECT_EQ(icv_module_load(&m, GI_MODULE_DIR, "UCS-2LE", "../x", err, sizeof err), -1);
    EXPECT_STREQ(err, "invalid encoding name \"../x\": use up to 64 letters, digits and "
                      "\"-_.:\", not starting with \".\"");
    EXPECT_EQ(m.handle, nullptr);
}

TEST(HostErrors, MissingModuleIsNamedWithThePathLookedAt)
{
    icv_module m;
    char err[ICV_HOST_ERR_MAX] = "";
    EXPECT_EQ(icv_module_load(&m, GI_MODULE_DIR, "ucs2le", "NOSUCH", err, sizeof err), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(std::string(err), "no conversion from UCS-2LE to NOSUCH: " +
                                    std::string(GI_MODULE_DIR) + "/UCS-2LE%NOSUCH.so not found");
    EXPECT_EQ(m.handle, nullptr);
}

TEST(HostErrors, ModulesThatBreakTheInterfaceAreRefused)
{
    const struct {
        const char *to;
        const char *message;  // after "<path>: "
    } cases[] = {
        {"BAD", "module interface version 2, this host speaks version 1"},
        {"NOICONV", "missing entry point _icv_iconv"},
    };
    for (const auto &tc : cases) {
        icv_module m;
        char err[ICV_HOST_ERR_MAX] = "";
        EXPECT_EQ(icv_module_load(&m, FAKE_MODULE_DIR.c_str(), "UCS-2LE", tc.to, err, sizeof err),
                  -1);
        EXPECT_EQ(std::string(err), FAKE_MODULE_DIR + "/UCS-2LE%" + tc.to + ".so: " + tc.message);
        EXPECT_EQ(m.handle, nullptr);
    }
}

TEST(HostErrors, LoadByPathChecksTheSameWay)
{
    icv_module m;
    char err[ICV_HOST_ERR_MAX] = "";
    ASSERT_EQ(icv_module_load_path(&m, GI_MODULE_PATH, err, sizeof err), 0) << err;
    icv_module_unload(&m);
    EXPECT_EQ(m.handle, nullptr);
    const std::string missing = FAKE_MODULE_DIR + "/none.so";
    EXPECT_EQ(icv_module_load_path(&m, missing.c_str(), err, sizeof err), -1);
    EXPECT_EQ(std::string(err), missing + " not found");
    const std::string bad = FAKE_MODULE_DIR + "/UCS-2LE%BAD.so";
    EXPECT_EQ(icv_module_load_path(&m, bad.c_str(), err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("module interface version 2"), std::string::npos) << err;
}

// Files in the module's place that the loader must never be handed: each is
// refused with a message before dlopen, where a truncated module would crash
// the process (SIGBUS) and a FIFO would block it.
TEST(HostErrors, DamagedModuleFilesAreRefusedBeforeLoading)
{
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/icv-host-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    std::ostringstream real_s;
    real_s << std::ifstream(GI_MODULE_PATH, std::ios::binary).rdbuf();
    const std::string real = real_s.str();
    ASSERT_GT(real.size(), 8192u);
    auto patched = [&](size_t off, unsigned char v) {
        std::string s = real;
        s[off] = static_cast<char>(v);
        return s;
    };
    const struct {
        const char *to;
        std::string bytes;  // the file's contents; "fifo" makes a FIFO instead
        const char *why;
    } cases[] = {
        {"EMPTY", "", "too short to be a loadable module"},
        {"CUT10", real.substr(0, 10), "too short to be a loadable module"},
        {"CUT64", real.substr(0, 64), "truncated (program headers beyond the end of the file)"},
        {"CUT1000", real.substr(0, 1000), "truncated (a load segment beyond the end of the file)"},
        {"CUT4096", real.substr(0, 4096), "truncated (a load segment beyond the end of the file)"},
        {"HALF", real.substr(0, real.size() / 2),
         "truncated (a load segment beyond the end of the file)"},
        {"TEXT", "#!/bin/sh\necho not a module, but long enough to be read as a header\n",
         "not an ELF file"},
        {"MACHINE", patched(offsetof(Elf64_Ehdr, e_machine), EM_AARCH64 == 0xB7 ? 0x28 : 0xB7),
         "built for another machine"},
        {"CLASS", patched(EI_CLASS, ELFCLASS32), "built for another machine"},
        {"EXEC", patched(offsetof(Elf64_Ehdr, e_type), ET_EXEC), "not a shared object"},
        {"FIFO", "fifo", "not a regular file"},
    };
    for (const auto &tc : cases) {
        const fs::path p = dir / (std::string("UCS-2LE%") + tc.to + ".so");
        if (tc.bytes == "fifo") {
            ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
        } else {
            std::ofstream(p, std::ios::binary) << tc.bytes;
        }
        icv_module m;
        char err[ICV_HOST_ERR_MAX] = "";
        EXPECT_EQ(icv_module_load(&m, dir.c_str(), "UCS-2LE", tc.to, err, sizeof err), -1) << tc.to;
        EXPECT_EQ(errno, ENOEXEC) << tc.to;
        EXPECT_EQ(std::string(err), p.string() + ": refused: " + tc.why) << tc.to;
        EXPECT_EQ(m.handle, nullptr);
    }
    // A directory of the module's name is no module either.
    fs::create_directory(dir / "UCS-2LE%DIR.so");
    icv_module m;
    char err[ICV_HOST_ERR_MAX] = "";
    EXPECT_EQ(icv_module_load(&m, dir.c_str(), "UCS-2LE", "DIR", err, sizeof err), -1);
    EXPECT_NE(std::string(err).find("not a regular file"), std::string::npos) << err;
    // The real module, copied whole, still loads from there.
    std::ofstream(dir / "UCS-2LE%ISO2022-CN.so", std::ios::binary) << real;
    ASSERT_EQ(icv_module_load(&m, dir.c_str(), "UCS-2LE", "ISO-2022-CN", err, sizeof err), 0)
        << err;
    icv_module_unload(&m);
    fs::remove_all(dir);
}

// A directory of module files made for one test, removed after it.
class ModuleDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/icv-host-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string put(const std::string &name, const std::string &bytes)
    {
        const std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string dir_;
};

// What a loaded module's file says of itself is checked before the host
// reads or calls it: each symbol the host takes must lie inside the object
// (the version word in a readable segment, the entry points in its code),
// where a damaged symbol table can make it point anywhere. Each row would
// crash the host itself without the check.
TEST_F(ModuleDir, SymbolsOutsideTheModuleAreRefused)
{
    const std::string real = read_whole_file(GI_MODULE_PATH);
    // Addresses no process maps, and the module's own ELF header: inside
    // it, but data, not code.
    const struct {
        const char *symbol;
        uint64_t at;
        bool absolute;
        const char *why;
    } cases[] = {
        {"_lib_version", 0x1000, true, "damaged (_lib_version lies outside the module)"},
        {"_lib_version", 0xFFFFFFFFFFFFFFFCu, true,
         "damaged (_lib_version lies outside the module)"},
        {"_icv_open", 0x1000, true,
         "damaged (entry point _icv_open lies outside the module's code)"},
        {"_icv_open", 0x10, false,
         "damaged (entry point _icv_open lies outside the module's code)"},
        {"_icv_iconvctl", 0x1000, true,
         "damaged (entry point _icv_iconvctl lies outside the module's code)"},
        // Inside, but at an address no int may be read from (undefined
        // behaviour, which the sanitizer build stops at), and so no version.
        {"_lib_version", 0x5, false, "module interface version 257, this host speaks version 1"},
    };
    for (const auto &tc : cases) {
        const std::string bytes = elf_with_symbol_at(real, tc.symbol, tc.at, tc.absolute);
        ASSERT_FALSE(bytes.empty()) << tc.symbol;
        const std::string p = put("UCS-2LE%ISO2022-CN.so", bytes);
        icv_module m;
        char err[ICV_HOST_ERR_MAX] = "";
        EXPECT_EQ(icv_module_load(&m, dir_.c_str(), "UCS-2LE", "ISO-2022-CN", err, sizeof err), -1)
            << tc.symbol << " at " << tc.at;
        EXPECT_EQ(errno, ENOEXEC);
        const std::string refused = tc.why[0] == 'm' ? ": " : ": refused: ";
        EXPECT_EQ(std::string(err), p + refused + tc.why) << tc.at;
        EXPECT_EQ(m.handle, nullptr);
        std::filesystem::remove(p);
    }
}

// A damaged program header table can lay a segment without permissions over
// a page that another segment says is readable: the loader maps it
// inaccessible, and the version word there must not be read.
TEST_F(ModuleDir, AVersionWordInAnInaccessiblePageIsRefused)
{
    const std::string silent = read_whole_file(FAKE_MODULE_DIR + "/UCS-2LE%SILENT.so");
    const size_t sym = elf_dynsym_offset(silent, "_lib_version");
    ASSERT_NE(sym, 0u);
    Elf64_Sym s;
    memcpy(&s, silent.data() + sym, sizeof s);
    const std::string bytes = elf_with_unreadable_page(silent, s.st_value);
    ASSERT_FALSE(bytes.empty());
    const std::string p = put("UCS-2LE%SILENT.so", bytes);
    icv_module m;
    char err[ICV_HOST_ERR_MAX] = "";
    EXPECT_EQ(icv_module_load(&m, dir_.c_str(), "UCS-2LE", "SILENT", err, sizeof err), -1);
    EXPECT_EQ(std::string(err), p + ": refused: damaged (_lib_version lies outside the module)");
    EXPECT_EQ(m.handle, nullptr);
    // Undamaged, the same module loads from there.
    put("UCS-2LE%SILENT.so", silent);
    ASSERT_EQ(icv_module_load(&m, dir_.c_str(), "UCS-2LE", "SILENT", err, sizeof err), 0) << err;
    icv_module_unload(&m);
}

// Each module says which pair it converts; a module filed under another
// pair's name is refused after its load with both pairs named, where it would
// have converted the wrong way round without a word.
TEST_F(ModuleDir, AModuleFiledUnderAnotherPairsNameIsRefused)
{
    const std::string reverse = read_whole_file(GI_REVERSE_MODULE_PATH);
    const std::string p = put("UCS-2LE%ISO2022-CN.so", reverse);
    icv_module m;
    char err[ICV_HOST_ERR_MAX] = "";
    EXPECT_EQ(icv_module_load(&m, dir_.c_str(), "UCS-2LE", "ISO-2022-CN", err, sizeof err), -1);
    EXPECT_EQ(errno, ENOEXEC);
    EXPECT_EQ(
        std::string(err),
        p + ": refused: the module converts ISO2022-CN to UCS-2LE, not UCS-2LE to ISO2022-CN");
    EXPECT_EQ(m.handle, nullptr);
    // Under its own name the same file loads.
    put("ISO2022-CN%UCS-2LE.so", reverse);
    ASSERT_EQ(icv_module_load(&m, dir_.c_str(), "ISO-2022-CN", "UCS-2LE", err, sizeof err), 0)
        << err;
    icv_module_unload(&m);
    // A file loaded by its path names no pair: nothing to compare.
    ASSERT_EQ(icv_module_load_path(&m, p.c_str(), err, sizeof err), 0) << err;
    icv_module_unload(&m);
}

TEST(HostPair, EachModuleAnswersWithItsOwnPair)
{
    const struct {
        const char *from, *to, *pair;
    } modules[] = {
        {"UCS-2LE", "ISO-2022-CN", "UCS-2LE%ISO2022-CN"},
        {"ISO-2022-CN", "UCS-2LE", "ISO2022-CN%UCS-2LE"},
    };
    for (const auto &tc : modules) {
        icv_module m;
        char err[ICV_HOST_ERR_MAX] = "";
        ASSERT_EQ(icv_module_load(&m, GI_MODULE_DIR, tc.from, tc.to, err, sizeof err), 0) << err;
        void *cd = m.open();
        ASSERT_NE(cd, (void *)-1);
        const char *pair = nullptr;
        ASSERT_EQ(m.iconvctl(cd, CTL_GET_PAIR, &pair), 0);
        EXPECT_STREQ(pair, tc.pair);
        // The request changes nothing of the conversion.
        int word = -1;
        ASSERT_EQ(m.iconvctl(cd, CTL_GET_BEHAVIOR, &word), 0);
        EXPECT_EQ(word, 0);
        m.close(cd);
        icv_module_unload(&m);
    }
    // A state of a pair the module's glue does not name gets no answer.
    generic_iconv_state *st = static_cast<generic_iconv_state *>(calloc(1, sizeof *st));
    st->from_enc = &iso2022cn_desc;
    st->to_enc = &ucs2le_desc;
    const char *pair = "unchanged";
    errno = 0;
    EXPECT_EQ(_icv_iconvctl(st, CTL_GET_PAIR, &pair), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_STREQ(pair, "unchanged");
    free(st);
}

// Modules of other makers, which know only the framework's requests, are
// taken on their file's name; an answer that points outside the module is
// damage.
TEST(HostPair, ModulesThatDoNotSayAreTakenOnTheirNameAndLiesRefused)
{
    icv_module m;
    char err[ICV_HOST_ERR_MAX] = "";
    ASSERT_EQ(icv_module_load(&m, FAKE_MODULE_DIR.c_str(), "UCS-2LE", "SILENT", err, sizeof err), 0)
        << err;
    icv_module_unload(&m);
    EXPECT_EQ(icv_module_load(&m, FAKE_MODULE_DIR.c_str(), "UCS-2LE", "LIAR", err, sizeof err), -1);
    EXPECT_EQ(std::string(err), FAKE_MODULE_DIR +
                                    "/UCS-2LE%LIAR.so: refused: damaged (its pair is no string "
                                    "of the module)");
    EXPECT_EQ(m.handle, nullptr);
}

TEST(HostErrors, AnEmptyModuleDirectoryIsRefused)
{
    icv_module m;
    char err[ICV_HOST_ERR_MAX] = "";
    EXPECT_EQ(icv_module_load(&m, "", "UCS-2LE", "ISO-2022-CN", err, sizeof err), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(err, "no module directory given");
}

}  // namespace
