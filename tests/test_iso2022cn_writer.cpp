// The ISO-2022-CN writer behind the engine: its byte sequences case by case,
// atomic output at every room, the closing SI, the same bytes whatever the
// cuts, and a real decoder reading back every character of the tables.
#include <iconv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"
#include "guarded_area.h"

namespace {

// Converts units (one call, ample room) and then resets.
std::string to_iso2022cn(const std::vector<uint16_t> &units, size_t *non_identical = nullptr)
{
    generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc);
    std::string in = ucs2le(units);
    std::string out(in.size() * 8 + 16, '\0');
    const char *ip = in.data();
    size_t inleft = in.size();
    char *op = out.data();
    size_t outleft = out.size();
    size_t ret = _generic_iconv(st, &ip, &inleft, &op, &outleft);
    EXPECT_NE(ret, (size_t)-1) << strerror(errno);
    if (non_identical)
        *non_identical = ret;
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &outleft), 0u);
    close_state(st);
    out.resize(out.size() - outleft);
    return out;
}

#define D_GB "\x1B$)A"
#define D_CNS1 "\x1B$)G"
#define D_CNS2 "\x1B$*H"
#define SO "\x0E"
#define SI "\x0F"
#define SS2 "\x1BN"
#define SS3 "\x1BO"

struct seq_row {
    const char *name;
    std::vector<uint16_t> units;
    std::string bytes;  // including what the reset writes
};

// U+4E2D GB 0x5650, U+554A GB 0x3021, U+02CA CNS1 0x256E, U+4E0F CNS2 0x212D,
// U+3421 CNS3 0x343B, U+3401 CNS4 0x2224, U+3400 CNS6 0x222C, U+34A7 CNS7
// 0x5274, U+3406 CNS15 0x216C.
const seq_row seq_rows[] = {
    {"ASCII only, line feeds included", {'a', '\n', 'b'}, "a\nb"},
    {"ASCII around a GB character", {'A', 0x4E2D, 'B'}, "A" D_GB SO "VP" SI "B"},
    {"same set in SO", {0x4E2D, 0x554A}, D_GB SO "VP0!" SI},
    {"same set after SI", {0x4E2D, 'a', 0x554A}, D_GB SO "VP" SI "a" SO "0!" SI},
    {"ASCII in SI stays plain", {0x4E2D, 'a', 'b'}, D_GB SO "VP" SI "ab"},
    {"line feed re-designates", {0x4E2D, '\n', 0x4E2D}, D_GB SO "VP" SI "\n" D_GB SO "VP" SI},
    {"ASCII after a line feed", {0x4E2D, '\n', 'a'}, D_GB SO "VP" SI "\n" D_GB "a"},
    {"two line feeds",
     {0x4E2D, '\n', '\n', 0x4E2D},
     D_GB SO "VP" SI "\n" D_GB "\n" D_GB SO "VP" SI},
    {"other SO set", {0x4E2D, 0x02CA}, D_GB SO "VP" D_CNS1 "%n" SI},
    {"CNS plane 2, twice", {0x4E0F, 0x4E0F}, D_CNS2 SS2 "!-" D_CNS2 SS2 "!-"},
    {"CNS planes 3 to 7 and 15",
     {0x3421, 0x3401, 0x3400, 0x34A7, 0x3406},
     "\x1B$+I" SS3 "4;"
     "\x1B$+J" SS3 "\"$"
     "\x1B$+L" SS3 "\",\x1B$+M" SS3 "Rt"
     "\x1B$+U" SS3 "!l"},
    {"back to an SO set after a single shift",
     {0x4E2D, 0x4E0F, 0x4E2D},
     D_GB SO "VP" D_CNS2 SS2 "!-" D_GB "VP" SI},
    {"ASCII under a single-shift set in SO",
     {0x4E2D, 0x4E0F, 'a'},
     D_GB SO "VP" D_CNS2 SS2 "!-" SI "a"},
    {"line feed under a single-shift set",
     {0x4E0F, '\n', 'a', 0x4E2D},
     D_CNS2 SS2 "!-\na" D_GB SO "VP" SI},
    {"unrepresentable becomes ?", {0x4E2D, 0x0085, 'a'}, D_GB SO "VP" SI "?a"},
    {"NUL is a plain byte", {0x0000, 0x0007}, std::string("\0\x07", 2)},
    // Raw SO, SI or ESC would change the reader's shift state: "bc" after
    // SO would be read as a Chinese character, with no SI to end it.
    {"SO, SI and ESC are unrepresentable",
     {0x4E2D, 'a', 0x000E, 'b', 0x000F, 0x001B, 'c'},
     D_GB SO "VP" SI "a?b??c"},
    {"mark dropped", {0xFEFF, 0x4E2D, 0xFEFF}, D_GB SO "VP" SI},
};

