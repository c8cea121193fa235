// The reader, the writer and both modules' runs started from states that no
// read or write of ours leaves: every combination of shift, designations,
// parse state and recovery point that a caller can hand over, through the
// bridge's mbstate_t or a udata block of its own given to the descriptors.
// Each loop (the engine through the descriptors, each module per character
// and with its run) must then hold (no fault under the sanitizers) and give
// the same bytes, results and states as the others; and what the reader
// delivers from such a state is never a character no escape sequence names.
#include <errno.h>
#include <string.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "encodings/ISO2022-CN.h"
#include "encodings/ISO2022-CN_reader.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"
#include "loop_differential.h"
#include "pairs/ISO2022-CN%UCS-2LE/iso2022cn_ucs2le_loop.h"
#include "pairs/UCS-2LE%ISO2022-CN/ucs2le_iso2022cn_loop.h"

namespace {

const loop_under_test REVERSE_LOOPS[] = {
    {"engine", generic_iconv_by_descriptors},
    {"module per character", iso2022cn_ucs2le_iconv_per_char},
    {"module with runs", iso2022cn_ucs2le_iconv},
};
const loop_under_test FORWARD_LOOPS[] = {
    {"engine", generic_iconv_by_descriptors},
    {"module per character", ucs2le_iso2022cn_iconv_per_char},
    {"module with runs", ucs2le_iso2022cn_iconv},
};

const int BEHAVIOURS[] = {
    0,
    CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD,
    CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
    CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX,
    CB_REPLACE_INVALID,
};

// Any values the fields can hold; `packed` limits them to what the bridge's
// mbstate_t carries (5 bits a set, 2 for the shift, 4 for the parse state),
// whose recovery point the bridge makes from them.
iso2022cn_states any_states(std::mt19937 &rng, bool packed)
{
    iso2022cn_states s{};
    auto pick = [&](unsigned bits) {
        // Now and then a value our own reads leave, mostly any at all.
        static const unsigned common[] = {0, 1, 2, 4, 6, 18};
        return rng() % 3 == 0 ? common[rng() % 6] & ((1u << bits) - 1) : rng() & ((1u << bits) - 1);
    };
    const unsigned set_bits = packed ? 5 : 8;
    s._gstate = pick(4) & 0xF;
    s._gset = pick(4) & 0xF;
    s._g1 = pick(set_bits) & 0xFF;
    s._g2 = pick(set_bits) & 0xFF;
    s._g3 = pick(set_bits) & 0xFF;
    s._shift = pick(packed ? 2 : 4) & 0xF;
    s._newline = pick(packed ? 1 : 4) & 0xF;
    s._out_cs = pick(set_bits) & 0xFF;
    if (packed) {
        s._recover_gstate = s._gstate;
        s._recover_gset = s._gset;
        s._recover_g1 = s._g1;
        s._recover_g2 = s._g2;
        s._recover_g3 = s._g3;
    } else {
        s._recover_gstate = pick(4) & 0xF;
        s._recover_gset = pick(4) & 0xF;
        s._recover_g1 = pick(8) & 0xFF;
        s._recover_g2 = pick(8) & 0xFF;
        s._recover_g3 = pick(8) & 0xFF;
    }
    return s;
}

// Text for the reader: code bytes, shifts, escapes of every kind, bytes that
// break them, designations, and cuts anywhere.
std::string reader_text(std::mt19937 &rng)
{
    static const char *const pieces[] = {
        "\x0E",  "\x0F",  "\x1B$)A", "\x1B$)G", "\x1B$)E", "\x1B$*H", "\x1B$+I", "\x1B$+V",
        "\x1BN", "\x1BO", "\x1B",    "\x1B$",   "\x1B$)",  "VP",      "ND",      "!!",
        "~~",    "a",     "\n",      "\x80",    "\x00",    "\x1B(B",  "!",       " ",
    };
    std::string t;
    for (size_t n = rng() % 24; n > 0; n--)
        t += rng() % 5 ? std::string(pieces[rng() % (sizeof pieces / sizeof pieces[0])])
                       : std::string(1, (char)(0x21 + rng() % 94));
    return t;
}

std::string writer_text(std::mt19937 &rng)
{
    static const char16_t palette[] = {u'a',   u'\n',  u' ',   0x4E2D, 0x6587, 0x83EF,
                                       0x4E0F, 0x3421, 0x0085, 0xFEFF, 0xD800, 0,
                                       u'I',   u'L',   u'-',   u'4'};
    std::u16string t;
    for (size_t n = rng() % 40; n > 0; n--)
        t += palette[rng() % (sizeof palette / sizeof palette[0])];
    return ucs2le_text(t);
}

// A state of the pair whose ISO-2022-CN udata (live state and snapshot) is
// `s`, and whose writer owes what `raw` says.
template <size_t N>
void run_from(const loop_under_test (&loops)[N], bool reverse, const iso2022cn_states &s,
              unsigned raw, std::mt19937 &rng, const std::string &text, const char *what)
{
    auto open = [&](int behavior) {
        generic_iconv_state *st = reverse ? open_state(&iso2022cn_desc, &ucs2le_desc, behavior)
                                          : open_state(&ucs2le_desc, &iso2022cn_desc, behavior);
        st->transliterate_fn = fake_transliterate;
        iso2022cn_udata *u =
            static_cast<iso2022cn_udata *>(reverse ? st->from_enc_udata : st->to_enc_udata);
        u->curr_states = s;
        u->saved_states = s;
        if (!reverse)
            st->raw_byte_written = (int)raw;
        return st;
    };
    SCOPED_TRACE(std::string(what) + " gstate " + std::to_string(s._gstate) + " g1 " +
                 std::to_string(s._g1) + " g2 " + std::to_string(s._g2) + " g3 " +
                 std::to_string(s._g3) + " shift " + std::to_string(s._shift) + " out_cs " +
                 std::to_string(s._out_cs) + " recover g1 " + std::to_string(s._recover_g1) +
                 " gstate " + std::to_string(s._recover_gstate));
    same_calls_on_every_loop(loops, BEHAVIOURS, open, rng, text);
}

TEST(ArbitraryStates, ReverseLoopsHoldAndAgree)
{
#ifdef GI_SANITIZE
    const int rounds = 3000;
#else
    const int rounds = 20000;
#endif
    std::mt19937 rng(18);
    for (int i = 0; i < rounds && !::testing::Test::HasFailure(); i++) {
        const bool packed = rng() % 2;
        const iso2022cn_states s = any_states(rng, packed);
        run_from(REVERSE_LOOPS, true, s, 0, rng, reader_text(rng),
                 packed ? "reverse, from an mbstate_t" : "reverse, from a udata block");
    }
}

TEST(ArbitraryStates, ForwardLoopsHoldAndAgree)
{
#ifdef GI_SANITIZE
    const int rounds = 3000;
#else
    const int rounds = 20000;
#endif
    std::mt19937 rng(1922);
    for (int i = 0; i < rounds && !::testing::Test::HasFailure(); i++) {
        const bool packed = rng() % 2;
        const iso2022cn_states s = any_states(rng, packed);
        run_from(FORWARD_LOOPS, false, s, rng() % 4, rng, writer_text(rng),
                 packed ? "forward, from an mbstate_t" : "forward, from a udata block");
    }
}

// Every state of the bridge's domain that says SO, with each G1 value it can
// carry, and each parse state: code bytes there are a character only of a
// set that an escape sequence names. Before this held, SO with no G1 set
// made the reverse module's run read a null table.
TEST(ArbitraryStates, CodeBytesUnderSoNeedAnSoSet)
{
    for (unsigned g1 = 0; g1 < 32; g1++) {
        for (unsigned gstate = 0; gstate < 16; gstate++) {
            iso2022cn_states s{};
            s._shift = SHIFT_SO;
            s._g1 = g1 & 0xFF;
            s._gstate = gstate & 0xF;
            s._recover_gstate = s._gstate;
            s._recover_g1 = s._g1;
            for (loop_fn fn : {generic_iconv_by_descriptors, iso2022cn_ucs2le_iconv_per_char,
                               iso2022cn_ucs2le_iconv}) {
                generic_iconv_state *st =
                    open_state(&iso2022cn_desc, &ucs2le_desc, CB_ILLEGAL_DISCARD);
                iso2022cn_udata *u = static_cast<iso2022cn_udata *>(st->from_enc_udata);
                u->curr_states = s;
                u->saved_states = s;
                // Sixteen characters' code bytes (enough for the run's steps
                // of sixteen bytes), then SI and a letter.
                const std::string in = std::string(32, 'V') + "\x0Fz";
                const char *ip = in.data();
                size_t inleft = in.size();
                char out[256];
                char *op = out;
                size_t outleft = sizeof out;
                const size_t r = fn(st, &ip, &inleft, &op, &outleft);
                EXPECT_NE(r, (size_t)-1) << "g1 " << g1 << " gstate " << gstate;
                const std::string got(out, op);
                if (g1 >= CS_GB2312 && g1 <= CS_ISO_IR_165) {
                    // The set in effect: sixteen of its characters, then z.
                    EXPECT_EQ(got.size(), 34u) << "g1 " << g1 << " gstate " << gstate;
                } else {
                    // No set: the code bytes are illegal (discarded here), z
                    // is read after SI.
                    EXPECT_EQ(hex(got), hex(std::string("z\0", 2)))
                        << "g1 " << g1 << " gstate " << gstate;
                }
                close_state(st);
            }
        }
    }
}

}  // namespace
