// Decoding ISO-2022-CN, side by side: the reverse module against the
// machine's two standard decoders, all reading the same bytes into UTF-16LE:
//
//   decode_module/CORPUS  ISO2022-CN%UCS-2LE.so, loaded through the host
//                         library from this build's module directory; one
//                         conversion call for the text and the closing call
//   decode_glibc/CORPUS   the C library's iconv, "ISO-2022-CN-EXT" to
//                         "UCS-2LE", and its closing call
//   decode_icu/CORPUS     ICU's ISO-2022-CN-EXT converter to UTF-16, flushed
//                         at the end of the text
//
// The ISO-2022-CN of each corpus is the forward module's output for it (the
// few characters of CNS 11643 planes beyond 7, which neither peer reads,
// replaced by "?" first), with a redundant SO after every G1 designation
// made while SO is in effect: the C library's decoder applies such a designation only at the
// next SO (where ISO 2022 applies it at once), so without the SO it would
// read another text than the other two. Throughput is in bytes of
// ISO-2022-CN input per second.
//
// Before the timed runs each decoder's output is compared with the corpus:
// every character must come back, or be a replacement for one of the few
// characters the decoder cannot read (counted in "unread").
//
// The corpora are those bench/corpora.sh builds (see bench_module.cpp). With
// GI_BENCH_ONCE=CORPUS set, each decoder runs exactly once on that corpus,
// for instruction counts under callgrind (see bench/run.sh).
//
// With GI_BENCH_BASELINE_MODULE_DIR naming the module directory of another
// build (an earlier commit's, say), its ISO2022-CN%UCS-2LE.so runs beside
// this build's as decode_baseline/CORPUS (decode_baseline_text under
// callgrind), so that the two are measured side by side in one run.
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
#include "encodings/ISO2022-CN.h"
#include "host/icv_host.h"
#include "so_after_designations.h"

