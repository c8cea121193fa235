// The ISO-2022-CN reader: its transitions and outcomes read by read, the
// replay bytes it captures for hex text, and the reverse module
// ISO2022-CN%UCS-2LE as a host loads it: every character of the tables read
// back, round trips through the forward writer, the same output whatever the
// cuts and rooms, and no write past the room.
#include <iconv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"
#include "g0_form.h"
#include "generic_iconv/iconv_common_impl.h"
#include "guarded_area.h"
#include "host/icv_host.h"
#include "module_file.h"

namespace {

#define D_GB "\x1B$)A"
#define D_CNS1 "\x1B$)G"
#define D_IR165 "\x1B$)E"
#define D_CNS2 "\x1B$*H"
#define D_CNS3 "\x1B$+I"
#define D_CNS5 "\x1B$+K"
#define D_CNS16 "\x1B$+V"
#define SO "\x0E"
#define SI "\x0F"
#define SS2 "\x1BN"
#define SS3 "\x1BO"

constexpr unsigned NOT_WRITTEN = 0xDEADBEEF;

struct read_step {
    ssize_t result;
    unsigned inc;  // NOT_WRITTEN: *inc left alone
    int err = 0;
    size_t avail = 0;               // bytes given to this read; 0: all that is left
    const char *capture = nullptr;  // replay bytes held after it; null: not checked
};

// The reader's fields after the last read (only checked where given).
struct reader_fields {
    int gstate = -1, g1 = -1, g2 = -1, g3 = -1, shift = -1;
};

struct read_row {
    const char *name;
    std::string in;
    std::vector<read_step> steps;
    reader_fields after = {};
};

// Runs the reads of a row on a fresh reader as the engine does: a snapshot
// before each read, and the captured replay bytes dropped once a character
// or an illegal sequence has been dealt with (kept after a read of escape
// sequences only). An illegal sequence is skipped; EINVAL ends the row.
void run_reads(const read_row &r, int behavior)
{
    SCOPED_TRACE(r.name);
    generic_iconv_state *st = open_state(&iso2022cn_desc, &ucs2le_desc, behavior);
    ASSERT_NE(st, nullptr);
    auto *ust = static_cast<iso2022cn_udata *>(st->from_enc_udata);
    size_t pos = 0;
    for (size_t k = 0; k < r.steps.size(); k++) {
        const read_step &s = r.steps[k];
        SCOPED_TRACE("read " + std::to_string(k + 1));
        ASSERT_LT(pos, r.in.size());
        const size_t avail = s.avail ? s.avail : r.in.size() - pos;
        iso2022cn_desc.save_udata(ust);
        st->_errno = 0;
        unsigned inc = NOT_WRITTEN;
        const ssize_t n = iso2022cn_desc.read_char(
            st, reinterpret_cast<const unsigned char *>(r.in.data() + pos), avail, &inc);
        EXPECT_EQ(n, s.result);
        EXPECT_EQ(st->_errno, s.err);
        EXPECT_EQ(inc, s.inc) << std::hex << "0x" << inc;
        // Every read ends between characters, its recovery point current.
        const iso2022cn_states &c = ust->curr_states;
        EXPECT_TRUE(c._gstate == 0 || c._gstate == 6) << c._gstate;
        EXPECT_EQ(c._gstate, c._recover_gstate);
        EXPECT_EQ(c._g1, c._recover_g1);
        EXPECT_EQ(c._g2, c._recover_g2);
        EXPECT_EQ(c._g3, c._recover_g3);
        EXPECT_EQ(c._gstate == 6, c._shift == 2);
        if (s.capture != nullptr) {
            EXPECT_EQ(hex(std::string((const char *)st->raw_bytes, st->raw_bytes_len)),
                      hex(s.capture));
        }
        if (s.err == EINVAL)
            break;
        pos += (size_t)n;
        if (inc != GI_INC_NONE)
            st->raw_bytes_len = 0;
    }
    const iso2022cn_states &c = ust->curr_states;
    const int got[] = {(int)c._gstate, (int)c._g1, (int)c._g2, (int)c._g3, (int)c._shift};
    const int want[] = {r.after.gstate, r.after.g1, r.after.g2, r.after.g3, r.after.shift};
    for (int f = 0; f < 5; f++) {
        if (want[f] >= 0) {
            EXPECT_EQ(got[f], want[f]) << "field " << f << " (_gstate, _g1, _g2, _g3, _shift)";
        }
    }
    close_state(st);
}

const std::string NUL(1, '\0');

// One text per row, read by read on a fresh reader.
const read_row reader_rows[] = {
    {"GB 2312 character, then SI and ASCII", D_GB SO "0!" SI "A", {{7, 0x013021}, {2, 0x41}}},
    {"CNS plane 1, twice", D_CNS1 SO "D!D!", {{7, 0x024421}, {2, 0x024421}}},
    {"the later designation wins", D_GB D_CNS1 SO "!!", {{11, 0x022121}}},
    {"ISO-IR-165 is read as such", D_IR165 SO "!!", {{7, 0x032121}}, {6, 3, 0, 0, 2}},
    {"single shift 2", D_CNS2 SS2 "!!", {{8, 0x042121}}, {0, 0, 4, 0, 1}},
    {"single shift 3, then a line feed",
     D_CNS3 SS3 "!\"\n",
     {{8, 0x052122}, {1, 0x0A}},
     {0, 0, 0, 5, 1}},
    {"plane 16", D_CNS16 SS3 "!!", {{8, 0x122121}}},
    {"a single shift covers one character", D_CNS2 SS2 "!!!!", {{8, 0x042121}, {1, '!'}, {1, '!'}}},
    {"... in SO as well",
     D_GB SO D_CNS2 SS2 "!!!\"",
     {{13, 0x042121}, {2, 0x012122}},
     {6, 1, 4, 0, 2}},
    {"designation alone", D_GB, {{4, GI_INC_NONE}}, {0, 1, 0, 0, 1}},
    {"designation and SO alone", D_GB SO, {{5, GI_INC_NONE}}, {6, 1, 0, 0, 2}},
    {"SO without a G1 designation is a character", SO "A", {{1, 0x0E}, {1, 0x41}}},
    {"NUL", NUL, {{1, 0}}},
    {"controls in SI are characters", "\x01\n\r\x7F", {{1, 1}, {1, 0x0A}, {1, 0x0D}, {1, 0x7F}}},
    {"redundant SI and SO", SI SI "A" D_GB SO SO "!!", {{3, 'A'}, {8, 0x012121}}},
    {"designation while in SO", D_GB SO "!!" D_CNS1 "!!", {{7, 0x012121}, {6, 0x022121}}},
    {"SI ends a pending single shift", D_CNS2 SS2 SI "A", {{8, 'A'}}, {0, 0, 4, 0, 1}},
    {"SO ends a pending single shift", D_GB D_CNS2 SS2 SO "!!", {{13, 0x012121}}},
    {"a new escape sequence ends it too", D_CNS2 SS2 D_GB SO "!!", {{13, 0x012121}}},
    {"high bit", "\x80", {{1, NOT_WRITTEN, EILSEQ}}},
    {"high bit after a character", "A\x80", {{1, 'A'}, {1, NOT_WRITTEN, EILSEQ}}},
    {"high bit in SO", D_GB SO "\xA1", {{6, NOT_WRITTEN, EILSEQ}}, {6, 1, 0, 0, 2}},
    {"high bit as second code byte", D_GB SO "0\xA1", {{7, NOT_WRITTEN, EILSEQ}}},
    {"ESC N without a G2 designation", SS2 "!!", {{2, NOT_WRITTEN, EILSEQ}, {1, '!'}, {1, '!'}}},
    {"ESC O without a G3 designation", SS3 "!!", {{2, NOT_WRITTEN, EILSEQ}}},
    {"unknown final byte", "\x1B$)Z", {{4, NOT_WRITTEN, EILSEQ}}, {0, 0, 0, 0, 1}},
    {"no intermediate byte", "\x1B$A", {{3, NOT_WRITTEN, EILSEQ}}},
    {"not a designation", "\x1B(B", {{2, NOT_WRITTEN, EILSEQ}, {1, 'B'}}},
    {"no designation into G0", "\x1B$(G!!", {{3, NOT_WRITTEN, EILSEQ}, {1, 'G'}}},
    {"G2 takes H only", "\x1B$*I", {{4, NOT_WRITTEN, EILSEQ}}},
    {"G3 takes I to V only",
     "\x1B$+H\x1B$+W",
     {{4, NOT_WRITTEN, EILSEQ}, {4, NOT_WRITTEN, EILSEQ}}},
    {"designation completed before the error stays",
     D_GB "\x1B$)Z",
     {{8, NOT_WRITTEN, EILSEQ}},
     {0, 1, 0, 0, 1}},
    {"line feed between code bytes", D_GB SO "0\n", {{7, NOT_WRITTEN, EILSEQ}}, {6, 1, 0, 0, 2}},
    {"line feed in SO", D_GB SO "\n", {{6, NOT_WRITTEN, EILSEQ}}},
    // SO, SI and ESC inside a sequence end it as illegal and are read on
    // their own: one damaged byte does not take a shift with it.
    {"SI after a first code byte",
     D_GB SO "0" SI "A",
     {{6, NOT_WRITTEN, EILSEQ}, {2, 'A'}},
     {0, 1, 0, 0, 1}},
    {"ESC after a first code byte",
     D_GB SO "0" D_CNS1 "!!",
     {{6, NOT_WRITTEN, EILSEQ}, {6, 0x022121}}},
    {"SO after a single shift's first code byte",
     D_GB D_CNS2 SS2 "!" SO "!!",
     {{11, NOT_WRITTEN, EILSEQ}, {3, 0x012121}}},
    {"ESC inside an escape sequence",
     "\x1B$\x1B$)A" SO "!!",
     {{2, NOT_WRITTEN, EILSEQ}, {7, 0x012121}}},
    {"SI inside an escape sequence",
     D_GB SO "\x1B$)" SI "A",
     {{8, NOT_WRITTEN, EILSEQ}, {2, 'A'}},
     {0, 1, 0, 0, 1}},
    {"space and CR in SO", D_GB SO " \r", {{6, NOT_WRITTEN, EILSEQ}, {1, NOT_WRITTEN, EILSEQ}}},
    {"line feed after a single shift",
     D_CNS2 SS2 "\n",
     {{7, NOT_WRITTEN, EILSEQ}},
     {0, 0, 4, 0, 1}},
    {"ends inside an escape sequence", "\x1B$", {{0, NOT_WRITTEN, EINVAL}}, {0, 0, 0, 0, 1}},
    // Escape sequences and shift functions completed before an incomplete
    // end are a read of their own; the incomplete one is what stays.
    {"ends after a single shift",
     D_CNS2 SS2,
     {{4, GI_INC_NONE}, {0, NOT_WRITTEN, EINVAL}},
     {0, 0, 4, 0, 1}},
    {"ends between code bytes",
     D_GB SO "0",
     {{5, GI_INC_NONE}, {0, NOT_WRITTEN, EINVAL}},
     {6, 1, 0, 0, 2}},
    {"ends inside an escape after designations",
     D_GB D_CNS1 D_CNS2 "\x1B$",
     {{12, GI_INC_NONE}, {0, NOT_WRITTEN, EINVAL}},
     {0, 2, 4, 0, 1}},
    {"ends inside an escape after shifts",
     D_GB SO SI SO SI SO "\x1B",
     {{9, GI_INC_NONE}, {0, NOT_WRITTEN, EINVAL}},
     {6, 1, 0, 0, 2}},
    // A single shift that another escape sequence drops is followed by a
    // recovery point: a run of them is no sequence without end.
    {"a run of single shifts", D_CNS2 SS2 SS2 SS2 "!!", {{12, 0x042121}}, {0, 0, 4, 0, 1}},
    {"a run of single shifts cut",
     D_CNS2 SS2 SS2 SS2 SS2,
     {{10, GI_INC_NONE}, {0, NOT_WRITTEN, EINVAL}},
     {0, 0, 4, 0, 1}},
    {"a run of single shifts then illegal",
     D_CNS2 SS2 SS2 "\x1B(",
     {{10, NOT_WRITTEN, EILSEQ}},
     {0, 0, 4, 0, 1}},
    {"SO from an earlier call, then a lone code byte at the end",
     D_GB SO "!!!",
     {{5, GI_INC_NONE, 0, 5}, {2, 0x012121, 0, 2}, {0, NOT_WRITTEN, EINVAL}}},
    {"a cut before the byte after a character", "AB", {{1, 'A', 0, 1}, {1, 'B'}}},
};

TEST(Iso2022cnReader, ReadsByCase)
{
    for (const read_row &r : reader_rows)
        run_reads(r, 0);
}

#define G0_GB "\x1B$A"
#define G0_ASCII "\x1B(B"

// Lenient reading: the Chinese sets designated into G0 read as designated to
// G1 and shifted out, ASCII designated back as SI; the rest as strictly.
const read_row lenient_rows[] = {
    {"ESC $ A, then ESC ( B and ASCII",
     G0_GB "VP" G0_ASCII "A",
     {{5, 0x015650}, {4, 'A'}},
     {0, 1, 0, 0, 1}},
    {"ESC $ ( A, the long form", "\x1B$(AVPND", {{6, 0x015650}, {2, 0x014E44}}, {6, 1, 0, 0, 2}},
    {"CNS plane 1", "\x1B$(GD!", {{6, 0x024421}}, {6, 2, 0, 0, 2}},
    {"ISO-IR-165", "\x1B$(E!!", {{6, 0x032121}}},
    {"CNS plane 2, every pair, its G set too",
     "\x1B$(H!!!\"" G0_ASCII SS2 "!#",
     {{6, 0x042121}, {2, 0x042122}, {7, 0x042123}},
     {0, 4, 4, 0, 1}},
    {"CNS plane 3", "\x1B$(I!\"", {{6, 0x052122}}, {6, 5, 0, 5, 2}},
    {"CNS plane 16", "\x1B$(V!!", {{6, 0x122121}}, {6, 18, 0, 18, 2}},
    {"a G0 designation in SO changes the SO set",
     D_GB SO "!!\x1B$(G!!",
     {{7, 0x012121}, {6, 0x022121}}},
    {"SI after a G0 designation", G0_GB "!!" SI "A", {{5, 0x012121}, {2, 'A'}}, {0, 1, 0, 0, 1}},
    {"SO after ESC ( B", G0_GB "!!" G0_ASCII SO "!!", {{5, 0x012121}, {6, 0x012121}}},
    {"ESC ( B in SI is a redundant SI", G0_ASCII G0_ASCII "A", {{7, 'A'}}, {0, 0, 0, 0, 1}},
    {"single shifts beside a G0 set",
     "\x1B$(G!!" D_CNS2 SS2 "!!!!",
     {{6, 0x022121}, {8, 0x042121}, {2, 0x022121}},
     {6, 2, 4, 0, 2}},
    {"RFC 1922's own form reads as strictly", D_GB SO "0!" SI "A", {{7, 0x013021}, {2, 0x41}}},
    {"a line feed under a G0 set is illegal",
     G0_GB "\n",
     {{4, NOT_WRITTEN, EILSEQ}},
     {6, 1, 0, 0, 2}},
    {"other G0 sets stay illegal",
     "\x1B$B\x1B(J\x1B$(Z\x1B$(B",
     {{3, NOT_WRITTEN, EILSEQ},
      {3, NOT_WRITTEN, EILSEQ},
      {4, NOT_WRITTEN, EILSEQ},
      {4, NOT_WRITTEN, EILSEQ}},
     {0, 0, 0, 0, 1}},
    {"SI breaks ESC $ (", "\x1B$(" SI "A", {{3, NOT_WRITTEN, EILSEQ}, {2, 'A'}}},
    {"ends inside ESC (", "\x1B(", {{0, NOT_WRITTEN, EINVAL}}, {0, 0, 0, 0, 1}},
    {"ends inside ESC $ ( after a character",
     G0_GB "!!\x1B$(",
     {{5, 0x012121}, {0, NOT_WRITTEN, EINVAL}},
     {6, 1, 0, 0, 2}},
    {"a G0 designation alone", "\x1B$(H", {{4, GI_INC_NONE}}, {6, 4, 4, 0, 2}},
};

TEST(Iso2022cnReader, LenientReadsTheChineseSetsDesignatedIntoG0)
{
    for (const read_row &r : lenient_rows)
        run_reads(r, CB_LENIENT_READING);
}

// Replay bytes: the designations the read made effective and the one its
// bytes are read under, the shift function in effect and the bytes of the
// character or illegal sequence.
const read_row capture_rows[] = {
    {"a character, then SI and ASCII",
     D_GB SO "0!" SI "A",
     {{7, 0x013021, 0, 0, D_GB SO "0!"}, {2, 'A', 0, 0, SI "A"}}},
    {"single shift inside the span, after the SI",
     D_CNS2 SS2 "!!",
     {{8, 0x042121, 0, 0, D_CNS2 SI SS2 "!!"}}},
    {"only the designation in effect", D_GB D_CNS1 SO "!!", {{11, 0x022121, 0, 0, D_CNS1 SO "!!"}}},
    {"illegal byte", "\x80", {{1, NOT_WRITTEN, EILSEQ, 0, SI "\x80"}}},
    {"ASCII", "A", {{1, 'A', 0, 0, SI "A"}}},
    {"broken designation", "\x1B$)Z", {{4, NOT_WRITTEN, EILSEQ, 0, SI "\x1B$)Z"}}},
    {"designation completed before the error",
     D_GB "\x1B$)Z",
     {{8, NOT_WRITTEN, EILSEQ, 0, D_GB SI "\x1B$)Z"}}},
    {"ESC N without its designation", SS2, {{2, NOT_WRITTEN, EILSEQ, 0, SI SS2}}},
    {"line feed after a single shift",
     D_CNS2 SS2 "\n",
     {{7, NOT_WRITTEN, EILSEQ, 0, D_CNS2 SI SS2 "\n"}}},
    // What gives the span's bytes their meaning goes with them, whichever read
    // designated it: the G1 set for bytes read in SO and for a replayed SO,
    // the G2 or G3 set for a single shift; and every designation the read
    // made, even one repeating the set in effect.
    {"the G1 set in effect for bytes read in SO",
     D_GB SO "!!0\n",
     {{7, 0x012121, 0, 0, D_GB SO "!!"}, {2, NOT_WRITTEN, EILSEQ, 0, D_GB SO "0\n"}}},
    {"the G1 set in effect for a replayed SO",
     D_GB SO "!!" D_CNS2 SS2 "!!",
     {{7, 0x012121, 0, 0, D_GB SO "!!"}, {8, 0x042121, 0, 0, D_GB D_CNS2 SO SS2 "!!"}}},
    {"the G2 set in effect for a single shift",
     D_CNS2 SS2 "!!" SS2 "!\"",
     {{8, 0x042121, 0, 0, D_CNS2 SI SS2 "!!"}, {4, 0x042122, 0, 0, D_CNS2 SI SS2 "!\""}}},
    {"a designation repeating the set in effect",
     D_GB SO "!!" SI D_GB "A",
     {{7, 0x012121, 0, 0, D_GB SO "!!"}, {6, 'A', 0, 0, D_GB SI "A"}}},
    {"a pair broken by SI leaves the SI out",
     D_GB SO "0" SI "A",
     {{6, NOT_WRITTEN, EILSEQ, 0, D_GB SO "0"}, {2, 'A', 0, 0, SI "A"}}},
    {"escapes held for the next read",
     D_GB SO "!!",
     {{5, GI_INC_NONE, 0, 5, D_GB SO}, {2, 0x012121, 0, 0, D_GB SO "!!"}}},
    {"EINVAL leaves the held capture",
     D_GB SO "\x1B$",
     {{5, GI_INC_NONE, 0, 5, D_GB SO}, {0, NOT_WRITTEN, EINVAL, 0, D_GB SO}}},
    {"three calls",
     D_GB SO "!!" SI D_CNS2 SS2 "!\"",
     {{7, 0x012121, 0, 8, D_GB SO "!!"},
      {1, GI_INC_NONE, 0, 1, SI},
      {4, GI_INC_NONE, 0, 4, D_CNS2 SI},
      {4, 0x042122, 0, 0, D_CNS2 SI SS2 "!\""}}},
    // The single shift that the broken escape sequence dropped is not
    // replayed: the parse was between characters again at that ESC.
    {"the longest capture",
     D_CNS16 D_CNS2 D_GB SS2 "\x1B$+A",
     {{18, NOT_WRITTEN, EILSEQ, 0, D_GB D_CNS2 D_CNS16 SI "\x1B$+A"}}},
    {"a broken second code byte after a single shift",
     D_CNS16 D_CNS2 D_GB SS2 "!\x80",
     {{16, NOT_WRITTEN, EILSEQ, 0, D_GB D_CNS2 D_CNS16 SI SS2 "!\x80"}}},
};

// Under lenient reading the replay bytes stay in RFC 1922's form, so that
// the strict reader reads them too: a G0 designation of an SO set as its
// designation to G1 and SO; one of a CNS plane of 2 to 16 as the plane's own
// designation, SI, and a single shift before bytes read under it.
const read_row lenient_capture_rows[] = {
    {"an SO set designated into G0, then ASCII",
     G0_GB "VP" G0_ASCII "A",
     {{5, 0x015650, 0, 0, D_GB SO "VP"}, {4, 'A', 0, 0, SI "A"}}},
    {"CNS plane 2 designated into G0",
     "\x1B$(H!!!\"",
     {{6, 0x042121, 0, 0, D_CNS2 SI SS2 "!!"}, {2, 0x042122, 0, 0, D_CNS2 SI SS2 "!\""}}},
    {"a pair broken under CNS plane 3",
     "\x1B$(I!\n",
     {{6, NOT_WRITTEN, EILSEQ, 0, D_CNS3 SI SS3 "!\n"}}},
    {"an escape broken under CNS plane 3",
     "\x1B$(I\x1B$)Z",
     {{8, NOT_WRITTEN, EILSEQ, 0, D_CNS3 SI "\x1B$)Z"}}},
    {"a single shift under CNS plane 3",
     "\x1B$(I" D_CNS2 SS2 "!!",
     {{12, 0x042121, 0, 0, D_CNS2 D_CNS3 SI SS2 "!!"}}},
    {"a broken G0 designation", D_GB "\x1B$(Z", {{8, NOT_WRITTEN, EILSEQ, 0, D_GB SI "\x1B$(Z"}}},
    {"a G0 designation held for the next read",
     "\x1B$(H!!",
     {{4, GI_INC_NONE, 0, 4, D_CNS2 SI}, {2, 0x042121, 0, 0, D_CNS2 SI SS2 "!!"}}},
};

TEST(Iso2022cnReader, CapturesReplayBytesUnderEitherHexBit)
{
    for (int behavior : {CB_ILLEGAL_REPLACE_HEX, CB_NON_ID_REPLACE_HEX}) {
        SCOPED_TRACE(behavior);
        for (const read_row &r : capture_rows)
            run_reads(r, behavior);
        for (const read_row &r : lenient_capture_rows)
            run_reads(r, behavior | CB_LENIENT_READING);
    }
    // Without either bit nothing is captured.
    generic_iconv_state *st = open_state(&iso2022cn_desc, &ucs2le_desc, CB_ILLEGAL_DISCARD);
    iso2022cn_desc.save_udata(st->from_enc_udata);
    unsigned inc;
    iso2022cn_desc.read_char(st, reinterpret_cast<const unsigned char *>(D_GB SO "!!"), 7, &inc);
    EXPECT_EQ(st->raw_bytes_len, 0u);
    close_state(st);
}

// --- The reverse module ---------------------------------------------------

class Reverse : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char err[ICV_HOST_ERR_MAX];
        ASSERT_EQ(icv_module_load(&m, GI_MODULE_DIR, "ISO-2022-CN", "UCS-2LE", err, sizeof err), 0)
            << err;
    }
    static void TearDownTestSuite() { icv_module_unload(&m); }
    static icv_module m;

    static converter module_converter(int behavior)
    {
        converter c;
        c.open = [behavior] { return behavior ? m.open_attr(behavior, nullptr) : m.open(); };
        c.conv = m.iconv;
        c.close = m.close;
        c.skip_on_eilseq = 1;
        return c;
    }

    // Converts the pieces in one call each, with ample room, then resets.
    struct result {
        std::string out;
        size_t ret;  // of the last conversion call
        int err;
        size_t consumed;  // of all pieces
    };
    static result decode(const std::vector<std::string> &pieces, int behavior = 0)
    {
        void *cd = behavior ? m.open_attr(behavior, nullptr) : m.open();
        EXPECT_NE(cd, (void *)-1);
        result r{"", 0, 0, 0};
        for (const std::string &p : pieces) {
            std::string buf(p.size() * 2 * 36 + 64, '\0');  // 36 units a byte at most
            const char *ip = p.data();
            size_t inleft = p.size();
            char *op = buf.data();
            size_t outleft = buf.size();
            errno = 0;
            r.ret = m.iconv(cd, &ip, &inleft, &op, &outleft);
            r.err = r.ret == (size_t)-1 ? errno : 0;
            r.out.append(buf.data(), buf.size() - outleft);
            r.consumed += (size_t)(ip - p.data());
            if (r.err)
                break;
        }
        char buf[8], *op = buf;
        size_t left = sizeof buf;
        EXPECT_EQ(m.iconv(cd, nullptr, nullptr, &op, &left), 0u);
        EXPECT_EQ(op, buf) << "UCS-2LE has no shift state to close";
        m.close(cd);
        return r;
    }
};
icv_module Reverse::m;

