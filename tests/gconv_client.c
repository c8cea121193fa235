/* A small program of the kind that uses the C library's iconv: converts
 * standard input with iconv_open/iconv/iconv_close and writes the result to
 * standard output, feeding at most IN bytes and offering at most OUT bytes of
 * room per call (0: all of it), and ends the text with the flushing call.
 *
 * usage: gconv_client FROM TO IN OUT
 *
 * On standard error, one line at the end:
 *   "ok IRREVERSIBLE"             every byte converted
 *   "error ERRNO-NAME POSITION"   the first EILSEQ or EINVAL, at the input byte
 * followed, for EILSEQ under //IGNORE, by the conversion of the rest. Also
 * counts the allocations made during the iconv calls after the first: a
 * bridge must make none, and "allocations N" is printed when any were. */
#define _GNU_SOURCE
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
static int counting;
static unsigned long allocations;
void *malloc(size_t n)
{
    allocations += counting;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m)
{
    allocations += counting;
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n)
{
    allocations += counting;
    return __libc_realloc(p, n);
}

static char in[1 << 20];
static char out[1 << 22];

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s FROM TO IN OUT\n", argv[0]);
        return 2;
    }
    size_t in_step = strtoul(argv[3], NULL, 10), out_step = strtoul(argv[4], NULL, 10);
    size_t len = 0;
    ssize_t n;
    while ((n = read(0, in + len, sizeof in - len)) > 0) {
        len += (size_t)n;
    }
    const int ignore = strcasestr(argv[2], "//IGNORE") != NULL;
    iconv_t cd = iconv_open(argv[2], argv[1]);
    if (cd == (iconv_t)-1) {
        fprintf(stderr, "iconv_open: %s\n", strerror(errno));
        return 1;
    }
    char *ip = in, *op = out;
    size_t irreversible = 0;
    int error = 0;
    size_t error_at = 0;
    int calls = 0;
    size_t grow = 0;     /* extra input for a character cut by the piece size */
    size_t out_grow = 0; /* extra room for a character larger than the room */
    while (ip < in + len) {
        size_t il = in + len - ip;
        if (in_step != 0 && il > in_step + grow) {
            il = in_step + grow;
        }
        size_t ol = out + sizeof out - op;
        if (out_step != 0 && ol > out_step + out_grow) {
            ol = out_step + out_grow;
        }
        const char *before = ip;
        const char *out_before = op;
        const char *piece_end = ip + il;
        counting = calls++ > 0;
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        counting = 0;
        if (r != (size_t)-1) {
            irreversible += r;
            grow = out_grow = 0;
            continue;
        }
        if (errno == E2BIG || (errno == EINVAL && ip + il < in + len)) {
            if (ip == before && errno == E2BIG && out_step == 0) {
                break;
            }
            if (ip != before || op != out_before) {
                grow = out_grow = 0;
            } else if (errno == EINVAL) {
                ++grow;
            } else {
                ++out_grow;
            }
            continue; /* more room, or more input for the character */
        }
        if (error == 0) {
            error = errno;
            error_at = (size_t)(ip - in);
        }
        if (errno == EILSEQ &&
            (ip == piece_end || (ignore && (ip != before || op != out_before)))) {
            /* //IGNORE: skipped and reported at the end of the call, which
             * in a chain of steps may come before the end of the piece (a
             * character cut by it, or an earlier step ending its call when a
             * later one reports the skip) */
            continue;
        }
        break;
    }
    for (out_grow = 0;; ++out_grow) {
        size_t ol = out + sizeof out - op;
        if (out_step != 0 && ol > out_step + out_grow) {
            ol = out_step + out_grow;
        }
        if (iconv(cd, NULL, NULL, &op, &ol) != (size_t)-1) {
            break;
        }
        if (errno != E2BIG) {
            fprintf(stderr, "flush: %s\n", strerror(errno));
            return 1;
        }
    }
    iconv_close(cd);
    fwrite(out, 1, (size_t)(op - out), stdout);
    if (error != 0) {
        fprintf(stderr, "error %s %zu\n",
                error == EILSEQ   ? "EILSEQ"
                : error == EINVAL ? "EINVAL"
                                  : strerror(error),
                error_at);
    } else {
        fprintf(stderr, "ok %zu\n", irreversible);
    }
    if (allocations != 0) {
        fprintf(stderr, "allocations %lu\n", allocations);
    }
    return error != 0;
}
