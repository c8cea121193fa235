// The transliteration library as the module meets it: loaded by the engine's
// own open from the path compiled into this engine, called by the conversion
// for each character ISO-2022-CN lacks, and the whole of its table checked
// through that path.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-4.h"
#include "generic_iconv/iconv_common_impl.h"
#include "translit/ideo_approx.h"

namespace {

struct converted {
    std::string out;
    size_t ret;  // non-identical conversions, or -1
};

std::string ucs2le(const std::u16string &text)
{
    std::string in;
    for (char16_t c : text) {
        in += static_cast<char>(c & 0xFF);
        in += static_cast<char>(c >> 8);
    }
    return in;
}

// The whole text in one call, then the closing reset, which also leaves the
// state ready for the next text.
converted convert(void *cd, const std::u16string &text)
{
    const std::string in = ucs2le(text);
    std::string buf(in.size() * 64 + 64, '\0');
    const char *ip = in.data();
    size_t inleft = in.size();
    char *op = buf.data();
    size_t outleft = buf.size();
    const size_t ret = _icv_iconv(cd, &ip, &inleft, &op, &outleft);
    EXPECT_EQ(inleft, 0u);
    EXPECT_NE(_icv_iconv(cd, nullptr, nullptr, &op, &outleft), (size_t)-1);
    return {buf.substr(0, buf.size() - outleft), ret};
}

std::string code_point(uint32_t u)
{
    char buf[16];
    snprintf(buf, sizeof buf, "U+%04X", u);
    return buf;
}

std::u16string stand_in(const ideo_approx_entry &e)
{
    return std::u16string(e.values, e.values + e.len);
}

// One state that asks the library and one that does not, opened through the
// module's entry point; the second also writes the expected stand-ins, as
// text the encoder has without help.
class Translit : public ::testing::Test {
protected:
    void SetUp() override
    {
        translit = _icv_open_attr(CB_NON_ID_TRANSLITERATE, nullptr);
        plain = _icv_open_attr(0, nullptr);
        ASSERT_NE(translit, (void *)-1);
        ASSERT_NE(plain, (void *)-1);
    }
    void TearDown() override
    {
        _icv_close(translit);
        _icv_close(plain);
    }
    // What the encoder itself writes for `text`, which it must have whole.
    std::string written(const std::u16string &text)
    {
        const converted c = convert(plain, text);
        EXPECT_EQ(c.ret, 0u) << "the encoder lacks part of the text";
        return c.out;
    }
    void *translit = nullptr;
    void *plain = nullptr;
};

TEST_F(Translit, EngineOpenLoadsTheLibraryOfTheBuild)
{
    auto *st = static_cast<generic_iconv_state *>(translit);
    ASSERT_NE(st->translit_handle, nullptr);
    ASSERT_NE(st->transliterate_fn, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(st->transliterate_fn), &info), 0);
    EXPECT_STREQ(info.dli_fname, IDEO_APPROX_PATH);
    EXPECT_STREQ(info.dli_sname, "transliterate");
}

// One row per kind of entry: the text, what it becomes with the library, and
// with the replacement character.
struct translit_case {
    std::u16string text;
    std::u16string with_library;
    std::u16string without;
    size_t non_identical;
};

const translit_case CASES[] = {
    {u"\uF900", u"\u8C48", u"?", 1},              // compatibility ideograph
    {u"12\u20AC", u"12EUR", u"12?", 1},           // typographic stand-in
    {u"co\u00ADop", u"coop", u"co?op", 1},        // soft hyphen: dropped
    {u"\uFB01n \u00BC", u"fin 1/4", u"?n ?", 2},  // NFKC, with FRACTION SLASH
    {u"\u0151\u1EBF", u"o\u00EA", u"??", 2},      // marks off, as few as need be
    {u"\u00A2", u"\uFFE0", u"?", 1},              // a compatibility form the encoder has
    {u"\u961B", u"\u95E4", u"?", 1},              // Unihan variant
    {u"\u4E2D\u00C6\u4E2D\uF900a", u"\u4E2DAE\u4E2D\u8C48a", u"\u4E2D?\u4E2D?a", 2},
};

TEST_F(Translit, EachKindOfEntryThroughTheEngine)
{
    for (const translit_case &c : CASES) {
        SCOPED_TRACE(ucs2le(c.text));
        const converted with = convert(translit, c.text);
        EXPECT_EQ(with.out, written(c.with_library));
        EXPECT_EQ(with.ret, c.non_identical);
        const converted without = convert(plain, c.text);
        EXPECT_EQ(without.out, written(c.without));
        EXPECT_EQ(without.ret, c.non_identical);
    }
}

