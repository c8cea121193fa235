// The UTF-8 and UTF-16LE modules, both ways, as a host sees them: loaded
// from the module directory, driven only through their exported entry
// points, with the properties of the UCS-2LE modules: the same bytes
// whatever the cuts (through the middle of a UTF-8 sequence and of a
// surrogate pair too) and the output rooms, nothing written past the room
// given (an inaccessible page right after it), exactly their interface
// exported and nothing but the C library needed.
#include <errno.h>
#include <iconv.h>
#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunking.h"
#include "encodings/ISO2022-CN.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "generic_iconv/iconv_common_impl.h"
#include "guarded_area.h"
#include "host/icv_host.h"
#include "module_file.h"

namespace {

struct module_row {
    const char *from, *to;  // names as a host asks for them
    const char *file;       // FROM%TO in the module directory
    const char *desc;       // the Unicode form's descriptor, exported
    bool unicode_source;
    bool utf8;  // the Unicode side is UTF-8, else UTF-16LE
};

const module_row MODULES[] = {
    {"UTF-8", "ISO-2022-CN", "UTF-8%ISO2022-CN", "utf8_desc", true, true},
    {"ISO-2022-CN", "UTF-8", "ISO2022-CN%UTF-8", "utf8_desc", false, true},
    {"UTF-16LE", "ISO-2022-CN", "UTF-16LE%ISO2022-CN", "utf16le_desc", true, false},
    {"ISO-2022-CN", "UTF-16LE", "ISO2022-CN%UTF-16LE", "utf16le_desc", false, false},
};

std::string module_path(const module_row &r)
{
    return std::string(GI_MODULE_DIR) + "/" + r.file + ".so";
}

std::string encode(bool utf8, unsigned u)
{
    unsigned char b[4];
    generic_iconv_state st{};
    const ssize_t n =
        utf8 ? output_utf8_char_body(&st, u, b, 4) : output_utf16_char_body(&st, u, b, 4);
    return std::string(reinterpret_cast<const char *>(b), (size_t)n);
}

std::string encode(bool utf8, const std::vector<unsigned> &text)
{
    std::string s;
    for (unsigned u : text)
        s += encode(utf8, u);
    return s;
}

std::string inserted(const std::string &s, size_t at, const std::string &piece)
{
    return s.substr(0, at) + piece + s.substr(at);
}

converter module_converter(const icv_module &mod, bool utf8_source)
{
    converter c;
    c.open = [&mod] { return mod.open(); };
    c.conv = mod.iconv;
    c.close = mod.close;
    // A caller skips a byte of UTF-8 or a unit of UTF-16LE after illegal
    // input; of ISO-2022-CN, a byte.
    c.skip_on_eilseq = utf8_source ? 1 : 2;
    return c;
}

class UnicodeModules : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (size_t i = 0; i < std::size(MODULES); i++) {
            char err[ICV_HOST_ERR_MAX];
            ASSERT_EQ(icv_module_load(&m[i], GI_MODULE_DIR, MODULES[i].from, MODULES[i].to, err,
                                      sizeof err),
                      0)
                << err;
        }
    }
    static void TearDownTestSuite()
    {
        for (icv_module &mod : m)
            icv_module_unload(&mod);
    }
    static icv_module m[std::size(MODULES)];
};
icv_module UnicodeModules::m[std::size(MODULES)];

// Characters of every kind, those of the CNS planes beyond U+FFFF among
// them: ASCII, a line feed, GB 2312, CNS planes 1, 2, 3 and 15 (U+2000B is
// plane 3 0x2144, U+20021 plane 5 ...), a character without a form beyond
// U+FFFF and one in the BMP, a mark, NUL.
const unsigned POOL[] = {'a',     '\n',    0x4E2D,  0x554A, 0x83EF, 0x4E0F, 0x3421,  0x2000B,
                         0x20021, 0x2A6D6, 0x1F600, 0x0085, 0xFEFF, 0x0000, 0x20000, 0x2F81A};

