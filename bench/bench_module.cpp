// The module as a host runs it, side by side with the machine's two standard
// converters, all turning the same UCS-2LE text into ISO-2022-CN:
//
//   module/CORPUS  UCS-2LE%ISO2022-CN.so, loaded through the host library from
//                  this build's module directory; one conversion call for the
//                  text and the closing call
//   glibc/CORPUS   the C library's iconv, UCS-2LE to "ISO-2022-CN-EXT//IGNORE",
//                  and its closing call
//   icu/CORPUS     ICU's ISO-2022-CN-EXT converter from UTF-16, substituting
//                  "?" for what it cannot encode, flushed at the end of the text
//
// Each converter is opened once; every iteration converts the whole text into
// one output buffer large enough for it and ends the text. Throughput is in
// bytes of UCS-2LE input per second. The "unmapped" counter is the number of
// characters of the text that the converter cannot encode (and replaces or
// skips), found by offering it each distinct character of the text alone.
//
// The C library's converter in its //IGNORE mode is its fastest: it does not
// return at each unrepresentable character. It still ends a call that skipped
// anything with -1 and EILSEQ, so that result is not a failure here; the
// caller simply goes on with what is left of the input.
//
// ICU takes UTF-16 in the machine's byte order; on a little-endian machine the
// UCS-2LE text is that already, so ICU converts the very same bytes.
//
// Before the timed runs, the module's output is decoded with the C library's
// ISO-2022-CN-EXT decoder and compared with the input: every character must
// come back, or be the "?" that replaced a character counted as non-identical.
//
// The corpora are those bench/corpora.sh builds, read from $GI_BENCH_CORPORA
// (default: the bench-corpora directory of this build tree); a missing one is
// skipped with a message. With GI_BENCH_ONCE=CORPUS set, each converter runs
// exactly once on that corpus instead, for instruction counts under callgrind
// (see bench/run.sh).
#include <benchmark/benchmark.h>

#include <errno.h>
#include <iconv.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include "corpus_file.h"
#include "host/icv_host.h"
#include "so_after_designations.h"

namespace {

static_assert(sizeof(UChar) == 2, "ICU's code unit is the UCS-2 unit");

struct corpus {
    std::string name;
    std::vector<UChar> text;  // UCS-2LE in memory on this machine

