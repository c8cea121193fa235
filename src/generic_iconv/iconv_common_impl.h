// The module's entry points, as the host's iconv framework calls them.
// `cd` is the module's conversion descriptor, a generic_iconv_state.
#ifndef ICONV_COMMON_IMPL_H
#define ICONV_COMMON_IMPL_H

#include <stddef.h>

#include "generic_iconv/generic_iconv.h"

// Control requests of _icv_iconvctl; arg points to one int.
enum {
    CTL_GET_BEHAVIOR = 1,  // *arg = behaviour word
    CTL_GET_DISCARD = 2,   // *arg = 1 if either discard bit is set
    CTL_GET_TRANSLIT = 3,  // *arg = 1 if CB_NON_ID_TRANSLITERATE is set
    CTL_SET_BEHAVIOR = 4,  // behaviour word = *arg
    CTL_SET_DISCARD = 5,   // set or clear both discard bits
    CTL_SET_TRANSLIT = 6,  // set or clear CB_NON_ID_TRANSLITERATE
    CTL_GET_TRIVIAL = 7,   // *arg = the state's trivial field
    // A request of our own, clear of the framework's: arg points to a
    // `const char *`, which receives the pair the module converts as its
    // file is named ("UCS-2LE%ISO2022-CN"), so that a host can refuse a
    // module filed under another pair's name. ENOTSUP for a state of any
    // other pair.
    CTL_GET_PAIR = 0x100,
    // Requests of our own for a conversion into ISO-2022-CN: its writing
    // options, each a set request (the int: non-zero on, 0 off) and the get
    // request after it (1 or 0). ENOTSUP for a state of any other target.
    // The options are settings: they last over the end-of-text reset.
    CTL_SET_SO_AFTER_DESIGNATION = 0x200,  // SO again after a designation made in SO
    CTL_GET_SO_AFTER_DESIGNATION = 0x201,
    CTL_SET_KEEP_SO_SET = 0x202,  // CNS plane 1 kept for what GB 2312 also holds
    CTL_GET_KEEP_SO_SET = 0x203,
    CTL_SET_ISO_IR_165 = 0x204,  // ISO-IR-165 for what only it holds
    CTL_GET_ISO_IR_165 = 0x205,
    CTL_SET_REPERTOIRE = 0x206,  // the int: ICV_REPERTOIRE_* (else EINVAL)
    CTL_GET_REPERTOIRE = 0x207,
    CTL_SET_PEER_FRIENDLY = 0x208,  // non-zero: the three above peers read best
    CTL_GET_PEER_FRIENDLY = 0x209,
    // Of a conversion from ISO-2022-CN (ENOTSUP for any other): set or clear
    // CB_LENIENT_READING (*arg non-zero or 0), or *arg = 1 if it is set.
    CTL_SET_LENIENT_READING = 0x220,
    CTL_GET_LENIENT_READING = 0x221,
};
// The repertoires of CTL_SET_REPERTOIRE: every set the writer has (CNS
// planes 3 to 16 included), RFC 1922's ISO-2022-CN, or its ISO-2022-CN-EXT.
enum {
    ICV_REPERTOIRE_ALL = 0,
    ICV_REPERTOIRE_ISO2022CN = 1,
    ICV_REPERTOIRE_ISO2022CN_EXT = 2,
};
// The writing requests' handler (0x200 to 0x21F), in the encoding's own file.
GI_EXTERN_C GI_HIDDEN int iso2022cn_writing_ctl(struct generic_iconv_state *st, int request,
                                                int *value);

// Version of the module interface offered.
GI_EXPORT const int _lib_version;

// Each module's glue defines _icv_open with its descriptor pair, through
// this: a fresh state of the pair, opened, or the all-ones pointer with errno.
GI_EXTERN_C __attribute__((visibility("hidden"))) void *
generic_icv_open_pair(const struct encoding_desc *from, const struct encoding_desc *to);
GI_EXPORT void *_icv_open(void);
GI_EXPORT void *_icv_open_attr(int flags, void *reserved);
GI_EXPORT size_t _icv_iconv(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                            size_t *outbytesleft);
GI_EXPORT void _icv_close(void *cd);
GI_EXPORT size_t _icv_iconvstr(const char *instr, size_t *inleft, char *outstr, size_t *outleft,
                               int flag);
GI_EXPORT int _icv_iconvctl(void *cd, int request, void *arg);

#endif
