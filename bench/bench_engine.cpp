// The engine's per-character loop on its own: UCS-2LE to UCS-2LE through
// _generic_iconv, against a plain memcpy of the same bytes in the same run.
// With both descriptors the same, every character takes the shortest road
// through the loop (read, no mapping, output stage, write), so the gap to
// memcpy is the cost of the loop itself.
//
//   engine/CORPUS/one_call  the whole text in one call, then the closing call
//   engine/CORPUS/out_4k    the same text into a 4 KiB output buffer, called
//                           again each time it fills up, as a streaming host
//                           would; then the closing call
//   memcpy/CORPUS           memcpy of the text into an output buffer
//
// Throughput is in bytes of UCS-2LE input per second. The texts are the
// corpora that bench/corpora.sh builds, read from $GI_BENCH_CORPORA (default:
// the bench-corpora directory of this build tree); without any, a generated
// mix of ASCII and common Hanzi stands in, and the run says so.
//
// With GI_BENCH_ONCE=CORPUS set, each conversion runs exactly once on that
// corpus instead, for instruction counts under callgrind (see bench/run.sh).
#include <benchmark/benchmark.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "corpus_file.h"
#include "encodings/UCS-2.h"
#include "generic_iconv/generic_iconv.h"

namespace {

constexpr size_t STREAM_ROOM = 4096;

struct corpus {
    std::string name;
    std::vector<char> bytes;  // UCS-2LE
};

bool read_corpus(const std::string &dir, const char *name, corpus &c)
{
    c.name = name;
    return read_corpus_bytes("bench_engine", dir, name, c.bytes);
}

// About a fifth ASCII with a line feed now and then, the rest CJK unified
// ideographs, from a fixed sequence so that every run sees the same text.
corpus generated_mix()
{
    corpus c{"mix", {}};
    uint32_t s = 12345;
    auto next = [&s] { return (s = s * 1103515245u + 12345u) >> 8; };
    for (size_t i = 0; i < (size_t{4} << 20) / 2; i++) {
        const uint32_t pick = next() % 100;
        const unsigned u = pick < 2    ? 0x0A
                           : pick < 20 ? 0x20 + next() % 0x5F
                                       : 0x4E00 + next() % 0x51A6;
        c.bytes.push_back((char)(u & 0xFF));
        c.bytes.push_back((char)(u >> 8));
    }
    return c;
}

generic_iconv_state *open_engine()
{
    auto *st = static_cast<generic_iconv_state *>(calloc(1, sizeof(generic_iconv_state)));
    if (!st)
        return nullptr;
    st->from_enc = &ucs2le_desc;
    st->to_enc = &ucs2le_desc;
    if (!_generic_iconv_open(st)) {
        _generic_iconv_close(st);
        free(st);
        return nullptr;
    }
    return st;
}

void close_engine(generic_iconv_state *st)
{
    _generic_iconv_close(st);
    free(st);
}

// One text in one call and the closing call. Returns the bytes written, or
// -1 when the engine did not take the whole text.
__attribute__((noinline)) long engine_text_one_call(generic_iconv_state *st, const corpus &c,
                                                    std::vector<char> &out)
{
    const char *in = c.bytes.data();
    size_t inleft = c.bytes.size();
    char *op = out.data();
    size_t outleft = out.size();
    if (_generic_iconv(st, &in, &inleft, &op, &outleft) == (size_t)-1 || inleft != 0)
        return -1;
    if (_generic_iconv(st, nullptr, nullptr, &op, &outleft) == (size_t)-1)
        return -1;
    return op - out.data();
}

// The same through a small output buffer that the caller empties each time
// it fills up. Returns the bytes written in all, or -1 on any error but a
// full buffer.
__attribute__((noinline)) long engine_text_streamed(generic_iconv_state *st, const corpus &c,
                                                    char *room)
{
    const char *in = c.bytes.data();
    size_t inleft = c.bytes.size();
    long written = 0;
    while (inleft > 0) {
        char *op = room;
        size_t outleft = STREAM_ROOM;
        const size_t before = inleft;
        if (_generic_iconv(st, &in, &inleft, &op, &outleft) == (size_t)-1 && errno != E2BIG)
            return -1;
        if (inleft == before)
            return -1;  // not even one character fits: the room is too small
        written += op - room;
    }
    char *op = room;
    size_t outleft = STREAM_ROOM;
    if (_generic_iconv(st, nullptr, nullptr, &op, &outleft) == (size_t)-1)
        return -1;
    return written + (op - room);
}

__attribute__((noinline)) void memcpy_text(const corpus &c, std::vector<char> &out)
{
    memcpy(out.data(), c.bytes.data(), c.bytes.size());
}

// The identical conversion must give back the input byte for byte, whichever
// way it is called; a benchmark of anything else would measure nothing.
bool check_identity(const corpus &c)
{
    generic_iconv_state *st = open_engine();
    if (!st)
        return false;
    std::vector<char> out(c.bytes.size() + 16);
    const long n = engine_text_one_call(st, c, out);
    const bool whole =
        n == (long)c.bytes.size() && memcmp(out.data(), c.bytes.data(), (size_t)n) == 0;
    char room[STREAM_ROOM];
    const bool streamed = engine_text_streamed(st, c, room) == (long)c.bytes.size();
    close_engine(st);
    if (!whole || !streamed)
        fprintf(stderr, "bench_engine: %s: the identical conversion changed the text\n",
                c.name.c_str());
    return whole && streamed;
}

void bm_engine_one_call(benchmark::State &state, const corpus *c)
{
    generic_iconv_state *st = open_engine();
    if (!st) {
        state.SkipWithError("cannot open the engine");
        return;
    }
    std::vector<char> out(c->bytes.size() + 16);
    for (auto _ : state) {
        if (engine_text_one_call(st, *c, out) < 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    close_engine(st);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c->bytes.size());
}

void bm_engine_out_4k(benchmark::State &state, const corpus *c)
{
    generic_iconv_state *st = open_engine();
    if (!st) {
        state.SkipWithError("cannot open the engine");
        return;
    }
    char room[STREAM_ROOM];
    for (auto _ : state) {
        if (engine_text_streamed(st, *c, room) < 0) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    close_engine(st);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c->bytes.size());
}

void bm_memcpy(benchmark::State &state, const corpus *c)
{
    std::vector<char> out(c->bytes.size());
    for (auto _ : state) {
        memcpy_text(*c, out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)c->bytes.size());
}

int run_once(const std::vector<corpus> &corpora, const char *name)
{
    for (const corpus &c : corpora) {
        if (c.name != name)
            continue;
        generic_iconv_state *st = open_engine();
        if (!st)
            return 1;
        std::vector<char> out(c.bytes.size() + 16);
        char room[STREAM_ROOM];
        const long a = engine_text_one_call(st, c, out);
        const long b = engine_text_streamed(st, c, room);
        memcpy_text(c, out);
        close_engine(st);
        printf("%s: %zu bytes in, one call %ld out, streamed %ld out\n", name, c.bytes.size(), a,
               b);
        return a < 0 || b < 0;
    }
    fprintf(stderr, "bench_engine: no corpus named %s\n", name);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    // Registered benchmarks keep pointers into this vector: fill it first.
    std::vector<corpus> corpora;
    const std::string dir = corpus_dir();
    for (const char *name : {"tech", "tech_tw", "prose", "verse"}) {
        corpus c;
        if (read_corpus(dir, name, c))
            corpora.push_back(std::move(c));
    }
    if (corpora.empty()) {
        fprintf(stderr, "bench_engine: no corpora in %s; using a generated mix instead\n",
                dir.c_str());
        corpora.push_back(generated_mix());
    }

    if (const char *once = getenv("GI_BENCH_ONCE"))
        return run_once(corpora, once);

    for (const corpus &c : corpora) {
        if (!check_identity(c))
            return 1;
        benchmark::RegisterBenchmark(("engine/" + c.name + "/one_call").c_str(), bm_engine_one_call,
                                     &c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("engine/" + c.name + "/out_4k").c_str(), bm_engine_out_4k, &c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("memcpy/" + c.name).c_str(), bm_memcpy, &c)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