std::string u16(const std::u16string &s)
{
    return ucs2le_text(s);
}

// The hex text of bytes, as UCS-2LE.
std::string hex_text(const char *prefix, const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::u16string t;
    for (unsigned char b : bytes) {
        for (const char *p = prefix; *p; p++)
            t += (char16_t)*p;
        t += (char16_t)digits[b >> 4];
        t += (char16_t)digits[b & 15];
    }
    return u16(t);
}

struct module_row {
    const char *name;
    std::vector<std::string> pieces;  // one conversion call each
    int behavior;
    std::string out;  // UCS-2LE
    size_t ret;
    int err;
    size_t consumed;
};

TEST_F(Reverse, ConvertsByCase)
{
    const size_t FAIL = (size_t)-1;
    const module_row rows[] = {
        {"ASCII and GB 2312", {"A" D_GB SO "VP" SI "B"}, 0, u16(u"A中B"), 0, 0, 10},
        {"no byte-order mark, NUL passes",
         {NUL + "a"},
         0,
         u16(std::u16string(1, 0) + u"a"),
         0,
         0,
         2},
        {"CNS planes 1, 2, 3, 15",
         {D_CNS1 SO "%n" D_CNS2 SS2 "!-" D_CNS3 SS3 "4;" SI "\x1B$+U" SS3 "!l"},
         0,
         u16(u"\u02CA\u4E0F\u3421\u3406"),
         0,
         0,
         32},
        {"beyond U+FFFF is non-identical",
         {D_CNS5 SS3 "!%"
                     "a"},
         0,
         u16(u"?a"),
         1,
         0,
         9},
        {"... discarded",
         {D_CNS5 SS3 "!%"
                     "a"},
         CB_NON_ID_DISCARD,
         u16(u"a"),
         1,
         0,
         9},
        {"... as hex text of its replay bytes",
         {D_CNS5 SS3 "!%"},
         CB_NON_ID_REPLACE_HEX,
         hex_text("NI--", D_CNS5 SI SS3 "!%"),
         1,
         0,
         8},
        {"illegal input stops before the read", {"A" D_GB SO "\n"}, 0, u16(u"A"), FAIL, EILSEQ, 1},
        {"... discarded with the escapes before it",
         {"A" D_GB SO "\n!!" SI},
         CB_ILLEGAL_DISCARD,
         u16(u"A\u3000"),
         0,
         0,
         10},
        {"... replaced", {D_GB SO "VP\n" SI "A"}, CB_REPLACE_INVALID, u16(u"中?A"), 0, 0, 10},
        {"... as hex text",
         {D_GB SO "VP\n" SI "A"},
         CB_ILLEGAL_REPLACE_HEX,
         u16(u"中") + hex_text("IL--", D_GB SO "\n") + u16(u"A"),
         0,
         0,
         10},
        {"a cell without a character is illegal", {D_GB SO "*!"}, 0, "", FAIL, EILSEQ, 0},
        {"... its hex text",
         {D_GB SO "*!"},
         CB_ILLEGAL_REPLACE_HEX,
         hex_text("IL--", D_GB SO "*!"),
         0,
         0,
         7},
        {"ISO-IR-165 is read", {D_IR165 SO "!!z!" SI}, 0, u16(u"\u3000\u4E0F"), 0, 0, 10},
        {"... its empty cells are illegal",
         {D_IR165 SO "x!"},
         CB_ILLEGAL_REPLACE_HEX,
         hex_text("IL--", D_IR165 SO "x!"),
         0,
         0,
         7},
        {"escapes of one call replayed with the next",
         {D_GB SO, "*!"},
         CB_ILLEGAL_REPLACE_HEX,
         hex_text("IL--", D_GB SO "*!"),
         0,
         0,
         7},
        // The designation and SO before the incomplete character are read
        // (consumed); the input stops at the character itself.
        {"incomplete at the end", {"A" D_GB SO "V"}, 0, u16(u"A"), FAIL, EINVAL, 6},
        {"designations carry over between calls", {D_GB SO, "VP", SI "a"}, 0, u16(u"中a"), 0, 0, 9},
        {"hex text restored past a designation",
         {"NI--4" D_CNS3 "e"},
         CB_NON_ID_RESTORE_HEX,
         "N",
         0,
         0,
         10},
        {"... that ended the call before",
         {"NI--4" D_CNS3, "e"},
         CB_NON_ID_RESTORE_HEX,
         "N",
         0,
         0,
         10},
        {"a held inc of hex text keeps the escapes after it",
         {"I" D_CNS16, SS3 "K\x98"},
         CB_ILLEGAL_RESTORE_HEX | CB_ILLEGAL_REPLACE_HEX,
         u16(u"I") + hex_text("IL--", D_CNS16 SI SS3 "K\x98"),
         0,
         0,
         9},
        {"shifts that end a call inside hex text replay as the next read's",
         {D_CNS1 "N" SO, "D" SO "!!" SI},
         CB_NON_ID_RESTORE_HEX | CB_ILLEGAL_REPLACE_HEX,
         u16(u"N") + hex_text("IL--", D_CNS1 SO "D") + u16(u"\u3000"),
         0,
         0,
         11},
        {"... as in one call",
         {D_CNS1 "N" SO "D" SO "!!" SI},
         CB_NON_ID_RESTORE_HEX | CB_ILLEGAL_REPLACE_HEX,
         u16(u"N") + hex_text("IL--", D_CNS1 SO "D") + u16(u"\u3000"),
         0,
         0,
         11},
        {"a designation named again before illegal input is replayed",
         {D_IR165 "x" D_GB D_IR165 "\xCB"},
         CB_ILLEGAL_REPLACE_HEX,
         u16(u"x") + hex_text("IL--", D_IR165 SI "\xCB"),
         0,
         0,
         14},
        {"... as when the call ends inside the escapes",
         {D_IR165 "x" D_GB, D_IR165 "\xCB"},
         CB_ILLEGAL_REPLACE_HEX,
         u16(u"x") + hex_text("IL--", D_IR165 SI "\xCB"),
         0,
         0,
         14},
        {"escapes held in SO bring no designation into a read that ends in SI",
         {D_GB "Z" SO, SO SI "\x80"},
         CB_ILLEGAL_REPLACE_HEX,
         u16(u"Z") + hex_text("IL--", SI "\x80"),
         0,
         0,
         9},
        {"... as in one call",
         {D_GB "Z" SO SO SI "\x80"},
         CB_ILLEGAL_REPLACE_HEX,
         u16(u"Z") + hex_text("IL--", SI "\x80"),
         0,
         0,
         9},
        {"... and replays no escapes from before it",
         {D_GB "I", "\xFF"},
         CB_ILLEGAL_RESTORE_HEX | CB_ILLEGAL_REPLACE_HEX,
         u16(u"I") + hex_text("IL--", SI "\xFF"),
         0,
         0,
         6},
    };
    for (const module_row &r : rows) {
        SCOPED_TRACE(r.name);
        result got = decode(r.pieces, r.behavior);
        EXPECT_EQ(hex(got.out), hex(r.out));
        EXPECT_EQ(got.ret, r.ret);
        EXPECT_EQ(got.err, r.err);
        EXPECT_EQ(got.consumed, r.consumed);
    }
}

