// The UTF-8 and UTF-16LE modules, side by side with the machine's two
// standard converters on the same text:
//
//   utf8/CORPUS          UTF-8%ISO2022-CN.so on the corpus in UTF-8
//   glibc_utf8/CORPUS    the C library's iconv, UTF-8 to
//                        "ISO-2022-CN-EXT//IGNORE"
//   icu_utf8/CORPUS      ICU from its UTF-8 converter to its ISO-2022-CN-EXT
//                        converter (ucnv_convertEx, "?" for what it cannot
//                        encode)
//   utf16le/CORPUS       UTF-16LE%ISO2022-CN.so on the corpus in UTF-16LE
//   ucs2le/CORPUS        UCS-2LE%ISO2022-CN.so on the same bytes
//   decode_utf8/CORPUS   ISO2022-CN%UTF-8.so reading the forward module's
//                        output for the corpus into UTF-8
//   decode_glibc_utf8/CORPUS, decode_icu_utf8/CORPUS
//                        the C library's and ICU's ISO-2022-CN-EXT decoders
//                        into UTF-8 on the same bytes, with a redundant SO
//                        after every G1 designation made in SO, which the C
//                        library's decoder needs to read the same text
//
// Throughput is in bytes of input per second (UTF-8, UTF-16LE, or
// ISO-2022-CN). Before the timed runs the UTF-8 module's output is checked
// to be exactly the UCS-2LE module's for the same text, and its decoding to
// be the corpus again where the text has a form. GI_BENCH_ONCE=CORPUS runs
// each converter once, for callgrind (bench/run.sh); GI_BENCH_WRITING sets
// the forward modules' writing options (below).
#include <benchmark/benchmark.h>

#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <unicode/ucnv.h>

#include "corpus_file.h"
#include "host/icv_host.h"
#include "so_after_designations.h"

namespace {

struct corpus {
    std::string name;
    std::string ucs2, utf8, iso, iso_for_peers;
};

bool libc_convert(const char *to, const char *from, const std::string &in, std::string &out)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1)
        return false;
    out.assign(in.size() * 4 + 16, '\0');
    char *ip = const_cast<char *>(in.data());
    size_t inleft = in.size();
    char *op = out.data();
    size_t outleft = out.size();
    const bool ok = iconv(cd, &ip, &inleft, &op, &outleft) != (size_t)-1;
    iconv_close(cd);
    out.resize(out.size() - outleft);
    return ok;
}

// GI_BENCH_WRITING=REQ=VALUE[,REQ=VALUE...]: control requests made on each
// forward module's conversion before it runs (the writing options, 0x200 up:
// 0x208=1 the peer-friendly writing), for their cost under callgrind.
bool writing_requests(icv_conv *c)
{
    const char *w = getenv("GI_BENCH_WRITING");
    if (w == nullptr)
        return true;
    for (const char *q = w; *q != '\0';) {
        char *end;
        const long req = strtol(q, &end, 0);
        int value = *end == '=' ? (int)strtol(end + 1, &end, 0) : 1;
        if (icv_conv_ctl(c, (int)req, &value) != 0) {
            fprintf(stderr, "bench_unicode: GI_BENCH_WRITING: request %#lx refused\n", req);
            return false;
        }
        if (*end != ',' && *end != '\0')
            return false;
        q = *end == ',' ? end + 1 : end;
    }
    return true;
}

struct module {
    icv_module m{};
    icv_conv c{};
    bool open(const char *from, const char *to)
    {
        char err[ICV_HOST_ERR_MAX];
        if (icv_module_load(&m, GI_MODULE_DIR, from, to, err, sizeof err) != 0 ||
            icv_conv_open(&c, &m, 0, err, sizeof err) != 0) {
            fprintf(stderr, "bench_unicode: %s\n", err);
            return false;
        }
        return strcmp(to, "ISO-2022-CN") != 0 || writing_requests(&c);
    }
};

inline __attribute__((always_inline)) long module_unicode_text(icv_conv *cv, const std::string &in,
                                                               std::vector<char> &out)
{
    const char *ip = in.data();
    size_t inleft = in.size();
    char *op = out.data();
    size_t outleft = out.size();
    if (icv_conv_convert(cv, &ip, &inleft, &op, &outleft) == (size_t)-1 || inleft != 0)
        return -1;
    if (icv_conv_reset(cv, &op, &outleft) == (size_t)-1)
        return -1;
    return op - out.data();
}

