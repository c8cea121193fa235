// The ISO-2022-CN encoder's table lookup, per character.
//
// "search" is the lookup done the plain way, one binary search over each whole
// table (GB 2312 first, then CNS), kept here as the baseline; "encoder" is
// ucs4_to_iso2022cn_inc as the module runs it: for the BMP one look-up in the
// generated BMP index and one in the record it names. The old/new ratio is the items_per_second of the two
// side by side. Both see the same inputs:
//   mix       mostly frequent Hanzi (GB 2312 level 1, rows 0x30-0x57), about
//             a fifth ASCII, and now and then a character only CNS has;
//   cns_only  BMP characters found only in the CNS table, the longest path.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <vector>

#include "encodings/ISO2022-CN.h"

namespace {

// A fixed linear congruential sequence, so that every run sees the same text.
struct lcg {
    uint32_t s = 12345;
    uint32_t next() { return (s = s * 1103515245u + 12345u) >> 8; }
};

bool in_gb(uint32_t u)
{
    return binsearch(u, unicode_gb2312_tab, UNICODE_GB2312_TAB_LEN) >= 0;
}

std::vector<uint32_t> cns_only_values()
{
    std::vector<uint32_t> v;
    for (const cns_enc_rec &r : utf_cns_tab)
        if (r.ucs4 <= 0xFFFF && !in_gb(r.ucs4) && (v.empty() || v.back() != r.ucs4))
            v.push_back(r.ucs4);
    return v;
}

constexpr size_t TEXT_LEN = 1 << 16;

const std::vector<uint32_t> &mix_text()
{
    static const std::vector<uint32_t> text = [] {
        std::vector<uint32_t> level1;
        for (const gb2312_enc_rec &r : unicode_gb2312_tab)
            if ((r.code >> 8) >= 0x30 && (r.code >> 8) <= 0x57)
                level1.push_back(r.ucs4);
        std::vector<uint32_t> cns = cns_only_values();
        std::vector<uint32_t> t;
        lcg g;
        for (size_t i = 0; i < TEXT_LEN; i++) {
            uint32_t pick = g.next() % 100;
            if (pick < 20)
                t.push_back(0x20 + g.next() % 0x5F);
            else if (pick < 22)
                t.push_back(cns[g.next() % cns.size()]);
            else
                t.push_back(level1[g.next() % level1.size()]);
        }
        return t;
    }();
    return text;
}

const std::vector<uint32_t> &cns_only_text()
{
    static const std::vector<uint32_t> text = [] {
        std::vector<uint32_t> cns = cns_only_values();
        std::vector<uint32_t> t;
        lcg g;
        for (size_t i = 0; i < TEXT_LEN; i++)
            t.push_back(cns[g.next() % cns.size()]);
        return t;
    }();
    return text;
}

// The lookup with nothing but the two whole-table searches.
int search_inc(unsigned *inc, const unsigned *ucs4, unsigned)
{
    uint32_t u = *ucs4;
    if (u == 0xFFFE || u == 0xFFFF)
        return 0;
    if (u < 0x80) {
        *inc = u;
        return 4;
    }
    int i = binsearch(u, unicode_gb2312_tab, UNICODE_GB2312_TAB_LEN);
    if (i >= 0) {
        *inc = 0x10000u | unicode_gb2312_tab[i].code;
        return 4;
    }
    i = binsearch(u, utf_cns_tab, UTF_CNS_TAB_LEN);
    if (i < 0)
        return 0;
    while (i > 0 && utf_cns_tab[i - 1].ucs4 == u)
        i--;
    uint32_t code = utf_cns_tab[i].code;
    unsigned plane = (code >> 16) - 0x20;
    unsigned id = plane == 1 ? unsigned{CS_CNS1} : plane == 2 ? unsigned{CS_CNS2} : plane + 2;
    *inc = id << 16 | (code & 0xFFFF);
    return 4;
}

template <int (*Lookup)(unsigned *, const unsigned *, unsigned)>
void run(benchmark::State &state, const std::vector<uint32_t> &text)
{
    for (auto _ : state) {
        unsigned sum = 0;
        for (uint32_t u : text) {
            unsigned inc = 0;
            Lookup(&inc, &u, 4);
            sum += inc;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

void BM_search_mix(benchmark::State &s)
{
    run<search_inc>(s, mix_text());
}
void BM_encoder_mix(benchmark::State &s)
{
    run<ucs4_to_iso2022cn_inc>(s, mix_text());
}
void BM_search_cns_only(benchmark::State &s)
{
    run<search_inc>(s, cns_only_text());
}
void BM_encoder_cns_only(benchmark::State &s)
{
    run<ucs4_to_iso2022cn_inc>(s, cns_only_text());
}

BENCHMARK(BM_search_mix);
BENCHMARK(BM_encoder_mix);
BENCHMARK(BM_search_cns_only);
BENCHMARK(BM_encoder_cns_only);

}  // namespace

BENCHMARK_MAIN();
