// The writing options of a conversion into ISO-2022-CN: their control
// requests, their bytes case by case in the module's loop and the engine's,
// the round trip through our reader and the same bytes whatever the cuts
// under each, and the C library's decoder reading what they are for: every
// line of text that mixes GB 2312 and CNS planes 1 to 3 under the
// peer-friendly writing, and every character that only ISO-IR-165 holds.
#include <iconv.h>

#include <random>
#include <set>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "engine_fixture.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "generic_iconv/iconv_common_impl.h"

namespace {

using loop_fn_t = size_t (*)(generic_iconv_state *, const char **, size_t *, char **, size_t *);

// Opens a UCS-2LE to ISO-2022-CN state and sets the options `opts`
// (ISO2022CN_W_*) through the control requests, as a host would.
generic_iconv_state *open_with(unsigned opts, int behavior = 0)
{
    generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc, behavior);
    const int rep = (opts & ISO2022CN_W_REPERTOIRE) == ISO2022CN_W_REPERTOIRE_CN
                        ? ICV_REPERTOIRE_ISO2022CN
                    : (opts & ISO2022CN_W_REPERTOIRE) == ISO2022CN_W_REPERTOIRE_EXT
                        ? ICV_REPERTOIRE_ISO2022CN_EXT
                        : ICV_REPERTOIRE_ALL;
    int v[] = {(opts & ISO2022CN_W_SO_AFTER_DESIGNATION) != 0,
               (opts & ISO2022CN_W_KEEP_SO_SET) != 0, (opts & ISO2022CN_W_ISO_IR_165) != 0, rep};
    const int req[] = {CTL_SET_SO_AFTER_DESIGNATION, CTL_SET_KEEP_SO_SET, CTL_SET_ISO_IR_165,
                       CTL_SET_REPERTOIRE};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(_icv_iconvctl(st, req[i], &v[i]), 0);
    return st;
}

