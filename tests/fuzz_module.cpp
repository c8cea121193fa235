// Coverage-guided fuzzing of a module from a Unicode form to ISO-2022-CN
// through its entry points, as a host calls them (the driver is
// fuzz_module_driver.h), with the real transliteration library, loaded by
// the engine itself. The form is UCS-2LE, or what GI_FUZZ_UNICODE_FORM names
// (8: UTF-8, 16: UTF-16LE), the module whose glue the target links.
//
// The behaviour word's top bit, which has no meaning of its own, says that
// the text is ASCII, each byte one character of the form: hex text
// ("IL--41", "NI--4E") for the restoring behaviour bits comes cheaply that
// way.
//
// At the end: the output of the whole sequence is well-formed ISO-2022-CN,
// and the same text converted with the same cuts and rooms but no control
// requests or resets gives exactly what one call with ample room gives.
// Raw bytes of restored hex text are the caller's own: the output is
// ISO-2022-CN only without them.
#include "fuzz_module_driver.h"

using namespace fuzz_module;

namespace {

#ifndef GI_FUZZ_UNICODE_FORM
#define GI_FUZZ_UNICODE_FORM 2  // UCS-2LE
#endif
constexpr bool UTF8 = GI_FUZZ_UNICODE_FORM == 8;

// A caller skips a unit after illegal input (a byte of UTF-8). One character
// becomes at most the text of GI_OUT_INCS incs of up to eight bytes.
constexpr direction FORWARD = {UTF8 ? 1u : 2u, GI_OUT_INCS * 8 + 8};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in;
    if (!parse(data, size, in))
        return 0;
    if (in.behavior & 0x8000) {
        in.behavior &= 0x7FFF;
        if (!UTF8) {
            std::string wide;
            for (char c : in.text)
                wide += {c, '\0'};
            in.text = wide;
        }
    }
    const runs r = run_all(FORWARD, in);
    CHECK(r.with_requests.raw_bytes || r.with_requests.cut_off ||
          iso2022cn_well_formed(r.with_requests.out));
    CHECK(r.whole.raw_bytes || iso2022cn_well_formed(r.whole.out));
    return 0;
}
