// Parallel conversion: the state of a conversion between calls, the cuts
// after line feeds, and the workers that run the chunks.
#include "host/icv_parallel.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "encodings/ISO2022-CN_charsets.h"
#include "encodings/ISO2022-CN_state.h"
#include "encodings/UCS-2_state.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_vector.h"

namespace {

// The encodings whose state blocks the host knows, by the name of the
// descriptor a module exports. An encoding without a block (UTF-8 and
// UTF-16LE keep no state) has size 0.
enum : int {
    KIND_UNKNOWN = 0,
    KIND_UCS2LE = ICV_ENC_UCS2LE,
    KIND_UTF8 = ICV_ENC_UTF8,
    KIND_UTF16LE = ICV_ENC_UTF16LE,
    KIND_ISO2022CN = ICV_ENC_ISO2022CN
};
struct known_encoding {
    int kind;
    const char *desc_symbol;
    size_t udata_size;
};
constexpr known_encoding KNOWN[] = {
    {KIND_UCS2LE, "ucs2le_desc", sizeof(unicode_udata)},
    {KIND_UTF8, "utf8_desc", 0},
    {KIND_UTF16LE, "utf16le_desc", 0},
    {KIND_ISO2022CN, "iso2022cn_desc", sizeof(iso2022cn_udata)},
};
static_assert(sizeof(unicode_udata) <= ICV_STATE_UDATA_MAX &&
              sizeof(iso2022cn_udata) <= ICV_STATE_UDATA_MAX);

// The known encoding that desc is in module m, or null.
const known_encoding *known_of(const icv_module *m, const encoding_desc *desc)
{
    for (const known_encoding &k : KNOWN) {
        if (dlsym(m->handle, k.desc_symbol) == desc) {
            return &k;
        }
    }
    return nullptr;
}

// The engine's state record behind a conversion, when the module runs on the
// engine with two encodings the host knows; null otherwise. The record is
// only looked at once the module is known to export the engine and one of
// the descriptors, so a module of another kind is never read as one.
const generic_iconv_state *engine_state(const icv_conv *c, const known_encoding **from,
                                        const known_encoding **to)
{
    if (c == nullptr || c->module == nullptr || c->cd == nullptr || c->module->handle == nullptr ||
        dlsym(c->module->handle, "_generic_iconv") == nullptr) {
        return nullptr;
    }
    bool any = false;
    for (const known_encoding &k : KNOWN) {
        any = any || dlsym(c->module->handle, k.desc_symbol) != nullptr;
    }
    if (!any) {
        return nullptr;
    }
    const auto *st = static_cast<const generic_iconv_state *>(c->cd);
    *from = known_of(c->module, st->from_enc);
    *to = known_of(c->module, st->to_enc);
    if (*from == nullptr || *to == nullptr) {
        return nullptr;
    }
    // A block the encoding is said to have must be there, and none where it
    // has none.
    if (((*from)->udata_size != 0) != (st->from_enc_udata != nullptr) ||
        ((*to)->udata_size != 0) != (st->to_enc_udata != nullptr)) {
        return nullptr;
    }
    return st;
}

// The blocks are compared byte for byte, so that any field of them counts,
// one added later too. What a block holds beyond its fields (the bits a
// bit-field record leaves over) is the same in every block compared: the
// blocks of the chunks' conversions are set whole from the image of the
// run's own, and the encodings only ever assign fields. Where such bits did
// differ, two equal states would only pass for unequal, and the chunk be
// converted again.
bool same_unicode(const void *a, const void *b)
{
    return memcmp(a, b, sizeof(unicode_udata)) == 0;
}

// The live state only: the snapshot is taken afresh before every character.
// The G set of the character being read is what the last single shift or SO
// left; it is read only after the next single shift has set it afresh (and
// the recovery point, where reading falls back to, is always between
// characters), so between characters it tells nothing and is left out.
bool same_iso2022cn(const void *a, const void *b)
{
    iso2022cn_states x, y;
    memcpy(&x, &static_cast<const iso2022cn_udata *>(a)->curr_states, sizeof x);
    memcpy(&y, &static_cast<const iso2022cn_udata *>(b)->curr_states, sizeof y);
    auto between = [](const iso2022cn_states &s) {
        return (s._gstate == PS_SI || s._gstate == PS_SO) &&
               (s._recover_gstate == PS_SI || s._recover_gstate == PS_SO);
    };
    if (between(x) && between(y)) {
        x._gset = x._recover_gset = 0;
        y._gset = y._recover_gset = 0;
    }
    return memcmp(&x, &y, sizeof x) == 0;
}

bool same_block(int kind, const unsigned char *a, const unsigned char *b)
{
    switch (kind) {
    case KIND_UCS2LE:
        return same_unicode(a, b);
    case KIND_ISO2022CN:
        return same_iso2022cn(a, b);
    default:
        return true;  // no block
    }
}

}  // namespace

