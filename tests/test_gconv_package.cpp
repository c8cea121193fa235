// The bridge as the Debian package configures it for the C library: with the
// steps from and to the library's internal form (UCS-4), which its converter
// cache needs to reach the bridge from UTF-8 or any other encoding. Here the
// C library reads the same configuration from <module dir>/gconv-package.
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "chunking.h"

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/iconv_common_impl.h"

namespace {

using namespace std::string_literals;

// Set before the first conversion of the process is opened: the C library
// reads its configuration once.
const bool GCONV_PATH_SET = setenv("GCONV_PATH", GI_MODULE_DIR "/gconv-package", 1) == 0;

converter libc(const char *to, const char *from)
{
    converter c;
    c.open = [to, from] { return static_cast<void *>(iconv_open(to, from)); };
    c.conv = [](void *cd, const char **in, size_t *inleft, char **out, size_t *outleft) {
        return iconv(static_cast<iconv_t>(cd), const_cast<char **>(in), inleft, out, outleft);
    };
    c.close = [](void *cd) { iconv_close(static_cast<iconv_t>(cd)); };
    c.skip_on_eilseq = 1;
    return c;
}

std::string utf8(char32_t c)
{
    std::string s;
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
    return s;
}

std::string convert(const converter &c, const std::string &text)
{
    const conv_outcome o = drive(c, text, {}, text.size() * 8 + 64);
    EXPECT_TRUE(o.errors.empty());
    return o.out;
}

// Every character of the BMP, from UTF-8 and from UCS-2LE (each through the
// C library's step to its internal form and the bridge's step from it),
// gives the module's bytes for the UCS-2LE text (U+FEFF dropped), under
// //TRANSLIT, which the C library hands the bridge from both: what has no
// form is "?" (the library of the build is not at the installed path) and no
// error. Read back to UTF-8 directly or through UCS-2LE: the same text.
TEST(GconvPackage, TheBmpFromUtf8AndFromUcs2leAsTheModule)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    std::string text8;
    std::u16string text16;
    for (char32_t c = 0x20, i = 0; c < 0xFFFE; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        const char32_t line_end = ++i % 61 == 0 ? U'\n' : 0;
        for (char32_t d : {c, line_end}) {
            if (d != 0) {
                text8 += utf8(d);
                text16 += static_cast<char16_t>(d);
            }
        }
    }
    const std::string via_ucs2 =
        convert(libc("ISO-2022-CN-GI//TRANSLIT", "UCS-2LE"), ucs2le_text(text16));
    const std::string via_internal = convert(libc("ISO-2022-CN-GI//TRANSLIT", "UTF-8"), text8);
    converter m;
    m.open = [] { return _icv_open_attr(CB_NON_ID_TRANSLITERATE, nullptr); };
    m.conv = _icv_iconv;
    m.close = _icv_close;
    const std::string want = convert(m, ucs2le_text(text16));
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(via_ucs2 == want) << "UCS-2LE through the bridge: other bytes than the module's";
    EXPECT_TRUE(via_internal == want) << "UTF-8 through the bridge: other bytes than the module's";
    const std::string back_ucs2 =
        convert(libc("UTF-8", "UCS-2LE"), convert(libc("UCS-2LE", "ISO-2022-CN-GI"), via_ucs2));
    const std::string back_internal = convert(libc("UTF-8", "ISO-2022-CN-GI"), via_ucs2);
    EXPECT_TRUE(back_internal == back_ucs2) << "the two paths read different characters";
}

// Beyond the BMP the internal form carries what UCS-2 cannot: U+20000 is CNS
// 11643 plane 5 0x2125, written and read back whole.
TEST(GconvPackage, CharactersBeyondTheBmpBothWaysAndNoByteOrderMark)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    const std::string text = "a"s + utf8(0x20000) + "b\n";
    const std::string cn = "a\x1B$+K\x1BO!%b\n"s;
    EXPECT_EQ(hex(convert(libc("ISO-2022-CN-GI", "UTF-8"), text)), hex(cn));
    EXPECT_EQ(hex(convert(libc("UTF-8", "ISO-2022-CN-GI"), cn)), hex(text));
    // U+FEFF is no character, as in UCS-2LE, wherever it stands.
    const std::string bom = utf8(0xFEFF);
    EXPECT_EQ(hex(convert(libc("ISO-2022-CN-GI", "UTF-8"), bom + "a" + bom + "b" + bom)),
              hex("ab"s));
}

// Both steps give the same bytes and errors whatever the cuts and rooms, an
// illegal sequence of ISO-2022-CN included.
TEST(GconvPackage, TheInternalStepsWhateverTheCuts)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    std::string text;
    for (char32_t c : {U'A', U'\x4E2D', U'\x83EF', U'\x4E0F', U'\x3421', U'\n', U'\x20000', U'z'}) {
        text += utf8(c);
    }
    expect_same_whatever_the_cuts(libc("ISO-2022-CN-GI", "UTF-8"), text, 12);
    const std::string cn = convert(libc("ISO-2022-CN-GI", "UTF-8"), text);
    expect_same_whatever_the_cuts(libc("UTF-8", "ISO-2022-CN-GI"), cn, 12);
    expect_same_whatever_the_cuts(libc("UTF-8", "ISO-2022-CN-GI"),
                                  "ab\x1B$)A\x0EVP\x80\x0F"
                                  "c"s,
                                  12);
}

}  // namespace
