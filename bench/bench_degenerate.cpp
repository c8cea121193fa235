// The reader on degenerate input: runs of one escape sequence or shift
// function with a character at the end, at 1, 4 and 16 MB, through the
// reverse module's loop as a program feeds it: blocks of 4 KiB, what a call
// leaves unconsumed (an incomplete sequence at the block's end) kept and the
// next block appended to it. Time linear in the input is the same bytes per
// second at every size; a shape that is read again from its start at every
// cut shows as a throughput falling with the size.
//
//   degenerate/SHAPE/MB   SHAPE one of: designations (ESC $ ) A), mixed
//                         designations (all three G sets), single shifts
//                         (ESC N after ESC $ * H), so_si (SO SI after
//                         ESC $ ) A), escapes_odd (designations after one
//                         byte, so that every block ends inside one)
//
// Run: build/release/bench/bench_degenerate (GI_BENCH_ONCE=1 runs each case
// once at 16 MB).
#include <benchmark/benchmark.h>

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "generic_iconv/generic_iconv.h"
#include "pairs/ISO2022-CN%UCS-2LE/iso2022cn_ucs2le_loop.h"

namespace {

struct shape {
    const char *name;
    const char *before;
    const char *unit;
    const char *after;
};

const shape SHAPES[] = {
    {"designations", "", "\x1B$)A", "\x0EVP\x0F\n"},
    {"mixed_designations", "", "\x1B$)A\x1B$*H\x1B$+I\x1B$)G", "\x0EVP\x0F\n"},
    {"single_shifts", "\x1B$*H", "\x1BN", "!!\n"},
    {"so_si", "\x1B$)A", "\x0E\x0F", "\x0EVP\x0F\n"},
    {"escapes_odd", "a", "\x1B$*H", "\x1BN!!\n"},
};

std::string make_text(const shape &s, size_t bytes)
{
    std::string t = s.before;
    const std::string unit = s.unit;
    while (t.size() + unit.size() <= bytes)
        t += unit;
    t += s.after;
    return t;
}

// Decodes `text` in blocks of 4 KiB; returns the output bytes, or -1 when a
// call stops for anything but an incomplete end.
long long decode_in_blocks(const std::string &text)
{
    generic_iconv_state *st =
        static_cast<generic_iconv_state *>(calloc(1, sizeof(generic_iconv_state)));
    st->from_enc = &iso2022cn_desc;
    st->to_enc = &ucs2le_desc;
    _generic_iconv_open(st);
    constexpr size_t BLOCK = 4096;
    std::vector<char> out(4 * BLOCK);
    std::string pending;
    long long written = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t n = std::min(BLOCK, text.size() - pos);
        pending.append(text, pos, n);
        pos += n;
        const char *in = pending.data();
        size_t inleft = pending.size();
        char *o = out.data();
        size_t outleft = out.size();
        const size_t r = iso2022cn_ucs2le_iconv(st, &in, &inleft, &o, &outleft);
        if (r == (size_t)-1 && errno != EINVAL) {
            written = -1;
            break;
        }
        written += o - out.data();
        pending.erase(0, (size_t)(in - pending.data()));
    }
    _generic_iconv_close(st);
    free(st);
    return pending.empty() ? written : -1;
}

void degenerate(benchmark::State &state, const shape *s)
{
    const std::string text = make_text(*s, (size_t)state.range(0) << 20);
    if (decode_in_blocks(text) <= 0) {
        state.SkipWithError("the text did not decode to its end");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(decode_in_blocks(text));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

int register_all()
{
    const bool once = getenv("GI_BENCH_ONCE") != nullptr;
    for (const shape &s : SHAPES) {
        auto *b = benchmark::RegisterBenchmark(("degenerate/" + std::string(s.name)).c_str(),
                                               degenerate, &s);
        b->Unit(benchmark::kMillisecond);
        if (once)
            b->Arg(16)->Iterations(1);
        else
            b->Arg(1)->Arg(4)->Arg(16);
    }
    return 0;
}
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