extern "C" int icv_conv_state_readable(const icv_conv *c)
{
    const known_encoding *from;
    const known_encoding *to;
    return engine_state(c, &from, &to) != nullptr ? 1 : 0;
}

extern "C" int icv_conv_get_state(const icv_conv *c, icv_conv_state *s)
{
    const known_encoding *from;
    const known_encoding *to;
    const generic_iconv_state *st = engine_state(c, &from, &to);
    if (st == nullptr) {
        return -1;
    }
    *s = icv_conv_state{};
    s->behavior = st->behavior;
    s->raw_byte_written = st->raw_byte_written;
    static_assert(sizeof s->compose_buf == sizeof st->compose_buf &&
                  sizeof s->hex_buf == sizeof st->hex_buf &&
                  sizeof s->raw_bytes == sizeof st->raw_bytes);
    memcpy(s->compose_buf, st->compose_buf, sizeof s->compose_buf);
    s->compose_buf_len = st->compose_buf_len;
    memcpy(s->hex_buf, st->hex_buf, sizeof s->hex_buf);
    s->hex_buf_len = st->hex_buf_len;
    memcpy(s->raw_bytes, st->raw_bytes, sizeof s->raw_bytes);
    s->raw_bytes_len = st->raw_bytes_len;
    s->from_kind = from->kind;
    s->to_kind = to->kind;
    s->from_len = from->udata_size;
    s->to_len = to->udata_size;
    if (s->from_len != 0) {
        memcpy(s->from_udata, st->from_enc_udata, s->from_len);
    }
    if (s->to_len != 0) {
        memcpy(s->to_udata, st->to_enc_udata, s->to_len);
    }
    return 0;
}

extern "C" int icv_conv_set_state(icv_conv *c, const icv_conv_state *s)
{
    const known_encoding *from;
    const known_encoding *to;
    auto *st = const_cast<generic_iconv_state *>(engine_state(c, &from, &to));
    if (st == nullptr || from->kind != s->from_kind || to->kind != s->to_kind) {
        return -1;
    }
    st->behavior = s->behavior;
    st->raw_byte_written = s->raw_byte_written;
    memcpy(st->compose_buf, s->compose_buf, sizeof s->compose_buf);
    st->compose_buf_len = s->compose_buf_len;
    memcpy(st->hex_buf, s->hex_buf, sizeof s->hex_buf);
    st->hex_buf_len = s->hex_buf_len;
    memcpy(st->raw_bytes, s->raw_bytes, sizeof s->raw_bytes);
    st->raw_bytes_len = s->raw_bytes_len;
    if (s->from_len != 0) {
        memcpy(st->from_enc_udata, s->from_udata, s->from_len);
    }
    if (s->to_len != 0) {
        memcpy(st->to_enc_udata, s->to_udata, s->to_len);
    }
    return 0;
}