TEST(Iso2022cnWriter, SequencesByCase)
{
    for (const seq_row &r : seq_rows)
        EXPECT_EQ(hex(to_iso2022cn(r.units)), hex(r.bytes)) << r.name;
}

TEST(Iso2022cnWriter, NonIdenticalCharactersAreCounted)
{
    size_t n = 0;
    EXPECT_EQ(to_iso2022cn({0x0085, 'a', 0xE000, 0x0080, 0x4E2D}, &n), "?a??" D_GB SO "VP" SI);
    EXPECT_EQ(n, 3u);
}

TEST(Iso2022cnWriter, RawByteMakesTheSetBeDesignatedAgain)
{
    // Hex restoration writes raw bytes past the writer and tells it so. The
    // raw bytes may have been SO, SI or ESC, so the next character brings its
    // designation and its shift function, whatever the writer's own shift
    // state; a single-shifted character needs neither and leaves the shift
    // owed to the character after it. ASCII before any set stays plain.
    struct {
        std::vector<uint16_t> before, after;
        std::string bytes;
    } rows[] = {
        {{0x4E2D}, {0x554A}, D_GB SO "VP" D_GB SO "0!" SI},
        {{0x4E2D}, {'a'}, D_GB SO "VP" D_GB SI "a"},
        {{0x4E2D, 'a'}, {'b'}, D_GB SO "VP" SI "a" D_GB SI "b"},
        {{0x4E2D, 'a'}, {0x554A}, D_GB SO "VP" SI "a" D_GB SO "0!" SI},
        {{'a'}, {'b'}, "ab"},
        {{'a'}, {0x4E2D}, "a" D_GB SO "VP" SI},
        {{0x4E0F}, {'b'}, D_CNS2 SS2 "!-" SI "b"},
        {{0x4E2D}, {0x4E0F, 0x554A}, D_GB SO "VP" D_CNS2 SS2 "!-" D_GB SO "0!" SI},
        {{0x4E2D, 0x4E0F}, {0x4E0F, 'b'}, D_GB SO "VP" D_CNS2 SS2 "!-" D_CNS2 SS2 "!-" SI "b"},
    };
    for (auto &r : rows) {
        generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc);
        std::string out;
        for (int part = 0; part < 2; part++) {
            std::string in = ucs2le(part ? r.after : r.before);
            one_call c = convert_once(st, in, 64);
            ASSERT_EQ(c.err, 0);
            out += c.out;
            st->raw_byte_written = 1;
        }
        EXPECT_EQ(st->raw_byte_written, 1) << "cleared by a write, set again above";
        char buf[4], *op = buf;
        size_t left = sizeof buf;
        _generic_iconv(st, nullptr, nullptr, &op, &left);
        out.append(buf, (size_t)(op - buf));
        EXPECT_EQ(hex(out), hex(r.bytes));
        close_state(st);
    }
}

