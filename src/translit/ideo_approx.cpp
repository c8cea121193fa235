// The transliteration library that the engine loads at every open and asks,
// under CB_NON_ID_TRANSLITERATE, for a stand-in for each character that the
// target cannot write. It is a table lookup and nothing more: no state, no
// allocation, no C++ runtime, so that it loads into any host beside the
// module and costs the open little.
#include <type_traits>

#include "translit/ideo_approx.h"

// The one exported symbol (the version script keeps everything else local).
GI_EXPORT int transliterate(unsigned *proposal, unsigned *proposal_len, const unsigned *ucs4,
                            unsigned ucs4_len);

// The engine calls through its own pointer type; a drift in the signature
// would be undefined behaviour there rather than an error here.
static_assert(std::is_same_v<decltype(&transliterate), transliterate_fn_t>);

int transliterate(unsigned *proposal, unsigned *proposal_len, const unsigned *ucs4,
                  unsigned ucs4_len)
{
    // A stand-in is for one character; a run's first character alone would
    // lose the rest of the run.
    if (ucs4_len != sizeof(unsigned))
        return 0;
    const uint32_t u = ucs4[0];

    size_t lo = 0, hi = ideo_approx_tab_len;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (ideo_approx_tab[mid].key < u)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == ideo_approx_tab_len || ideo_approx_tab[lo].key != u)
        return 0;

    // len <= IDEO_APPROX_MAX_VALUES <= GI_PROPOSAL_MAX, checked when the
    // table was compiled: the copy stays inside the engine's buffer.
    const ideo_approx_entry &e = ideo_approx_tab[lo];
    for (uint32_t i = 0; i < e.len; i++)
        proposal[i] = e.values[i];
    *proposal_len = e.len * (unsigned)sizeof(unsigned);
    return 1;
}
