// The runs' ASCII steps at both vector widths, side by side in one process:
//
//   to_iso2022cn/TEXT    the UCS-2LE module's own loop (with its runs)
//                        converting TEXT into ISO-2022-CN
//   from_iso2022cn/TEXT  the reverse module's own loop decoding that
//                        ISO-2022-CN into UCS-2LE
//   utf8_to_iso2022cn/TEXT, iso2022cn_to_utf8/TEXT
//                        the same for the UTF-8 modules, on TEXT in UTF-8
//
// each at both widths: sse2 (the runs' 16-byte steps alone) and wide (the
// machine's widest, 32-byte AVX2 steps where it has them: the modules' choice
// at load). TEXT is one of the corpora of bench/corpora.sh ($GI_BENCH_CORPORA,
// a missing one skipped), or one of the texts made here, 1 MiB of UCS-2LE:
//   ascii        lines of 72 ASCII characters, nothing else
//   ascii_after  the same after one Chinese character, so that every line
//                owes the set's designation and a line feed ends each run
//   ascii_short  words of 1 to 12 ASCII characters between Chinese ones,
//                where a wide step should never be tried
//
// The UTF-16LE modules' runs are these runs over the same units. Each
// iteration is one call over the whole text into a buffer that holds the
// output, then the closing call, at each width. Run with repetitions; the
// median of wide_over_sse2 is the figure.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "corpus_file.h"
#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "encodings/UTF-8.h"
#include "engine_fixture.h"
#include "generic_iconv/gi_vector.h"
#include "pairs/ISO2022-CN%UCS-2LE/iso2022cn_ucs2le_loop.h"
#include "pairs/ISO2022-CN%UTF-8/iso2022cn_utf8_loop.h"
#include "pairs/UCS-2LE%ISO2022-CN/ucs2le_iso2022cn_loop.h"
#include "pairs/UTF-8%ISO2022-CN/utf8_iso2022cn_loop.h"

