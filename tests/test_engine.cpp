// The engine on the UCS-2LE descriptor paired with itself, and on descriptor
// variants that exercise the paths this module's pair never takes.
#include <errno.h>
#include <unistd.h>

#include <random>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"

namespace {

// One call's input with everything expected of it. room and consumed count bytes while units and
// out hold 16-bit units, so out {0x41, 0x4E2D} stands for 4 bytes. In the table, ret is (size_t)-1
// exactly where err is nonzero.
struct case_row {
    const char *name;
    std::vector<uint16_t> units;  // the input, as little-endian units
    bool odd_byte;                // one more byte, 0x42, after the units
    size_t room;
    std::vector<uint16_t> out;
    size_t ret;
    int err;
    size_t consumed;
};

TEST(EngineUcs2, CallOutcomes)
{
    const case_row rows[] = {
        {"plain", {0x41, 0x4E2D}, false, 64, {0x41, 0x4E2D}, 0, 0, 4},
        {"marks dropped anywhere", {0xFEFF, 0x41, 0xFEFF, 0x42}, false, 64, {0x41, 0x42}, 0, 0, 8},
        {"big-endian mark is illegal", {0xFFFE, 0x41}, false, 64, {}, (size_t)-1, EILSEQ, 0},
        {"U+FFFF is illegal", {0x41, 0xFFFF}, false, 64, {0x41}, (size_t)-1, EILSEQ, 2},
        {"U+FFFD is a character", {0xFFFD}, false, 64, {0xFFFD}, 0, 0, 2},
        {"surrogate pair not combined", {0xD83D, 0xDE00}, false, 64, {}, (size_t)-1, EILSEQ, 0},
        {"low surrogate alone", {0x41, 0xDC00}, false, 64, {0x41}, (size_t)-1, EILSEQ, 2},
        {"odd final byte", {0x41}, true, 64, {0x41}, (size_t)-1, EINVAL, 2},
        {"odd byte alone", {}, true, 64, {}, (size_t)-1, EINVAL, 0},
        {"NUL passes through", {0x0000, 0x41}, false, 64, {0x0000, 0x41}, 0, 0, 4},
        {"empty input", {}, false, 64, {}, 0, 0, 0},
        {"no room at all", {0x41}, false, 0, {}, (size_t)-1, E2BIG, 0},
        {"room ends exactly with the text", {0x41, 0x42}, false, 4, {0x41, 0x42}, 0, 0, 4},
        {"room ends before the text", {0x41, 0x42}, false, 2, {0x41}, (size_t)-1, E2BIG, 2},
        {"character does not fit", {0x41, 0x42}, false, 3, {0x41}, (size_t)-1, E2BIG, 2},
        // A full output stops the call only at a character that does not fit:
        // a mark after the last character that fits is consumed.
        {"mark before a full buffer", {0x41, 0xFEFF, 0x42}, false, 2, {0x41}, (size_t)-1, E2BIG, 4},
        {"mark fills no room", {0x41, 0xFEFF}, false, 2, {0x41}, 0, 0, 4},
        {"mark with no room at all", {0xFEFF}, false, 0, {}, 0, 0, 2},
    };
    for (const case_row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a fresh state, so an error or a pending character from one row cannot
        // influence the next.
        generic_iconv_state *st = open_state(&ucs2le_desc, &ucs2le_desc);
        ASSERT_NE(st, nullptr);
        // The extra byte goes after the serialised units: {0x41} with odd_byte becomes 41 00 42.
        // The expected consumed of 2 means the lone 42 stays with the caller.
        std::string in = ucs2le(r.units) + (r.odd_byte ? "B" : "");
        one_call c = convert_once(st, in, r.room);
        EXPECT_EQ(hex(c.out), hex(ucs2le(r.out)));
        EXPECT_EQ(c.ret, r.ret);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.consumed, r.consumed);
        EXPECT_EQ(st->_errno, r.err) << "the error that ended the call stays in the state";
        close_state(st);
    }
}

