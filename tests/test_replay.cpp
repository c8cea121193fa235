// Hex text of illegal ISO-2022-CN input carries replay bytes (the
// designations in effect, the shift function and the character's own bytes),
// so that restoring it gives back ISO-2022-CN that reads as before: text read
// with CB_ILLEGAL_REPLACE_HEX into UCS-2LE, written back with
// CB_ILLEGAL_RESTORE_HEX, reads to the same UCS-2LE again.
#include <errno.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"
#include "g0_form.h"

namespace {

// One whole conversion on a fresh state: the text in one call and the
// closing reset; the call must not fail.
std::string convert(const encoding_desc *from, const encoding_desc *to, int behavior,
                    const std::string &in)
{
    generic_iconv_state *st = open_state(from, to, behavior);
    std::string out(in.size() * 240 + 64, '\0');
    const char *ip = in.data();
    size_t inleft = in.size();
    char *op = out.data();
    size_t outleft = out.size();
    EXPECT_NE(_generic_iconv(st, &ip, &inleft, &op, &outleft), (size_t)-1)
        << "errno " << errno << " at " << in.size() - inleft << " of " << hex(in);
    EXPECT_NE(_generic_iconv(st, nullptr, nullptr, &op, &outleft), (size_t)-1);
    close_state(st);
    out.resize(out.size() - outleft);
    return out;
}

// ISO-2022-CN of random text, with illegal bytes put in here and there:
// bytes of 0x80 and above, a designation cut short, a single shift without
// its character, a code pair out of range in SO, stray shifts and line feeds,
// designations where none was due. (Not ISO-IR-165: some of its characters
// are read but never written, so they could not come back the same.)
std::string damaged_iso2022cn(std::mt19937 &rng, bool g0_form = false)
{
    std::vector<uint16_t> units;
    const uint16_t kinds[] = {'a', 'Z', ' ', '\n', 0x4E2D, 0x6587, 0x83EF, 0x570B, 0x4E0F, 0x3421};
    for (size_t n = 1 + rng() % 24; n > 0; n--)
        units.push_back(kinds[rng() % std::size(kinds)]);
    std::string iso = convert(&ucs2le_desc, &iso2022cn_desc, 0, ucs2le(units));
    static const char *const bad[] = {"\x80",   "\xFF\xFE", "\x1B$)", "\x1BN", "\x1BO",
                                      "\x1B$A", "\x7F\x21", "\x0E",   "\x0F",  "\n",
                                      "!",      "\x1B$+I",  "\x1B$*H"};
    // In the G0 form also G0 designations broken, out of place or of sets
    // that lenient reading does not take.
    static const char *const bad_g0[] = {"\x1B(",   "\x1B$(",  "\x1B$(Z", "\x1B(J", "\x1B$B",
                                         "\x1B$(H", "\x1B$(I", "\x1B(B",  "\x1B$A"};
    if (g0_form)
        iso = to_g0_form(iso, rng() % 2);
    for (size_t n = 1 + rng() % 3; n > 0; n--) {
        const size_t at = rng() % (iso.size() + 1);
        iso.insert(at, g0_form && rng() % 2 ? bad_g0[rng() % std::size(bad_g0)]
                                            : bad[rng() % std::size(bad)]);
    }
    // Nothing cut short at the very end, which is EINVAL, not illegal input:
    // an SI ends whatever sequence an insertion left open.
    return iso + "\x0Fz";
}

// Each text goes through the three conversions in one call each; the faults
// this has caught: an SI taken as the second byte of a broken pair (the rest
// of the text then read in SO), hex text of a character read under a set that
// an earlier read designated (restored where the writer had designated
// another), a designation that repeated the one in effect left out of the
// replay, an SO replayed where no G1 set was designated yet, and ASCII written
// bare after restored bytes had left SO in effect.
TEST(Replay, RestoredHexTextReadsAsBefore)
{
    std::mt19937 rng(3005);
    int with_hex = 0;
    for (int t = 0; t < 20000 && !::testing::Test::HasFailure(); t++) {
        const std::string iso = damaged_iso2022cn(rng);
        const std::string read =
            convert(&iso2022cn_desc, &ucs2le_desc, CB_ILLEGAL_REPLACE_HEX, iso);
        with_hex += read.find(std::string("I\0L\0-\0-\0", 8)) != std::string::npos;
        const std::string written =
            convert(&ucs2le_desc, &iso2022cn_desc, CB_ILLEGAL_RESTORE_HEX, read);
        const std::string again =
            convert(&iso2022cn_desc, &ucs2le_desc, CB_ILLEGAL_REPLACE_HEX, written);
        // An SO before any G1 designation is read as the character U+000E,
        // which the writer never puts out raw (it would shift every reader):
        // it comes back as its "?".
        std::string expected = read;
        for (size_t i = 0; i + 1 < expected.size(); i += 2)
            if (expected[i + 1] == 0 &&
                (expected[i] == 0x0E || expected[i] == 0x0F || expected[i] == 0x1B))
                expected[i] = '?';
        ASSERT_EQ(hex(again), hex(expected))
            << "input " << hex(iso) << "\nwritten " << hex(written);
    }
    EXPECT_GT(with_hex, 10000);  // most texts had hex text to restore
}

// The same for text in the G0 form that lenient reading reads: its hex text
// holds the replay bytes in RFC 1922's form, which the writer puts back and
// the reader reads again as before.
TEST(Replay, RestoredHexTextOfLenientReadingReadsAsBefore)
{
    std::mt19937 rng(1922);
    const int reading = CB_LENIENT_READING | CB_ILLEGAL_REPLACE_HEX;
    int with_hex = 0;
    for (int t = 0; t < 20000 && !::testing::Test::HasFailure(); t++) {
        const std::string iso = damaged_iso2022cn(rng, true);
        const std::string read = convert(&iso2022cn_desc, &ucs2le_desc, reading, iso);
        with_hex += read.find(std::string("I\0L\0-\0-\0", 8)) != std::string::npos;
        const std::string written =
            convert(&ucs2le_desc, &iso2022cn_desc, CB_ILLEGAL_RESTORE_HEX, read);
        const std::string again = convert(&iso2022cn_desc, &ucs2le_desc, reading, written);
        std::string expected = read;
        for (size_t i = 0; i + 1 < expected.size(); i += 2)
            if (expected[i + 1] == 0 &&
                (expected[i] == 0x0E || expected[i] == 0x0F || expected[i] == 0x1B))
                expected[i] = '?';
        ASSERT_EQ(hex(again), hex(expected))
            << "input " << hex(iso) << "\nwritten " << hex(written);
    }
    EXPECT_GT(with_hex, 10000);
}

}  // namespace