TEST_F(Reverse, ReadAgainAfterE2BIGAsAtFirst)
{
    // A read whose output does not fit is undone, the replay bytes it
    // captured for hex text too: a call that then brings only the shift in
    // front of that character (read on its own, to the end of its input)
    // must not take them for escapes held from before.
    const std::string text = D_IR165 "\xF7" SO D_CNS3 "\xDF" SI;
    const std::string expected =
        hex_text("IL--", D_IR165 SI "\xF7") + hex_text("IL--", D_IR165 D_CNS3 SO "\xDF");
    EXPECT_EQ(hex(decode({text}, CB_ILLEGAL_REPLACE_HEX).out), hex(expected));

    void *cd = m.open_attr(CB_ILLEGAL_REPLACE_HEX, nullptr);
    ASSERT_NE(cd, (void *)-1);
    std::string out;
    // Room for the first hex text only, then the shift alone, then the rest.
    for (const auto &[from, to, room] : {std::tuple{0, 12, 72}, {5, 6, 64}, {6, 12, 512}}) {
        std::string buf(room, '\0');
        const char *ip = text.data() + from;
        size_t inleft = (size_t)(to - from);
        char *op = buf.data();
        size_t outleft = buf.size();
        m.iconv(cd, &ip, &inleft, &op, &outleft);
        out.append(buf.data(), buf.size() - outleft);
    }
    m.close(cd);
    EXPECT_EQ(hex(out), hex(expected));
}