// Every entry, alone and all of them in one text: the engine writes exactly
// the stand-in, which the encoder has whole, and counts the character once.
TEST_F(Translit, EveryEntryGivesExactlyItsStandIn)
{
    std::u16string keys, stand_ins;
    for (size_t i = 0; i < ideo_approx_tab_len; i++) {
        const ideo_approx_entry &e = ideo_approx_tab[i];
        if (e.key > 0xFFFF)
            continue;  // only the other Unicode forms reach it: below
        SCOPED_TRACE(code_point(e.key));
        // What was written for UCS-2 text reads back into UCS-2.
        for (uint32_t j = 0; j < e.len; j++)
            ASSERT_LT(e.values[j], 0x10000u);
        const converted c = convert(translit, std::u16string(1, (char16_t)e.key));
        EXPECT_EQ(c.ret, 1u);
        EXPECT_EQ(c.out, written(stand_in(e)));
        keys += (char16_t)e.key;
        stand_ins += stand_in(e);
    }
    const converted all = convert(translit, keys);
    EXPECT_EQ(all.ret, keys.size());
    EXPECT_EQ(all.out, written(stand_ins));
}

// Keys beyond the BMP, which only the Unicode forms past UCS-2 deliver: from
// UCS-4LE through the engine, each the stand-in the encoder has whole, some
// of them beyond the BMP as well.
class TranslitBeyondBmp : public ::testing::Test {
protected:
    static generic_iconv_state *open(int behavior)
    {
        auto *st = static_cast<generic_iconv_state *>(calloc(1, sizeof(generic_iconv_state)));
        st->from_enc = &ucs4le_desc;
        st->to_enc = &iso2022cn_desc;
        EXPECT_EQ(_generic_iconv_open(st), 1);
        st->behavior = behavior;
        return st;
    }
    void SetUp() override
    {
        translit = open(CB_NON_ID_TRANSLITERATE);
        plain = open(0);
        ASSERT_NE(translit->transliterate_fn, nullptr);
    }
    void TearDown() override
    {
        for (generic_iconv_state *st : {translit, plain}) {
            _generic_iconv_close(st);
            free(st);
        }
    }
    static converted convert(generic_iconv_state *st, const std::u32string &text)
    {
        const std::string in(reinterpret_cast<const char *>(text.data()), text.size() * 4);
        std::string buf(in.size() * 16 + 64, '\0');
        const char *ip = in.data();
        size_t inleft = in.size();
        char *op = buf.data();
        size_t outleft = buf.size();
        const size_t ret = _generic_iconv(st, &ip, &inleft, &op, &outleft);
        EXPECT_EQ(inleft, 0u);
        EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &outleft), 0u);
        return {buf.substr(0, buf.size() - outleft), ret};
    }
    std::string written(const std::u32string &text)
    {
        const converted c = convert(plain, text);
        EXPECT_EQ(c.ret, 0u) << "the encoder lacks part of the text";
        return c.out;
    }
    generic_iconv_state *translit = nullptr;
    generic_iconv_state *plain = nullptr;
};
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "UCS-4LE text is made in host order");

TEST_F(TranslitBeyondBmp, EachKindOfEntry)
{
    const struct {
        std::u32string text;
        std::string with_library;
        size_t non_identical;
    } cases[] = {
        {U"\x1D400"
         "b",
         "Ab", 1},                                  // a compatibility form
        {U"\x1F235", "\x1B$+I\x1BO<h", 1},          // a squared ideograph: U+6E80
        {U"\x30309", "\x1B$+J\x1BOO~", 1},          // a variant beyond the BMP, U+21898
        {U"\x1F600\x2000B", "?\x1B$+I\x1BO!D", 1},  // no entry; the encoder has U+2000B
    };
    for (const auto &c : cases) {
        const converted with = convert(translit, c.text);
        EXPECT_EQ(with.out, c.with_library) << code_point(c.text[0]);
        EXPECT_EQ(with.ret, c.non_identical);
    }
}

TEST_F(TranslitBeyondBmp, EveryEntryGivesExactlyItsStandIn)
{
    std::u32string keys, stand_ins;
    for (size_t i = 0; i < ideo_approx_tab_len; i++) {
        const ideo_approx_entry &e = ideo_approx_tab[i];
        if (e.key <= 0xFFFF)
            continue;
        SCOPED_TRACE(code_point(e.key));
        const std::u32string stand_in(e.values, e.values + e.len);
        const converted c = convert(translit, std::u32string(1, e.key));
        EXPECT_EQ(c.ret, 1u);
        EXPECT_EQ(c.out, written(stand_in));
        keys += e.key;
        stand_ins += stand_in;
    }
    ASSERT_GT(keys.size(), 4000u);
    const converted all = convert(translit, keys);
    EXPECT_EQ(all.ret, keys.size());
    EXPECT_EQ(all.out, written(stand_ins));
}

// --- the library on its own -------------------------------------------------