TEST(Iso2022cnWriter, RoomForTheWholeSequenceOrNothing)
{
    struct {
        std::vector<uint16_t> units;
        size_t need;
    } rows[] = {
        {{0x4E2D}, 7},
        {{0x4E0F}, 8},
        {{0x3421}, 8},
        {{'a'}, 1},
    };
    for (auto &r : rows) {
        for (size_t room = 0; room <= r.need; room++) {
            generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc);
            one_call c = convert_once(st, ucs2le(r.units), room);
            if (room < r.need) {
                EXPECT_EQ(c.err, E2BIG);
                EXPECT_EQ(c.out.size(), 0u);
                EXPECT_EQ(c.consumed, 0u);
            } else {
                EXPECT_EQ(c.err, 0);
                EXPECT_EQ(c.out.size(), r.need);
            }
            close_state(st);
        }
    }
}

TEST(Iso2022cnWriter, ClosingShiftAtTheReset)
{
    generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc);
    char buf[16], *op = buf;
    size_t left = 0;
    // In SI the reset needs no room.
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &left), 0u);
    // A call that ends on illegal input still leaves the stream to be closed.
    one_call c = convert_once(st, ucs2le({0x4E2D, 0xD800}), 16);
    EXPECT_EQ(c.err, EILSEQ);
    EXPECT_EQ(c.consumed, 2u);
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &left), (size_t)-1);
    EXPECT_EQ(errno, E2BIG);
    left = 1;
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &left), 0u);
    EXPECT_EQ(hex(std::string(buf, 1)), hex(SI));
    // The reset starts the next text afresh: it designates again.
    one_call d = convert_once(st, ucs2le({0x4E2D}), 16);
    EXPECT_EQ(hex(d.out), hex(D_GB SO "VP"));
    // After E2BIG the SI is still written by the reset.
    one_call e = convert_once(st, ucs2le({0x554A, 0x4E0F}), 4);
    EXPECT_EQ(e.err, E2BIG);
    op = buf;
    left = sizeof buf;
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &left), 0u);
    EXPECT_EQ(hex(std::string(buf, (size_t)(op - buf))), hex(SI));
    close_state(st);
}

// Characters of every kind the writer knows, read from the tables.
struct char_pool {
    std::vector<uint16_t> gb, cns[16];
};

const char_pool &pool()
{
    static const char_pool p = [] {
        char_pool p;
        for (const gb2312_enc_rec &r : unicode_gb2312_tab)
            if (r.ucs4 < 0x10000)
                p.gb.push_back((uint16_t)r.ucs4);
        for (const cns_enc_rec &r : utf_cns_tab) {
            unsigned inc = 0;
            if (r.ucs4 >= 0x10000 || ucs4_to_iso2022cn_inc(&inc, &r.ucs4, 4) != 4)
                continue;
            unsigned plane = (r.code >> 16) - 0x20;
            if (inc_charset(inc) != CS_GB2312 && plane < 16)
                p.cns[plane].push_back((uint16_t)r.ucs4);
        }
        return p;
    }();
    return p;
}

std::vector<uint16_t> random_cn_units(std::mt19937 &rng, size_t n)
{
    const char_pool &p = pool();
    static const unsigned planes[] = {1, 2, 3, 4, 5, 6, 7, 15};
    std::vector<uint16_t> v;
    for (size_t i = 0; i < n; i++) {
        unsigned k = rng() % 16;
        if (k < 4) {
            v.push_back((uint16_t)(0x20 + rng() % 0x5F));
        } else if (k < 6) {
            v.push_back('\n');
        } else if (k < 10) {
            v.push_back(p.gb[rng() % p.gb.size()]);
        } else if (k < 13) {
            const auto &c = p.cns[planes[rng() % std::size(planes)]];
            if (!c.empty())
                v.push_back(c[rng() % c.size()]);
        } else if (k < 14) {
            static const uint16_t unmapped[] = {0x0085, 0x0080, 0xE000, 0xFFFD, 0x20AC};
            v.push_back(unmapped[rng() % std::size(unmapped)]);
        } else if (k < 15) {
            static const uint16_t illegal[] = {0xD800, 0xDFFF, 0xFFFE, 0xFFFF};
            v.push_back(illegal[rng() % std::size(illegal)]);
        } else {
            v.push_back(0xFEFF);
        }
    }
    return v;
}

