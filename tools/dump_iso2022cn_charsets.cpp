// The character-set facts of ISO2022-CN_charsets.h as plain text lines, for
// tools/gen_iso2022cn_tables.py: the table ISO2022CN_CHARSETS row by row,
// the charset ids of the CNS 11643 planes, the bytes that switch a reader's
// state, the flags of the SO sets in the BMP index and the bounds of the
// tables the generator writes. The generator compiles and runs this program,
// so the compiler reads the header and the facts stay in one place.
//
// Each line is a keyword and its numbers:
//   charset ID D0 D1 D2 D3 GSET INVOCATION   one row of ISO2022CN_CHARSETS
//   invoked NAME VALUE                       iso2022cn_invocation
//   id NAME ID                               the named charset ids
//   plane P ID                               charset id of CNS plane P
//   byte NAME VALUE                          SO, SI, ESC, LF
//   single_shift G F                         ESC F invokes G set G for a character
//   so_flag ID FLAG                          iso2022cn_so_flag(ID)
//   so_flags MASK                            ISO2022CN_SO_FLAGS
//   bound NAME N                             a table's declared length
//   cns_table P N                            cnsP_utf_tab's declared length
//   cns_dense P N                            cnsP_unicode_tab's declared length
#include <stdio.h>

#include "encodings/ISO2022-CN_charsets.h"

// CNS plane p is a charset of its own: planes 1 and 2 sit in G1 and G2 with
// ids of their own, planes 3 to 16 follow one another from CS_CNS3.
static_assert(CS_CNS15 == CS_CNS3 + 12 && CS_CNS16 == CS_CNS3 + 13 && CS_CNS16 == CS_COUNT - 1);
constexpr unsigned plane_charset(unsigned p)
{
    return p == 1 ? unsigned{CS_CNS1} : p == 2 ? unsigned{CS_CNS2} : CS_CNS3 + (p - 3);
}

#define COUNT(t) (sizeof t / sizeof t[0])

int main()
{
    for (unsigned cs = 0; cs < CS_COUNT; cs++) {
        const iso2022cn_charset &c = ISO2022CN_CHARSETS[cs];
        printf("charset %u %u %u %u %u %u %u\n", cs, c.designation[0], c.designation[1],
               c.designation[2], c.designation[3], c.gset, c.invocation);
    }
    printf("invoked INVOKED_AS_G0 %d\ninvoked INVOKED_BY_SO %d\n"
           "invoked INVOKED_BY_SS2 %d\ninvoked INVOKED_BY_SS3 %d\n",
           INVOKED_AS_G0, INVOKED_BY_SO, INVOKED_BY_SS2, INVOKED_BY_SS3);
    printf("id CS_ASCII %d\nid CS_GB2312 %d\nid CS_CNS1 %d\nid CS_ISO_IR_165 %d\n"
           "id CS_CNS2 %d\nid CS_CNS3 %d\nid CS_CNS15 %d\nid CS_CNS16 %d\nid CS_COUNT %d\n",
           CS_ASCII, CS_GB2312, CS_CNS1, CS_ISO_IR_165, CS_CNS2, CS_CNS3, CS_CNS15, CS_CNS16,
           CS_COUNT);
    for (unsigned p = 1; p <= 16; p++)
        printf("plane %u %u\n", p, plane_charset(p));
    printf("byte SO %d\nbyte SI %d\nbyte ESC %d\nbyte LF %d\n", SO, SI, ESC, LF);
    for (unsigned g = 2; g <= 3; g++)
        printf("single_shift %u %u\n", g, iso2022cn_single_shift(g));
    for (unsigned cs = 0; cs < CS_COUNT; cs++)
        if (cs_is_so_set(cs))
            printf("so_flag %u %u\n", cs, (unsigned)iso2022cn_so_flag(cs));
    printf("so_flags %u\n", (unsigned)ISO2022CN_SO_FLAGS);
    printf("bound UNICODE_GB2312_TAB_LEN %zu\n", COUNT(unicode_gb2312_tab));
    printf("bound UTF_CNS_TAB_LEN %zu\n", COUNT(utf_cns_tab));
    printf("bound GB2312_UNICODE_TAB_LEN %zu\n", COUNT(gb2312_unicode_tab));
    printf("bound ISO_IR165_UNICODE_TAB_LEN %zu\n", COUNT(iso_ir165_unicode_tab));
    printf("bound ISO2022CN_BMP_CODE_LEN %zu\n", COUNT(iso2022cn_bmp_code));
    printf("bound UTF_CNS_PAGES %d\n", UTF_CNS_PAGES);
    printf("cns_table 1 %zu\ncns_table 2 %zu\ncns_table 3 %zu\ncns_table 4 %zu\n"
           "cns_table 5 %zu\ncns_table 6 %zu\ncns_table 7 %zu\ncns_table 15 %zu\n",
           COUNT(cns1_utf_tab), COUNT(cns2_utf_tab), COUNT(cns3_utf_tab), COUNT(cns4_utf_tab),
           COUNT(cns5_utf_tab), COUNT(cns6_utf_tab), COUNT(cns7_utf_tab), COUNT(cns15_utf_tab));
    printf("cns_dense 1 %zu\ncns_dense 2 %zu\n", COUNT(cns1_unicode_tab), COUNT(cns2_unicode_tab));
    return 0;
}