namespace {

using loop_fn = size_t (*)(generic_iconv_state *, const char **, size_t *, char **, size_t *);

struct text {
    std::string name;
    std::string ucs2le;  // UCS-2LE
    std::string utf8;    // the same in UTF-8
    std::string iso;     // the forward loop's ISO-2022-CN of it
};

// The UTF-8 of UCS-2LE text without surrogates (the corpora have none).
std::string utf8_of(const std::string &ucs2le)
{
    std::string s;
    for (size_t i = 0; i + 1 < ucs2le.size(); i += 2) {
        const unsigned u = (unsigned char)ucs2le[i] | (unsigned char)ucs2le[i + 1] << 8;
        if (u < 0x80) {
            s += (char)u;
        } else if (u < 0x800) {
            s += (char)(0xC0 | u >> 6);
            s += (char)(0x80 | (u & 0x3F));
        } else {
            s += (char)(0xE0 | u >> 12);
            s += (char)(0x80 | (u >> 6 & 0x3F));
            s += (char)(0x80 | (u & 0x3F));
        }
    }
    return s;
}

void put_unit(std::string &s, unsigned u)
{
    s += (char)(u & 0xFF);
    s += (char)(u >> 8);
}

std::string made_text(const std::string &name)
{
    std::mt19937 rng(72);
    std::string s;
    const size_t bytes = 1 << 20;
    if (name == "ascii_after")
        put_unit(s, 0x4E2D);
    while (s.size() < bytes) {
        if (name == "ascii_short") {
            for (unsigned n = 1 + rng() % 12; n > 0; n--)
                put_unit(s, 'a' + rng() % 26);
            put_unit(s, 0x4E00 + rng() % 0x100);
            continue;
        }
        for (int i = 0; i < 72; i++)
            put_unit(s, 0x20 + rng() % 0x5F);
        put_unit(s, '\n');
    }
    return s;
}

// One call over the input into a buffer of `room`, then the closing call.
size_t convert(loop_fn loop, generic_iconv_state *st, const std::string &in, char *buf, size_t room)
{
    const char *ip = in.data();
    size_t il = in.size();
    char *op = buf;
    size_t ol = room;
    loop(st, &ip, &il, &op, &ol);
    loop(st, nullptr, nullptr, &op, &ol);
    return room - ol;
}

// Both widths, taking turns call by call (the first of each pair of calls
// alternates), each call timed on its own: on a shared machine a slow spell
// falls on both sides alike. Counters: wide_over_sse2, the time of the
// 16-byte steps over that of the machine's widest (above 1 the wide steps
// are faster), and the throughput of each in MB of input per second.
void bm_widths(benchmark::State &state, loop_fn loop, const encoding_desc *from,
               const encoding_desc *to, const std::string *in)
{
    std::vector<char> buf(in->size() * 8 + 64);
    generic_iconv_state *st = open_state(from, to, 0);
    const unsigned was = gi_vector_bytes;
    const unsigned widths[2] = {16, 32};
    double seconds[2] = {0, 0};
    bool first = false;
    for (auto _ : state) {
        for (int k = 0; k < 2; k++) {
            const int w = k ^ (int)first;
            gi_set_vector_bytes(widths[w]);
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(convert(loop, st, *in, buf.data(), buf.size()));
            benchmark::ClobberMemory();
            seconds[w] +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        first = !first;
    }
    gi_set_vector_bytes(was);
    close_state(st);
    const double bytes = (double)state.iterations() * (double)in->size();
    state.counters["wide_over_sse2"] = seconds[0] / seconds[1];
    state.counters["sse2_MBps"] = bytes / seconds[0] / 1e6;
    state.counters["wide_MBps"] = bytes / seconds[1] / 1e6;
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    static std::vector<text> texts;
    const std::string dir = corpus_dir();
    for (const char *name : {"tech", "tech_tw", "prose", "verse"}) {
        std::vector<char> bytes;
        if (read_corpus_bytes("bench_vector", dir, name, bytes))
            texts.push_back({name, std::string(bytes.begin(), bytes.end()), "", ""});
    }
    for (const char *name : {"ascii", "ascii_after", "ascii_short"})
        texts.push_back({name, made_text(name), "", ""});
    texts.shrink_to_fit();
    for (text &t : texts) {
        t.utf8 = utf8_of(t.ucs2le);
        std::vector<char> buf(t.ucs2le.size() * 8 + 64);
        generic_iconv_state *st = open_state(&ucs2le_desc, &iso2022cn_desc, 0);
        t.iso.assign(buf.data(),
                     convert(ucs2le_iso2022cn_iconv, st, t.ucs2le, buf.data(), buf.size()));
        close_state(st);
    }
    if (gi_vector_bytes_supported() < 32)
        fprintf(stderr, "bench_vector: no AVX2 on this machine; wide is sse2 here\n");
    for (const text &t : texts) {
        benchmark::RegisterBenchmark(("to_iso2022cn/" + t.name).c_str(), bm_widths,
                                     ucs2le_iso2022cn_iconv, &ucs2le_desc, &iso2022cn_desc,
                                     &t.ucs2le);
        benchmark::RegisterBenchmark(("from_iso2022cn/" + t.name).c_str(), bm_widths,
                                     iso2022cn_ucs2le_iconv, &iso2022cn_desc, &ucs2le_desc, &t.iso);
        benchmark::RegisterBenchmark(("utf8_to_iso2022cn/" + t.name).c_str(), bm_widths,
                                     utf8_iso2022cn_iconv, &utf8_desc, &iso2022cn_desc, &t.utf8);
        benchmark::RegisterBenchmark(("iso2022cn_to_utf8/" + t.name).c_str(), bm_widths,
                                     iso2022cn_utf8_iconv, &iso2022cn_desc, &utf8_desc, &t.iso);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