TEST_F(Reverse, OneShotStringConversion)
{
    // An incomplete end is illegal input there; a NUL ends the string.
    std::string in = D_GB SO "VP!";
    std::string buf(64, '\0');
    size_t inleft = in.size(), outleft = buf.size();
    EXPECT_EQ(m.iconvstr(in.data(), &inleft, buf.data(), &outleft, 0), (size_t)-1);
    EXPECT_EQ(errno, EINVAL);
    inleft = in.size();
    outleft = buf.size();
    EXPECT_EQ(m.iconvstr(in.data(), &inleft, buf.data(), &outleft, CB_REPLACE_INVALID), 0u);
    EXPECT_EQ(hex(buf.substr(0, buf.size() - outleft)), hex(u16(u"中?")));
    in = "a" + NUL + "b";
    inleft = in.size();
    outleft = buf.size();
    EXPECT_EQ(m.iconvstr(in.data(), &inleft, buf.data(), &outleft, 0), 0u);
    EXPECT_EQ(inleft, 2u);
}

// Every record of the encoding tables, and every other cell of each 94 x 94
// set, read back through the reverse module: a character of the BMP comes
// back as itself, one beyond it as the non-identical "?", and a cell without
// a character is illegal input (discarded here).
TEST_F(Reverse, EveryCellOfEveryTableReadsBack)
{
    // charset id -> (code -> UCS-4), from the encoding tables.
    std::map<unsigned, std::map<unsigned, unsigned>> cells;
    for (const gb2312_enc_rec &r : unicode_gb2312_tab)
        cells[CS_GB2312][r.code] = r.ucs4;
    for (const cns_enc_rec &r : utf_cns_tab) {
        const unsigned plane = (r.code >> 16) - 0x20;
        const unsigned id = plane == 1   ? (unsigned)CS_CNS1
                            : plane == 2 ? (unsigned)CS_CNS2
                                         : plane + 2;
        cells[id][r.code & 0xFFFF] = r.ucs4;  // U+5344's two codes both read as U+5344
    }
    ASSERT_EQ(cells[CS_GB2312].size(), 7450u);
    size_t cns = 0;
    for (unsigned id : {2u, 4u, 5u, 6u, 7u, 8u, 9u, 17u})
        cns += cells[id].size();
    ASSERT_EQ(cns, 55441u);
    // ISO-IR-165 has a decoding table only (checked against the C library
    // below).
    for (unsigned i = 0; i < ISO_IR165_UNICODE_TAB_LEN; i++)
        if (iso_ir165_unicode_tab[i] != 0)
            cells[CS_ISO_IR_165][(0x21 + i / 94) << 8 | (0x21 + i % 94)] = iso_ir165_unicode_tab[i];
    ASSERT_EQ(cells[CS_ISO_IR_165].size(), 8388u);

    for (unsigned id = 1; id < CS_COUNT; id++) {
        SCOPED_TRACE("charset " + std::to_string(id));
        const std::string designation((const char *)cs_prefix[id], 4);
        std::string text;
        std::u16string expected;
        size_t beyond = 0;
        if (cs_is_so_set(id))
            text = designation + SO;
        for (unsigned row = 0x21; row <= 0x7E; row++) {
            for (unsigned col = 0x21; col <= 0x7E; col++) {
                if (!cs_is_so_set(id))
                    text += designation + std::string(cs_is_ss2_set(id) ? SS2 : SS3);
                text += (char)row;
                text += (char)col;
                auto c = cells[id].find(row << 8 | col);
                if (c == cells[id].end())
                    continue;
                if (c->second > 0xFFFF) {
                    expected += u'?';
                    beyond++;
                } else {
                    expected += (char16_t)c->second;
                }
            }
            if (cs_is_so_set(id))
                text += SI "\n" + designation + SO;
            else
                text += "\n";
            expected += u'\n';
        }
        result r = decode({text}, CB_ILLEGAL_DISCARD);
        EXPECT_EQ(r.err, 0);
        EXPECT_EQ(r.consumed, text.size());
        EXPECT_EQ(r.ret, beyond) << "characters beyond U+FFFF";
        EXPECT_TRUE(r.out == u16(expected)) << "decoded text differs";
    }
}