TEST_F(UnicodeModules, SameBytesWhateverTheCutsAndRooms)
{
    std::mt19937 rng(17);
    // The forward modules' inputs; the first is also the source of ISO-2022-CN
    // text for the reverse modules.
    for (size_t k = 0; k < std::size(MODULES); k++) {
        const module_row &r = MODULES[k];
        SCOPED_TRACE(r.file);
        converter c = module_converter(m[k], r.unicode_source && r.utf8);
        for (int i = 0; i < 32; i++) {
            std::vector<unsigned> v;
            for (size_t n = 1 + rng() % 24; n > 0; n--)
                v.push_back(POOL[rng() % std::size(POOL)]);
            std::string text = encode(r.unicode_source ? r.utf8 : true, v);
            if (r.unicode_source) {
                // Illegal pieces of the form: a sequence cut inside the text,
                // a lone surrogate.
                if (i % 3 == 1)
                    text =
                        inserted(text, rng() % (text.size() + 1),
                                 r.utf8 ? std::string("\xF0\xA0\x80") : std::string("\x00\xD8", 2));
            } else {
                // The forward UTF-8 module's ISO-2022-CN for the same text.
                // (Illegal ISO-2022-CN is left out: a caller's skip after it
                // lands where the escapes before it were cut.)
                converter fwd = module_converter(m[0], true);
                text = drive(fwd, text, {}, text.size() * 8 + 64).out;
            }
            SCOPED_TRACE(hex(text));
            expect_same_whatever_the_cuts(c, text, 9);
        }
    }
}

// A character beyond U+FFFF written from UTF-8 and from UTF-16LE, and read
// back into each: CNS plane 3's 0x2144 is U+2000B.
TEST_F(UnicodeModules, BeyondTheBmpOutAndBack)
{
    const std::string iso = "A\x1B$+I\x1BO!DB";
    for (size_t k = 0; k < std::size(MODULES); k++) {
        const module_row &r = MODULES[k];
        SCOPED_TRACE(r.file);
        const std::string unicode = encode(r.utf8, {'A', 0x2000B, 'B'});
        const std::string &in = r.unicode_source ? unicode : iso;
        const std::string &expected = r.unicode_source ? iso : unicode;
        std::string buf(64, '\0');
        size_t inleft = in.size(), outleft = buf.size();
        EXPECT_EQ(m[k].iconvstr(in.data(), &inleft, buf.data(), &outleft, 0), 0u);
        EXPECT_EQ(inleft, 0u);
        EXPECT_EQ(hex(buf.substr(0, buf.size() - outleft)), hex(expected));
    }
}

// Every call with its output room ending right before an inaccessible page:
// a byte written past the room faults at once.
TEST_F(UnicodeModules, NothingWrittenPastTheRoom)
{
    guarded_area area;
    const std::vector<unsigned> text = {'a', 0x4E2D, '\n', 0x2000B, 0x83EF, 0x4E0F, 'b', 0x1F600};
    for (size_t k = 0; k < std::size(MODULES); k++) {
        const module_row &r = MODULES[k];
        SCOPED_TRACE(r.file);
        std::string in = encode(r.utf8, text);
        if (!r.unicode_source) {
            converter fwd = module_converter(m[0], true);
            in = drive(fwd, encode(true, text), {}, 256).out;
        }
        for (size_t room = 0; room <= 16; room++) {
            void *cd = m[k].open();
            ASSERT_NE(cd, (void *)-1);
            const char *ip = in.data();
            size_t inleft = in.size();
            for (int calls = 0; calls < 200 && inleft != 0; calls++) {
                char *op = area.room(room);
                size_t outleft = room;
                errno = 0;
                const size_t ret = m[k].iconv(cd, &ip, &inleft, &op, &outleft);
                EXPECT_EQ((size_t)(op - area.room(room)) + outleft, room);
                if (ret == (size_t)-1 && errno != E2BIG)
                    break;
                if (room == 0)
                    break;
            }
            char *op = area.room(room);
            size_t outleft = room;
            m[k].iconv(cd, nullptr, nullptr, &op, &outleft);
            m[k].close(cd);
        }
    }
}

