// Coverage-guided fuzzing of the conversion UCS-2LE to ISO-2022-CN through
// the engine's loop and the module's own, under every behaviour word and
// output room, with a
// transliteration library whose proposals the fuzzer chooses too.
//
// Input layout: behaviour selector, output room (low four bits; the next two
// add the hex-restoration bits, the next one a compose table), cut position,
// proposal selector, then the UCS-2LE text. For each input the conversion is
// run twice, once with ample room in one call and once cut and squeezed, and
// must give the same bytes; no call may write past its room, and the
// pointers and counts must agree. Any failure aborts. The module's own loop
// is not taken with a compose table: with one, the second pair of runs goes
// through _generic_iconv, which takes the engine's loop.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "fuzz_engine_run.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "pairs/UCS-2LE%ISO2022-CN/ucs2le_iso2022cn_loop.h"

namespace {

const int BEHAVIORS[] = {
    0,
    CB_ILLEGAL_DISCARD,
    CB_REPLACE_INVALID,
    CB_ILLEGAL_REPLACE_HEX,
    CB_NON_ID_DISCARD,
    CB_NON_ID_REPLACE_HEX,
    CB_NON_ID_TRANSLITERATE,
    CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
    CB_ILLEGAL_DISCARD | CB_NON_ID_TRANSLITERATE,
    CB_REPLACE_INVALID | CB_NON_ID_DISCARD,
    0x7FFF,  // every bit, the ones without an effect included
};

// The loop under test: the engine's through the descriptors, or the module's
// own with its fast path, which must give the same bytes and errors.
size_t (*current_loop)(generic_iconv_state *, const char **, size_t *, char **,
                       size_t *) = generic_iconv_by_descriptors;

// The fuzzer's proposals: taken from the tail of its input.
const uint8_t *proposal_src;
size_t proposal_src_len;

int fuzz_transliterate(unsigned *proposal, unsigned *proposal_len, const unsigned *ucs4, unsigned)
{
    if (proposal_src_len == 0)
        return 0;
    size_t n = (ucs4[0] + proposal_src[0]) % (GI_PROPOSAL_MAX + 2);  // one too many at times
    if (n == GI_PROPOSAL_MAX + 1) {
        *proposal_len = 4 * n;  // claims more than the buffer: must be ignored
        return 1;
    }
    for (size_t i = 0; i < n; i++)
        proposal[i] = proposal_src[(i + 1) % proposal_src_len] * 0x101u + (unsigned)i;
    *proposal_len = (unsigned)(4 * n);
    return 1;
}

// A compose table of UCS-2 incs, with entries that overlap, one that composes
// a character ISO-2022-CN lacks, and one that ends in a mark.
const compose_entry COMPOSE_TABLE[] = {
    {{'a', 'b', 0, 0}, 2, 0x4E2D},     {{'a', 'b', 'c', 0}, 3, 0x554A},
    {{'x', 'y', 'z', 'w'}, 4, 0x4E0F}, {{0x4E2D, 0x4E2D, 0, 0}, 2, 'Z'},
    {{'x', 0x4E2D, 0, 0}, 2, 0x0085},  {{'c', 0xFEFF, 0, 0}, 2, 'M'},
};
bool use_compose_table;

generic_iconv_state *open_state(int behavior)
{
    generic_iconv_state *st = open_engine_state(&ucs2le_desc, &iso2022cn_desc, behavior);
    st->transliterate_fn = fuzz_transliterate;
    if (use_compose_table) {
        st->compose_table = COMPOSE_TABLE;
        st->compose_table_len = sizeof COMPOSE_TABLE / sizeof COMPOSE_TABLE[0];
    }
    return st;
}

// Converts text with `room` bytes of output per call, the input given up to
// `cut` first; skips two bytes after EILSEQ as a caller would.
run_result run(const std::string &text, int behavior, size_t room, size_t cut)
{
    run_result r;
    generic_iconv_state *st = open_state(behavior);
    constexpr size_t max_room = 2 * (GI_OUT_INCS * 8 + 8);
    convert_calls(current_loop, st, text, room, cut, 2, max_room, 1, r);
    std::vector<char> buf;
    for (size_t this_room = room;; this_room *= 2) {
        CHECK(this_room <= max_room || this_room == room);
        buf.assign(this_room + 16, '\x5A');
        char *out = buf.data();
        size_t outleft = this_room;
        size_t ret = current_loop(st, nullptr, nullptr, &out, &outleft);
        for (size_t i = this_room; i < this_room + 16; i++)
            CHECK(buf[i] == '\x5A');
        r.out.append(buf.data(), this_room - outleft);
        if (ret != (size_t)-1)
            break;
        CHECK(errno == E2BIG);
    }
    close_engine_state(st);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const int behavior = BEHAVIORS[data[0] % (sizeof BEHAVIORS / sizeof BEHAVIORS[0])] |
                         (data[1] & 0x10 ? CB_ILLEGAL_RESTORE_HEX : 0) |
                         (data[1] & 0x20 ? CB_NON_ID_RESTORE_HEX : 0);
    use_compose_table = data[1] & 0x40;
    const size_t room = 1 + data[1] % 16;
    std::string text(reinterpret_cast<const char *>(data + 4), size - 4);
    const size_t cut = text.empty() ? 0 : data[2] % (text.size() + 1);
    proposal_src = data + 3;
    proposal_src_len = size - 3;

    current_loop = generic_iconv_by_descriptors;
    const run_result whole = run(text, behavior, 8 * text.size() * 24 + 64, text.size());
    const run_result squeezed = run(text, behavior, room, cut);
    // Hex text of a composed character shows only the bytes read for it in
    // its own call: with a compose table, a cut may change it.
    const bool cut_may_show =
        use_compose_table && (behavior & CB_NON_ID_REPLACE_HEX) && !(behavior & CB_NON_ID_DISCARD);
    if (!cut_may_show) {
        CHECK(whole.out == squeezed.out);
        CHECK(whole.errors == squeezed.errors);
    }
    current_loop = use_compose_table ? _generic_iconv : ucs2le_iso2022cn_iconv;
    const run_result module_whole = run(text, behavior, 8 * text.size() * 24 + 64, text.size());
    const run_result module_squeezed = run(text, behavior, room, cut);
    CHECK(module_whole.out == whole.out && module_whole.errors == whole.errors);
    CHECK(module_squeezed.out == squeezed.out && module_squeezed.errors == squeezed.errors);
    return 0;
}
