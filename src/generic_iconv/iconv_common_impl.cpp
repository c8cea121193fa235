// The module's entry points other than the open, which each module's glue
// supplies with its descriptor pair. A thin layer: all state lives in the
// conversion state record, which the host holds as its descriptor `cd`.
#include "generic_iconv/iconv_common_impl.h"
#include "encodings/ISO2022-CN.h"
#include "generic_iconv/generic_iconv_loop.h"

#include <errno.h>
#include <stdlib.h>

#define GI_ASSERT_FILE "generic_iconv/iconv_common_impl"
#include "generic_iconv/gi_assert.h"

// The module's pair, from its glue; weak, as for the engine.
extern "C" __attribute__((weak)) const gi_pair_loop gi_module_pair_loop;

extern "C" {

const int _lib_version = 1;

void *generic_icv_open_pair(const encoding_desc *from, const encoding_desc *to)
{
    generic_iconv_state *st = static_cast<generic_iconv_state *>(calloc(1, sizeof *st));
    if (st == NULL) {
        errno = ENOMEM;
        return (void *)-1;
    }
    st->from_enc = from;
    st->to_enc = to;
    if (_generic_iconv_open(st) == 0) {
        // errno is what the failed encoding left (ENOMEM); closing keeps it.
        const int e = errno;
        _icv_close(st);
        errno = e;
        return (void *)-1;
    }
    return st;
}

void *_icv_open_attr(int flags, void *reserved)
{
    (void)reserved;
    void *cd = _icv_open();
    if (cd != (void *)-1)
        static_cast<generic_iconv_state *>(cd)->behavior = flags;
    return cd;
}

size_t _icv_iconv(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                  size_t *outbytesleft)
{
    return _generic_iconv(static_cast<generic_iconv_state *>(cd), inbuf, inbytesleft, outbuf,
                          outbytesleft);
}

void _icv_close(void *cd)
{
    if (cd == NULL) {
        errno = EBADF;
        return;
    }
    _generic_iconv_close(static_cast<generic_iconv_state *>(cd));
    free(cd);
}

// Converts a whole string on a private state: open, one conversion, the
// closing reset, close. The caller's pointers are never moved; it learns the
// progress through *inleft and *outleft.
size_t _icv_iconvstr(const char *instr, size_t *inleft, char *outstr, size_t *outleft, int flag)
{
    // Only "skip NULs" and "replace illegal input" can be asked for here.
    void *cd = _icv_open_attr(flag & (CB_IGNORE_NUL | CB_REPLACE_INVALID), NULL);
    if (cd == (void *)-1)
        return (size_t)-1;
    generic_iconv_state *st = static_cast<generic_iconv_state *>(cd);
    st->via_iconvstr = 1;

    const char *in = instr;
    char *out = outstr;
    size_t ret = _icv_iconv(cd, &in, inleft, &out, outleft);
    int err = st->_errno;
    if (err == 0) {
        if (_icv_iconv(cd, NULL, inleft, &out, outleft) == (size_t)-1) {
            ret = (size_t)-1;
            err = errno;
        }
    } else if (err == EILSEQ || err == EINVAL) {
        // Close what was written before the bad input with the shift reset,
        // but report the conversion's own error. Where the closing sequence
        // does not fit (the text before filled the room exactly), the output
        // is not closed, and that is the failure to report: E2BIG.
        if (_icv_iconv(cd, NULL, inleft, &out, outleft) == (size_t)-1 && errno == E2BIG)
            err = E2BIG;
    }
    // After E2BIG there is no reset: the output holds whole characters only.
    _icv_close(cd);
    if (ret == (size_t)-1)
        errno = err;
    return ret;
}

int _icv_iconvctl(void *cd, int request, void *arg)
{
    GI_ASSERT(cd != NULL && arg != NULL);
    generic_iconv_state *st = static_cast<generic_iconv_state *>(cd);
    int *value = static_cast<int *>(arg);
    const int discard = CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD;
    switch (request) {
    case CTL_GET_BEHAVIOR:
        *value = st->behavior;
        return 0;
    case CTL_GET_DISCARD:
        *value = (st->behavior & discard) != 0;
        return 0;
    case CTL_GET_TRANSLIT:
        *value = (st->behavior & CB_NON_ID_TRANSLITERATE) != 0;
        return 0;
    case CTL_SET_BEHAVIOR:
        st->behavior = *value;
        return 0;
    case CTL_SET_DISCARD:
        st->behavior = *value ? st->behavior | discard : st->behavior & ~discard;
        return 0;
    case CTL_SET_TRANSLIT:
        st->behavior = *value ? st->behavior | CB_NON_ID_TRANSLITERATE
                              : st->behavior & ~CB_NON_ID_TRANSLITERATE;
        return 0;
    case CTL_GET_TRIVIAL:
        *value = st->trivial;
        return 0;
    case CTL_GET_PAIR: {
        const gi_pair_loop *pair = &gi_module_pair_loop;
        if (pair == NULL || st->from_enc != pair->from || st->to_enc != pair->to ||
            pair->name == NULL)
            break;
        *static_cast<const char **>(arg) = pair->name;
        return 0;
    }
    case CTL_SET_LENIENT_READING:
        if (st->from_enc != &iso2022cn_desc)
            break;
        st->behavior =
            *value ? st->behavior | CB_LENIENT_READING : st->behavior & ~CB_LENIENT_READING;
        return 0;
    case CTL_GET_LENIENT_READING:
        if (st->from_enc != &iso2022cn_desc)
            break;
        *value = (st->behavior & CB_LENIENT_READING) != 0;
        return 0;
    default:
        if (request >= CTL_SET_SO_AFTER_DESIGNATION && request < 0x220)
            return iso2022cn_writing_ctl(st, request, value);
        break;
    }
    errno = ENOTSUP;
    return -1;
}

}  // extern "C"