// Every character beyond U+FFFF of CNS 11643 planes 3 to 7 (those the C
// library's ISO-2022-CN-EXT knows), in lines: what the UTF-8 module writes,
// the C library's decoder reads back as the text, and what the C library's
// encoder writes for the text, the reverse UTF-8 module reads back as the
// text. (That encoder writes ESC O only once before a run of characters of
// one plane, as if the single shift locked; a single shift covers one
// character, so the text it is given has a space after each character.)
TEST_F(UnicodeModules, RoundTripsThroughTheCLibrarysConverter)
{
    std::vector<unsigned> text, spaced;
    size_t chars = 0;
    for (unsigned u = 0x10000; u < 0x30000; u++) {
        unsigned inc = 0;
        if (iso2022cn_desc.ucs4_to_inc(&inc, &u, 4) <= 0)
            continue;
        const unsigned cs = inc_charset(inc);
        if (cs < 5 || cs > 9)
            continue;  // CNS 11643 planes 3 to 7 only
        text.push_back(u);
        spaced.push_back(u);
        spaced.push_back(' ');
        if (++chars % 40 == 0) {
            for (auto *t : {&text, &spaced}) {
                t->push_back('a');
                t->push_back('\n');
            }
        }
    }
    ASSERT_GT(chars, 20000u);
    const std::string utf8 = encode(true, text);
    auto libc = [](const char *to, const char *from, const std::string &in) {
        iconv_t cd = iconv_open(to, from);
        EXPECT_NE(cd, (iconv_t)-1);
        std::string out(in.size() * 4 + 16, '\0');
        char *ip = const_cast<char *>(in.data());
        size_t inleft = in.size();
        char *op = out.data();
        size_t outleft = out.size();
        EXPECT_NE(iconv(cd, &ip, &inleft, &op, &outleft), (size_t)-1) << strerror(errno);
        EXPECT_NE(iconv(cd, nullptr, nullptr, &op, &outleft), (size_t)-1);
        iconv_close(cd);
        out.resize(out.size() - outleft);
        return out;
    };
    const std::string ours = drive(module_converter(m[0], true), utf8, {}, 1 << 16).out;
    EXPECT_TRUE(libc("UTF-8", "ISO-2022-CN-EXT", ours) == utf8);
    const std::string spaced8 = encode(true, spaced);
    const std::string theirs = libc("ISO-2022-CN-EXT", "UTF-8", spaced8);
    const conv_outcome back = drive(module_converter(m[1], false), theirs, {}, 1 << 16);
    EXPECT_TRUE(back.errors.empty());
    EXPECT_TRUE(back.out == spaced8);
}

TEST(UnicodeModuleFiles, ExportExactlyTheirInterface)
{
    for (const module_row &r : MODULES) {
        SCOPED_TRACE(r.file);
        std::set<std::string> names;
        for (const std::string &l : command_lines("nm -D --defined-only '" + module_path(r) + "'"))
            names.insert(l.substr(l.rfind(' ') + 1));
        const std::set<std::string> expected = {
            "_icv_open",      "_icv_open_attr",       "_icv_iconv",   "_icv_close",
            "_icv_iconvstr",  "_icv_iconvctl",        "_lib_version", "_generic_iconv_open",
            "_generic_iconv", "_generic_iconv_close", r.desc,         "iso2022cn_desc",
        };
        EXPECT_EQ(names, expected);
    }
}

TEST(UnicodeModuleFiles, NeedOnlyTheCLibrary)
{
#ifdef GI_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime is part of this build";
#endif
    for (const module_row &r : MODULES) {
        SCOPED_TRACE(r.file);
        expect_needs_only_the_c_library(module_path(r));
    }
}

}  // namespace