TEST(EngineUcs2, ContinuesWhereTheCallStopped)
{
    generic_iconv_state *st = open_state(&ucs2le_desc, &ucs2le_desc);
    // Seven bytes: 41 00 42 00 43 00 44. With room for 3 the first call consumes 2, the second
    // takes the 4 bytes of the next two units and stops at the lone 44, and the third gets that
    // byte again together with its missing half.
    std::string in = ucs2le({0x41, 0x42, 0x43}) + "D";
    one_call a = convert_once(st, in, 3);  // room for one unit only
    EXPECT_EQ(a.err, E2BIG);
    EXPECT_EQ(a.consumed, 2u);
    one_call b = convert_once(st, in.substr(a.consumed), 64);
    EXPECT_EQ(b.err, EINVAL);
    EXPECT_EQ(b.consumed, 4u);
    // The unfinished byte is not kept in the state, so the caller has to present it again. The
    // fill constructor is needed because a "\0" literal would convert to an empty string and add
    // nothing.
    one_call c = convert_once(st, in.substr(a.consumed + b.consumed) + std::string(1, '\0'), 64);
    EXPECT_EQ(c.err, 0);
    EXPECT_EQ(hex(a.out + b.out + c.out), hex(ucs2le({0x41, 0x42, 0x43, 0x44})));
    close_state(st);
}

TEST(EngineUcs2, ResetAndNullState)
{
    generic_iconv_state *st = open_state(&ucs2le_desc, &ucs2le_desc);
    char buf[4];
    char *op = buf;
    size_t left = sizeof buf;
    // An error is planted first, so that the 0 checked after the reset shows it being cleared and
    // not merely never set.
    st->_errno = EILSEQ;
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &left), 0u);
    EXPECT_EQ(st->_errno, 0);
    EXPECT_EQ(left, sizeof buf);
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, nullptr, nullptr), 0u);
    const char *null_in = nullptr;
    // The count must come back as 5: with a null *inbuf it is ignored, neither read through nor
    // set to zero.
    size_t inleft = 5;
    EXPECT_EQ(_generic_iconv(st, &null_in, &inleft, &op, &left), 0u) << "a null *inbuf resets";
    EXPECT_EQ(inleft, 5u);
    close_state(st);

    // With no state to hold _errno, the error is reported through errno, for a reset and a
    // conversion alike. op and left point at the local buffer, so they stay usable after the close
    // above.
    for (bool reset : {false, true}) {
        errno = 0;
        const char *in = "A";
        // Two bytes take in the literal's terminating NUL, which makes "A" the complete unit
        // 0x0041.
        size_t n = 2;
        EXPECT_EQ(_generic_iconv(nullptr, reset ? nullptr : &in, &n, &op, &left), (size_t)-1);
        EXPECT_EQ(errno, EBADF);
    }
}

// Random UCS-2LE texts: valid units of every kind, marks, both surrogate
// halves, non-characters, and sometimes a lone last byte.
std::string random_ucs2_text(std::mt19937 &rng, size_t units)
{
    static const uint16_t specials[] = {0xFEFF, 0xFFFE, 0xFFFF, 0xD800, 0xDBFF, 0xDC00,
                                        0xDFFF, 0x0000, 0xFFFD, 0x000A, 0x001B};
    std::vector<uint16_t> v;
    for (size_t i = 0; i < units; i++) {
        // The four kinds are equally likely: printable ASCII 0x20 to 0x7E, 0x4E00 to 0x9FFF, a
        // listed special, or any 16-bit value. Picking specials on purpose matters, since the last
        // case alone would rarely hit a mark or a non-character.
        switch (rng() % 4) {
        case 0:
            v.push_back((uint16_t)(0x20 + rng() % 0x5F));
            break;
        case 1:
            v.push_back((uint16_t)(0x4E00 + rng() % 0x5200));
            break;
        case 2:
            v.push_back(specials[rng() % std::size(specials)]);
            break;
        default:
            v.push_back((uint16_t)rng());
            break;
        }
    }
    std::string s = ucs2le(v);
    // About one text in three gets an odd length, so the incomplete ending is exercised as well.
    if (rng() % 3 == 0)
        s += (char)rng();
    return s;
}