extern "C" int icv_conv_state_equal(const icv_conv_state *a, const icv_conv_state *b)
{
    // What the buffers hold beyond their lengths is never read; a length
    // beyond its buffer makes the states unequal.
    auto same_prefix = [](const void *x, const void *y, long n, size_t size, size_t room) {
        return n >= 0 && static_cast<size_t>(n) * size <= room &&
               memcmp(x, y, static_cast<size_t>(n) * size) == 0;
    };
    return a->behavior == b->behavior && a->raw_byte_written == b->raw_byte_written &&
           a->compose_buf_len == b->compose_buf_len &&
           same_prefix(a->compose_buf, b->compose_buf, a->compose_buf_len, sizeof(unsigned),
                       sizeof a->compose_buf) &&
           a->hex_buf_len == b->hex_buf_len &&
           same_prefix(a->hex_buf, b->hex_buf, a->hex_buf_len, sizeof(unsigned),
                       sizeof a->hex_buf) &&
           a->raw_bytes_len == b->raw_bytes_len &&
           same_prefix(a->raw_bytes, b->raw_bytes, static_cast<long>(a->raw_bytes_len), 1,
                       sizeof a->raw_bytes) &&
           a->from_kind == b->from_kind && a->to_kind == b->to_kind && a->from_len == b->from_len &&
           a->to_len == b->to_len && same_block(a->from_kind, a->from_udata, b->from_udata) &&
           same_block(a->to_kind, a->to_udata, b->to_udata);
}

namespace {

// What the escape sequence at t[k] (if t[k] is ESC) tells of G2 and G3: its
// final byte when it designates one of them (ESC $ * F, ESC $ + F), whether
// the reader makes that designation, and a single shift of a set not yet
// designated. t[0, len) is the text.
inline void take_sets(const unsigned char *t, size_t k, size_t len, icv_iso2022cn_sets *sets)
{
    if (t[k] != 0x1B || k + 1 >= len) {
        return;
    }
    const unsigned b = t[k + 1];
    if (b == '$') {
        if (k + 3 < len && (t[k + 2] == '*' || t[k + 2] == '+')) {
            const unsigned g = t[k + 2] - '*';
            sets->final[g] = t[k + 3];
            sets->designated[g] |= ISO2022CN_DESIGNATED(g + 2, t[k + 3]) != 0 ? 1 : 0;
        }
    } else if (const unsigned g = iso2022cn_gset_of_single_shift(b); g != 0) {
        sets->shifted[g - 2] |= sets->designated[g - 2] ^ 1;
    }
}

// The places a vector step at t[i] found (bit k of m: t[i + k]), in text
// order.
inline void take_hits(const unsigned char *t, size_t i, unsigned m, size_t len,
                      icv_iso2022cn_sets *sets)
{
    for (; m != 0; m &= m - 1) {
        take_sets(t, i + static_cast<unsigned>(__builtin_ctz(m)), len, sets);
    }
}

// The vector steps look for ESC followed by "$" and "*" or "+" ('*' | 1 is
// '+'), and, while a set is not yet designated, for ESC followed by its
// single shift: both while neither is ('N' | 1 is 'O'), the one left once
// the other is. Each hit is looked at in its place, in text order; once
// it designates a set the steps go on with the shifts left to look for, and
// once both are designated with the designations alone.
struct shift_pattern {
    char low_bit, byte;  // ESC b is a shift looked for where (b | low_bit) == byte
};
inline bool both_designated(const icv_iso2022cn_sets *sets)
{
    return sets->designated[0] != 0 && sets->designated[1] != 0;
}
inline shift_pattern shifts_left(const icv_iso2022cn_sets *sets)
{
    if (sets->designated[0] == 0 && sets->designated[1] == 0) {
        return {1, 'O'};
    }
    return {0, sets->designated[0] != 0 ? 'O' : 'N'};
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The places of p[0, 32) where a designation of G2 or G3 begins, as bytes of
// all ones (p[0, 35) are there).
__attribute__((target("avx2"), always_inline)) inline __m256i
designations_avx2(const unsigned char *p)
{
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 2));
    return _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8(0x1B)),
                         _mm256_cmpeq_epi8(b, _mm256_set1_epi8('$'))),
        _mm256_cmpeq_epi8(_mm256_or_si256(c, _mm256_set1_epi8(1)), _mm256_set1_epi8('+')));
}