TEST(Iso2022cnWriter, SameBytesWhateverTheCuts)
{
    std::mt19937 rng(1922);
    converter c = engine_converter(&ucs2le_desc, &iso2022cn_desc);
    for (int i = 0; i < 60; i++) {
        std::string text = ucs2le(random_cn_units(rng, 1 + rng() % 30));
        if (rng() % 4 == 0)
            text += 'x';
        SCOPED_TRACE(hex(text));
        expect_same_whatever_the_cuts(c, text, 10);
    }
}

TEST(Iso2022cnWriter, NeverWritesPastTheRoom)
{
    guarded_area area;
    // A state set up by the text before, then one character of each kind.
    const struct {
        std::vector<uint16_t> before;
        uint16_t c;
    } rows[] = {
        {{}, 'a'},
        {{}, 0x4E2D},
        {{}, 0x02CA},
        {{}, 0x4E0F},
        {{}, 0x3421},
        {{}, 0x3406},
        {{}, 0x0085},
        {{0x4E2D}, 'a'},
        {{0x4E2D}, '\n'},
        {{0x4E2D}, 0x554A},
        {{0x4E2D}, 0x02CA},
        {{0x4E2D}, 0x4E0F},
        {{0x4E2D}, 0x34A7},
        {{0x4E2D}, 0x0085},
        {{0x4E2D, '\n'}, 'a'},
        {{0x4E2D, '\n'}, 0x554A},
        {{0x4E0F}, 0x4E2D},
        {{0x4E0F}, '\n'},
        {{0x4E2D, 0x4E0F}, 'a'},
    };
    for (auto &r : rows) {
        for (size_t room = 0; room <= 8; room++) {
            generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc);
            convert_once(st, ucs2le(r.before), 64);
            std::string in = ucs2le({r.c});
            const char *ip = in.data();
            size_t inleft = in.size();
            char *op = area.room(room);
            size_t outleft = room;
            size_t ret = _generic_iconv(st, &ip, &inleft, &op, &outleft);
            if (ret == (size_t)-1) {
                EXPECT_EQ(errno, E2BIG);
                EXPECT_EQ(outleft, room) << "nothing written when it does not fit";
                EXPECT_EQ(inleft, 2u);
            } else {
                EXPECT_EQ(inleft, 0u);
            }
            // The closing SI at the very edge, too.
            for (size_t reset_room = 0; reset_room <= 1; reset_room++) {
                char *rp = area.room(reset_room);
                size_t rleft = reset_room;
                _generic_iconv(st, nullptr, nullptr, &rp, &rleft);
            }
            close_state(st);
        }
    }
}

// Hex restoration at the edge of the room: the raw byte, the pending incs of
// a sequence cut by an earlier call, and the reset that writes them.
TEST(Iso2022cnWriter, NeverWritesPastTheRoomWithHexRestoration)
{
    guarded_area area;
    // The ASCII text after the units given.
    auto units = [](const char *ascii, std::vector<uint16_t> v = {}) {
        for (const char *p = ascii; *p; p++)
            v.push_back((unsigned char)*p);
        return v;
    };
    const struct {
        std::vector<uint16_t> before, in;
    } rows[] = {
        {{}, units("IL--41")},
        {{0x4E2D}, units("IL--41")},
        {{0x4E2D}, units("a", units("IL--0F"))},
        {{0x4E2D}, units("IL--4")},
        {units("IL-", {0x4E2D}), units("X")},
        {units("NI--", {0x4E2D, 'a'}), units("IL--")},
        {units("IL--4", {0x4E2D}), units("1")},
        {units("IL--4", {0x4E2D}), units("")},
    };
    for (auto &r : rows) {
        for (size_t room = 0; room <= 8; room++) {
            generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc,
                                                 CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX);
            // The text before ends inside a possible sequence when it has one.
            convert_once(st, ucs2le(r.before), 64);
            const std::string in = ucs2le(r.in);
            size_t pos = 0;
            for (int calls = 0; calls < 8 && pos < in.size(); calls++) {
                const char *ip = in.data() + pos;
                size_t inleft = in.size() - pos;
                char *op = area.room(room);
                size_t outleft = room;
                size_t ret = _generic_iconv(st, &ip, &inleft, &op, &outleft);
                pos = (size_t)(ip - in.data());
                if (ret == (size_t)-1) {
                    EXPECT_EQ(errno, E2BIG);
                }
            }
            // The reset writes what is pending, at the very edge too.
            for (size_t reset_room = 0; reset_room <= room; reset_room++) {
                char *rp = area.room(reset_room);
                size_t rleft = reset_room;
                if (_generic_iconv(st, nullptr, nullptr, &rp, &rleft) == 0)
                    break;
            }
            close_state(st);
        }
    }
}

