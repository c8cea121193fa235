/* A stand-in conversion module for the host's tests: the entry points exist
 * but convert nothing. FAKE_LIB_VERSION sets the interface version it claims;
 * FAKE_NO_ICONV leaves out the conversion entry point; FAKE_PAIR, when set,
 * is what its control entry answers to the request for its pair (without
 * it the module has no control entry and does not say); FAKE_PAIR_AT answers
 * with that address. */
#include <errno.h>
#include <stddef.h>

const int _lib_version = FAKE_LIB_VERSION;

static int fake_cd;

void *_icv_open(void)
{
    return &fake_cd;
}

void _icv_close(void *cd)
{
    (void)cd;
}

#ifndef FAKE_NO_ICONV
size_t _icv_iconv(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                  size_t *outbytesleft)
{
    (void)cd;
    (void)inbuf;
    (void)inbytesleft;
    (void)outbuf;
    (void)outbytesleft;
    errno = EILSEQ;
    return (size_t)-1;
}
#endif

#ifdef FAKE_PAIR_AT
#define FAKE_PAIR ((const char *)FAKE_PAIR_AT)
#endif
#ifdef FAKE_PAIR
int _icv_iconvctl(void *cd, int request, void *arg)
{
    (void)cd;
    if (request != 0x100) {
        errno = ENOTSUP;
        return -1;
    }
    *(const char **)arg = FAKE_PAIR;
    return 0;
}
#endif
