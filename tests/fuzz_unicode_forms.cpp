// Coverage-guided fuzzing of the Unicode forms UTF-8, UTF-16LE and UCS-4LE
// through the engine, as the source and as the target of ISO-2022-CN, under
// every behaviour word and output room.
//
// Input layout: the form and the direction (low two bits: the form; the next
// bit: ISO-2022-CN to the form), the behaviour selector, the output room
// (low four bits; the next two add the hex-restoration bits), the cut
// position, then the text. Each text is converted twice, once with ample
// room in one call and once cut and squeezed, and must give the same bytes
// and errors (read from ISO-2022-CN, as the reader's fuzz target allows: up
// to the first error, where escapes before a cut move it); no call may write past its room, the pointers and counts must
// agree, and output in the form comes in whole units of it (but for bytes
// that hex restoration writes). Text read from
// a form and written back into it through UCS-4LE is the text again, where
// the text was legal. Any failure aborts.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-4.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "fuzz_engine_run.h"
#include "generic_iconv/generic_iconv.h"

namespace {

const int BEHAVIORS[] = {
    0,
    CB_ILLEGAL_DISCARD,
    CB_REPLACE_INVALID,
    CB_ILLEGAL_REPLACE_HEX,
    CB_NON_ID_DISCARD,
    CB_NON_ID_REPLACE_HEX,
    CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
    CB_REPLACE_INVALID | CB_NON_ID_DISCARD,
    0x7FFF,  // every bit, the ones without an effect included
};

struct form {
    const encoding_desc *desc;
    size_t unit;  // bytes every output in the form is a multiple of
};
const form FORMS[] = {{&utf8_desc, 1}, {&utf16le_desc, 2}, {&ucs4le_desc, 4}, {&utf8_desc, 1}};

// Converts text from `from` to `to` with `room` bytes of output per call,
// the input given up to `cut` first, skipping one byte after EILSEQ, and
// closes with the reset.
run_result run(const encoding_desc *from, const encoding_desc *to, const std::string &text,
               int behavior, size_t room, size_t cut, size_t unit)
{
    run_result r;
    generic_iconv_state *st = open_engine_state(from, to, behavior);
    constexpr size_t max_room = 2 * (GI_OUT_INCS * 8 + 8);
    convert_calls(_generic_iconv, st, text, room, cut, 1, max_room, unit, r);
    std::vector<char> buf;
    for (size_t this_room = room;; this_room *= 2) {
        CHECK(this_room <= max_room || this_room == room);
        buf.assign(this_room + 16, '\x5A');
        char *out = buf.data();
        size_t outleft = this_room;
        size_t ret = _generic_iconv(st, nullptr, nullptr, &out, &outleft);
        for (size_t i = this_room; i < this_room + 16; i++)
            CHECK(buf[i] == '\x5A');
        CHECK((this_room - outleft) % unit == 0);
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
    const form &f = FORMS[data[0] & 3];
    const bool into_form = data[0] & 4;
    const int behavior = BEHAVIORS[data[1] % (sizeof BEHAVIORS / sizeof BEHAVIORS[0])] |
                         (data[2] & 0x10 ? CB_ILLEGAL_RESTORE_HEX : 0) |
                         (data[2] & 0x20 ? CB_NON_ID_RESTORE_HEX : 0);
    const size_t room = 1 + data[2] % 16;
    const std::string text(reinterpret_cast<const char *>(data + 4), size - 4);
    const size_t cut = text.empty() ? 0 : data[3] % (text.size() + 1);

    const encoding_desc *from = into_form ? &iso2022cn_desc : f.desc;
    const encoding_desc *to = into_form ? f.desc : &iso2022cn_desc;
    // Restored bytes go out one by one, whatever the form.
    const size_t unit =
        into_form && !(behavior & (CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX)) ? f.unit : 1;
    const run_result whole =
        run(from, to, text, behavior, 8 * text.size() * 24 + 64, text.size(), unit);
    const run_result squeezed = run(from, to, text, behavior, room, cut, unit);
    if (!into_form || whole.errors.empty() || squeezed.errors.empty()) {
        CHECK(whole.out == squeezed.out);
        CHECK(whole.errors == squeezed.errors);
    } else {
        // The ISO-2022-CN reader takes the escapes in front of a character
        // with it, but reads those that end a call's input on their own: an
        // error after them lies past them in a cut run. The runs are the
        // same up to the first error, which is of one kind, no earlier in
        // the cut run; where illegal input is handled, that error can only
        // be the incomplete end, and the whole output is the same.
        CHECK((whole.errors[0] & 3) == (squeezed.errors[0] & 3));
        CHECK(whole.errors[0] >> 2 <= squeezed.errors[0] >> 2);
        CHECK(whole.out_at_error[0] == squeezed.out_at_error[0]);
        CHECK(whole.out.compare(0, whole.out_at_error[0], squeezed.out, 0, whole.out_at_error[0]) ==
              0);
        if (behavior & (CB_ILLEGAL_DISCARD | CB_REPLACE_INVALID | CB_ILLEGAL_REPLACE_HEX)) {
            CHECK(whole.errors.size() == 1 && (whole.errors[0] & 3) == 0);
            CHECK(whole.out == squeezed.out);
        }
    }

    // Legal text of the form, through UCS-4LE and back: itself, without the
    // marks the reader drops.
    if (!into_form) {
        const run_result ucs4 =
            run(f.desc, &ucs4le_desc, text, 0, 8 * text.size() + 64, text.size(), 4);
        if (ucs4.errors.empty()) {
            const run_result back = run(&ucs4le_desc, f.desc, ucs4.out, 0, 8 * text.size() + 64,
                                        ucs4.out.size(), f.unit);
            CHECK(back.errors.empty());
            const run_result again =
                run(f.desc, &ucs4le_desc, back.out, 0, 8 * text.size() + 64, back.out.size(), 4);
            CHECK(again.out == ucs4.out);
            CHECK(back.out.size() <= text.size());
        }
    }
    return 0;
}