TEST(EngineUcs2, SameBytesWhateverTheCuts)
{
    // The fixed seed yields the same 60 texts on every run, so a failure can be repeated; the
    // traced hex shows which text it was.
    std::mt19937 rng(20261220);
    converter c = engine_converter(&ucs2le_desc, &ucs2le_desc);
    for (int i = 0; i < 60; i++) {
        std::string text = random_ucs2_text(rng, 1 + rng() % 40);
        SCOPED_TRACE(hex(text));
        expect_same_whatever_the_cuts(c, text, 9);
    }
}

// --- open and close ---------------------------------------------------------

int init_calls;
// Fails without allocating and leaves the udata pointer untouched. The errno set here is what the
// test expects to find after the open.
int failing_init(void **)
{
    init_calls++;
    errno = ENOMEM;
    return -1;
}
// Counts the call and then runs the real initialiser, so a block may really exist when the other
// side fails and has to be released.
int counting_init(void **udata)
{
    init_calls++;
    return ucs2le_desc.init_udata(udata);
}
// Allocates its block and then reports failure: the block must still be
// released by close.
int allocate_then_fail(void **udata)
{
    init_calls++;
    ucs2le_desc.init_udata(udata);
    errno = ENOMEM;
    return -1;
}

TEST(EngineOpen, FailedInitReleasesEverything)
{
    // Copies are altered because the shared descriptor is used by the other tests. Only init_udata
    // differs, so the remaining routines work as usual.
    encoding_desc failing = ucs2le_desc, counting = ucs2le_desc, half = ucs2le_desc;
    failing.init_udata = failing_init;
    counting.init_udata = counting_init;
    half.init_udata = allocate_then_fail;

    struct {
        const encoding_desc *from, *to;
        // How many initialisers run before the open gives up. The source goes first: if it fails
        // the count stays at 1, and if the target fails it is 2, with the source's block already
        // made.
        int calls;
    } rows[] = {
        {&failing, &counting, 1},  // the target is not initialised after the source failed
        {&half, &counting, 1},
        {&counting, &failing, 2},
        {&counting, &half, 2},
    };
    for (auto &r : rows) {
        init_calls = 0;
        // The record is built by hand so that it can still be inspected after a failed open.
        // calloc matters: the open requires the source's udata pointer to be null on entry.
        auto *st = static_cast<generic_iconv_state *>(calloc(1, sizeof(generic_iconv_state)));
        st->from_enc = r.from;
        st->to_enc = r.to;
        errno = 0;
        EXPECT_EQ(_generic_iconv_open(st), 0);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(init_calls, r.calls);
        // Close is called even though the open failed. It clears both udata pointers but does not
        // free the record, which is why the fields can be read afterwards and the record is freed
        // here.
        _generic_iconv_close(st);  // the sanitizer build reports anything left
        EXPECT_EQ(st->from_enc_udata, nullptr);
        EXPECT_EQ(st->to_enc_udata, nullptr);
        free(st);
    }
}

TEST(EngineOpen, NoTransliterationLibraryIsNoError)
{
    generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc);
    ASSERT_NE(st, nullptr);
    // The null handles are required only where the library file is absent; the checks below hold
    // either way.
    if (access(GI_TRANSLIT_LIBRARY, F_OK) != 0) {
        EXPECT_EQ(st->translit_handle, nullptr);
        EXPECT_EQ(st->transliterate_fn, nullptr);
    }
    EXPECT_NE(st->from_enc_udata, nullptr);
    EXPECT_NE(st->to_enc_udata, nullptr);
    close_state(st);
}

