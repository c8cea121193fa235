// Fuzz target: the bridge through the C library's own iconv(3). Chains into
// and out of our names (ISO-2022-CN-GI and, under the override directory,
// ISO-2022-CN) from UCS-2LE, UTF-8, UTF-16, UCS-4 and single-byte encodings,
// with and without //IGNORE and //TRANSLIT; one call over the whole input
// with ample room, then the same text in random pieces and rooms (each room
// an allocation of its own, so that the sanitizer sees a write past it), and
// the flush in small rooms. The bridge and the modules it loads are built for
// this target with the fuzzer's coverage instrumentation.
//
// Input: byte 0 picks the pair and the suffix, byte 1 seeds the pieces and
// rooms; the rest is the text.
#include <dlfcn.h>
#include <errno.h>
#include <iconv.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const char *const OTHERS[] = {"UCS-2LE", "UTF-8", "UTF-16", "UCS-4", "ISO-8859-1", "CP1252"};
const char *const SUFFIXES[] = {"", "//IGNORE", "//TRANSLIT", "//TRANSLIT//IGNORE"};

struct outcome {
    std::string out;
    bool error = false;  // any EILSEQ or EINVAL, or a failed flush
};

// Small steady random numbers from a seed byte.
struct rng {
    uint32_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

// One call of iconv into a room of exactly `room` bytes of its own.
size_t call(iconv_t cd, char **in, size_t *inleft, std::string *got, size_t room, int *err)
{
    char *buf = static_cast<char *>(malloc(room ? room : 1));
    char *o = buf;
    size_t left = room;
    errno = 0;
    const size_t r =
        in != nullptr ? iconv(cd, in, inleft, &o, &left) : iconv(cd, nullptr, nullptr, &o, &left);
    *err = r == (size_t)-1 ? errno : 0;
    if ((size_t)(o - buf) + left != room)
        abort();  // pointer and count disagree
    got->append(buf, o);
    free(buf);
    return r;
}

outcome convert(const char *to, const char *from, const std::string &text, bool pieces,
                uint32_t seed)
{
    outcome res;
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1)
        abort();  // every pair of the list is reachable
    rng g{seed * 2654435761u | 1};
    std::string pending;
    size_t pos = 0;
    for (int guard = 0; guard < 100000; guard++) {
        if (pieces) {
            const size_t n = std::min<size_t>(text.size() - pos, g.next() % 9);
            pending += text.substr(pos, n);
            pos += n;
        } else {
            pending += text.substr(pos);
            pos = text.size();
        }
        char *in = pending.data();
        size_t inleft = pending.size();
        const size_t room = pieces ? g.next() % 24 : 4 * text.size() + 64;
        int err = 0;
        call(cd, &in, &inleft, &res.out, room, &err);
        pending.erase(0, (size_t)(in - pending.data()));
        if (err == EILSEQ) {
            // Without //IGNORE the call stops at the illegal byte: a caller
            // skips it.
            res.error = true;
            if (!pending.empty())
                pending.erase(0, 1);
        } else if (err == EINVAL) {
            if (pos == text.size()) {
                res.error = true;
                break;
            }
        } else if (err == 0 && pos == text.size() && pending.empty()) {
            break;
        } else if (err != 0 && err != E2BIG) {
            abort();
        }
        if (pos == text.size() && pending.empty())
            break;
    }
    // The flush, in small rooms until it fits.
    for (size_t room = 0;; room++) {
        int err = 0;
        const size_t r = call(cd, nullptr, nullptr, &res.out, pieces ? room : 64, &err);
        if (r != (size_t)-1)
            break;
        if (err != E2BIG || room > 64) {
            res.error = true;
            break;
        }
    }
    iconv_close(cd);
    return res;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Before the C library reads its configuration, which it does once.
    setenv("GCONV_PATH", GI_FUZZ_GCONV_DIRS, 1);
    // The C library unloads a step's module at iconv_close: the fuzzer's
    // counters in it must outlive that. Loaded here first, never unloaded.
    for (const char *path :
         {GI_FUZZ_MODULE_DIR "/gconv/ISO2022CN-GI.so", GI_FUZZ_MODULE_DIR "/UCS-2LE%ISO2022-CN.so",
          GI_FUZZ_MODULE_DIR "/ISO2022-CN%UCS-2LE.so"}) {
        if (dlopen(path, RTLD_NOW | RTLD_NODELETE) == nullptr)
            abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    const unsigned pick = data[0];
    const uint32_t seed = data[1];
    const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    const char *other = OTHERS[pick % 6];
    const char *suffix = SUFFIXES[(pick / 6) % 4];
    const bool decode = (pick / 24) % 2;
    const char *ours = (pick / 48) % 2 ? "ISO-2022-CN-GI" : "ISO-2022-CN";
    const std::string to = std::string(decode ? other : ours) + suffix;
    const char *from = decode ? ours : other;

    const outcome whole = convert(to.c_str(), from, text, false, seed);
    const outcome cut = convert(to.c_str(), from, text, true, seed);
    // Where our module is the first step, or the only one, a text that
    // converts without error gives the same bytes whatever the pieces. (A
    // chain into our module through the C library's UCS-2 step is left out:
    // that step drops characters beyond U+FFFF and rewinds by a ratio when
    // the next step stops early, which no piece size of ours can help.)
    const bool first_step = decode || strcmp(other, "UCS-2LE") == 0;
    if (first_step && !whole.error && !cut.error && whole.out != cut.out)
        abort();
    return 0;
}