    const char *bytes() const { return reinterpret_cast<const char *>(text.data()); }
    size_t size() const { return text.size() * sizeof(UChar); }
    // The longest ISO-2022-CN sequence of one character is 8 bytes (a
    // designation, a single shift and two code bytes), plus SI at the end.
    size_t out_room() const { return text.size() * 8 + 16; }
};

bool read_corpus(const std::string &dir, const char *name, corpus &c)
{
    std::vector<char> bytes;
    if (!read_corpus_bytes("bench_module", dir, name, bytes))
        return false;
    c.name = name;
    c.text.resize(bytes.size() / 2);
    for (size_t i = 0; i < c.text.size(); i++)
        c.text[i] = (UChar)((unsigned char)bytes[2 * i] | (unsigned char)bytes[2 * i + 1] << 8);
    return true;
}

// --- The three converters, each converting one whole text and ending it.
// Each returns the bytes written, or -1 on failure. Kept out of line so that
// callgrind can count each one alone.

__attribute__((noinline)) long module_text(icv_conv *cv, const corpus &c, std::vector<char> &out,
                                           size_t *non_identical)
{
    const char *in = c.bytes();
    size_t inleft = c.size();
    char *op = out.data();
    size_t outleft = out.size();
    const size_t r = icv_conv_convert(cv, &in, &inleft, &op, &outleft);
    if (r == (size_t)-1 || inleft != 0)
        return -1;
    if (icv_conv_reset(cv, &op, &outleft) == (size_t)-1)
        return -1;
    if (non_identical)
        *non_identical = r;
    return op - out.data();
}

__attribute__((noinline)) long glibc_text(iconv_t cd, const corpus &c, std::vector<char> &out)
{
    char *in = const_cast<char *>(c.bytes());
    size_t inleft = c.size();
    char *op = out.data();
    size_t outleft = out.size();
    while (inleft > 0) {
        const size_t before = inleft;
        if (iconv(cd, &in, &inleft, &op, &outleft) != (size_t)-1)
            break;
        // //IGNORE reports what it skipped only at the end of a call; the
        // input it left (if any) is still to be converted.
        if (errno != EILSEQ || inleft == before)
            return -1;
    }
    if (iconv(cd, nullptr, nullptr, &op, &outleft) == (size_t)-1)
        return -1;
    return op - out.data();
}

__attribute__((noinline)) long icu_text(UConverter *cnv, const corpus &c, std::vector<char> &out)
{
    ucnv_resetFromUnicode(cnv);
    const UChar *src = c.text.data();
    char *op = out.data();
    UErrorCode err = U_ZERO_ERROR;
    ucnv_fromUnicode(cnv, &op, out.data() + out.size(), &src, src + c.text.size(), nullptr, true,
                     &err);
    if (U_FAILURE(err) || src != c.text.data() + c.text.size())
        return -1;
    return op - out.data();
}

// --- Opening them.

struct peers {
    icv_module module{};
    bool module_loaded = false;
    icv_conv conv{};
    bool conv_open = false;
    iconv_t glibc = (iconv_t)-1;
    UConverter *icu = nullptr;
};

bool open_peers(peers &p)
{
    char err[ICV_HOST_ERR_MAX];
    if (icv_module_load(&p.module, GI_MODULE_DIR, "UCS-2LE", "ISO2022-CN", err, sizeof err) != 0) {
        fprintf(stderr, "bench_module: %s\n", err);
        return false;
    }
    p.module_loaded = true;
    if (icv_conv_open(&p.conv, &p.module, 0, err, sizeof err) != 0) {
        fprintf(stderr, "bench_module: %s\n", err);
        return false;
    }
    p.conv_open = true;
    // GI_BENCH_WRITING=REQ=VALUE[,REQ=VALUE...]: control requests made on the
    // module's conversion before it runs (the writing options, 0x200 up:
    // 0x208=1 the peer-friendly writing), for their cost under callgrind.
    if (const char *w = getenv("GI_BENCH_WRITING")) {
        for (const char *q = w; *q != '\0';) {
            char *end;
            const long req = strtol(q, &end, 0);
            int value = *end == '=' ? (int)strtol(end + 1, &end, 0) : 1;
            if (icv_conv_ctl(&p.conv, (int)req, &value) != 0) {
                fprintf(stderr, "bench_module: GI_BENCH_WRITING: request %#lx refused\n", req);
                return false;
            }
            q = *end == ',' ? end + 1 : end;
            if (*end != ',' && *end != '\0')
                return false;
        }
    }
    p.glibc = iconv_open("ISO-2022-CN-EXT//IGNORE", "UCS-2LE");
    if (p.glibc == (iconv_t)-1) {
        perror("bench_module: iconv_open ISO-2022-CN-EXT//IGNORE");
        return false;
    }
    UErrorCode uerr = U_ZERO_ERROR;
    p.icu = ucnv_open("ISO-2022-CN-EXT", &uerr);
    if (U_SUCCESS(uerr))
        ucnv_setFromUCallBack(p.icu, UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                              &uerr);
    if (U_SUCCESS(uerr))
        ucnv_setSubstChars(p.icu, "?", 1, &uerr);
    if (U_FAILURE(uerr)) {
        fprintf(stderr, "bench_module: ICU ISO-2022-CN-EXT: %s\n", u_errorName(uerr));
        return false;
    }
    return true;
}

void close_peers(peers &p)
{
    if (p.icu)
        ucnv_close(p.icu);
    if (p.glibc != (iconv_t)-1)
        iconv_close(p.glibc);
    if (p.conv_open)
        icv_conv_close(&p.conv);
    if (p.module_loaded)
        icv_module_unload(&p.module);
}

// --- Checking what they wrote.
//
// The text written is decoded with the C library and compared with the
// input. Three properties of the C library's decoders need help here; none of
// the helps changes what is checked:
//
//  - Its ISO-2022-CN decoder (glibc 2.36 at least) lets a designation of G1
//    take effect only at the next SO: a new SO set designated while the
//    stream is already in SO, as in "ESC $ ) A SO Ga ESC $ ) G z6", is read in
//    the old set, and the text fails to decode. That is the decoder's fault:
//    its own encoder writes exactly these bytes, and under ISO 2022 a
//    designation to G1 while G1 is invoked changes the set at once. So a
//    redundant SO goes after every such designation before decoding.
//  - Its ISO-2022-CN-EXT decoder knows CNS 11643 planes 1 to 7 only. A
//    character of a later plane (ESC $ + F with F past "M", then ESC O and
//    two code bytes) is decoded by its EUC-TW decoder instead, which knows
//    plane 15 as well.
//  - Its GB 2312 gives two cells other Unicode values than GB 18030 does,
//    which the module follows: 0x2124 is U+30FB there (U+00B7 here) and
//    0x212A is U+2015 (U+2014 here). Those count as the same character.

// Converts len bytes with cd and appends the UCS-2LE result; the conversion
// state carries over to the next piece.
bool decode_piece(iconv_t cd, const char *bytes, size_t len, std::vector<char> &out)
{
    char *in = const_cast<char *>(bytes);
    while (len > 0) {
        const size_t had = out.size();
        out.resize(had + 2 * len + 64);
        char *op = out.data() + had;
        size_t outleft = out.size() - had;
        const size_t r = iconv(cd, &in, &len, &op, &outleft);
        out.resize((size_t)(op - out.data()));
        if (r == (size_t)-1 && errno != E2BIG)
            return false;
    }
    return true;
}

// Decodes ISO-2022-CN(-EXT) with the C library. False if it is not valid.
bool decode_iso2022cn(const char *bytes, size_t len, std::vector<UChar> &text)
{
    iconv_t iso = iconv_open("UCS-2LE", "ISO-2022-CN-EXT");
    iconv_t euc = iconv_open("UCS-2LE", "EUC-TW");
    bool ok = iso != (iconv_t)-1 && euc != (iconv_t)-1;
    const std::string in = so_after_designations(std::string(bytes, len));
    const char *f = in.data();
    const size_t n = in.size();
    std::vector<char> out;
    size_t from = 0;
    for (size_t i = 0; ok && i + 7 < n; i++) {
        if (f[i] == 0x1B && f[i + 1] == '$' && f[i + 2] == '+' && f[i + 3] > 'M' &&
            f[i + 4] == 0x1B && f[i + 5] == 'O') {
            const int plane = f[i + 3] - 0x46;
            const char as_euc[4] = {(char)0x8E, (char)(0xA0 + plane), (char)(f[i + 6] | 0x80),
                                    (char)(f[i + 7] | 0x80)};
            ok = decode_piece(iso, f + from, i - from, out) && decode_piece(euc, as_euc, 4, out);
            i += 7;
            from = i + 1;
        }
    }
    ok = ok && decode_piece(iso, f + from, n - from, out);
    if (iso != (iconv_t)-1)
        iconv_close(iso);
    if (euc != (iconv_t)-1)
        iconv_close(euc);
    text.clear();
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        text.push_back((UChar)((unsigned char)out[i] | (unsigned char)out[i + 1] << 8));
    return ok;
}

bool same_gb2312_cell(UChar in, UChar back)
{
    return (in == 0x00B7 && back == 0x30FB) || (in == 0x2014 && back == 0x2015);
}

// Decodes what the module wrote for the text and compares it with the text:
// every character must come back (a GB 2312 cell mapped apart counts as
// itself), or be the "?" that replaced a character the module counted as
// non-identical.
bool module_output_decodes(const corpus &c, const std::vector<char> &out, long n,
                           size_t non_identical)
{
    std::vector<UChar> back;
    if (n < 0 || !decode_iso2022cn(out.data(), (size_t)n, back)) {
        fprintf(stderr, "bench_module: %s: the module's output is not valid ISO-2022-CN\n",
                c.name.c_str());
        return false;
    }
    size_t replaced = 0;
    size_t i = 0;
    for (; i < c.text.size() && i < back.size(); i++) {
        if (back[i] == c.text[i] || same_gb2312_cell(c.text[i], back[i]))
            continue;
        if (back[i] != u'?')
            break;
        replaced++;
    }
    if (i != c.text.size() || back.size() != c.text.size() || replaced != non_identical) {
        fprintf(stderr,
                "bench_module: %s: the module's output decodes to another text: it differs "
                "from character %zu on (of %zu, decoded %zu; %zu replaced, %zu counted)\n",
                c.name.c_str(), i, c.text.size(), back.size(), replaced, non_identical);
        return false;
    }
    return true;
}

// How many characters of the text each converter cannot encode (and so
// replaces or skips), found by offering it each distinct character alone.
// The peers do not agree with the module, nor with each other, on a few
// mappings, so this is how much of the text each one really converts.
struct unmapped_counts {
    size_t module = 0, glibc = 0, icu = 0;
};

bool count_unmapped(peers &p, const corpus &c, unmapped_counts &k)
{
    std::vector<size_t> seen(0x10000);
    for (UChar u : c.text)
        seen[u]++;
    iconv_t strict = iconv_open("ISO-2022-CN-EXT", "UCS-2LE");
    UErrorCode uerr = U_ZERO_ERROR;
    UConverter *icu = ucnv_open("ISO-2022-CN-EXT", &uerr);
    if (strict == (iconv_t)-1 || U_FAILURE(uerr)) {
        if (strict != (iconv_t)-1)
            iconv_close(strict);
        ucnv_close(icu);
        return false;
    }
    // Stop, rather than substitute, at what ICU cannot encode.
    ucnv_setFromUCallBack(icu, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &uerr);
    bool ok = U_SUCCESS(uerr);
    for (unsigned u = 0; ok && u < 0x10000; u++) {
        if (!seen[u])
            continue;
        const char in[2] = {(char)(u & 0xFF), (char)(u >> 8)};
        char out[32];

        const char *ip = in;
        size_t inleft = 2;
        char *op = out;
        size_t outleft = sizeof out;
        const size_t r = icv_conv_convert(&p.conv, &ip, &inleft, &op, &outleft);
        if (r != 0)
            k.module += seen[u];
        op = out;
        outleft = sizeof out;
        ok = icv_conv_reset(&p.conv, &op, &outleft) != (size_t)-1;

        char *gip = const_cast<char *>(in);
        inleft = 2;
        op = out;
        outleft = sizeof out;
        if (iconv(strict, &gip, &inleft, &op, &outleft) == (size_t)-1)
            k.glibc += seen[u];
        iconv(strict, nullptr, nullptr, nullptr, nullptr);

        const UChar uc = (UChar)u;
        uerr = U_ZERO_ERROR;
        ucnv_fromUChars(icu, out, sizeof out, &uc, 1, &uerr);
        if (U_FAILURE(uerr))
            k.icu += seen[u];
    }
    iconv_close(strict);
    ucnv_close(icu);
    return ok;
}

// Runs once before the timed runs: a benchmark of a wrong conversion would
// measure nothing.
bool check_corpus(peers &p, const corpus &c, unmapped_counts &k)
{
    std::vector<char> out(c.out_room());
    size_t non_identical = 0;
    const long n = module_text(&p.conv, c, out, &non_identical);
    if (!module_output_decodes(c, out, n, non_identical))
        return false;
    if (!count_unmapped(p, c, k) || k.module != non_identical) {
        fprintf(stderr, "bench_module: %s: cannot count the unmapped characters\n", c.name.c_str());
        return false;
    }
    fprintf(stderr,
            "bench_module: %s: %zu bytes, module output checked; characters not encoded: "
            "module %zu, glibc %zu, ICU %zu\n",
            c.name.c_str(), c.size(), k.module, k.glibc, k.icu);
    return true;
}

// --- The benchmarks.

struct bench_args {
    peers *p;
    const corpus *c;
    size_t unmapped;
};

void finish(benchmark::State &state, const bench_args &a)
{
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)a.c->size());
    state.counters["unmapped"] = (double)a.unmapped;
}

