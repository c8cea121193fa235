// ISO-2022-CN written by the machine's two standard encoders, the C library's
// ISO-2022-CN-EXT and ICU's, read by our reverse module: real Chinese text of
// Debian packages (the manual pages of manpages-zh in Simplified and
// Traditional Chinese, and the fortunes of fortunes-zh, the benchmark's
// sources), line by line, must decode to what the encoder's own decoder gives
// for the same bytes.
#include <dirent.h>
#include <iconv.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unicode/ucnv.h>

#include "chunking.h"
#include "host/icv_host.h"
#include "so_after_designations.h"

namespace {

static_assert(sizeof(UChar) == 2);

// The text of the packages, as lines of UTF-8.
std::vector<std::string> corpus_lines()
{
    std::vector<std::string> lines;
    auto add_stream = [&](FILE *f) {
        char buf[1 << 16];
        while (fgets(buf, sizeof buf, f)) {
            std::string l(buf);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
            if (!l.empty())
                lines.push_back(l);
        }
    };
    for (const char *name : {"chinese", "tang300", "song100"}) {
        const std::string path = std::string("/usr/share/games/fortunes/") + name;
        if (FILE *f = fopen(path.c_str(), "r")) {
            add_stream(f);
            fclose(f);
        }
    }
    for (const char *lang : {"zh_CN", "zh_TW"}) {
        const std::string cmd = std::string("cat /usr/share/man/") + lang +
                                "/man[18]/*.gz 2>/dev/null | gzip -dc 2>/dev/null";
        if (FILE *p = popen(cmd.c_str(), "r")) {
            add_stream(p);
            pclose(p);
        }
    }
    return lines;
}

std::u16string from_ucs2le(const std::string &b)
{
    std::u16string s;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        s += (char16_t)((unsigned char)b[i] | (unsigned char)b[i + 1] << 8);
    return s;
}

// Runs a C library conversion over the whole input and its closing call;
// false if it stops anywhere.
bool glibc_convert(iconv_t cd, const std::string &in, std::string &out)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out.assign(in.size() * 8 + 16, '\0');
    char *ip = const_cast<char *>(in.data());
    size_t inleft = in.size();
    char *op = out.data();
    size_t outleft = out.size();
    bool ok = iconv(cd, &ip, &inleft, &op, &outleft) != (size_t)-1 &&
              iconv(cd, nullptr, nullptr, &op, &outleft) != (size_t)-1;
    out.resize(out.size() - outleft);
    return ok;
}

struct reverse_module {
    icv_module m{};
    bool decode(const std::string &in, std::u16string &text, size_t *non_identical = nullptr)
    {
        void *cd = m.open();
        std::string out(in.size() * 2 + 16, '\0');
        const char *ip = in.data();
        size_t inleft = in.size();
        char *op = out.data();
        size_t outleft = out.size();
        const size_t r = m.iconv(cd, &ip, &inleft, &op, &outleft);
        m.close(cd);
        out.resize(out.size() - outleft);
        text = from_ucs2le(out);
        if (non_identical)
            *non_identical = r;
        return r != (size_t)-1;
    }
};

// The cells that the peer's decoder reads as another character than ours,
// as pairs (ours, the peer's): every cell of GB 2312, of ISO-IR-165 and of
// CNS 11643 planes 1 to 7 that both read, one at a time. These are
// differences of the mapping tables, not of reading: our GB 2312 follows
// GB 18030 (U+00B7 and U+2014 at 0x2124 and 0x212A, where both peers have
// U+30FB and U+2015), and the peers' CNS 11643 tables differ from ours and
// from each other in a few cells.
using peer_decoder = std::function<bool(const std::string &, std::u16string &)>;

struct cell_differences {
    std::set<std::pair<char16_t, char16_t>> pairs;
    std::map<unsigned, size_t> per_charset;
};

cell_differences find_cell_differences(reverse_module &rev, const peer_decoder &peer)
{
    cell_differences d;
    static const struct {
        unsigned id;
        const char *prefix;
    } sets[] = {
        {1, "\x1B$)A\x0E"},  {2, "\x1B$)G\x0E"},  {3, "\x1B$)E\x0E"},
        {4, "\x1B$*H\x1BN"}, {5, "\x1B$+I\x1BO"}, {6, "\x1B$+J\x1BO"},
        {7, "\x1B$+K\x1BO"}, {8, "\x1B$+L\x1BO"}, {9, "\x1B$+M\x1BO"},
    };
    for (const auto &set : sets)
        for (unsigned row = 0x21; row <= 0x7E; row++)
            for (unsigned col = 0x21; col <= 0x7E; col++) {
                std::string bytes = std::string(set.prefix) + (char)row + (char)col;
                if (set.id <= 3)
                    bytes += '\x0F';
                std::u16string ours, theirs;
                if (!rev.decode(bytes, ours) || !peer(bytes, theirs) || ours.size() != 1 ||
                    theirs.size() != 1 || ours == theirs)
                    continue;
                d.pairs.insert({ours[0], theirs[0]});
                d.per_charset[set.id]++;
            }
    return d;
}