TEST(EngineOpenDeathTest, PreconditionsStopTheProcess)
{
    // The threadsafe style runs the test program afresh for each death check instead of continuing
    // in a plain fork, which is sturdier if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    generic_iconv_state st{};
    st.from_enc = st.to_enc = &ucs2le_desc;
    // Each state starts zeroed and breaks one precondition only. Here both sides are marked wide,
    // of which at most one may be.
    st.from_wchar = st.to_wchar = 1;
    // The expected text is a regular expression, so the bars are escaped; bare ones would be read
    // as alternation and match far too easily.
    EXPECT_DEATH(
        _generic_iconv_open(&st),
        "generic_iconv/generic_iconv.*_generic_iconv_open.*!st->from_wchar \\|\\| !st->to_wchar");
    generic_iconv_state st2{};
    st2.from_enc = st2.to_enc = &ucs2le_desc;
    // Any non-null pointer will do as a leftover block; it is only compared with null before the
    // process stops.
    st2.from_enc_udata = &st2;
    EXPECT_DEATH(_generic_iconv_open(&st2), "st != NULL && st->from_enc_udata == NULL");
    generic_iconv_state st3{};
    st3.from_enc = st3.to_enc = &ucs2le_desc;
    st3.from_wchar = 1;
    EXPECT_DEATH(_generic_iconv_open(&st3), "NULL != st->from_enc->read_wchar");
}

// --- paths this module's pair never takes -----------------------------------

TEST(EnginePaths, WideReadingAndWriting)
{
    // The ordinary routines move to the wide slots and the narrow slots become null, so an engine
    // that took the wrong slot would crash instead of passing unnoticed.
    encoding_desc wide = ucs2le_desc;
    wide.read_wchar = ucs2le_desc.read_char;
    wide.output_wchar = ucs2le_desc.output_char;
    wide.read_char = nullptr;
    wide.output_char = nullptr;
    // Pass 0 reads through the wide slot and pass 1 writes through it. The two are never combined,
    // since the open rejects a state with both flags set.
    for (int which = 0; which < 2; which++) {
        auto *st = static_cast<generic_iconv_state *>(calloc(1, sizeof(generic_iconv_state)));
        st->from_enc = which ? &ucs2le_desc : &wide;
        st->to_enc = which ? &wide : &ucs2le_desc;
        (which ? st->to_wchar : st->from_wchar) = 1;
        ASSERT_EQ(_generic_iconv_open(st), 1);
        one_call c = convert_once(st, ucs2le({0x41, 0xFEFF, 0x4E2D}), 64);
        EXPECT_EQ(hex(c.out), hex(ucs2le({0x41, 0x4E2D})));
        close_state(st);
    }
}

// Returns 1 with *out set, 0 for no identical character, or -1 for illegal; *out is written only
// for 1. For example 'a', 0x61, gives 0x41.
int map_upper(unsigned *out, unsigned inc)
{
    if (inc == 0x21)
        return -1;  // '!' has no counterpart: illegal
    if (inc == 0x3F3F)
        return 0;  // no identical character
    *out = inc >= 'a' && inc <= 'z' ? inc - 0x20 : inc;
    return 1;
}

TEST(EnginePaths, DirectIncMapping)
{
    // Distinct descriptors, so the identical-descriptor path is not taken.
    encoding_desc other = ucs2le_desc;
    generic_iconv_state *st = open_state(&ucs2le_desc, &other);
    st->inc_map = map_upper;
    // The '?' comes from the engine, not from the mapper, which wrote nothing for 0x3F3F. That one
    // substitution is what the return value of 1 counts.
    one_call c = convert_once(st, ucs2le({'a', 0x3F3F, 'b'}), 64);
    EXPECT_EQ(hex(c.out), hex(ucs2le({'A', '?', 'B'})));
    EXPECT_EQ(c.ret, 1u) << "one non-identical character";
    // 'c' is converted and its 2 bytes consumed, then '!' stops the call, leaving the input
    // pointer at the offending character and 'd' unread.
    one_call d = convert_once(st, ucs2le({'c', '!', 'd'}), 64);
    EXPECT_EQ(d.err, EILSEQ);
    EXPECT_EQ(d.consumed, 2u);
    close_state(st);
}

