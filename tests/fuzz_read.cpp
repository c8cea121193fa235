// Coverage-guided fuzzing of the ISO-2022-CN reader: the conversion
// ISO-2022-CN to UCS-2LE through the engine's loop and the reverse module's
// own, under every behaviour word and output room.
//
// Input layout: behaviour selector, output room, cut position, then the
// ISO-2022-CN bytes. Each input is converted twice, once with ample room in
// one call and once cut and squeezed, and must give the same bytes; no call
// may write past its room, and the pointers and counts must agree. Any
// failure aborts.
//
// A read takes the escape sequences in front of a character with it, while
// escapes that end the input of a call are read on their own; so where
// illegal input ends a call unhandled, or the text ends inside a sequence,
// the position of the error depends on the cut (it lies past those
// escapes). Where the runs end on an error they are compared up to it: the
// same output, the same kind of error, no earlier in the cut run; and where
// illegal input is handled, that error can only be the incomplete end, and
// the whole output is the same.
// The reverse module's own loop must give exactly what the engine's loop
// gives for the same cut and room, errors included.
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
#include "pairs/ISO2022-CN%UCS-2LE/iso2022cn_ucs2le_loop.h"

namespace {

const int BEHAVIORS[] = {
    0,
    CB_ILLEGAL_DISCARD,
    CB_REPLACE_INVALID,
    CB_ILLEGAL_REPLACE_HEX,
    CB_NON_ID_DISCARD,
    CB_NON_ID_REPLACE_HEX,
    CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
    CB_ILLEGAL_DISCARD | CB_NON_ID_REPLACE_HEX,
    CB_REPLACE_INVALID | CB_NON_ID_DISCARD,
    0x7FFF & ~(CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX),
    CB_LENIENT_READING,
    CB_LENIENT_READING | CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
    CB_LENIENT_READING | CB_ILLEGAL_DISCARD,
};
constexpr int ILLEGAL_HANDLED = CB_ILLEGAL_DISCARD | CB_REPLACE_INVALID | CB_ILLEGAL_REPLACE_HEX;

// The loop under test: the engine's through the descriptors, or the reverse
// module's own with its fast path.
size_t (*current_loop)(generic_iconv_state *, const char **, size_t *, char **,
                       size_t *) = generic_iconv_by_descriptors;

// Converts text with `room` bytes of output per call, the input given up to
// `cut` first; skips one byte after EILSEQ as a caller would. One character
// becomes at most the hex text of a 19-byte capture.
run_result run(const std::string &text, int behavior, size_t room, size_t cut)
{
    run_result r;
    generic_iconv_state *st = open_engine_state(&iso2022cn_desc, &ucs2le_desc, behavior);
    convert_calls(current_loop, st, text, room, cut, 1, 2 * (GI_OUT_INCS * 2 + 2), 2, r);
    // UCS-2LE has no shift state: the reset writes nothing.
    char end[4];
    char *op = end;
    size_t left = sizeof end;
    CHECK(current_loop(st, nullptr, nullptr, &op, &left) == 0 && op == end);
    close_engine_state(st);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int behavior = BEHAVIORS[data[0] % (sizeof BEHAVIORS / sizeof BEHAVIORS[0])];
    const size_t room = 1 + data[1] % 16;
    std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
    const size_t cut = text.empty() ? 0 : data[2] % (text.size() + 1);

    // Room for one call: at most 48 units an input byte, the hex text of an
    // illegal byte read in SO (its capture is the G1 designation, SO and the
    // byte; under lenient reading, where a CNS plane was designated into G0,
    // the plane's designation, SI, its single shift and the byte).
    const size_t ample = 2 * 48 * text.size() + 64;
    current_loop = generic_iconv_by_descriptors;
    const run_result whole = run(text, behavior, ample, text.size());
    const run_result squeezed = run(text, behavior, room, cut);
    current_loop = iso2022cn_ucs2le_iconv;
    const run_result module_whole = run(text, behavior, ample, text.size());
    const run_result module_squeezed = run(text, behavior, room, cut);
    CHECK(module_whole.out == whole.out && module_whole.errors == whole.errors);
    CHECK(module_squeezed.out == squeezed.out && module_squeezed.errors == squeezed.errors);
    if (whole.errors.empty() || squeezed.errors.empty()) {
        CHECK(whole.errors.empty() && squeezed.errors.empty());
        CHECK(whole.out == squeezed.out);
        return 0;
    }
    CHECK((whole.errors[0] & 3) == (squeezed.errors[0] & 3));
    CHECK(whole.errors[0] >> 2 <= squeezed.errors[0] >> 2);
    CHECK(whole.out_at_error[0] == squeezed.out_at_error[0]);
    CHECK(whole.out.compare(0, whole.out_at_error[0], squeezed.out, 0, whole.out_at_error[0]) == 0);
    if (behavior & ILLEGAL_HANDLED) {
        CHECK(whole.errors.size() == 1 && (whole.errors[0] & 3) == 0);  // EINVAL, at the end
        CHECK(whole.out == squeezed.out);
    }
    return 0;
}