// Every cell of ISO-IR-165 read by the reverse module as the C library's
// ISO-2022-CN-EXT decoder reads it, the empty ones illegal to both.
TEST_F(Reverse, IsoIr165ReadsAsTheCLibraryReadsIt)
{
    iconv_t cd = iconv_open("UCS-2LE", "ISO-2022-CN-EXT");
    ASSERT_NE(cd, (iconv_t)-1);
    size_t cells = 0;
    for (unsigned row = 0x21; row <= 0x7E; row++) {
        for (unsigned col = 0x21; col <= 0x7E; col++) {
            const std::string in = D_IR165 SO + std::string{(char)row, (char)col} + SI;
            std::string peer(8, '\0');
            char *ip = const_cast<char *>(in.data()), *op = peer.data();
            size_t inleft = in.size(), outleft = peer.size();
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            const bool peer_reads = iconv(cd, &ip, &inleft, &op, &outleft) != (size_t)-1;
            peer.resize(peer.size() - outleft);
            const result ours = decode({in});
            SCOPED_TRACE(hex(in));
            if (peer_reads) {
                cells++;
                EXPECT_EQ(ours.err, 0);
                EXPECT_EQ(hex(ours.out), hex(peer));
            } else {
                EXPECT_EQ(ours.err, EILSEQ);
                EXPECT_EQ(ours.consumed, 0u);
            }
        }
    }
    iconv_close(cd);
    EXPECT_EQ(cells, 8388u);
}

