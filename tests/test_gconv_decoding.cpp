// Decoding ISO-2022-CN through the bridge as programs do it: iconv(3) of the
// C library in this process, the input read in blocks, an incomplete tail
// kept for the next block, //IGNORE skipping illegal bytes. The shift and
// designations between calls travel in the bridge's mbstate_t; each row is a
// text whose result must not depend on the blocks.
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunking.h"

namespace {

using namespace std::string_literals;

// Set before the first conversion of the process is opened: the C library
// reads its configuration once.
const bool GCONV_PATH_SET = setenv("GCONV_PATH", GI_GCONV_DIR, 1) == 0;

struct decoded {
    std::string out;
    bool eilseq = false;      // some call reported EILSEQ
    bool incomplete = false;  // bytes were left over at the end
};

// Decodes `text` from ISO-2022-CN-GI to UCS-2LE (with `suffix` on the target)
// in blocks of `block` bytes, as a program reading a file does: what a call
// leaves unconsumed (EINVAL) is kept and the next block appended to it.
decoded decode_in_blocks(const std::string &text, size_t block, const char *suffix,
                         const char *from = "ISO-2022-CN-GI")
{
    decoded d;
    iconv_t cd = iconv_open(("UCS-2LE"s + suffix).c_str(), from);
    EXPECT_NE(cd, (iconv_t)-1) << strerror(errno);
    if (cd == (iconv_t)-1)
        return d;
    std::string pending;
    std::vector<char> out(4 * block + 64);
    for (size_t pos = 0; pos < text.size();) {
        const size_t n = std::min(block, text.size() - pos);
        pending += text.substr(pos, n);
        pos += n;
        for (;;) {
            char *in = pending.data();
            size_t inleft = pending.size();
            char *o = out.data();
            size_t outleft = out.size();
            errno = 0;
            const size_t r = iconv(cd, &in, &inleft, &o, &outleft);
            const int e = r == (size_t)-1 ? errno : 0;
            d.out.append(out.data(), o);
            const size_t used = (size_t)(in - pending.data());
            pending.erase(0, used);
            if (e == E2BIG)
                continue;
            if (e == EILSEQ) {
                d.eilseq = true;
                if (!pending.empty() && used == 0)
                    pending.erase(0, 1);  // as a caller without //IGNORE skips
                if (!pending.empty())
                    continue;
            }
            break;  // EINVAL: the tail waits for the next block
        }
    }
    char *o = out.data();
    size_t outleft = out.size();
    iconv(cd, nullptr, nullptr, &o, &outleft);
    d.out.append(out.data(), o);
    d.incomplete = !pending.empty();
    iconv_close(cd);
    return d;
}

const std::string ZHONG = "\x2D\x4E"s;  // 中 in UCS-2LE
const std::string WEN = "\x87\x65"s;    // 文

TEST(GconvDecoding, IllegalByteAtTheStartOfACallKeepsTheShiftAndDesignations)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    // 中, an illegal byte, 文: the byte is skipped, and 文 is read under the
    // SO and the GB 2312 designation that the earlier call established
    // (before, it came out as the letters N and D).
    const std::string text = "\x1B$)A\x0EVP\xFFND\x0F"s;
    for (size_t block : {size_t{7}, size_t{1}, size_t{2}, size_t{8}, text.size()}) {
        const decoded d = decode_in_blocks(text, block, "//IGNORE");
        EXPECT_EQ(hex(d.out), hex(ZHONG + WEN)) << "blocks of " << block;
        EXPECT_TRUE(d.eilseq) << "the skip is reported";
        EXPECT_FALSE(d.incomplete);
    }
}

TEST(GconvDecoding, LenientNameReadsTheSetsDesignatedIntoG0)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    // 中文 under ESC $ A, a space, 中 under ESC $ ( G (CNS plane 1 0x4463),
    // 丏 under ESC $ ( H, ASCII back with ESC ( B: the state crosses the
    // blocks in the mbstate_t, the lenient reading with the step.
    const std::string text = "\x1B$AVPND\x1B(B \x1B$(GDc\x1B$(H!-\x1B(Bx"s;
    const std::string want = ZHONG + WEN + " \0"s + ZHONG + "\x0F\x4E"s + "x\0"s;
    for (size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, text.size()}) {
        const decoded d = decode_in_blocks(text, block, "", "ISO-2022-CN-GI-LENIENT");
        EXPECT_EQ(hex(d.out), hex(want)) << "blocks of " << block;
        EXPECT_FALSE(d.eilseq);
        EXPECT_FALSE(d.incomplete);
    }
    // The strict name stops at the first of them.
    EXPECT_TRUE(decode_in_blocks(text, text.size(), "").eilseq);
}