// --- a real decoder reads our output back ----------------------------------

// Decodes ISO-2022-CN-EXT with the C library's converter into UCS-2LE units.
std::vector<uint16_t> peer_decode(const std::string &bytes, size_t *failed_at)
{
    iconv_t cd = iconv_open("UCS-2LE", "ISO-2022-CN-EXT");
    EXPECT_NE(cd, (iconv_t)-1);
    std::string out(bytes.size() * 2 + 16, '\0');
    char *ip = const_cast<char *>(bytes.data());
    size_t inleft = bytes.size();
    char *op = out.data();
    size_t outleft = out.size();
    *failed_at = SIZE_MAX;
    if (iconv(cd, &ip, &inleft, &op, &outleft) == (size_t)-1) {
        *failed_at = (size_t)(ip - bytes.data());
        ADD_FAILURE() << "peer: " << strerror(errno);
    }
    iconv_close(cd);
    std::vector<uint16_t> v;
    for (size_t i = 0; i + 1 < out.size() - outleft; i += 2)
        v.push_back((uint16_t)((unsigned char)out[i] | (unsigned char)out[i + 1] << 8));
    return v;
}

// Where the C library's own GB 2312 reads a cell differently: our table
// follows GB 18030 for these cells.
std::map<unsigned, uint16_t> gb_cells_read_differently()
{
    std::map<unsigned, uint16_t> diff;
    iconv_t cd = iconv_open("UCS-2LE", "GB2312");
    for (const gb2312_enc_rec &r : unicode_gb2312_tab) {
        char in[2] = {(char)((r.code >> 8) | 0x80), (char)((r.code & 0xFF) | 0x80)};
        char out[4];
        char *ip = in, *op = out;
        size_t inleft = 2, outleft = 4;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        uint16_t peer = 0;
        if (iconv(cd, &ip, &inleft, &op, &outleft) != (size_t)-1 && outleft == 2)
            peer = (uint16_t)((unsigned char)out[0] | (unsigned char)out[1] << 8);
        if (peer != r.ucs4)
            diff[r.code] = peer;
    }
    iconv_close(cd);
    return diff;
}

