/* iconv-cn: the interface of its conversion modules and of the host library
   that loads them, for C (C11 or later) and C++ programs.

   A conversion module is a shared object filed in a module directory as
   FROM%TO.so (UCS-2LE%ISO2022-CN.so, ISO2022-CN%UCS-2LE.so). It exports the
   entry points below and the data word _lib_version. A program reaches a
   module through the host library (icv_host.h, included here), which finds
   the module for a pair of names, checks it before the loader sees it, and
   drives conversions:

       struct icv_module m;
       struct icv_conv c;
       char err[ICV_HOST_ERR_MAX];
       if (icv_module_load(&m, ICONV_CN_MODULE_DIR, "UTF-8", "ISO-2022-CN", err,
                           sizeof err) != 0 ||
           icv_conv_open(&c, &m, CB_ILLEGAL_REPLACE_HEX, err, sizeof err) != 0)
           ... report err ...
       icv_conv_convert(&c, &in, &inleft, &out, &outleft);  // as iconv(3)
       icv_conv_reset(&c, &out, &outleft);                  // end of the text
       icv_conv_close(&c);
       icv_module_unload(&m);

   Link with -licv_host (pkg-config iconv-cn, or the CMake package iconv-cn
   and its target iconv-cn::icv_host); its module directory is the pkg-config
   variable moduledir and the CMake variable ICONV_CN_MODULE_DIR. */
#ifndef ICONV_CN_H
#define ICONV_CN_H

#include <stddef.h>

#include "icv_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The behaviour word of a conversion: what happens to illegal input and to
   characters that the target cannot represent. Given at open
   (_icv_open_attr, icv_conv_open) or through the control requests. */
enum {
    CB_IGNORE_NUL = 0x0001,          /* one-shot string conversion: skip NULs */
    CB_REPLACE_INVALID = 0x0002,     /* illegal input becomes the target's "?" */
    CB_ILLEGAL_DISCARD = 0x0100,     /* illegal input is dropped */
    CB_ILLEGAL_REPLACE_HEX = 0x0200, /* illegal input becomes "IL--XX" text */
    CB_ILLEGAL_RESTORE_HEX = 0x0400, /* "IL--XX" text in the input becomes the byte */
    CB_NON_ID_DISCARD = 0x0800,      /* a character without a target form is dropped */
    CB_NON_ID_REPLACE_HEX = 0x1000,  /* ... becomes "NI--XX" text */
    CB_NON_ID_RESTORE_HEX = 0x2000,  /* "NI--XX" text in the input becomes the byte */
    CB_NON_ID_TRANSLITERATE = 0x4000 /* ... goes to the transliteration library */
};

/* A bit of these modules' own: reading ISO-2022-CN, the Chinese sets
   designated into G0 (ESC $ A, ESC $ ( F) are read as designated to their G
   set and shifted out, ASCII designated back (ESC ( B) as SI; everything
   else as strictly as without it. */
enum { CB_LENIENT_READING = 0x00100000 };

/* Control requests of _icv_iconvctl (and icv_conv_ctl); the argument points to
   one int, read by the set requests and written by the get requests. */
enum {
    CTL_GET_BEHAVIOR = 1, /* the whole behaviour word */
    CTL_GET_DISCARD = 2,  /* 1 if either discard bit is set, else 0 */
    CTL_GET_TRANSLIT = 3, /* 1 if CB_NON_ID_TRANSLITERATE is set, else 0 */
    CTL_SET_BEHAVIOR = 4, /* the behaviour word becomes the int, unchecked */
    CTL_SET_DISCARD = 5,  /* non-zero: set both discard bits; 0: clear both */
    CTL_SET_TRANSLIT = 6, /* non-zero: set CB_NON_ID_TRANSLITERATE; 0: clear it */
    CTL_GET_TRIVIAL = 7   /* 0: no conversion of these modules is trivial */
};

/* Requests of these modules for a conversion into ISO-2022-CN: the writing
   options. Each is a set request (the int: non-zero on, 0 off) followed by
   its get request (answers 1 or 0); ENOTSUP for a conversion from
   ISO-2022-CN. All are off at open, and they last until changed (the end
   of a text keeps them). */
enum {
    CTL_SET_SO_AFTER_DESIGNATION = 0x200, /* SO again after a designation made in SO */
    CTL_GET_SO_AFTER_DESIGNATION = 0x201,
    CTL_SET_KEEP_SO_SET = 0x202, /* CNS plane 1 kept, in effect, for what GB 2312 also has */
    CTL_GET_KEEP_SO_SET = 0x203,
    CTL_SET_ISO_IR_165 = 0x204, /* ISO-IR-165 (ESC $ ) E) for what only it holds */
    CTL_GET_ISO_IR_165 = 0x205,
    CTL_SET_REPERTOIRE = 0x206, /* the int is one of ICV_REPERTOIRE_*, else EINVAL */
    CTL_GET_REPERTOIRE = 0x207,
    CTL_SET_PEER_FRIENDLY = 0x208, /* the first two and ISO-2022-CN-EXT, or none */
    CTL_GET_PEER_FRIENDLY = 0x209
};
/* Repertoires: every set written today (CNS planes 3 to 16 included), RFC
   1922's ISO-2022-CN (GB 2312, CNS planes 1, 2) or ISO-2022-CN-EXT (adds CNS
   planes 3 to 7 and ISO-IR-165). A character outside is non-identical. */
enum { ICV_REPERTOIRE_ALL = 0, ICV_REPERTOIRE_ISO2022CN = 1, ICV_REPERTOIRE_ISO2022CN_EXT = 2 };
/* Requests of these modules' own, for a conversion from ISO-2022-CN (ENOTSUP
   for any other): the set request turns CB_LENIENT_READING on (non-zero) or
   off (0), the get request writes 1 if it is on, else 0. */
enum { CTL_SET_LENIENT_READING = 0x220, CTL_GET_LENIENT_READING = 0x221 };

/* Flag bits of _icv_iconvstr: only these two are used. */
#define ICV_ICONVSTR_IGNORE_NUL CB_IGNORE_NUL
#define ICV_ICONVSTR_REPLACE_INVALID CB_REPLACE_INVALID

/* The entry points every module exports, for a program that loads a module
   itself (dlsym of these names) or links one. A failed open returns the
   all-ones pointer (void *)-1 with errno set; a failed conversion
   (size_t)-1 with errno E2BIG, EILSEQ or EINVAL, the pointers then at a
   character boundary; a call with a null *inbuf ends the text. */
typedef void *(*icv_open_fn)(void);
typedef void *(*icv_open_attr_fn)(int flags, void *reserved);
typedef size_t (*icv_iconv_fn)(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                               size_t *outbytesleft);
typedef void (*icv_close_fn)(void *cd);
typedef size_t (*icv_iconvstr_fn)(const char *instr, size_t *inleft, char *outstr, size_t *outleft,
                                  int flag);
typedef int (*icv_iconvctl_fn)(void *cd, int request, void *arg);

extern const int _lib_version; /* ICV_HOST_LIB_VERSION */
void *_icv_open(void);
void *_icv_open_attr(int flags, void *reserved);
size_t _icv_iconv(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                  size_t *outbytesleft);
void _icv_close(void *cd);
size_t _icv_iconvstr(const char *instr, size_t *inleft, char *outstr, size_t *outleft, int flag);
int _icv_iconvctl(void *cd, int request, void *arg);

#ifdef __cplusplus
}
#endif

#endif