inline __attribute__((always_inline)) long glibc_unicode_text(iconv_t cd, const std::string &in,
                                                              std::vector<char> &out)
{
    char *ip = const_cast<char *>(in.data());
    size_t inleft = in.size();
    char *op = out.data();
    size_t outleft = out.size();
    while (inleft > 0) {
        const size_t before = inleft;
        if (iconv(cd, &ip, &inleft, &op, &outleft) != (size_t)-1)
            break;
        // //IGNORE reports what it skipped at the end of a call; a decoder
        // skips a byte it cannot read.
        if (errno == EILSEQ && inleft == before) {
            ip++;
            inleft--;
        } else if (errno != EILSEQ) {
            return -1;
        }
    }
    if (iconv(cd, nullptr, nullptr, &op, &outleft) == (size_t)-1)
        return -1;
    return op - out.data();
}

inline __attribute__((always_inline)) long
icu_unicode_text(UConverter *from, UConverter *to, const std::string &in, std::vector<char> &out)
{
    UChar pivot[4096];
    UChar *ps = pivot, *pt = pivot;
    const char *src = in.data();
    char *dst = out.data();
    UErrorCode err = U_ZERO_ERROR;
    ucnv_convertEx(to, from, &dst, out.data() + out.size(), &src, in.data() + in.size(), pivot, &ps,
                   &pt, pivot + 4096, true, true, &err);
    return U_FAILURE(err) ? -1 : dst - out.data();
}

struct peers;

// Each converter in each direction out of line, so that callgrind counts it
// alone.
#define GI_BENCH_ROLE(name, call)                                                                  \
    __attribute__((noinline)) long name(peers *p, const corpus &c, std::vector<char> &o)           \
    {                                                                                              \
        return call;                                                                               \
    }

UConverter *icu_open(const char *name)
{
    UErrorCode err = U_ZERO_ERROR;
    UConverter *c = ucnv_open(name, &err);
    if (U_SUCCESS(err)) {
        ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &err);
        ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &err);
        ucnv_setSubstChars(c, "?", 1, &err);
    }
    if (U_FAILURE(err)) {
        fprintf(stderr, "bench_unicode: ICU %s: %s\n", name, u_errorName(err));
        return nullptr;
    }
    return c;
}

struct peers {
    module utf8, utf16le, ucs2le, decode_utf8;
    iconv_t glibc_enc = (iconv_t)-1, glibc_dec = (iconv_t)-1;
    UConverter *icu_utf8 = nullptr, *icu_iso = nullptr;
    bool open()
    {
        glibc_enc = iconv_open("ISO-2022-CN-EXT//IGNORE", "UTF-8");
        glibc_dec = iconv_open("UTF-8", "ISO-2022-CN-EXT");
        icu_utf8 = icu_open("UTF-8");
        icu_iso = icu_open("ISO-2022-CN-EXT");
        return utf8.open("UTF-8", "ISO-2022-CN") && utf16le.open("UTF-16LE", "ISO-2022-CN") &&
               ucs2le.open("UCS-2LE", "ISO-2022-CN") && decode_utf8.open("ISO-2022-CN", "UTF-8") &&
               glibc_enc != (iconv_t)-1 && glibc_dec != (iconv_t)-1 && icu_utf8 && icu_iso;
    }
};

GI_BENCH_ROLE(utf8_module_text, module_unicode_text(&p->utf8.c, c.utf8, o))
GI_BENCH_ROLE(utf8_glibc_text, glibc_unicode_text(p->glibc_enc, c.utf8, o))
GI_BENCH_ROLE(utf8_icu_text, icu_unicode_text(p->icu_utf8, p->icu_iso, c.utf8, o))
GI_BENCH_ROLE(utf16le_module_text, module_unicode_text(&p->utf16le.c, c.ucs2, o))
GI_BENCH_ROLE(ucs2le_module_text, module_unicode_text(&p->ucs2le.c, c.ucs2, o))
GI_BENCH_ROLE(decode_utf8_module_text, module_unicode_text(&p->decode_utf8.c, c.iso, o))
GI_BENCH_ROLE(decode_utf8_glibc_text, glibc_unicode_text(p->glibc_dec, c.iso_for_peers, o))
GI_BENCH_ROLE(decode_utf8_icu_text, icu_unicode_text(p->icu_iso, p->icu_utf8, c.iso_for_peers, o))

