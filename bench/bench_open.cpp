// What a state costs to set up and tear down, against the C library's iconv,
// and what a one-shot conversion of a short string costs:
//
//   open_close/module/translit_MODE  _icv_open and _icv_close
//   open_close/glibc                 iconv_open("ISO-2022-CN-EXT", "UCS-2LE")
//                                    and iconv_close
//   oneshot/module/translit_MODE     _icv_iconvstr on the short string
//   oneshot/glibc_open_convert_close iconv_open, iconv on the same string,
//                                    the closing iconv call, iconv_close
//   oneshot/glibc_convert            iconv and the closing iconv call on a
//                                    descriptor opened beforehand
//
// The open and close rows run on 1, 8 and 16 threads at once, each thread
// opening and closing states of its own; their time is wall-clock time per
// open and close of all threads together (items per second is the number
// of opens and closes the process does in a second), so rows that scale with
// threads get cheaper as the threads grow.
//
// The string is about 40 characters, ASCII and Simplified Chinese mixed,
// all of them in GB 2312 so that both converters encode every one of them.
//
// MODE is "absent" or "installed": whether the transliteration library is
// there for the module's opens. The engine takes the library once for the
// process and keeps it, so one run of this program can measure only one of
// the two; GI_BENCH_TRANSLIT=absent|installed (default absent) chooses, and
// bench/run.sh runs the program once with each. "installed" points the
// engine at the library of this build tree, "absent" at a path where there
// is none; the program checks that a state opened either way has, or lacks,
// the library's function before it measures anything.
#include <benchmark/benchmark.h>

#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/iconv_common_impl.h"

