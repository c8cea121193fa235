/* convert_file: converts one file through an iconv-cn conversion module and
   writes the result to standard output, as a program of your own would use
   the kit.

   usage: convert_file FROM TO FILE [MODULE_DIR]

   FROM and TO are encoding names of a module's pair (UCS-2LE and ISO-2022-CN,
   either way round); the module FROM%TO.so is looked for in MODULE_DIR, by default
   the installation's module directory (ICONV_CN_MODULE_DIR, given at build
   time from pkg-config's moduledir or the CMake package). Illegal input stops
   the conversion with its byte position; exit status 0, or 1 on any error.

   Build against the installed kit:
     cc -std=c11 convert_file.c $(pkg-config --cflags --libs iconv-cn) \
        -DICONV_CN_MODULE_DIR="\"$(pkg-config --variable=moduledir iconv-cn)\""
   or with CMake: find_package(iconv-cn) and the target iconv-cn::icv_host
   (CMakeLists.txt beside this file). */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <iconv-cn/iconv_cn.h>

#ifndef ICONV_CN_MODULE_DIR
#error "build with -DICONV_CN_MODULE_DIR=\"<the kit's module directory>\""
#endif

enum { IN_SIZE = 64 * 1024, OUT_SIZE = 64 * 1024 };

static const char *prog = "convert_file";

static int write_out(const char *buf, size_t n)
{
    if (n != 0 && fwrite(buf, 1, n, stdout) != n) {
        fprintf(stderr, "%s: standard output: %s\n", prog, strerror(errno));
        return -1;
    }
    return 0;
}

/* Runs the whole file through the conversion. The input is read in blocks; a
   character cut by the end of a block (EINVAL) waits for the next block, and a
   full output buffer (E2BIG) is written out and the call repeated. */
static int convert(struct icv_conv *c, FILE *in, const char *name)
{
    static char inbuf[IN_SIZE], outbuf[OUT_SIZE];
    size_t held = 0;   /* unconverted bytes at the start of inbuf */
    size_t offset = 0; /* file position of inbuf[0] */
    for (;;) {
        size_t got = fread(inbuf + held, 1, sizeof inbuf - held, in);
        if (got == 0 && ferror(in)) {
            fprintf(stderr, "%s: %s: %s\n", prog, name, strerror(errno));
            return -1;
        }
        const char *p = inbuf;
        size_t left = held + got;
        int at_end = got == 0;
        while (left != 0) {
            char *out = outbuf;
            size_t room = sizeof outbuf;
            size_t r = icv_conv_convert(c, &p, &left, &out, &room);
            int e = errno;
            if (write_out(outbuf, (size_t)(out - outbuf)) != 0) {
                return -1;
            }
            if (r != (size_t)-1) {
                break;
            }
            if (e == E2BIG) {
                continue;
            }
            if (e == EINVAL && !at_end) {
                break; /* the rest of the character is in the next block */
            }
            fprintf(stderr, "%s: %s: %s at byte %zu\n", prog, name,
                    e == EILSEQ ? "illegal input sequence" : "incomplete character",
                    offset + (size_t)(p - inbuf));
            return -1;
        }
        if (at_end) {
            break;
        }
        offset += (size_t)(p - inbuf);
        memmove(inbuf, p, left);
        held = left;
    }
    /* The end of the text: back to the initial shift state. */
    for (;;) {
        char *out = outbuf;
        size_t room = sizeof outbuf;
        size_t r = icv_conv_reset(c, &out, &room);
        if (write_out(outbuf, (size_t)(out - outbuf)) != 0) {
            return -1;
        }
        if (r != (size_t)-1) {
            return 0;
        }
    }
}

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: %s FROM TO FILE [MODULE_DIR]\n", prog);
        return 1;
    }
    const char *module_dir = argc == 5 ? argv[4] : ICONV_CN_MODULE_DIR;
    char err[ICV_HOST_ERR_MAX];
    struct icv_module m;
    if (icv_module_load(&m, module_dir, argv[1], argv[2], err, sizeof err) != 0) {
        fprintf(stderr, "%s: %s\n", prog, err);
        return 1;
    }
    struct icv_conv c;
    if (icv_conv_open(&c, &m, 0, err, sizeof err) != 0) {
        fprintf(stderr, "%s: %s\n", prog, err);
        icv_module_unload(&m);
        return 1;
    }
    FILE *in = fopen(argv[3], "rb");
    int status = 1;
    if (in == NULL) {
        fprintf(stderr, "%s: %s: %s\n", prog, argv[3], strerror(errno));
    } else {
        status = convert(&c, in, argv[3]) == 0 ? 0 : 1;
        fclose(in);
    }
    icv_conv_close(&c);
    icv_module_unload(&m);
    if (fflush(stdout) != 0) {
        fprintf(stderr, "%s: standard output: %s\n", prog, strerror(errno));
        status = 1;
    }
    return status;
}