void bm_module(benchmark::State &state, bench_args a)
{
    std::vector<char> out(a.c->out_room());
    for (auto _ : state) {
        if (module_text(&a.p->conv, *a.c, out, nullptr) < 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    finish(state, a);
}

void bm_glibc(benchmark::State &state, bench_args a)
{
    std::vector<char> out(a.c->out_room());
    for (auto _ : state) {
        if (glibc_text(a.p->glibc, *a.c, out) < 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    finish(state, a);
}

void bm_icu(benchmark::State &state, bench_args a)
{
    std::vector<char> out(a.c->out_room());
    for (auto _ : state) {
        if (icu_text(a.p->icu, *a.c, out) < 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    finish(state, a);
}

int run_once(peers &p, const std::vector<corpus> &corpora, const char *name)
{
    for (const corpus &c : corpora) {
        if (c.name != name)
            continue;
        std::vector<char> out(c.out_room());
        const long m = module_text(&p.conv, c, out, nullptr);
        const long g = glibc_text(p.glibc, c, out);
        const long u = icu_text(p.icu, c, out);
        printf("%s: %zu bytes in; out: module %ld, glibc %ld, ICU %ld\n", name, c.size(), m, g, u);
        return m < 0 || g < 0 || u < 0;
    }
    fprintf(stderr, "bench_module: no corpus named %s\n", name);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    // Registered benchmarks keep pointers into these: fill them first.
    std::vector<corpus> corpora;
    const std::string dir = corpus_dir();
    for (const char *name : {"tech", "tech_tw", "prose", "verse"}) {
        corpus c;
        if (read_corpus(dir, name, c))
            corpora.push_back(std::move(c));
    }
    peers p;
    if (!open_peers(p)) {
        close_peers(p);
        return 1;
    }
    if (const char *once = getenv("GI_BENCH_ONCE")) {
        const int rc = run_once(p, corpora, once);
        close_peers(p);
        return rc;
    }
    if (corpora.empty()) {
        fprintf(stderr, "bench_module: no corpora in %s; nothing to measure\n", dir.c_str());
        close_peers(p);
        return 0;
    }

    for (const corpus &c : corpora) {
        unmapped_counts k;
        if (!check_corpus(p, c, k)) {
            close_peers(p);
            return 1;
        }
        benchmark::RegisterBenchmark(("module/" + c.name).c_str(), bm_module,
                                     bench_args{&p, &c, k.module})
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("glibc/" + c.name).c_str(), bm_glibc,
                                     bench_args{&p, &c, k.glibc})
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("icu/" + c.name).c_str(), bm_icu, bench_args{&p, &c, k.icu})
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        close_peers(p);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    close_peers(p);
    return 0;
}