TEST(IdeoApproxTable, KeysAscendAndStandInsFitTheRecord)
{
    ASSERT_GT(ideo_approx_tab_len, 0u);
    EXPECT_TRUE(std::adjacent_find(ideo_approx_tab, ideo_approx_tab + ideo_approx_tab_len,
                                   [](const ideo_approx_entry &a, const ideo_approx_entry &b) {
                                       return a.key >= b.key;
                                   }) == ideo_approx_tab + ideo_approx_tab_len);
    for (size_t i = 0; i < ideo_approx_tab_len; i++)
        EXPECT_LE(ideo_approx_tab[i].len, (uint32_t)IDEO_APPROX_MAX_VALUES);
}

class Library : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = dlopen(IDEO_APPROX_PATH, RTLD_LAZY);
        ASSERT_NE(handle, nullptr) << dlerror();
        fn = reinterpret_cast<transliterate_fn_t>(dlsym(handle, GI_TRANSLIT_SYMBOL));
        ASSERT_NE(fn, nullptr);
    }
    void TearDown() override
    {
        if (handle)
            dlclose(handle);
    }
    void *handle = nullptr;
    transliterate_fn_t fn = nullptr;
};

// Every Unicode value and a few beyond: the library answers the table's
// stand-in for its keys and nothing for the rest, and writes no value past
// its proposal, let alone past the engine's buffer.
TEST_F(Library, AnswersExactlyTheTable)
{
    constexpr unsigned CANARY = 0xDEADBEEF;
    std::vector<unsigned> codes;
    for (unsigned u = 0; u <= 0x10FFFF; u++)
        codes.push_back(u);
    for (unsigned u : {0x110000u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        codes.push_back(u);
    size_t next = 0;
    for (unsigned u : codes) {
        unsigned proposal[2 * GI_PROPOSAL_MAX];
        std::fill(std::begin(proposal), std::end(proposal), CANARY);
        unsigned len = CANARY;
        const int r = fn(proposal, &len, &u, sizeof u);
        const bool key = next < ideo_approx_tab_len && ideo_approx_tab[next].key == u;
        if (!key) {
            ASSERT_EQ(r, 0) << std::hex << u;
            ASSERT_TRUE(std::all_of(std::begin(proposal), std::end(proposal),
                                    [](unsigned v) { return v == CANARY; }))
                << std::hex << u;
            continue;
        }
        const ideo_approx_entry &e = ideo_approx_tab[next++];
        ASSERT_NE(r, 0) << std::hex << u;
        ASSERT_EQ(len, e.len * 4) << std::hex << u;
        ASSERT_LE(len, GI_PROPOSAL_MAX * 4u);
        EXPECT_TRUE(std::equal(proposal, proposal + e.len, e.values)) << std::hex << u;
        EXPECT_TRUE(std::all_of(proposal + e.len, std::end(proposal),
                                [](unsigned v) { return v == CANARY; }))
            << std::hex << u;
    }
    EXPECT_EQ(next, ideo_approx_tab_len);
}

TEST_F(Library, ProposesForOneCharacterOnly)
{
    const unsigned run[2] = {ideo_approx_tab[0].key, ideo_approx_tab[0].key};
    unsigned proposal[GI_PROPOSAL_MAX];
    unsigned len = 0;
    EXPECT_EQ(fn(proposal, &len, run, 0), 0);
    EXPECT_EQ(fn(proposal, &len, run, sizeof run), 0);
    EXPECT_NE(fn(proposal, &len, run, sizeof run[0]), 0);
}

std::vector<std::string> command_lines(const std::string &cmd)
{
    std::vector<std::string> lines;
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << cmd;
    if (!p)
        return lines;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) {
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        lines.push_back(s);
    }
    EXPECT_EQ(pclose(p), 0) << cmd;
    return lines;
}

TEST_F(Library, ExportsOnlyTransliterate)
{
    std::set<std::string> names;
    for (const std::string &l : command_lines("nm -D --defined-only '" IDEO_APPROX_PATH "'"))
        names.insert(l.substr(l.rfind(' ') + 1));
    EXPECT_EQ(names, std::set<std::string>{"transliterate"});
    EXPECT_EQ(dlsym(handle, "ideo_approx_tab"), nullptr);
}

TEST(LibraryFile, NeedsOnlyTheCLibrary)
{
#ifdef GI_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime is part of this build";
#endif
    std::vector<std::string> needed;
    for (const std::string &l : command_lines("readelf -d '" IDEO_APPROX_PATH "'"))
        if (l.find("(NEEDED)") != std::string::npos)
            needed.push_back(l.substr(l.find('[')));
    // A table lookup needs not even the C library; it may name it, nothing else.
    for (const std::string &n : needed)
        EXPECT_TRUE(n == "[libc.so.6]" || n.rfind("[ld-linux", 0) == 0) << n;
    for (const std::string &l : command_lines("nm -D --undefined-only '" IDEO_APPROX_PATH "'"))
        EXPECT_TRUE(
            l.find("_Z") == std::string::npos && l.find("__gxx") == std::string::npos &&
            (l.find("__cxa") == std::string::npos || l.find("__cxa_finalize") != std::string::npos))
            << l;
}

}  // namespace
