// Coverage-guided fuzzing of a module from ISO-2022-CN to a Unicode form
// through its entry points, as a host calls them (the driver is
// fuzz_module_driver.h), with the real transliteration library, loaded by
// the engine itself. The form is UCS-2LE, or what GI_FUZZ_UNICODE_FORM names
// (8: UTF-8, 16: UTF-16LE), the module whose glue the target links.
//
// At the end: the same text converted with the same cuts and rooms but no
// control requests or resets gives exactly what one call with ample room
// gives; a caller gives up the text at illegal input that the behaviour word
// leaves to it (where the error lies after escape sequences depends on the
// cut, what was written before it does not). Without restored raw bytes the
// output is whole units of the form; and where its characters all have an
// identical ISO-2022-CN form, that text written back by the forward
// conversion reads back the same.
#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-8.h"
#include "fuzz_module_driver.h"

using namespace fuzz_module;

namespace {

#ifndef GI_FUZZ_UNICODE_FORM
#define GI_FUZZ_UNICODE_FORM 2  // UCS-2LE
#endif
const encoding_desc *const FORM = GI_FUZZ_UNICODE_FORM == 8    ? &utf8_desc
                                  : GI_FUZZ_UNICODE_FORM == 16 ? &utf16le_desc
                                                               : &ucs2le_desc;
// Bytes of a unit of the form.
constexpr size_t UNIT = GI_FUZZ_UNICODE_FORM == 8 ? 1 : 2;

// One character becomes at most GI_OUT_INCS characters (the hex text of the
// longest capture), two bytes each in UCS-2LE, up to four in UTF-8 or
// UTF-16LE.
constexpr size_t WIDEST = GI_FUZZ_UNICODE_FORM == 2 ? 2 : 4;
constexpr direction REVERSE = {0, GI_OUT_INCS *WIDEST + WIDEST};

// The text written back as ISO-2022-CN in one call and the closing reset;
// false if that is not lossless (an error, or a non-identical character).
bool write_back(const std::string &ucs2, std::string &iso)
{
    void *cd = generic_icv_open_pair(FORM, &iso2022cn_desc);
    CHECK(cd != (void *)-1);
    iso.assign(ucs2.size() * 8 + 8, '\0');
    const char *ip = ucs2.data();
    size_t inleft = ucs2.size();
    char *op = iso.data();
    size_t outleft = iso.size();
    bool ok = _icv_iconv(cd, &ip, &inleft, &op, &outleft) == 0;
    CHECK(!ok || inleft == 0);
    ok = _icv_iconv(cd, nullptr, nullptr, &op, &outleft) == 0 && ok;
    _icv_close(cd);
    iso.resize(iso.size() - outleft);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in;
    if (!parse(data, size, in))
        return 0;
    const runs r = run_all(REVERSE, in);
    CHECK(r.with_requests.raw_bytes || r.with_requests.out.size() % UNIT == 0);
    if (r.whole.raw_bytes)
        return 0;
    CHECK(r.whole.out.size() % UNIT == 0);
    std::string iso;
    if (write_back(r.whole.out, iso)) {
        CHECK(iso2022cn_well_formed(iso));
        CHECK(run(REVERSE, 0, false, &ONE_CALL, 1, iso, false).out == r.whole.out);
    }
    return 0;
}