struct comparison {
    size_t lines = 0, compared = 0, ir165 = 0, cells_apart = 0, differ = 0, designations_in_so = 0;
};

// Compares our reading of `bytes` with the peer's; counts where they part.
void compare_line(reverse_module &rev, const std::string &bytes, const std::u16string &peer,
                  const cell_differences &cells, comparison &k, const char *who)
{
    k.compared++;
    std::u16string ours;
    const bool ok = rev.decode(bytes, ours);
    bool same = ok && ours.size() == peer.size();
    for (size_t i = 0; same && i < ours.size(); i++) {
        if (ours[i] == peer[i])
            continue;
        if (cells.pairs.count({ours[i], peer[i]}))
            k.cells_apart++;
        else
            same = false;
    }
    if (!same && k.differ++ < 5)
        ADD_FAILURE() << who << ": our reading differs from the peer's for " << hex(bytes);
}

void print_cells(const char *who, const cell_differences &d)
{
    printf("%s: cells read as other characters than ours:", who);
    for (auto &[id, n] : d.per_charset)
        printf(" charset %u: %zu;", id, n);
    printf("\n");
}

// Text with a raw ESC, SO or SI (the fortunes colour their attributions with
// terminal escape sequences) is not text that ISO-2022-CN can carry.
bool has_shift_controls(const std::string &line)
{
    return line.find_first_of("\x1B\x0E\x0F") != std::string::npos;
}

bool has_ir165(const std::string &bytes)
{
    return bytes.find("\x1B$)E") != std::string::npos;
}

class Peers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        lines = new std::vector<std::string>(corpus_lines());
        char err[ICV_HOST_ERR_MAX];
        ASSERT_EQ(icv_module_load(&rev.m, GI_MODULE_DIR, "ISO-2022-CN", "UCS-2LE", err, sizeof err),
                  0)
            << err;
    }
    static void TearDownTestSuite()
    {
        icv_module_unload(&rev.m);
        delete lines;
    }
    void SetUp() override
    {
        if (lines->size() < 1000)
            GTEST_SKIP() << "the texts of manpages-zh and fortunes-zh are not installed";
    }
    static std::vector<std::string> *lines;
    static reverse_module rev;
};
std::vector<std::string> *Peers::lines;
reverse_module Peers::rev;

TEST_F(Peers, CLibraryOutputReadsAsTheCLibraryReadsIt)
{
    iconv_t enc = iconv_open("ISO-2022-CN-EXT", "UTF-8");
    iconv_t dec = iconv_open("UCS-2LE", "ISO-2022-CN-EXT");
    ASSERT_NE(enc, (iconv_t)-1);
    ASSERT_NE(dec, (iconv_t)-1);
    const cell_differences cells =
        find_cell_differences(rev, [&](const std::string &b, std::u16string &t) {
            std::string out;
            if (!glibc_convert(dec, b, out))
                return false;
            t = from_ucs2le(out);
            return true;
        });
    print_cells("C library", cells);
    // GB 18030 against the C library's GB 2312, and nothing else (its
    // ISO-IR-165 is our table).
    EXPECT_EQ(cells.pairs,
              (std::set<std::pair<char16_t, char16_t>>{{0x00B7, 0x30FB}, {0x2014, 0x2015}}));
    EXPECT_EQ(cells.per_charset.count(3), 0u);
    comparison k;
    std::string bytes, back;
    for (const std::string &line : *lines) {
        k.lines++;
        if (has_shift_controls(line))
            continue;
        // Lines with a character the encoder cannot write, or one beyond
        // U+FFFF (which UCS-2 cannot hold), say nothing about reading.
        if (!glibc_convert(enc, line, bytes) ||
            !glibc_convert(dec, so_after_designations(bytes), back))
            continue;
        std::string plain;
        if (glibc_convert(dec, bytes, plain) && plain != back)
            k.designations_in_so++;
        k.ir165 += has_ir165(bytes);
        compare_line(rev, bytes, from_ucs2le(back), cells, k, "C library");
    }
    iconv_close(enc);
    iconv_close(dec);
    printf("C library: %zu lines, %zu compared, %zu with ISO-IR-165, "
           "%zu characters of cells read apart, %zu lines that the C library's decoder "
           "misreads at a designation made in SO\n",
           k.lines, k.compared, k.ir165, k.cells_apart, k.designations_in_so);
    EXPECT_GT(k.designations_in_so, 0u) << "the case is shown by the corpus";
    EXPECT_GT(k.ir165, 100u) << "lines with ISO-IR-165 are read too";
    EXPECT_GT(k.compared, k.lines / 2);
    EXPECT_EQ(k.differ, 0u);
}