// Characters of every charset the writer uses, with ASCII and line feeds.
std::vector<uint16_t> random_text(std::mt19937 &rng, size_t n)
{
    static const std::vector<uint16_t> by_set[] = {
        [] {
            std::vector<uint16_t> v;
            for (const gb2312_enc_rec &r : unicode_gb2312_tab)
                v.push_back((uint16_t)r.ucs4);
            return v;
        }(),
        [] {
            std::vector<uint16_t> v;
            for (const cns_enc_rec &r : utf_cns_tab) {
                unsigned inc = 0;
                if (r.ucs4 < 0x10000 && ucs4_to_iso2022cn_inc(&inc, &r.ucs4, 4) == 4 &&
                    inc_charset(inc) != CS_GB2312)
                    v.push_back((uint16_t)r.ucs4);
            }
            return v;
        }(),
    };
    std::vector<uint16_t> v;
    for (size_t i = 0; i < n; i++) {
        const unsigned k = rng() % 10;
        if (k < 3)
            v.push_back((uint16_t)(0x20 + rng() % 0x5F));
        else if (k < 4)
            v.push_back(rng() % 2 ? '\n' : '\t');
        else
            v.push_back(by_set[k % 2][rng() % by_set[k % 2].size()]);
    }
    return v;
}

std::string to_iso2022cn(const std::string &ucs2, size_t room = 0, size_t cut = 0)
{
    converter fwd = engine_converter(&ucs2le_desc, &iso2022cn_desc);
    conv_outcome o = drive(fwd, ucs2, cut ? std::vector<size_t>{cut} : std::vector<size_t>{},
                           room ? room : ucs2.size() * 8 + 16);
    EXPECT_TRUE(o.errors.empty());
    return o.out;
}