namespace {

static_assert(sizeof(UChar) == 2, "ICU's code unit is the UCS-2 unit");

struct corpus {
    std::string name;
    std::vector<UChar> text;  // what the ISO-2022-CN stands for
    std::string iso;          // the ISO-2022-CN to decode
    size_t out_room() const { return iso.size() * 2 + 16; }
};

struct decoders {
    icv_module fwd{}, rev{};
    bool fwd_loaded = false, rev_loaded = false;
    icv_conv conv{};
    bool conv_open = false;
    icv_module base{};  // the baseline's module, when one is named
    icv_conv base_conv{};
    bool base_loaded = false, base_open = false;
    iconv_t glibc = (iconv_t)-1;
    UConverter *icu = nullptr;
};

// --- The three decoders, each reading one whole text and ending it; each
// returns the bytes of UTF-16LE written, or -1. Out of line for callgrind.

__attribute__((noinline)) long decode_module_text(icv_conv *cv, const corpus &c,
                                                  std::vector<char> &out)
{
    const char *in = c.iso.data();
    size_t inleft = c.iso.size();
    char *op = out.data();
    size_t outleft = out.size();
    if (icv_conv_convert(cv, &in, &inleft, &op, &outleft) == (size_t)-1 || inleft != 0)
        return -1;
    if (icv_conv_reset(cv, &op, &outleft) == (size_t)-1)
        return -1;
    return op - out.data();
}

// The same for the baseline's module, out of line under its own name (not
// folded into the function above, which it copies).
__attribute__((noinline, noipa)) long decode_baseline_text(icv_conv *cv, const corpus &c,
                                                           std::vector<char> &out)
{
    const char *in = c.iso.data();
    size_t inleft = c.iso.size();
    char *op = out.data();
    size_t outleft = out.size();
    if (icv_conv_convert(cv, &in, &inleft, &op, &outleft) == (size_t)-1 || inleft != 0)
        return -1;
    if (icv_conv_reset(cv, &op, &outleft) == (size_t)-1)
        return -1;
    return op - out.data();
}

__attribute__((noinline)) long decode_glibc_text(iconv_t cd, const corpus &c,
                                                 std::vector<char> &out)
{
    char *in = const_cast<char *>(c.iso.data());
    size_t inleft = c.iso.size();
    char *op = out.data();
    size_t outleft = out.size();
    if (iconv(cd, &in, &inleft, &op, &outleft) == (size_t)-1)
        return -1;
    if (iconv(cd, nullptr, nullptr, &op, &outleft) == (size_t)-1)
        return -1;
    return op - out.data();
}

__attribute__((noinline)) long decode_icu_text(UConverter *cnv, const corpus &c,
                                               std::vector<char> &out)
{
    ucnv_resetToUnicode(cnv);
    const char *src = c.iso.data();
    UChar *dst = reinterpret_cast<UChar *>(out.data());
    UChar *const start = dst;
    UErrorCode err = U_ZERO_ERROR;
    ucnv_toUnicode(cnv, &dst, start + out.size() / 2, &src, src + c.iso.size(), nullptr, true,
                   &err);
    if (U_FAILURE(err) || src != c.iso.data() + c.iso.size())
        return -1;
    return (dst - start) * 2;
}

bool load_corpus(decoders &d, const std::string &dir, const char *name, corpus &c)
{
    std::vector<char> bytes;
    if (!read_corpus_bytes("bench_reader", dir, name, bytes))
        return false;
    c.name = name;
    c.text.resize(bytes.size() / 2);
    memcpy(c.text.data(), bytes.data(), c.text.size() * 2);
    // Neither peer reads CNS 11643 planes beyond 7: their few characters
    // (7 in the prose corpus) become "?" before the text is encoded.
    for (UChar &u : c.text) {
        unsigned inc = 0;
        const unsigned ucs4 = u;
        if (ucs4_to_iso2022cn_inc(&inc, &ucs4, 4) == 4 && inc_charset(inc) > CS_CNS3 + 4)
            u = u'?';
    }
    memcpy(bytes.data(), c.text.data(), c.text.size() * 2);
    icv_conv enc;
    char err[ICV_HOST_ERR_MAX];
    if (icv_conv_open(&enc, &d.fwd, 0, err, sizeof err) != 0) {
        fprintf(stderr, "bench_reader: %s\n", err);
        return false;
    }
    std::string iso(bytes.size() * 4 + 16, '\0');
    const char *in = bytes.data();
    size_t inleft = bytes.size();
    char *op = iso.data();
    size_t outleft = iso.size();
    const bool ok = icv_conv_convert(&enc, &in, &inleft, &op, &outleft) != (size_t)-1 &&
                    icv_conv_reset(&enc, &op, &outleft) != (size_t)-1;
    icv_conv_close(&enc);
    if (!ok) {
        fprintf(stderr, "bench_reader: %s: cannot encode the corpus\n", name);
        return false;
    }
    iso.resize(iso.size() - outleft);
    c.iso = so_after_designations(iso);
    return true;
}

bool open_decoders(decoders &d)
{
    char err[ICV_HOST_ERR_MAX];
    if (icv_module_load(&d.fwd, GI_MODULE_DIR, "UCS-2LE", "ISO2022-CN", err, sizeof err) != 0 ||
        !(d.fwd_loaded = true) ||
        icv_module_load(&d.rev, GI_MODULE_DIR, "ISO2022-CN", "UCS-2LE", err, sizeof err) != 0 ||
        !(d.rev_loaded = true) || icv_conv_open(&d.conv, &d.rev, 0, err, sizeof err) != 0) {
        fprintf(stderr, "bench_reader: %s\n", err);
        return false;
    }
    d.conv_open = true;
    if (const char *base = getenv("GI_BENCH_BASELINE_MODULE_DIR"); base != nullptr && *base) {
        if (icv_module_load(&d.base, base, "ISO2022-CN", "UCS-2LE", err, sizeof err) != 0 ||
            !(d.base_loaded = true) ||
            icv_conv_open(&d.base_conv, &d.base, 0, err, sizeof err) != 0) {
            fprintf(stderr, "bench_reader: baseline: %s\n", err);
            return false;
        }
        d.base_open = true;
    }
    d.glibc = iconv_open("UCS-2LE", "ISO-2022-CN-EXT");
    if (d.glibc == (iconv_t)-1) {
        perror("bench_reader: iconv_open ISO-2022-CN-EXT");
        return false;
    }
    UErrorCode uerr = U_ZERO_ERROR;
    d.icu = ucnv_open("ISO-2022-CN-EXT", &uerr);
    if (U_FAILURE(uerr)) {
        fprintf(stderr, "bench_reader: ICU ISO-2022-CN-EXT: %s\n", u_errorName(uerr));
        return false;
    }
    return true;
}

void close_decoders(decoders &d)
{
    if (d.icu)
        ucnv_close(d.icu);
    if (d.glibc != (iconv_t)-1)
        iconv_close(d.glibc);
    if (d.conv_open)
        icv_conv_close(&d.conv);
    if (d.base_open)
        icv_conv_close(&d.base_conv);
    if (d.base_loaded)
        icv_module_unload(&d.base);
    if (d.rev_loaded)
        icv_module_unload(&d.rev);
    if (d.fwd_loaded)
        icv_module_unload(&d.fwd);
}

// Characters of the text that did not come back as themselves, or -1 when
// the decoded text is not the corpus with some characters replaced. The
// forward module wrote "?" for what it cannot represent, and the decoders
// write a replacement (or "?") for the few characters they do not read:
// CNS 11643 planes the C library's and ICU's tables lack, and where their
// tables and ours part (GB 2312 0x2124 and 0x212A, a few CNS cells).
long unread(const corpus &c, const std::vector<char> &out, long n)
{
    if (n < 0 || (size_t)n != c.text.size() * 2)
        return -1;
    long k = 0;
    for (size_t i = 0; i < c.text.size(); i++) {
        const UChar u = (UChar)((unsigned char)out[2 * i] | (unsigned char)out[2 * i + 1] << 8);
        k += u != c.text[i];
    }
    return k;
}

struct bench_args {
    decoders *d;
    const corpus *c;
    long unread;
};

void finish(benchmark::State &state, const bench_args &a)
{
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)a.c->iso.size());
    state.counters["unread"] = (double)a.unread;
}

