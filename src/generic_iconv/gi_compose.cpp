// The compose table's lookups, for the composing reader and the output
// stage's decomposition.
#include <stddef.h>
#include <string.h>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/gi_compose.h"

#define GI_ASSERT_FILE "generic_iconv/generic_iconv"
#include "generic_iconv/gi_assert.h"

const compose_entry *compose_match(const generic_iconv_state *st, const unsigned *buf, int n)
{
    const unsigned comp_len = st->compose_table_len;
    GI_ASSERT_IN(n && comp_len && buf, "compose_match");
    for (unsigned i = 0; i < comp_len; i++) {
        const compose_entry &e = st->compose_table[i];
        // Longer than compose_buf holds: never matches.
        if ((unsigned)n > e.count || e.count > GI_COMPOSE_BUF)
            continue;
        // Only the first n incs are compared, so an entry can match as a prefix. With n 1, a match
        // of count 2 makes the composing reader read on; at n 2 the counts are equal and it yields
        // the composed inc.
        if (memcmp(e.components, buf, (size_t)n * sizeof *buf) == 0)
            return &e;
    }
    return NULL;
}

// An empty table gives null here, where compose_match would stop on its assertion.
const compose_entry *compose_find(const generic_iconv_state *st, unsigned c)
{
    for (unsigned i = 0; i < st->compose_table_len; i++)
        if (st->compose_table[i].composed == c)
            return &st->compose_table[i];
    return NULL;
}