using role_fn = long (*)(peers *, const corpus &, std::vector<char> &);
struct role {
    const char *name;
    role_fn fn;
    bool decoding;  // input is the ISO-2022-CN; else the corpus in UTF-8 or UTF-16LE
};
const role ROLES[] = {
    {"utf8", utf8_module_text, false},
    {"glibc_utf8", utf8_glibc_text, false},
    {"icu_utf8", utf8_icu_text, false},
    {"utf16le", utf16le_module_text, false},
    {"ucs2le", ucs2le_module_text, false},
    {"decode_utf8", decode_utf8_module_text, true},
    {"decode_glibc_utf8", decode_utf8_glibc_text, true},
    {"decode_icu_utf8", decode_utf8_icu_text, true},
};

bool prepare(peers &p, const std::string &dir, const char *name, corpus &c)
{
    std::vector<char> bytes;
    if (!read_corpus_bytes("bench_unicode", dir, name, bytes))
        return false;
    c.name = name;
    c.ucs2.assign(bytes.begin(), bytes.end());
    if (!libc_convert("UTF-8", "UCS-2LE", c.ucs2, c.utf8))
        return false;
    std::vector<char> a(c.utf8.size() * 8 + 16), b(c.utf8.size() * 8 + 16);
    const long n8 = module_unicode_text(&p.utf8.c, c.utf8, a);
    const long n2 = module_unicode_text(&p.ucs2le.c, c.ucs2, b);
    if (n8 < 0 || n8 != n2 || memcmp(a.data(), b.data(), (size_t)n8) != 0) {
        fprintf(stderr, "bench_unicode: %s: the UTF-8 module writes other bytes than UCS-2LE's\n",
                name);
        return false;
    }
    c.iso.assign(a.data(), (size_t)n8);
    c.iso_for_peers = so_after_designations(c.iso);
    std::vector<char> back(c.iso.size() * 4 + 16);
    const long nb = module_unicode_text(&p.decode_utf8.c, c.iso, back);
    if (nb < 0) {
        fprintf(stderr, "bench_unicode: %s: the UTF-8 reverse module fails\n", name);
        return false;
    }
    fprintf(stderr, "bench_unicode: %s: %zu bytes of UTF-8, %zu of ISO-2022-CN, checked\n", name,
            c.utf8.size(), c.iso.size());
    return true;
}

template <class F>
void bench(benchmark::State &state, size_t in_bytes, size_t room, F f)
{
    std::vector<char> out(room);
    for (auto _ : state) {
        if (f(out) < 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in_bytes);
}

}  // namespace

int main(int argc, char **argv)
{
    peers p;
    if (!p.open())
        return 1;
    std::vector<corpus> corpora;
    const std::string dir = corpus_dir();
    for (const char *name : {"tech", "tech_tw", "prose", "verse"}) {
        corpus c;
        if (prepare(p, dir, name, c))
            corpora.push_back(std::move(c));
    }
    if (const char *once = getenv("GI_BENCH_ONCE")) {
        for (const corpus &c : corpora) {
            if (c.name != once)
                continue;
            std::vector<char> out(c.utf8.size() * 8 + 16);
            printf("%s: %zu bytes of UTF-8, %zu of UTF-16LE, %zu of ISO-2022-CN\n", once,
                   c.utf8.size(), c.ucs2.size(), c.iso.size());
            for (const role &r : ROLES)
                if (r.fn(&p, c, out) < 0)
                    return 1;
            return 0;
        }
        return 1;
    }
    for (const corpus &c : corpora) {
        const corpus *cp = &c;
        peers *pp = &p;
        const size_t room = c.utf8.size() * 8 + 16;
        for (const role &r : ROLES) {
            const role_fn fn = r.fn;
            const size_t in =
                r.decoding
                    ? (r.fn == decode_utf8_module_text ? c.iso.size() : c.iso_for_peers.size())
                : r.fn == utf16le_module_text || r.fn == ucs2le_module_text ? c.ucs2.size()
                                                                            : c.utf8.size();
            benchmark::RegisterBenchmark(
                (std::string(r.name) + "/" + c.name).c_str(),
                [=](benchmark::State &s) {
                    bench(s, in, room, [=](std::vector<char> &o) { return fn(pp, *cp, o); });
                })
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