namespace {

// Where the library is not: a directory of the build that nothing creates.
constexpr const char *ABSENT_LIBRARY = GI_BENCH_TRANSLIT_DIR "/absent/ideo_approx.so.1";

constexpr char16_t SHORT_TEXT[] = u"iconv: UCS-2 转成 ISO-2022-CN，中文和 ASCII 混排。\n";

std::vector<char> short_text_bytes()
{
    std::vector<char> b;
    for (const char16_t *p = SHORT_TEXT; *p; p++) {
        b.push_back((char)(*p & 0xFF));
        b.push_back((char)(*p >> 8));
    }
    return b;
}

const std::vector<char> short_text = short_text_bytes();
constexpr size_t OUT_ROOM = 512;

// --- One open and close, one one-shot call, each way; kept out of line so
// that each can be profiled alone.

__attribute__((noinline)) bool module_open_close()
{
    void *cd = _icv_open();
    if (cd == (void *)-1)
        return false;
    benchmark::DoNotOptimize(cd);
    _icv_close(cd);
    return true;
}

__attribute__((noinline)) bool glibc_open_close()
{
    iconv_t cd = iconv_open("ISO-2022-CN-EXT", "UCS-2LE");
    if (cd == (iconv_t)-1)
        return false;
    benchmark::DoNotOptimize(cd);
    iconv_close(cd);
    return true;
}

// Each returns the bytes written, or -1 when the string was not converted
// whole.
__attribute__((noinline)) long module_oneshot(char *out)
{
    size_t inleft = short_text.size();
    size_t outleft = OUT_ROOM;
    if (_icv_iconvstr(short_text.data(), &inleft, out, &outleft, 0) == (size_t)-1 || inleft != 0)
        return -1;
    return (long)(OUT_ROOM - outleft);
}

long glibc_convert_on(iconv_t cd, char *out)
{
    char *in = const_cast<char *>(short_text.data());
    size_t inleft = short_text.size();
    char *op = out;
    size_t outleft = OUT_ROOM;
    if (iconv(cd, &in, &inleft, &op, &outleft) == (size_t)-1 || inleft != 0)
        return -1;
    if (iconv(cd, nullptr, nullptr, &op, &outleft) == (size_t)-1)
        return -1;
    return op - out;
}

__attribute__((noinline)) long glibc_open_convert_close(char *out)
{
    iconv_t cd = iconv_open("ISO-2022-CN-EXT", "UCS-2LE");
    if (cd == (iconv_t)-1)
        return -1;
    const long n = glibc_convert_on(cd, out);
    iconv_close(cd);
    return n;
}

__attribute__((noinline)) long glibc_convert(iconv_t cd, char *out)
{
    return glibc_convert_on(cd, out);
}

// --- The benchmarks.

void bm_module_open_close(benchmark::State &state)
{
    for (auto _ : state) {
        if (!module_open_close()) {
            state.SkipWithError("_icv_open failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void bm_glibc_open_close(benchmark::State &state)
{
    for (auto _ : state) {
        if (!glibc_open_close()) {
            state.SkipWithError("iconv_open failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void bm_module_oneshot(benchmark::State &state)
{
    char out[OUT_ROOM];
    for (auto _ : state) {
        if (module_oneshot(out) < 0) {
            state.SkipWithError("_icv_iconvstr failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void bm_glibc_open_convert_close(benchmark::State &state)
{
    char out[OUT_ROOM];
    for (auto _ : state) {
        if (glibc_open_convert_close(out) < 0) {
            state.SkipWithError("iconv failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void bm_glibc_convert(benchmark::State &state)
{
    iconv_t cd = iconv_open("ISO-2022-CN-EXT", "UCS-2LE");
    if (cd == (iconv_t)-1) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    char out[OUT_ROOM];
    for (auto _ : state) {
        if (glibc_convert(cd, out) < 0) {
            state.SkipWithError("iconv failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    state.SetItemsProcessed(state.iterations());
}

// Before anything is measured: the library is there or not as asked, and
// both converters convert the string whole. Says on standard error whether
// they wrote the same bytes (they need not: both are valid ISO-2022-CN).
bool check(bool installed)
{
    void *cd = _icv_open();
    if (cd == (void *)-1) {
        perror("bench_open: _icv_open");
        return false;
    }
    const bool has = static_cast<generic_iconv_state *>(cd)->transliterate_fn != nullptr;
    _icv_close(cd);
    if (has != installed) {
        fprintf(stderr, "bench_open: a state %s the transliteration library, which is %s\n",
                has ? "has" : "lacks", installed ? "installed" : "absent");
        return false;
    }
    char a[OUT_ROOM], b[OUT_ROOM];
    const long m = module_oneshot(a);
    const long g = glibc_open_convert_close(b);
    if (m < 0 || g < 0) {
        fprintf(stderr, "bench_open: the short string does not convert (module %ld, glibc %ld)\n",
                m, g);
        return false;
    }
    fprintf(stderr,
            "bench_open: transliteration library %s; short string of %zu characters: module "
            "%ld bytes, glibc %ld bytes, %s\n",
            installed ? "installed" : "absent", short_text.size() / 2, m, g,
            m == g && memcmp(a, b, (size_t)m) == 0 ? "the same bytes" : "different bytes");
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *mode = getenv("GI_BENCH_TRANSLIT");
    if (!mode || !*mode)
        mode = "absent";
    const bool installed = strcmp(mode, "installed") == 0;
    if (!installed && strcmp(mode, "absent") != 0) {
        fprintf(stderr,
                "bench_open: GI_BENCH_TRANSLIT is \"absent\" or \"installed\", not \"%s\"\n", mode);
        return 1;
    }
    // Before the first open: the library is taken (or not) at the first open
    // and kept for the process.
    gi_set_translit_library_path(installed ? GI_BENCH_TRANSLIT_LIBRARY : ABSENT_LIBRARY);
    if (!check(installed))
        return 1;

    const std::string suffix = std::string("/translit_") + mode;
    benchmark::RegisterBenchmark(("open_close/module" + suffix).c_str(), bm_module_open_close)
        ->Threads(1)
        ->Threads(8)
        ->Threads(16)
        ->UseRealTime();
    benchmark::RegisterBenchmark("open_close/glibc", bm_glibc_open_close)
        ->Threads(1)
        ->Threads(8)
        ->Threads(16)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("oneshot/module" + suffix).c_str(), bm_module_oneshot)
        ->UseRealTime();
    benchmark::RegisterBenchmark("oneshot/glibc_open_convert_close", bm_glibc_open_convert_close)
        ->UseRealTime();
    benchmark::RegisterBenchmark("oneshot/glibc_convert", bm_glibc_convert)->UseRealTime();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
