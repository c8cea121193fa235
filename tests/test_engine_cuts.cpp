// Hex restoration, composition and the closing reset, where a text is cut
// between calls: each row is a text whose result must be the same in the
// pieces given as in one call, and the closing reset must leave the output
// in its initial shift state.
#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunking.h"
#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"

namespace {

using namespace std::string_literals;

converter reverse_with(int behavior, const compose_entry *table = nullptr, unsigned len = 0)
{
    converter c = engine_converter(&iso2022cn_desc, &ucs2le_desc, behavior);
    if (table != nullptr) {
        c.open = [=]() -> void * {
            generic_iconv_state *st = open_state(&iso2022cn_desc, &ucs2le_desc, behavior);
            st->compose_table = table;
            st->compose_table_len = len;
            st->compose_mode = 0;
            return st;
        };
    }
    return c;
}

// The pieces of a text, as the positions where the calls end.
std::vector<size_t> cuts_of(const std::vector<std::string> &pieces, std::string *text)
{
    std::vector<size_t> cuts;
    text->clear();
    for (const std::string &p : pieces) {
        if (!text->empty())
            cuts.push_back(text->size());
        *text += p;
    }
    return cuts;
}

TEST(EngineCuts, HexTextKeepsEveryDesignationWhateverTheCuts)
{
    // Hex restoration reads "I" and holds it; two calls of a designation
    // each follow, then an illegal byte shown as hex text. The designation
    // of the first of them was thrown away when the second was read alone.
    const int behavior = CB_ILLEGAL_RESTORE_HEX | CB_ILLEGAL_REPLACE_HEX;
    const std::vector<std::vector<std::string>> texts = {
        {"I", "\x1B$*H", "\x1B$+I", "\x80"},
        {"I", "\x1B$*H", "\x1B$+I", "\x1B$)A", "\x80"},
        {"IL", "\x0E\x1B$)A", "\x1B$*H", "\x80"},
        // A call that ends in a designation and the ESC of an illegal
        // sequence after it, with "I" held: the read of the designation
        // alone was consumed, and its capture dropped with the call's EINVAL.
        {"I", "\x1B$)A\x1B", "!"},
        // The same with "I" read in that call: the reads done again to
        // rebuild the reader's snapshot captured again, against the
        // iteration's state and one another's captures, and the
        // designation's SI was lost.
        {"I\x1B$)G\x1B", "+"},
    };
    for (const auto &pieces : texts) {
        std::string text;
        const std::vector<size_t> cuts = cuts_of(pieces, &text);
        SCOPED_TRACE(hex(text));
        const conv_outcome whole = drive(reverse_with(behavior), text, {}, 4096);
        const conv_outcome cut = drive(reverse_with(behavior), text, cuts, 4096);
        EXPECT_EQ(hex(cut.out), hex(whole.out));
        EXPECT_EQ(cut.errors, whole.errors);
    }
}

TEST(EngineCuts, CompositionHoldsItsIncsAcrossEscapesThatEndACall)
{
    // R S composes to Z; escapes that end a call's input stand between R and
    // S, and were taken for the end of the entry (R and S went out alone).
    static const compose_entry table[] = {
        {{'R', 'S', 0, 0}, 2, 'Z'},
    };
    const std::vector<std::vector<std::string>> texts = {
        {"R\x1B$)A", "S"},
        {"R", "\x1B$)A", "S"},
        {"R\x1B$)A\x1B$*H", "S"},
        {"\x1B$)AxR\x0E\x0F", "S"},
        // The call ends inside an escape sequence after complete ones: those
        // are read on their own, and were taken for the end of the entry.
        {"R\x1B$)A\x1B", "$*HS"},
        {"R", "\x1B$)A\x1B$", "*HS"},
    };
    for (const auto &pieces : texts) {
        std::string text;
        const std::vector<size_t> cuts = cuts_of(pieces, &text);
        SCOPED_TRACE(hex(text));
        const conv_outcome whole = drive(reverse_with(0, table, 1), text, {}, 4096);
        ASSERT_NE(whole.out.find("Z\0"s), std::string::npos);
        const conv_outcome cut = drive(reverse_with(0, table, 1), text, cuts, 4096);
        EXPECT_EQ(hex(cut.out), hex(whole.out));
    }
}

TEST(EngineCuts, ResetAfterRestoredControlBytesReturnsToSi)
{
    // A restored SO leaves the text shifted out; the closing reset writes SI
    // there as it does after the writer's own SO.
    const struct {
        const char *name;
        std::u16string in;
        std::string out;
    } rows[] = {
        {"a restored SO", u"IL--0E", "\x0E\x0F"s},
        {"a restored designation and SO", u"IL--1BIL--24IL--29IL--41IL--0EIL--56IL--50",
         "\x1B$)A\x0EVP\x0F"s},
        {"a restored SI after SO", u"IL--0EIL--0F", "\x0E\x0F\x0F"s},
        {"a restored byte that is no control", u"IL--41", "A"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const converter c = engine_converter(&ucs2le_desc, &iso2022cn_desc, CB_ILLEGAL_RESTORE_HEX);
        const conv_outcome o = drive(c, ucs2le_text(r.in), {}, 4096);
        EXPECT_EQ(hex(o.out), hex(r.out));
        EXPECT_TRUE(o.errors.empty());
    }
}

}  // namespace