TEST_F(Peers, IcuOutputReadsAsIcuReadsIt)
{
    UErrorCode e = U_ZERO_ERROR;
    UConverter *cnv = ucnv_open("ISO-2022-CN-EXT", &e);
    ASSERT_TRUE(U_SUCCESS(e)) << u_errorName(e);
    ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
    iconv_t to16 = iconv_open("UCS-2LE", "UTF-8");
    auto icu_decode = [&](const std::string &b, std::u16string &t) {
        t.assign(b.size() + 16, u'\0');
        UErrorCode ue = U_ZERO_ERROR;
        const int32_t m = ucnv_toUChars(cnv, (UChar *)t.data(), (int32_t)t.size(), b.data(),
                                        (int32_t)b.size(), &ue);
        if (U_FAILURE(ue))
            return false;
        t.resize((size_t)m);
        return true;
    };
    const cell_differences cells = find_cell_differences(rev, icu_decode);
    print_cells("ICU", cells);
    comparison k;
    std::string ucs2;
    for (const std::string &line : *lines) {
        k.lines++;
        if (has_shift_controls(line))
            continue;
        if (!glibc_convert(to16, line, ucs2))
            continue;
        const std::u16string text = from_ucs2le(ucs2);
        std::string bytes(text.size() * 8 + 16, '\0');
        e = U_ZERO_ERROR;
        const int32_t n = ucnv_fromUChars(cnv, bytes.data(), (int32_t)bytes.size(),
                                          (const UChar *)text.data(), (int32_t)text.size(), &e);
        if (U_FAILURE(e))
            continue;
        bytes.resize((size_t)n);
        std::u16string back;
        if (!icu_decode(bytes, back))
            continue;
        k.ir165 += has_ir165(bytes);
        compare_line(rev, bytes, back, cells, k, "ICU");
    }
    iconv_close(to16);
    ucnv_close(cnv);
    printf("ICU: %zu lines, %zu compared, %zu with ISO-IR-165, "
           "%zu characters of cells read apart\n",
           k.lines, k.compared, k.ir165, k.cells_apart);
    EXPECT_GT(k.compared, k.lines / 2);
    EXPECT_EQ(k.differ, 0u);
}

// The C library's encoder writes one ESC N for a run of CNS plane 2
// characters: "丏丏" (plane 2 0x212D twice) comes out as ESC $ * H, ESC N,
// 0x21 0x2D, 0x21 0x2D. RFC 1922 makes a single shift cover one character
// only, so the second pair is ASCII "!-", and that is how the C library's
// own decoder reads it back, as do ICU's and ours: the encoder loses the
// character. ICU's encoder writes ESC N before each one.
TEST_F(Peers, ASingleShiftCoversOneCharacter)
{
    const std::string text = "丏丏";
    iconv_t enc = iconv_open("ISO-2022-CN-EXT", "UTF-8");
    iconv_t dec = iconv_open("UCS-2LE", "ISO-2022-CN-EXT");
    std::string bytes, back;
    ASSERT_TRUE(glibc_convert(enc, text, bytes));
    EXPECT_EQ(hex(bytes), hex("\x1B$*H\x1BN!-!-\x0F"));  // and a stray SI at the end
    ASSERT_TRUE(glibc_convert(dec, bytes, back));
    EXPECT_TRUE(from_ucs2le(back) == u"丏!-");
    std::u16string ours;
    ASSERT_TRUE(rev.decode(bytes, ours));
    EXPECT_TRUE(ours == u"丏!-");
    iconv_close(enc);
    iconv_close(dec);

    UErrorCode e = U_ZERO_ERROR;
    UConverter *cnv = ucnv_open("ISO-2022-CN-EXT", &e);
    char buf[64];
    const std::u16string u = u"丏丏";
    const int32_t n = ucnv_fromUChars(cnv, buf, sizeof buf, (const UChar *)u.data(), 2, &e);
    ASSERT_TRUE(U_SUCCESS(e));
    const std::string icu_bytes(buf, (size_t)n);
    EXPECT_EQ(hex(icu_bytes), hex("\x1B$*H\x1BN!-\x1BN!-"));
    UChar ubuf[16];
    const int32_t m = ucnv_toUChars(cnv, ubuf, 16, bytes.data(), (int32_t)bytes.size(), &e);
    EXPECT_TRUE(std::u16string((const char16_t *)ubuf, (size_t)m) == u"丏!-");
    ASSERT_TRUE(rev.decode(icu_bytes, ours));
    EXPECT_TRUE(ours == u);
    ucnv_close(cnv);
}

}  // namespace
