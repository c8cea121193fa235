// The transliteration library's table: for each character that the
// ISO-2022-CN encoder cannot write, a short stand-in that it can. The table
// is generated (ideo_approx_table.gen.cpp, by tools/gen_ideo_approx.py) and
// checked here at compile time, so that the library can trust it blindly.
#ifndef TRANSLIT_IDEO_APPROX_H
#define TRANSLIT_IDEO_APPROX_H

#include <stddef.h>
#include <stdint.h>

#include "generic_iconv/generic_iconv.h"

// Longest stand-in. The engine's buffer is larger and the call carries no
// capacity, so the table's width is what keeps every write inside it.
#define IDEO_APPROX_MAX_VALUES 8
static_assert(IDEO_APPROX_MAX_VALUES <= GI_PROPOSAL_MAX, "a proposal must fit the engine's buffer");

struct ideo_approx_entry {
    uint32_t key;                             // UCS-4 of the character
    uint32_t len;                             // values used; 0 drops it
    uint32_t values[IDEO_APPROX_MAX_VALUES];  // its stand-in, UCS-4
};

extern const ideo_approx_entry ideo_approx_tab[];
extern const size_t ideo_approx_tab_len;

// What the binary search and the copy rely on: keys strictly ascending (one
// entry per character), no stand-in wider than the record, nothing but
// Unicode scalars and no NUL, which would end a C string of the output.
constexpr bool ideo_approx_tab_well_formed(const ideo_approx_entry *tab, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (i > 0 && tab[i - 1].key >= tab[i].key)
            return false;
        if (tab[i].len > IDEO_APPROX_MAX_VALUES)
            return false;
        for (uint32_t j = 0; j < tab[i].len; j++) {
            const uint32_t v = tab[i].values[j];
            if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
                return false;
        }
    }
    return true;
}

#endif