// Thirty-two places a step, where the processor runs AVX2: the search as
// below at twice the width (the text of a large ISO-2022-CN file is searched
// once, beside its conversion). Returns where the steps stopped.
__attribute__((target("avx2"))) size_t scan_sets_avx2(const unsigned char *t, size_t len,
                                                      icv_iso2022cn_sets *sets)
{
    const __m256i esc = _mm256_set1_epi8(0x1B), dollar = _mm256_set1_epi8('$');
    const __m256i one = _mm256_set1_epi8(1), plus = _mm256_set1_epi8('+');
    size_t i = 0;
    while (!both_designated(sets) && i + 32 + 3 <= len) {
        const shift_pattern sp = shifts_left(sets);
        const __m256i low = _mm256_set1_epi8(sp.low_bit), shift = _mm256_set1_epi8(sp.byte);
        for (bool more = true; more && i + 32 + 3 <= len; i += 32) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + i + 1));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + i + 2));
            const __m256i designation = _mm256_and_si256(
                _mm256_cmpeq_epi8(b, dollar), _mm256_cmpeq_epi8(_mm256_or_si256(c, one), plus));
            const __m256i single = _mm256_cmpeq_epi8(_mm256_or_si256(b, low), shift);
            const __m256i hit =
                _mm256_and_si256(_mm256_cmpeq_epi8(a, esc), _mm256_or_si256(designation, single));
            if (const unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(hit)); m != 0) {
                const unsigned char d0 = sets->designated[0], d1 = sets->designated[1];
                take_hits(t, i, m, len, sets);
                more = d0 == sets->designated[0] && d1 == sets->designated[1];
            }
        }
    }
    // Both designated: the designations alone, two steps at a time (most of
    // a text goes here).
    for (; i + 64 + 3 <= len; i += 64) {
        const __m256i h0 = designations_avx2(t + i), h1 = designations_avx2(t + i + 32);
        const __m256i any = _mm256_or_si256(h0, h1);
        if (!_mm256_testz_si256(any, any)) {
            take_hits(t, i, static_cast<unsigned>(_mm256_movemask_epi8(h0)), len, sets);
            take_hits(t, i + 32, static_cast<unsigned>(_mm256_movemask_epi8(h1)), len, sets);
        }
    }
    for (; i + 32 + 3 <= len; i += 32) {
        if (const unsigned m =
                static_cast<unsigned>(_mm256_movemask_epi8(designations_avx2(t + i)));
            m != 0) {
            take_hits(t, i, m, len, sets);
        }
    }
    return i;
}
#endif

}  // namespace

extern "C" void icv_iso2022cn_scan_sets(const char *text, size_t len, icv_iso2022cn_sets *sets)
{
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // The runs' own choice of width, ICONV_CN_VECTOR=sse2 included.
    if (gi_vector_bytes == 32) {
        i = scan_sets_avx2(t, len, sets);
    }
#endif
#ifdef __SSE2__
    // Sixteen places a step.
    const __m128i esc = _mm_set1_epi8(0x1B), dollar = _mm_set1_epi8('$');
    const __m128i one = _mm_set1_epi8(1), plus = _mm_set1_epi8('+');
    while (!both_designated(sets) && i + 16 + 3 <= len) {
        const shift_pattern sp = shifts_left(sets);
        const __m128i low = _mm_set1_epi8(sp.low_bit), shift = _mm_set1_epi8(sp.byte);
        for (bool more = true; more && i + 16 + 3 <= len; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + i + 1));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + i + 2));
            const __m128i designation = _mm_and_si128(_mm_cmpeq_epi8(b, dollar),
                                                      _mm_cmpeq_epi8(_mm_or_si128(c, one), plus));
            const __m128i single = _mm_cmpeq_epi8(_mm_or_si128(b, low), shift);
            const __m128i hit =
                _mm_and_si128(_mm_cmpeq_epi8(a, esc), _mm_or_si128(designation, single));
            if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m != 0) {
                const unsigned char d0 = sets->designated[0], d1 = sets->designated[1];
                take_hits(t, i, m, len, sets);
                more = d0 == sets->designated[0] && d1 == sets->designated[1];
            }
        }
    }
    for (; i + 16 + 3 <= len; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + i + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + i + 2));
        const __m128i hit =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, esc), _mm_cmpeq_epi8(b, dollar)),
                          _mm_cmpeq_epi8(_mm_or_si128(c, one), plus));
        if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m != 0) {
            take_hits(t, i, m, len, sets);
        }
    }
#endif
    // The last bytes: a single shift needs two, a designation four.
    for (; i + 1 < len; ++i) {
        take_sets(t, i, len, sets);
    }
}