TEST(EnginePaths, ResetWritesPendingIncs)
{
    // Incs left pending by hex restoration and composition are written as
    // ordinary text at the reset, converted to the target first.
    generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc);
    st->hex_buf[0] = 'I';
    st->hex_buf[1] = 'L';
    st->hex_buf_len = 2;
    st->compose_buf[0] = 0x4E2D;
    st->compose_buf_len = 1;
    char buf[32];
    char *op = buf;
    // The count is 2 bytes for "IL", 4 for the designation, 1 for SO and 2 for the character, 9 in
    // all. The closing SI is the tenth, so the first reset fails and the second, continuing at the
    // advanced op, writes only that byte.
    size_t left = 9;  // "IL" and the GB 2312 character fit, the closing SI not
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &left), (size_t)-1);
    EXPECT_EQ(errno, E2BIG);
    left = 1;
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &left), 0u);
    EXPECT_EQ(hex(std::string(buf, (size_t)(op - buf))), hex("IL\x1B$)A\x0E\x56\x50\x0F"));
    EXPECT_EQ(st->hex_buf_len, 0);
    EXPECT_EQ(st->compose_buf_len, 0);
    close_state(st);

    // Between identical descriptors the pending incs are written unchanged.
    st = open_state(&ucs2le_desc, &ucs2le_desc);
    st->hex_buf[0] = 0x4E2D;
    st->hex_buf_len = 1;
    op = buf;
    left = 1;
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &left), (size_t)-1);
    EXPECT_EQ(st->hex_buf_len, 1) << "kept for a reset with more room";
    // op is deliberately not rewound: the comparison from the start of buf holds only if the
    // failed reset left it unmoved.
    left = 2;
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &left), 0u);
    EXPECT_EQ(hex(std::string(buf, 2)), hex(ucs2le({0x4E2D})));
    // Without an output buffer nothing pending is written or dropped.
    st->hex_buf_len = 1;
    // Success here does not mean the state is empty, as the length checked next is still 1.
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(st->hex_buf_len, 1);
    close_state(st);
}

// --- the UCS-2 descriptor's own routines ------------------------------------

TEST(Ucs2Desc, HexDigitsAndMapper)
{
    // Besides the neighbours of the digit ranges, 0x130 and 0x141 have the low bytes of '0' and
    // 'A', so a lookup that cut its argument to 8 bits would fail here.
    const struct {
        unsigned c;
        int v;
    } digits[] = {
        {'0', 0},  {'9', 9},  {'A', 10}, {'a', 10},    {'F', 15},   {'f', 15},   {'G', -1},
        {'g', -1}, {'/', -1}, {':', -1}, {0xFF10, -1}, {0x130, -1}, {0x141, -1},
    };
    for (auto d : digits)
        EXPECT_EQ(ucs2le_desc.hex_to_int(d.c), d.v) << std::hex << d.c;

    // The rows sit on both edges of the surrogate range and at the end of 16 bits. 0x10000 must be
    // refused, not cut down to 0.
    const struct {
        unsigned u;
        int r;
    } maps[] = {
        {0x41, 4},   {0xFFFD, 4}, {0xD7FF, 4}, {0xE000, 4},  {0xD800, 0},
        {0xDFFF, 0}, {0xFFFE, 0}, {0xFFFF, 0}, {0x10000, 0}, {0x10FFFF, 0},
    };
    for (auto m : maps) {
        // 0xDEAD lies among the surrogates, so no accepted row equals it and an inc left unwritten
        // cannot pass the check below.
        unsigned inc = 0xDEAD;
        EXPECT_EQ(ucs2le_desc.ucs4_to_inc(&inc, &m.u, 4), m.r) << std::hex << m.u;
        if (m.r) {
            EXPECT_EQ(inc, m.u);
        }
    }
    unsigned u = 0, len = 0;
    EXPECT_EQ(ucs2le_desc.inc_to_ucs4(&u, &len, 0x4E2D), 4);
    EXPECT_EQ(u, 0x4E2Du);
    EXPECT_EQ(len, 4u);
    // Zero and negative results are both accepted: the test requires only that the no-character
    // value is not reported as converted.
    EXPECT_LE(ucs2le_desc.inc_to_ucs4(&u, &len, GI_INC_NONE), 0);
}

}  // namespace