// One call with ample room through `loop`, then the closing reset.
std::string convert(unsigned opts, const std::vector<uint16_t> &units, loop_fn_t loop = nullptr,
                    int behavior = 0, size_t *non_identical = nullptr)
{
    generic_iconv_state *st = open_with(opts, behavior);
    std::string in = ucs2le(units);
    std::string out(in.size() * 8 + 16, '\0');
    const char *ip = in.data();
    size_t inleft = in.size();
    char *op = out.data();
    size_t outleft = out.size();
    size_t ret = loop ? loop(st, &ip, &inleft, &op, &outleft)
                      : _generic_iconv(st, &ip, &inleft, &op, &outleft);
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
#define D_IR165 "\x1B$)E"
#define D_CNS2 "\x1B$*H"
#define SO "\x0E"
#define SI "\x0F"
#define SS2 "\x1BN"
#define SS3 "\x1BO"

constexpr unsigned A = ISO2022CN_W_SO_AFTER_DESIGNATION, KEEP = ISO2022CN_W_KEEP_SO_SET,
                   IR165 = ISO2022CN_W_ISO_IR_165, CN = ISO2022CN_W_REPERTOIRE_CN,
                   EXT = ISO2022CN_W_REPERTOIRE_EXT, PEER = ISO2022CN_W_PEER_FRIENDLY;

struct option_row {
    const char *name;
    unsigned opts;
    int behavior;
    std::vector<uint16_t> units;
    std::string bytes;  // including what the reset writes
    size_t non_identical;
};

// U+4E2D GB 0x5650, CNS1 0x4463; U+554A GB 0x3021, CNS1 0x593F; U+8FD9 GB
// 0x5562 (CNS plane 3 only besides); U+02CA CNS1 0x256E only; U+4E0F CNS2
// 0x212D; U+3421 CNS3 0x343B; U+3406 CNS15 0x216C; U+0144 ISO-IR-165 0x283D
// only; U+5842 CNS15 0x397E and ISO-IR-165 0x2F68.
const option_row option_rows[] = {
    // An SO after a designation in SO.
    {"SO again after a designation in SO",
     A,
     0,
     {0x4E2D, 0x02CA},
     D_GB SO "VP" D_CNS1 SO "%n" SI,
     0},
    {"SO again when SO-set text comes back after a single shift",
     A,
     0,
     {0x4E2D, 0x4E0F, 0x4E2D},
     D_GB SO "VP" D_CNS2 SS2 "!-" D_GB SO "VP" SI,
     0},
    {"one SO where the shift changes anyway",
     A,
     0,
     {'a', 0x4E2D, '\n', 0x02CA},
     "a" D_GB SO "VP" SI "\n" D_CNS1 SO "%n" SI,
     0},
    {"no SO after a single shift's designation",
     A,
     0,
     {0x4E2D, 0x4E0F, 0x4E0F},
     D_GB SO "VP" D_CNS2 SS2 "!-" D_CNS2 SS2 "!-" SI,
     0},
    // The SO set kept.
    {"plane 1 kept for a character GB 2312 holds too",
     KEEP,
     0,
     {0x02CA, 0x4E2D, 0x554A},
     D_CNS1 SO "%nDcY?" SI,
     0},
    {"plane 1 kept after ASCII on the line",
     KEEP,
     0,
     {0x02CA, 'a', 0x4E2D},
     D_CNS1 SO "%n" SI "a" SO "Dc" SI,
     0},
    {"plane 1 kept on the next line",
     KEEP,
     0,
     {0x02CA, '\n', 0x4E2D},
     D_CNS1 SO "%n" SI "\n" D_CNS1 SO "Dc" SI,
     0},
    {"GB 2312 first while GB 2312 is in effect",
     KEEP,
     0,
     {0x4E2D, 0x02CA, 0x4E2D},
     D_GB SO "VP" D_CNS1 "%nDc" SI,
     0},
    {"GB 2312 for what plane 1 lacks", KEEP, 0, {0x02CA, 0x8FD9}, D_CNS1 SO "%n" D_GB "Ub" SI, 0},
    {"GB 2312 first after a single shift",
     KEEP,
     0,
     {0x02CA, 0x4E0F, 0x4E2D},
     D_CNS1 SO "%n" D_CNS2 SS2 "!-" D_GB "VP" SI,
     0},
    // ISO-IR-165.
    {"ISO-IR-165 not written by default", 0, 0, {0x0144}, "?", 1},
    {"ISO-IR-165 for what only it holds",
     IR165,
     0,
     {'a', 0x0144, 0x4E2D},
     "a" D_IR165 SO "(=" D_GB "VP" SI,
     0},
    {"ISO-IR-165 under ISO-2022-CN-EXT", IR165 | EXT, 0, {0x0144, 0x5842}, D_IR165 SO "(=/h" SI, 0},
    {"plane 15 first under every set", IR165, 0, {0x5842}, "\x1B$+U" SS3 "9~", 0},
    {"no ISO-IR-165 under ISO-2022-CN", IR165 | CN, 0, {0x0144}, "?", 1},
    // The repertoires.
    {"ISO-2022-CN: planes 1 and 2", CN, 0, {0x02CA, 0x4E0F}, D_CNS1 SO "%n" D_CNS2 SS2 "!-" SI, 0},
    {"ISO-2022-CN: no plane 3", CN, 0, {0x3421, 'a'}, "?a", 1},
    {"ISO-2022-CN: the behaviour word's handling",
     CN,
     CB_NON_ID_REPLACE_HEX,
     {0x3421},
     "NI--21NI--34",
     1},
    {"ISO-2022-CN: discarded",
     CN,
     CB_NON_ID_DISCARD,
     {0x4E2D, 0x3421, 0x4E2D},
     D_GB SO "VPVP" SI,
     1},
    {"ISO-2022-CN-EXT: plane 3", EXT, 0, {0x3421}, "\x1B$+I" SS3 "4;", 0},
    {"ISO-2022-CN-EXT: no plane 15", EXT, 0, {0x3406, 0x3421}, "?\x1B$+I" SS3 "4;", 1},
    {"every set: plane 15", 0, 0, {0x3406}, "\x1B$+U" SS3 "!l", 0},
    // All of the first three.
    {"peer-friendly",
     PEER,
     0,
     {0x02CA, 0x4E2D, 0x8FD9, 0x3406, 0x02CA},
     D_CNS1 SO "%nDc" D_GB SO "Ub" SI "?" D_CNS1 SO "%n" SI,
     1},
};

TEST(WritingOptions, SequencesByCaseInEveryLoop)
{
    const struct {
        const char *name;
        loop_fn_t fn;
    } loops[] = {{"module", nullptr}, {"engine", generic_iconv_by_descriptors}};
    for (const auto &loop : loops)
        for (const option_row &r : option_rows) {
            size_t n = 0;
            EXPECT_EQ(hex(convert(r.opts, r.units, loop.fn, r.behavior, &n)), hex(r.bytes))
                << r.name << " (" << loop.name << ")";
            EXPECT_EQ(n, r.non_identical) << r.name << " (" << loop.name << ")";
        }
}

TEST(WritingOptions, ControlRequests)
{
    generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc, CB_NON_ID_DISCARD);
    const int gets[] = {CTL_GET_SO_AFTER_DESIGNATION, CTL_GET_KEEP_SO_SET, CTL_GET_ISO_IR_165,
                        CTL_GET_REPERTOIRE, CTL_GET_PEER_FRIENDLY};
    auto answers = [&] {
        std::vector<int> v;
        for (int g : gets) {
            int x = -1;
            EXPECT_EQ(_icv_iconvctl(st, g, &x), 0);
            v.push_back(x);
        }
        return v;
    };
    EXPECT_EQ(answers(), (std::vector<int>{0, 0, 0, ICV_REPERTOIRE_ALL, 0}));
    int on = 7, off = 0, ext = ICV_REPERTOIRE_ISO2022CN_EXT, bad = 3;
    EXPECT_EQ(_icv_iconvctl(st, CTL_SET_PEER_FRIENDLY, &on), 0);
    EXPECT_EQ(answers(), (std::vector<int>{1, 1, 0, ICV_REPERTOIRE_ISO2022CN_EXT, 1}));
    EXPECT_EQ(_icv_iconvctl(st, CTL_SET_KEEP_SO_SET, &off), 0);
    EXPECT_EQ(_icv_iconvctl(st, CTL_SET_ISO_IR_165, &on), 0);
    EXPECT_EQ(answers(), (std::vector<int>{1, 0, 1, ICV_REPERTOIRE_ISO2022CN_EXT, 0}));
    errno = 0;
    EXPECT_EQ(_icv_iconvctl(st, CTL_SET_REPERTOIRE, &bad), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(_icv_iconvctl(st, 0x20A, &on), -1);
    EXPECT_EQ(errno, ENOTSUP);
    // Settings, not state: the end of a text keeps them, and the behaviour
    // word is another matter.
    char buf[8];
    char *op = buf;
    size_t left = sizeof buf;
    EXPECT_EQ(_generic_iconv(st, nullptr, nullptr, &op, &left), 0u);
    EXPECT_EQ(answers(), (std::vector<int>{1, 0, 1, ICV_REPERTOIRE_ISO2022CN_EXT, 0}));
    EXPECT_EQ(st->behavior, CB_NON_ID_DISCARD);
    EXPECT_EQ(_icv_iconvctl(st, CTL_SET_PEER_FRIENDLY, &off), 0);
    EXPECT_EQ(answers(), (std::vector<int>{0, 0, 1, ICV_REPERTOIRE_ALL, 0}));
    EXPECT_EQ(_icv_iconvctl(st, CTL_SET_REPERTOIRE, &ext), 0);
    EXPECT_EQ(answers(), (std::vector<int>{0, 0, 1, ICV_REPERTOIRE_ISO2022CN_EXT, 0}));
    close_state(st);
    // A conversion from ISO-2022-CN writes none.
    generic_iconv_state *rev = open_state(&iso2022cn_desc, &ucs2le_desc);
    int x = 0;
    errno = 0;
    EXPECT_EQ(_icv_iconvctl(rev, CTL_SET_SO_AFTER_DESIGNATION, &on), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(_icv_iconvctl(rev, CTL_GET_REPERTOIRE, &x), -1);
    close_state(rev);
}

// Characters of every kind the options treat apart.
struct option_pool {
    std::vector<uint16_t> gb_only, both, cns1_only, cns2, cns3, cns_high, ir165, other;
};

const option_pool &pool()
{
    static const option_pool p = [] {
        option_pool p;
        std::set<uint32_t> ir;
        for (const cns_enc_rec &r : iso_ir165_enc_tab)
            ir.insert(r.ucs4);
        for (unsigned u = 0x80; u < 0x10000; u++) {
            if (ucs2_unit_is_illegal(u) || u == 0xFEFF)
                continue;
            const unsigned c = iso2022cn_bmp_lookup(u);
            const unsigned cs = inc_charset(c);
            if (ir.count(u))
                p.ir165.push_back((uint16_t)u);
            else if (c == 0)
                p.other.push_back((uint16_t)u);
            else if (cs == CS_GB2312)
                (iso2022cn_gb2312_as_cns1(c) ? p.both : p.gb_only).push_back((uint16_t)u);
            else if (cs == CS_CNS1)
                p.cns1_only.push_back((uint16_t)u);
            else if (cs == CS_CNS2)
                p.cns2.push_back((uint16_t)u);
            else if (cs == CS_CNS3)
                p.cns3.push_back((uint16_t)u);
            else
                p.cns_high.push_back((uint16_t)u);
        }
        return p;
    }();
    return p;
}

// Runs of one kind at a time, ASCII and line feeds between.
std::vector<uint16_t> random_units(std::mt19937 &rng, size_t runs, bool peer_sets_only = false)
{
    const option_pool &p = pool();
    const std::vector<uint16_t> *kinds[] = {&p.both, &p.cns1_only, &p.gb_only,  &p.cns2,
                                            &p.cns3, &p.ir165,     &p.cns_high, &p.other};
    const size_t n_kinds = peer_sets_only ? 5 : std::size(kinds);
    std::vector<uint16_t> v;
    for (size_t r = 0; r < runs; r++) {
        const unsigned k = rng() % (n_kinds + 2);
        const size_t len = 1 + rng() % 6;
        for (size_t i = 0; i < len; i++) {
            if (k == n_kinds)
                v.push_back((uint16_t)(0x20 + rng() % 0x5F));
            else if (k == n_kinds + 1)
                v.push_back('\n');
            else
                v.push_back((*kinds[k])[rng() % kinds[k]->size()]);
        }
    }
    return v;
}

const unsigned OPTION_SETS[] = {0,    A,        KEEP,        IR165,      CN,          EXT,
                                PEER, A | KEEP, IR165 | EXT, IR165 | CN, PEER | IR165};

// Whatever the options, our reader reads back every character they give a
// form, and "?" for the others.
TEST(WritingOptions, RoundTripThroughOurReader)
{
    std::mt19937 rng(22);
    for (unsigned opts : OPTION_SETS)
        for (int t = 0; t < 40; t++) {
            const std::vector<uint16_t> units = random_units(rng, 1 + rng() % 20);
            std::vector<uint16_t> expected;
            for (uint16_t u : units) {
                unsigned inc = 0;
                const unsigned v = u;
                expected.push_back(iso2022cn_ucs4_to_inc_with(&inc, &v, opts) > 0 ? u : '?');
            }
            const std::string bytes = convert(opts, units);
            generic_iconv_state *rd = open_state(&iso2022cn_desc, &ucs2le_desc);
            const one_call back = convert_once(rd, bytes, bytes.size() * 2 + 8);
            close_state(rd);
            EXPECT_EQ(back.err, 0) << "options " << opts << ": " << hex(bytes);
            EXPECT_EQ(hex(back.out), hex(ucs2le(expected))) << "options " << opts;
        }
}

TEST(WritingOptions, SameBytesWhateverTheCuts)
{
    std::mt19937 rng(1922);
    for (unsigned opts : OPTION_SETS) {
        converter c;
        c.open = [opts]() -> void * { return open_with(opts); };
        c.conv = [](void *cd, const char **in, size_t *inleft, char **out, size_t *outleft) {
            return _generic_iconv(static_cast<generic_iconv_state *>(cd), in, inleft, out, outleft);
        };
        c.close = [](void *cd) { close_state(static_cast<generic_iconv_state *>(cd)); };
        for (int i = 0; i < 8; i++) {
            const std::string text = ucs2le(random_units(rng, 1 + rng() % 8));
            SCOPED_TRACE("options " + std::to_string(opts) + " " + hex(text));
            expect_same_whatever_the_cuts(c, text, 12);
        }
    }
}

// --- the C library's decoder reads what the options are for -----------------

// Decodes ISO-2022-CN-EXT with the C library's converter into UTF-16LE
// units; *failed is set when it stops.
std::vector<uint16_t> peer_decode(const std::string &bytes, bool *failed)
{
    iconv_t cd = iconv_open("UTF-16LE", "ISO-2022-CN-EXT");
    EXPECT_NE(cd, (iconv_t)-1);
    std::string out(bytes.size() * 2 + 16, '\0');
    char *ip = const_cast<char *>(bytes.data());
    size_t inleft = bytes.size();
    char *op = out.data();
    size_t outleft = out.size();
    *failed = iconv(cd, &ip, &inleft, &op, &outleft) == (size_t)-1;
    iconv_close(cd);
    std::vector<uint16_t> v;
    for (size_t i = 0; i + 1 < out.size() - outleft; i += 2)
        v.push_back((uint16_t)((unsigned char)out[i] | (unsigned char)out[i + 1] << 8));
    return v;
}

// Random text of GB 2312, CNS planes 1 to 3 and ASCII: the C library reads
// the peer-friendly writing exactly, where it misreads the default writing
// (it applies a designation made in SO only at the next SO).
TEST(WritingOptions, PeerReadsThePeerFriendlyWritingExactly)
{
    // Cells where the C library's tables part from ours: its GB 2312 gives
    // U+30FB and U+2015 for the middle dot's and the em dash's cells, and
    // lacks the five private-use cells at the end of row 0x57.
    std::set<uint16_t> apart = {0x00B7, 0x2014};
    for (unsigned col = 0x7A; col <= 0x7E; col++)
        apart.insert(gb2312_unicode_tab[(0x57 - 0x21) * 94 + col - 0x21]);
    std::mt19937 rng(1922);
    size_t default_misread = 0, chars = 0;
    for (int t = 0; t < 400; t++) {
        std::vector<uint16_t> units;
        for (uint16_t u : random_units(rng, 1 + rng() % 30, true))
            if (!apart.count(u))
                units.push_back(u);
        chars += units.size();
        bool failed;
        const std::string ours = convert(PEER, units);
        EXPECT_EQ(hex(ucs2le(peer_decode(ours, &failed))), hex(ucs2le(units))) << hex(ours);
        EXPECT_FALSE(failed) << hex(ours);
        if (peer_decode(convert(0, units), &failed) != units)
            default_misread++;
    }
    EXPECT_GT(chars, 20000u);
    EXPECT_GT(default_misread, 50u);
}

// Every character that only ISO-IR-165 holds, written and read back by the C
// library as itself (under every set, the six that plane 15 holds as well
// keep plane 15, which the C library does not read, and are left out). With
// SO after designations, for the C library's sake.
TEST(WritingOptions, PeerReadsEveryIsoIr165CharacterBack)
{
    for (unsigned opts : {IR165 | A, IR165 | A | EXT, PEER | IR165}) {
        std::vector<uint16_t> units;
        size_t n = 0;
        for (const cns_enc_rec &r : iso_ir165_enc_tab) {
            unsigned inc = 0;
            if (!(opts & EXT) && ucs4_to_iso2022cn_inc(&inc, &r.ucs4, 4) > 0)
                continue;
            units.push_back((uint16_t)r.ucs4);
            // Now and then ASCII and another SO set between.
            if (++n % 8 == 0) {
                units.push_back('a');
                units.push_back(0x4E2D);
            }
        }
        EXPECT_EQ(n, opts & EXT ? 307u : 301u);
        size_t non_identical = 1;
        const std::string ours = convert(opts, units, nullptr, 0, &non_identical);
        EXPECT_EQ(non_identical, 0u);
        EXPECT_NE(ours.find(D_IR165), std::string::npos);
        bool failed;
        EXPECT_EQ(hex(ucs2le(peer_decode(ours, &failed))), hex(ucs2le(units)))
            << "options " << opts;
        EXPECT_FALSE(failed);
    }
}

}  // namespace