extern "C" void icv_iso2022cn_last_designations(const char *text, size_t len,
                                                unsigned char final[2])
{
    icv_iso2022cn_sets sets{};
    icv_iso2022cn_scan_sets(text, len, &sets);
    final[0] = sets.final[0];
    final[1] = sets.final[1];
}

namespace {

bool line_feed_ends_at(const char *text, size_t end, unsigned unit)
{
    // end is the offset just past a unit; is that unit a line feed?
    return unit == 2 ? text[end - 2] == '\n' && text[end - 1] == '\0' : text[end - 1] == '\n';
}

}  // namespace

extern "C" size_t icv_line_start_before(const char *text, size_t len, size_t pos, unsigned unit)
{
    pos = pos > len ? len : pos;
    if (unit == 1) {
        const void *p = pos > 0 ? memrchr(text, '\n', pos) : nullptr;
        return p != nullptr ? static_cast<size_t>(static_cast<const char *>(p) - text) + 1 : 0;
    }
    pos -= pos % unit;
    for (size_t e = pos; e >= unit; e -= unit) {
        if (line_feed_ends_at(text, e, unit)) {
            return e;
        }
    }
    return 0;
}

extern "C" size_t icv_line_start_after(const char *text, size_t len, size_t pos, unsigned unit)
{
    if (pos == 0) {
        return 0;
    }
    // The candidates are the 0x0A bytes from the unit before pos on; for
    // two-byte units only one at an even offset followed by 0x00 is a line
    // feed.
    size_t q = pos - unit;
    while (q < len) {
        const void *p = memchr(text + q, '\n', len - q);
        if (p == nullptr) {
            break;
        }
        const size_t at = static_cast<size_t>(static_cast<const char *>(p) - text);
        if (at % unit == 0 && at + unit <= len && line_feed_ends_at(text, at + unit, unit)) {
            return at + unit;
        }
        q = at + 1;
    }
    return len;
}

extern "C" int icv_par_run(const icv_par_jobs *jobs)
{
    if (jobs->njobs == 0) {
        return 0;
    }
    const unsigned window = jobs->window > 0 ? jobs->window : 1;
    const unsigned nthreads = jobs->threads > 0 ? jobs->threads : 1;
    std::mutex mu;
    std::condition_variable job_done;   // a worker finished a job
    std::condition_variable job_taken;  // the caller took a job, or stopped
    std::vector<char> done(jobs->njobs, 0);
    size_t next = 0;   // the next job to begin
    size_t taken = 0;  // jobs taken so far
    bool stop = false;
    auto worker = [&]() {
        for (;;) {
            size_t j;
            {
                std::unique_lock<std::mutex> lock(mu);
                job_taken.wait(
                    lock, [&] { return stop || next >= jobs->njobs || next < taken + window; });
                if (stop || next >= jobs->njobs) {
                    return;
                }
                j = next++;
            }
            jobs->work(jobs->user, j, static_cast<unsigned>(j % window));
            {
                std::lock_guard<std::mutex> lock(mu);
                done[j] = 1;
            }
            job_done.notify_all();
        }
    };
    std::vector<std::thread> threads;
    try {
        threads.reserve(nthreads);
        for (unsigned i = 0; i < nthreads; ++i) {
            threads.emplace_back(worker);
        }
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mu);
            stop = true;
        }
        job_taken.notify_all();
        for (std::thread &t : threads) {
            t.join();
        }
        // Jobs a started worker began are done by now; the caller converts
        // in one piece instead, so nothing of them is taken.
        return -1;
    }
    int result = 0;
    for (size_t j = 0; j < jobs->njobs; ++j) {
        {
            std::unique_lock<std::mutex> lock(mu);
            job_done.wait(lock, [&] { return done[j] != 0; });
        }
        result = jobs->take(jobs->user, j, static_cast<unsigned>(j % window));
        {
            std::lock_guard<std::mutex> lock(mu);
            taken = j + 1;
            stop = result != 0;
        }
        job_taken.notify_all();
        if (result != 0) {
            break;
        }
    }
    for (std::thread &t : threads) {
        t.join();
    }
    return result;
}

extern "C" unsigned icv_available_cores(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}
