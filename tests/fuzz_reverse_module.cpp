// Coverage-guided fuzzing of the module ISO-2022-CN to UCS-2LE through its
// entry points, as a host calls them (the driver is fuzz_module_driver.h),
// with the real transliteration library, loaded by the engine itself.
//
// At the end: the same text converted with the same cuts and rooms but no
// control requests or resets gives exactly what one call with ample room
// gives; a caller gives up the text at illegal input that the behaviour word
// leaves to it (where the error lies after escape sequences depends on the
// cut, what was written before it does not). Without restored raw bytes the
// output is UCS-2LE, whole units; and where its characters all have an
// identical ISO-2022-CN form, that UCS-2LE written back by the forward
// conversion reads back the same.
#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "fuzz_module_driver.h"

using namespace fuzz_module;

namespace {

// One character becomes at most GI_OUT_INCS units (the hex text of the
// longest capture).
constexpr direction REVERSE = {0, GI_OUT_INCS * 2 + 2};

// The UCS-2LE text written back as ISO-2022-CN in one call and the closing
// reset; false if that is not lossless (an error, or a non-identical
// character).
bool write_back(const std::string &ucs2, std::string &iso)
{
    void *cd = generic_icv_open_pair(&ucs2le_desc, &iso2022cn_desc);
    CHECK(cd != (void *)-1);
    iso.assign(ucs2.size() * 4 + 8, '\0');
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in;
    if (!parse(data, size, in))
        return 0;
    const runs r = run_all(REVERSE, in);
    CHECK(r.with_requests.raw_bytes || r.with_requests.out.size() % 2 == 0);
    if (r.whole.raw_bytes)
        return 0;
    CHECK(r.whole.out.size() % 2 == 0);
    std::string iso;
    if (write_back(r.whole.out, iso)) {
        CHECK(iso2022cn_well_formed(iso));
        CHECK(run(REVERSE, 0, false, &ONE_CALL, 1, iso, false).out == r.whole.out);
    }
    return 0;
}