TEST(GconvDecoding, IllegalByteThenAnotherDesignationInBlocksOf4KiB)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    // The same start, then ESC $ * H and a run of code bytes, a file of
    // 4,134 bytes read in blocks of 4 KiB: the illegal byte opens the second
    // block, and the code bytes after it were read with SO in effect and no
    // G1 set (a crash in the reverse module's run).
    std::string text = "\x1B$)A\x0E\x0E"s;  // 6 bytes, so that pairs end the block
    while (text.size() < 4096)
        text += "VP";
    text += "\xFF\x1B$*H"s;
    for (int i = 0; i < 16; i++)
        text += "ND";
    text += "\x0F";
    ASSERT_EQ(text.size(), 4134u);

    const decoded whole = decode_in_blocks(text, text.size(), "//IGNORE");
    EXPECT_TRUE(whole.eilseq);
    for (size_t block : {size_t{4096}, size_t{1000}, size_t{7}}) {
        const decoded d = decode_in_blocks(text, block, "//IGNORE");
        EXPECT_TRUE(d.out == whole.out) << "blocks of " << block;
        EXPECT_FALSE(d.incomplete);
    }
    // The code bytes after the designation of G2 are GB 2312 under SO: 文
    // every two bytes.
    const std::string tail = whole.out.substr(whole.out.size() - 16 * 2);
    std::string wens;
    for (int i = 0; i < 16; i++)
        wens += WEN;
    EXPECT_EQ(hex(tail), hex(wens));
}

}  // namespace

namespace {

// Text of 16,378 中, then 丏, the tag character U+E0041 and x, read in one
// call into rooms of 4 KiB. Behind the C library's step from its internal
// form to UCS-2 (the route of earlier configurations), which drops a tag
// character and then rewinds its input by a fixed ratio when the next step
// stops early, 丏 was reported consumed and lost, and iconv ended with
// success. The bridge's own step from the internal form sees every
// character: 丏 is written, and U+E0041, which ISO-2022-CN cannot write, is
// refused where it stands (transliterated or dropped when asked, and x
// follows).
TEST(GconvDecoding, NothingLostBehindTheLibrarysUcs2Step)
{
    ASSERT_TRUE(GCONV_PATH_SET);
    std::string text;
    for (int i = 0; i < 16378; i++)
        text += "\xE4\xB8\xAD";  // 中
    const size_t tag_at = text.size() + 3;
    text += "\xE4\xB8\x8F\xF3\xA0\x81\x81x\n";  // 丏, U+E0041, x
    // 丏 is CNS 11643 plane 2, 0x212D: after ESC $ * H and ESC N.
    const std::string pie = "\x1B$*H\x1BN!-"s;
    const struct {
        const char *suffix;
        int err;  // of the call that ends the text
        size_t consumed;
        std::string tail;  // the end of the output, the flush included
    } rows[] = {
        {"", EILSEQ, tag_at, pie},
        {"//TRANSLIT", 0, text.size(), pie + "\x0F?x\n"s},
        {"//IGNORE", EILSEQ, text.size(), pie + "\x0Fx\n"s},
    };
    for (const auto &row : rows) {
        iconv_t cd = iconv_open(("ISO-2022-CN-GI"s + row.suffix).c_str(), "UTF-8");
        ASSERT_NE(cd, (iconv_t)-1);
        std::string out;
        char *in = text.data();
        size_t inleft = text.size();
        int err = 0;
        for (;;) {
            char buf[4096];
            char *o = buf;
            size_t left = sizeof buf;
            const size_t r = iconv(cd, &in, &inleft, &o, &left);
            err = r == (size_t)-1 ? errno : 0;
            out.append(buf, o);
            if (err != E2BIG)
                break;
        }
        EXPECT_EQ(err, row.err) << row.suffix;
        EXPECT_EQ((size_t)(in - text.data()), row.consumed) << row.suffix;
        if (row.err == 0 || row.consumed == text.size()) {
            char buf[16];
            char *o = buf;
            size_t left = sizeof buf;
            iconv(cd, nullptr, nullptr, &o, &left);
            out.append(buf, o);
        }
        iconv_close(cd);
        ASSERT_GE(out.size(), row.tail.size());
        EXPECT_EQ(hex(out.substr(out.size() - row.tail.size())), hex(row.tail)) << row.suffix;
        // Every 中 is there: 2 bytes each after the one designation and SO.
        EXPECT_EQ(out.size(), 5u + 16378 * 2 + row.tail.size()) << row.suffix;
    }
}

}  // namespace