TEST_F(Reverse, RoundTripsThroughTheWriter)
{
    std::mt19937 rng(2022);
    converter back = module_converter(0);
    for (int i = 0; i < 40; i++) {
        const std::string text = ucs2le(random_text(rng, 1 + rng() % 40));
        SCOPED_TRACE(hex(text));
        const std::string iso = to_iso2022cn(text);
        // One call ...
        conv_outcome one = drive(back, iso, {}, iso.size() * 2 + 16);
        EXPECT_TRUE(one.errors.empty());
        ASSERT_EQ(hex(one.out), hex(text));
        // ... and the forward text written in pieces reads back the same.
        EXPECT_EQ(
            hex(drive(back, to_iso2022cn(text, 1 + rng() % 9, rng() % text.size()), {}, 64).out),
            hex(text));
        // Every cut and output room of the reverse conversion.
        expect_same_whatever_the_cuts(back, iso, 9);
    }
}

// Text written as writers that designate the Chinese sets into G0 write it:
// our writer's output rewritten (tests/g0_form.h), its code bytes as they
// were. The lenient reader reads it as the strict reader reads the original,
// in one call and whatever the cuts and rooms; the strict reader stops at
// its first G0 designation, and RFC 1922's form reads leniently as strictly.
TEST_F(Reverse, LenientReadsTheG0FormAsTheStrictReadsOurs)
{
    std::mt19937 rng(1949);
    const converter strict = module_converter(0);
    const converter lenient = module_converter(CB_LENIENT_READING);
    const converter lenient_hex =
        module_converter(CB_LENIENT_READING | CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX);
    int chinese = 0;
    for (int i = 0; i < 40; i++) {
        const std::string text = ucs2le(random_text(rng, 1 + rng() % 40));
        const std::string iso = to_iso2022cn(text);
        const std::string g0 = to_g0_form(iso, i % 2 == 0);
        SCOPED_TRACE(hex(iso) + "\n G0 form " + hex(g0));
        const conv_outcome want = drive(strict, iso, {}, iso.size() * 2 + 16);
        ASSERT_TRUE(want.errors.empty());
        ASSERT_EQ(hex(want.out), hex(text));
        const conv_outcome got = drive(lenient, g0, {}, g0.size() * 2 + 16);
        EXPECT_TRUE(got.errors.empty());
        ASSERT_EQ(hex(got.out), hex(want.out));
        EXPECT_EQ(hex(drive(lenient_hex, g0, {}, g0.size() * 2 + 16).out), hex(want.out));
        EXPECT_EQ(hex(drive(lenient, iso, {}, iso.size() * 2 + 16).out), hex(want.out));
        if (g0 != iso) {
            chinese++;
            EXPECT_FALSE(drive(strict, g0, {}, g0.size() * 2 + 16).errors.empty());
        }
        expect_same_whatever_the_cuts(lenient, g0, 9);
    }
    EXPECT_GT(chinese, 30);
}