template <typename F>
void run_decoder(benchmark::State &state, bench_args a, F decode)
{
    std::vector<char> out(a.c->out_room());
    for (auto _ : state) {
        if (decode(out) < 0) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    finish(state, a);
}

}  // namespace

int main(int argc, char **argv)
{
    decoders d;
    if (!open_decoders(d)) {
        close_decoders(d);
        return 1;
    }
    std::vector<corpus> corpora;
    const std::string dir = corpus_dir();
    for (const char *name : {"tech", "tech_tw", "prose", "verse"}) {
        corpus c;
        if (load_corpus(d, dir, name, c))
            corpora.push_back(std::move(c));
    }
    if (const char *once = getenv("GI_BENCH_ONCE")) {
        int rc = 1;
        for (const corpus &c : corpora) {
            if (c.name != once)
                continue;
            std::vector<char> out(c.out_room());
            const long m = decode_module_text(&d.conv, c, out);
            const long g = decode_glibc_text(d.glibc, c, out);
            const long u = decode_icu_text(d.icu, c, out);
            printf("%s: %zu bytes in; out: module %ld, glibc %ld, ICU %ld\n", once, c.iso.size(), m,
                   g, u);
            rc = m < 0 || g < 0 || u < 0;
            if (d.base_open) {
                const long b = decode_baseline_text(&d.base_conv, c, out);
                printf("%s: baseline module %ld\n", once, b);
                rc |= b < 0;
            }
        }
        close_decoders(d);
        return rc;
    }
    if (corpora.empty()) {
        fprintf(stderr, "bench_reader: no corpora in %s; nothing to measure\n", dir.c_str());
        close_decoders(d);
        return 0;
    }
    for (const corpus &c : corpora) {
        std::vector<char> out(c.out_room());
        const long m = unread(c, out, decode_module_text(&d.conv, c, out));
        const long g = unread(c, out, decode_glibc_text(d.glibc, c, out));
        const long u = unread(c, out, decode_icu_text(d.icu, c, out));
        fprintf(stderr,
                "bench_reader: %s: %zu bytes of ISO-2022-CN; characters not read back: module %ld, "
                "glibc %ld, ICU %ld\n",
                c.name.c_str(), c.iso.size(), m, g, u);
        if (m < 0 || g < 0 || u < 0) {
            fprintf(stderr, "bench_reader: %s: a decoder reads another text\n", c.name.c_str());
            close_decoders(d);
            return 1;
        }
        decoders *dp = &d;
        const corpus *cp = &c;
        benchmark::RegisterBenchmark(("decode_module/" + c.name).c_str(), [=](benchmark::State &s) {
            run_decoder(s, bench_args{dp, cp, m}, [&](std::vector<char> &o) {
                return decode_module_text(&dp->conv, *cp, o);
            });
        })->Unit(benchmark::kMillisecond);
        if (d.base_open) {
            const long b = unread(c, out, decode_baseline_text(&d.base_conv, c, out));
            if (b != m) {
                fprintf(stderr, "bench_reader: %s: the baseline reads another text\n",
                        c.name.c_str());
                close_decoders(d);
                return 1;
            }
            benchmark::RegisterBenchmark(("decode_baseline/" + c.name).c_str(), [=](benchmark::State
                                                                                        &s) {
                run_decoder(s, bench_args{dp, cp, b}, [&](std::vector<char> &o) {
                    return decode_baseline_text(&dp->base_conv, *cp, o);
                });
            })->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark(("decode_glibc/" + c.name).c_str(), [=](benchmark::State &s) {
            run_decoder(s, bench_args{dp, cp, g},
                        [&](std::vector<char> &o) { return decode_glibc_text(dp->glibc, *cp, o); });
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("decode_icu/" + c.name).c_str(), [=](benchmark::State &s) {
            run_decoder(s, bench_args{dp, cp, u},
                        [&](std::vector<char> &o) { return decode_icu_text(dp->icu, *cp, o); });
        })->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        close_decoders(d);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    close_decoders(d);
    return 0;
}