TEST(Iso2022cnWriter, PeerDecoderReadsEveryCharacterBack)
{
    // The cells where the two GB 2312 mappings part: GB 18030 gives the
    // middle dot and the em dash where the C library's GB 2312 has U+30FB
    // and U+2015, and the five private-use cells at the end of row 0x57 are
    // not in the C library's GB 2312 at all.
    const std::map<unsigned, uint16_t> expected_diff = {
        {0x2124, 0x30FB}, {0x212A, 0x2015}, {0x577A, 0}, {0x577B, 0},
        {0x577C, 0},      {0x577D, 0},      {0x577E, 0},
    };
    const std::map<unsigned, uint16_t> diff = gb_cells_read_differently();
    EXPECT_EQ(diff, expected_diff);

    std::vector<uint16_t> text, expected;
    unsigned last_so_set = 0;
    auto add = [&](uint16_t u, uint16_t back) {
        // The peer ignores a new G1 designation made while SO is in effect
        // until the next SO, against ISO 2022, where the designation changes
        // what the locking shift invokes. Our writer designates without a
        // new SO, as the standard allows; an ASCII character between two SO
        // sets keeps the peer out of that corner.
        unsigned inc = 0;
        const unsigned ucs4 = u;
        ucs4_to_iso2022cn_inc(&inc, &ucs4, 4);
        if (cs_is_so_set(inc_charset(inc))) {
            if (last_so_set && last_so_set != inc_charset(inc)) {
                text.push_back('a');
                expected.push_back('a');
            }
            last_so_set = inc_charset(inc);
        }
        text.push_back(u);
        expected.push_back(back);
        // Line feeds now and then, so that designations are repeated.
        if (text.size() % 61 == 0) {
            text.push_back('\n');
            expected.push_back('\n');
        }
    };
    for (const gb2312_enc_rec &r : unicode_gb2312_tab) {
        auto d = diff.find(r.code);
        if (d == diff.end())
            add((uint16_t)r.ucs4, (uint16_t)r.ucs4);
        else if (d->second != 0)
            add((uint16_t)r.ucs4, d->second);
        // Cells the peer lacks would stop it: they are left out.
    }
    // Plane 15 is left out too: the peer knows planes 1 to 7 only.
    const char_pool &p = pool();
    size_t cns_chars = 0;
    for (unsigned plane = 1; plane <= 7; plane++)
        for (uint16_t u : p.cns[plane]) {
            add(u, u);
            cns_chars++;
            if (cns_chars % 7 == 0)
                add('a', 'a');
        }
    ASSERT_GT(cns_chars, 19000u);

    size_t failed_at;
    std::vector<uint16_t> back = peer_decode(to_iso2022cn(text), &failed_at);
    std::string ours = to_iso2022cn(text);
    EXPECT_EQ(failed_at, SIZE_MAX) << "the peer stopped at byte " << failed_at << ": "
                                   << hex(ours.substr(failed_at > 24 ? failed_at - 24 : 0, 40));
    ASSERT_EQ(back.size(), expected.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < back.size(); i++)
        if (back[i] != expected[i] && mismatches++ < 10)
            ADD_FAILURE() << "at " << i << ": U+" << std::hex << text[i] << " came back as U+"
                          << back[i];
    EXPECT_EQ(mismatches, 0u);
}

// Restored bytes that are SO or SI switch the decoder's shift state behind
// the writer's back: the text after them must still decode as written.
TEST(Iso2022cnWriter, PeerDecoderReadsTheTextAfterRawShiftBytes)
{
    // Units, then ASCII text, then units.
    auto seq = [](std::vector<uint16_t> v, const char *ascii, std::vector<uint16_t> after) {
        for (const char *p = ascii; *p; p++)
            v.push_back((unsigned char)*p);
        v.insert(v.end(), after.begin(), after.end());
        return v;
    };
    const uint16_t ZH = 0x4E2D, A = 0x554A, P2 = 0x4E0F;
    const struct {
        std::vector<uint16_t> text, back;
    } rows[] = {
        {seq({ZH}, "IL--0F", {ZH}), {ZH, ZH}},
        {seq({ZH}, "IL--0Ea", {}), {ZH, 'a'}},
        {seq({ZH, 'a'}, "IL--0Eb", {}), {ZH, 'a', 'b'}},
        {seq({ZH, 'a'}, "IL--0F", {A}), {ZH, 'a', A}},
        {seq({ZH}, "IL--0F", {P2, A}), {ZH, P2, A}},
        {seq({ZH}, "IL--0E", {P2, 'c'}), {ZH, P2, 'c'}},
    };
    for (auto &r : rows) {
        generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc, CB_ILLEGAL_RESTORE_HEX);
        one_call c = convert_once(st, ucs2le(r.text), 256);
        ASSERT_EQ(c.err, 0);
        char tail[4], *op = tail;
        size_t left = sizeof tail;
        _generic_iconv(st, nullptr, nullptr, &op, &left);
        const std::string bytes = c.out + std::string(tail, (size_t)(op - tail));
        close_state(st);
        size_t failed_at;
        EXPECT_EQ(peer_decode(bytes, &failed_at), r.back) << hex(bytes);
    }
}

}  // namespace