// The control request turns lenient reading on and off on an open
// conversion; it is the behaviour word's bit.
TEST_F(Reverse, LenientReadingByControlRequest)
{
    void *cd = m.open();
    ASSERT_NE(cd, (void *)-1);
    int value = -1;
    ASSERT_EQ(m.iconvctl(cd, CTL_GET_LENIENT_READING, &value), 0);
    EXPECT_EQ(value, 0);
    auto read = [&](const std::string &in) {
        char buf[32], *op = buf;
        size_t outleft = sizeof buf;
        const char *ip = in.data();
        size_t inleft = in.size();
        const size_t r = m.iconv(cd, &ip, &inleft, &op, &outleft);
        return r == (size_t)-1 ? std::string("error") : std::string(buf, op);
    };
    EXPECT_EQ(read(G0_GB "VP" G0_ASCII), "error");
    value = 1;
    ASSERT_EQ(m.iconvctl(cd, CTL_SET_LENIENT_READING, &value), 0);
    value = 0;
    ASSERT_EQ(m.iconvctl(cd, CTL_GET_LENIENT_READING, &value), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(m.iconvctl(cd, CTL_GET_BEHAVIOR, &value), 0);
    EXPECT_EQ(value, CB_LENIENT_READING);
    EXPECT_EQ(hex(read(G0_GB "VP" G0_ASCII)), hex(u16(u"中")));
    value = 0;
    ASSERT_EQ(m.iconvctl(cd, CTL_SET_LENIENT_READING, &value), 0);
    EXPECT_EQ(read(G0_GB "VP" G0_ASCII), "error");
    m.close(cd);
}

// Random ISO-2022-CN, well-formed and not: designations, shifts, code bytes,
// controls, broken and unknown sequences, bytes with the high bit set.
std::string random_iso2022cn(std::mt19937 &rng, size_t n)
{
    static const char *const tokens[] = {
        D_GB,     D_CNS1,   D_IR165,   D_CNS2,   D_CNS3, D_CNS5,     D_CNS16, "\x1B$+U",
        SO,       SI,       SS2,       SS3,      "!!",   "VP",       "0!",    "*!",
        "!%",     "~~",     "a",       "\n",     "\r",   " ",        "\x1B",  "\x1B$",
        "\x1B$)", "\x1B$+", "\x1B$)Z", "\x1B(B", "\x80", "\xA1\xA1", "\x7F",  "\x00",
    };
    std::string s;
    for (size_t i = 0; i < n; i++) {
        const char *t = tokens[rng() % std::size(tokens)];
        s += *t ? std::string(t) : std::string(1, '\0');
    }
    // Whatever state the text is left in, it ends on a whole character, so
    // that no cut moves where an incomplete end is reported.
    return s + SI SI "A";
}

TEST_F(Reverse, SameOutputWhateverTheCuts)
{
    std::mt19937 rng(1922);
    // Illegal input handled in each way the behaviour word offers: with it,
    // no cut changes a byte of the output.
    const int behaviors[] = {CB_ILLEGAL_DISCARD, CB_REPLACE_INVALID,
                             CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
                             CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_DISCARD};
    for (int i = 0; i < 48; i++) {
        const int behavior = behaviors[i % std::size(behaviors)];
        const std::string text = random_iso2022cn(rng, 1 + rng() % 24);
        SCOPED_TRACE(hex(text) + " behaviour " + std::to_string(behavior));
        expect_same_whatever_the_cuts(module_converter(behavior), text, 9);
    }
}

TEST_F(Reverse, CutAfterEscapesMovesAnErrorPastThem)
{
    // Without an illegal-input bit the engine stops at the start of the read
    // that failed, and a read takes the escape sequences in front of a
    // character with it. Escapes that end the input of a call are read (and
    // consumed) on their own, so the position reported for the error after
    // them depends on the cut; the state they established is the same.
    const std::string text = D_GB SO "\n";
    const conv_outcome whole = drive(module_converter(0), text, {}, 64);
    ASSERT_EQ(whole.errors.size(), 1u);
    EXPECT_EQ(whole.errors[0], (conv_error{EILSEQ, 0}));
    const conv_outcome cut = drive(module_converter(0), text, {5}, 64);
    ASSERT_GE(cut.errors.size(), 1u);
    EXPECT_EQ(cut.errors[0], (conv_error{EILSEQ, 5}));

    // A text that ends inside a sequence, whatever the behaviour word (an
    // incomplete end is no illegal input to handle): the shift functions
    // before it are read on their own wherever the cut is, and the input
    // stops at the incomplete sequence.
    const std::string incomplete = SI SI SI "\x1B";
    for (int behavior : {0, (int)CB_ILLEGAL_DISCARD}) {
        const conv_outcome one = drive(module_converter(behavior), incomplete, {}, 64);
        EXPECT_EQ(one.errors, (std::vector<conv_error>{{EINVAL, 3}}));
        const conv_outcome three = drive(module_converter(behavior), incomplete, {3}, 64);
        EXPECT_EQ(three.errors, (std::vector<conv_error>{{EINVAL, 3}}));
        EXPECT_EQ(one.out, three.out);
    }
}

TEST_F(Reverse, NeverWritesPastTheRoom)
{
    guarded_area area;
    const struct {
        const char *name;
        std::string in;
        int behavior;
    } rows[] = {
        {"ASCII", "a", 0},
        {"GB 2312", D_GB SO "VP", 0},
        {"plane 2", D_CNS2 SS2 "!-", 0},
        {"beyond U+FFFF", D_CNS5 SS3 "!%", 0},
        {"beyond U+FFFF as hex", D_CNS5 SS3 "!%", CB_NON_ID_REPLACE_HEX},
        {"illegal as hex", D_CNS16 D_CNS2 D_GB SS2 "\x1B$+A", CB_ILLEGAL_REPLACE_HEX},
        {"illegal replaced", "\x80", CB_REPLACE_INVALID},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t need = decode({r.in}, r.behavior).out.size();
        ASSERT_GT(need, 0u);
        for (size_t room = 0; room <= need; room++) {
            void *cd = r.behavior ? m.open_attr(r.behavior, nullptr) : m.open();
            const char *ip = r.in.data();
            size_t inleft = r.in.size();
            char *op = area.room(room);
            size_t outleft = room;
            const size_t ret = m.iconv(cd, &ip, &inleft, &op, &outleft);
            if (room < need) {
                EXPECT_EQ(ret, (size_t)-1);
                EXPECT_EQ(errno, E2BIG);
                EXPECT_EQ(outleft, room) << "nothing written when it does not fit";
                EXPECT_EQ(inleft, r.in.size());
            } else {
                EXPECT_EQ(inleft, 0u);
                EXPECT_EQ(outleft, 0u);
            }
            m.close(cd);
        }
    }
}

TEST(ReverseModuleFile, ExportsWhatTheForwardModuleExports)
{
    std::set<std::string> forward, reverse;
    for (const std::string &l : command_lines("nm -D --defined-only '" GI_MODULE_PATH "'"))
        forward.insert(l.substr(l.rfind(' ') + 1));
    for (const std::string &l : command_lines("nm -D --defined-only '" GI_REVERSE_MODULE_PATH "'"))
        reverse.insert(l.substr(l.rfind(' ') + 1));
    EXPECT_FALSE(reverse.empty());
    EXPECT_EQ(reverse, forward);
}

TEST(ReverseModuleFile, NeedsOnlyTheCLibrary)
{
#ifdef GI_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime is part of this build";
#endif
    expect_needs_only_the_c_library(GI_REVERSE_MODULE_PATH);
}

}  // namespace
