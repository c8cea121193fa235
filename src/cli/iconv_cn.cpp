// iconv-cn: converts UCS-2LE (or UTF-8) text to ISO-2022-CN through the
// loadable conversion module, in the manner of iconv(1).
//
// Input is streamed through fixed buffers, so memory stays the same whatever
// the input size. Each input file is converted as a text of its own: its
// output is closed with the reset call (the final SI), and error positions
// count bytes from the start of that file, as iconv(1) reports them.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "generic_iconv/generic_iconv.h"
#include "host/icv_host.h"

#ifndef GI_DEFAULT_MODULE_DIR
#define GI_DEFAULT_MODULE_DIR "/usr/lib/iconv"
#endif

namespace {

constexpr const char PROG[] = "iconv-cn";
constexpr const char VERSION[] = "1.0";
constexpr const char MODULE_DIR_ENV[] = "ICONV_CN_MODULE_DIR";
constexpr const char DEFAULT_FROM[] = "UCS-2LE";
constexpr const char DEFAULT_TO[] = "ISO-2022-CN";

constexpr size_t IN_CAP = 64 * 1024;
constexpr size_t OUT_CAP = 64 * 1024;
// Characters decoded from UTF-8 per step; each is one UCS-2 unit for the module.
constexpr size_t UTF8_STEP_CHARS = 16 * 1024;

enum : int { STATUS_OK = 0, STATUS_FAILED = 1, STATUS_USAGE = 2 };

// Options that set bits of the module's behaviour word: names, the bits and
// a line of help; parsing, help text and the open with that word follow from
// the table. When several are given, the module's own precedence applies:
// discarding first, then "?", then hex text, then transliteration.
struct behavior_option {
    const char *long_name;
    char short_name;  // 0 for none
    int bits;
    const char *help;
};
constexpr std::array<behavior_option, 8> BEHAVIOR_OPTIONS{{
    {"discard-illegal", 'c', CB_ILLEGAL_DISCARD, "drop illegal input instead of stopping"},
    {"replace-illegal", 0, CB_REPLACE_INVALID, "write \"?\" for illegal input"},
    {"hex-illegal", 0, CB_ILLEGAL_REPLACE_HEX, "write illegal input as hex text, IL--XX a byte"},
    {"discard-unrepresentable", 0, CB_NON_ID_DISCARD,
     "drop characters ISO-2022-CN cannot represent"},
    {"hex-unrepresentable", 0, CB_NON_ID_REPLACE_HEX, "write them as hex text, NI--XX a byte"},
    {"translit", 0, CB_NON_ID_TRANSLITERATE,
     "offer them to the transliteration library (\"?\" without it)"},
    {"restore-illegal-hex", 0, CB_ILLEGAL_RESTORE_HEX,
     "turn IL--XX text in the input back into the byte XX"},
    {"restore-unrepresentable-hex", 0, CB_NON_ID_RESTORE_HEX,
     "turn NI--XX text in the input back into the byte XX"},
}};
constexpr int ILLEGAL_HANDLING = CB_ILLEGAL_DISCARD | CB_REPLACE_INVALID | CB_ILLEGAL_REPLACE_HEX;

struct options {
    const char *from = DEFAULT_FROM;
    const char *to = DEFAULT_TO;
    const char *output = nullptr;
    const char *module_dir = nullptr;
    int behavior = 0;
    bool silent = false;
};

struct output_stream {
    int fd;
    const char *name;  // for messages
    bool failed;
    size_t len;
    char buf[OUT_CAP];
};

// Everything a run needs, allocated once.
struct session {
    options opt;
    icv_conv conv;
    iconv_t utf8_cd;  // (iconv_t)-1 unless the input is UTF-8
    output_stream out;
    char in[IN_CAP];
    unsigned char ucs4[UTF8_STEP_CHARS * 4];
    char ucs2[UTF8_STEP_CHARS * 2];
};

enum class feed_result { done, incomplete, illegal, failed };

void print_usage(FILE *f) {
    fprintf(f,
            "Usage: %s [OPTION...] [FILE...]\n"
            "Convert text to ISO-2022-CN. Reads the FILEs in order, or standard input\n"
            "when none is given or FILE is \"-\"; writes standard output.\n"
            "\n"
            "  -f, --from-code=NAME   encoding of the input (default %s)\n"
            "  -t, --to-code=NAME     encoding of the output (default %s)\n"
            "  -o, --output=FILE      write to FILE instead of standard output\n"
            "      --module-dir=DIR   take conversion modules from DIR\n"
            "                         (default: $%s, else %s)\n"
            "  -s, --silent           print no message about illegal or incomplete\n"
            "                         input (the exit status still tells)\n",
            PROG, DEFAULT_FROM, DEFAULT_TO, MODULE_DIR_ENV, GI_DEFAULT_MODULE_DIR);
    for (const behavior_option &b : BEHAVIOR_OPTIONS) {
        if (b.short_name != 0) {
            fprintf(f, "  -%c, ", b.short_name);
        } else {
            fprintf(f, "      ");
        }
        // Help in the column of the others, below a name too long for it.
        if (strlen(b.long_name) > 14) {
            fprintf(f, "--%s\n                         %s\n", b.long_name, b.help);
        } else {
            fprintf(f, "--%-14s   %s\n", b.long_name, b.help);
        }
    }
    fprintf(f,
            "  -h, --help             show this help and exit\n"
            "  -V, --version          show the version and exit\n"
            "\n"
            "Encodings:\n"
            "  from  UCS-2LE (also UCS2LE), little-endian, a byte-order mark is dropped\n"
            "        UTF-8 (also UTF8), decoded to UCS-2LE first; a character beyond\n"
            "        U+FFFF is written as \"?\"\n"
            "  to    ISO-2022-CN (also ISO2022-CN, ISO2022CN), 7-bit, RFC 1922\n"
            "A character the output cannot represent is written as \"?\".\n"
            "\n"
            "Each FILE is converted as a text of its own. On illegal input the output\n"
            "holds everything before it, properly closed, and the position printed\n"
            "counts bytes from the start of that FILE.\n"
            "Exit status: 0 on success, 1 on a conversion, input or output error,\n"
            "2 on a usage error.\n");
}

void usage_error(const char *what, const char *arg) {
    fprintf(stderr, "%s: %s '%s'\nTry '%s --help' for more information.\n", PROG, what, arg,
            PROG);
}

// Writes all n bytes, resuming after partial writes and signals.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool flush_output(output_stream *out) {
    if (out->failed) {
        return false;
    }
    if (!write_all(out->fd, out->buf, out->len)) {
        fprintf(stderr, "%s: cannot write %s: %s\n", PROG, out->name, strerror(errno));
        out->failed = true;
        return false;
    }
    out->len = 0;
    return true;
}

ssize_t read_some(int fd, char *p, size_t n) {
    for (;;) {
        ssize_t r = read(fd, p, n);
        if (r >= 0 || errno != EINTR) {
            return r;
        }
    }
}

// Runs the module over len bytes, flushing the output buffer whenever it
// fills. *consumed tells how far the module got: all of it (done), up to an
// incomplete character at the end (incomplete), or up to illegal input.
feed_result feed(session *s, const char *in, size_t len, size_t *consumed) {
    output_stream *out = &s->out;
    const char *p = in;
    size_t left = len;
    feed_result result = feed_result::done;
    while (left > 0) {
        char *o = out->buf + out->len;
        size_t room = OUT_CAP - out->len;
        const char *before = p;
        size_t r = icv_conv_convert(&s->conv, &p, &left, &o, &room);
        int e = errno;
        bool wrote = o != out->buf + out->len;
        out->len = static_cast<size_t>(o - out->buf);
        if (r != static_cast<size_t>(-1)) {
            // Success leaves nothing unconverted, unless the module breaks its
            // contract; a call that moved nothing would then repeat forever.
            if (left > 0 && p == before && !wrote) {
                fprintf(stderr, "%s: the conversion module makes no progress\n", PROG);
                return feed_result::failed;
            }
            continue;
        }
        if (e == E2BIG) {
            // An empty buffer too small for one character would loop forever.
            if (out->len == 0) {
                fprintf(stderr, "%s: a character does not fit the output buffer\n", PROG);
                return feed_result::failed;
            }
            if (!flush_output(out)) {
                return feed_result::failed;
            }
            continue;
        }
        if (e == EINVAL) {
            result = feed_result::incomplete;
        } else if (e == EILSEQ) {
            result = feed_result::illegal;
        } else {
            fprintf(stderr, "%s: conversion failed: %s\n", PROG, strerror(e));
            return feed_result::failed;
        }
        break;
    }
    *consumed = static_cast<size_t>(p - in);
    return result;
}

// Ends one text: the reset call writes the closing shift sequence and puts
// the module back to its initial state, so the next text starts afresh.
bool end_text(session *s) {
    output_stream *out = &s->out;
    if (out->failed) {
        return false;
    }
    for (;;) {
        char *o = out->buf + out->len;
        size_t room = OUT_CAP - out->len;
        size_t r = icv_conv_reset(&s->conv, &o, &room);
        int e = errno;
        out->len = static_cast<size_t>(o - out->buf);
        if (r != static_cast<size_t>(-1)) {
            break;
        }
        if (e != E2BIG || out->len == 0) {
            fprintf(stderr, "%s: conversion failed at end of text: %s\n", PROG, strerror(e));
            return false;
        }
        if (!flush_output(out)) {
            return false;
        }
    }
    if (s->utf8_cd != reinterpret_cast<iconv_t>(-1)) {
        iconv(s->utf8_cd, nullptr, nullptr, nullptr, nullptr);
    }
    return flush_output(out);
}

void report_illegal(const session *s, unsigned long long pos) {
    if (!s->opt.silent) {
        fprintf(stderr, "%s: illegal input sequence at position %llu\n", PROG, pos);
    }
}

void report_incomplete(const session *s) {
    if (!s->opt.silent) {
        fprintf(stderr, "%s: incomplete character or shift sequence at end of buffer\n", PROG);
    }
}

// Bytes of the shortest UTF-8 form of c: the decoder accepts only that form,
// so this gives back the input length of each decoded character.
size_t utf8_length(unsigned c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : c < 0x200000 ? 4 : c < 0x4000000 ? 5 : 6;
}

unsigned load_le32(const unsigned char *p) {
    return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8 |
           static_cast<unsigned>(p[2]) << 16 | static_cast<unsigned>(p[3]) << 24;
}

// Malformed UTF-8 under an illegal-input option: the module never sees
// those bytes, so what it would write for illegal input is fed to it as
// text: nothing, "?", or "IL--XX" for each byte.
feed_result feed_illegal_utf8(session *s, const unsigned char *bytes, size_t n) {
    if (s->opt.behavior & CB_ILLEGAL_DISCARD) {
        return feed_result::done;
    }
    static const char digits[] = "0123456789ABCDEF";
    char text[2 * 6 * 6];
    size_t len = 0;
    auto put = [&](char c) {
        text[len++] = c;
        text[len++] = 0;
    };
    if (s->opt.behavior & CB_REPLACE_INVALID) {
        put('?');
    } else {
        for (size_t i = 0; i < n && i < 6; ++i) {
            for (char c : {'I', 'L', '-', '-', digits[bytes[i] >> 4], digits[bytes[i] & 15]}) {
                put(c);
            }
        }
    }
    size_t used = 0;
    return feed(s, text, len, &used);
}

// Feeds one buffer of UTF-8 to the module: decoded by the C library to
// UCS-4 a step at a time, narrowed to UCS-2LE (U+FFFD for what UCS-2 cannot
// hold, which the module replaces like any unrepresentable character). An
// error position is given back in input bytes: the step's UCS-4 is kept, and
// the UTF-8 lengths of its characters lead from the step's start to the
// character where the conversion stopped.
feed_result feed_utf8(session *s, const char *in, size_t len, size_t *consumed) {
    const char *p = in;
    size_t left = len;
    while (left > 0) {
        const char *step = p;
        char *q = reinterpret_cast<char *>(s->ucs4);
        size_t room = sizeof s->ucs4;
        size_t r = iconv(s->utf8_cd, const_cast<char **>(&p), &left, &q, &room);
        int e = r == static_cast<size_t>(-1) ? errno : 0;
        size_t chars = static_cast<size_t>(q - reinterpret_cast<char *>(s->ucs4)) / 4;
        // The decoder also takes the old 5- and 6-byte forms, up to
        // 0x7FFFFFFF; UTF-8 ends at U+10FFFF, so those are illegal input.
        bool beyond_unicode = false;
        for (size_t i = 0; i < chars; ++i) {
            unsigned c = load_le32(s->ucs4 + 4 * i);
            if (c > 0x10FFFF) {
                chars = i;
                beyond_unicode = true;
                break;
            }
            if (c > 0xFFFF) {
                c = 0xFFFD;
            }
            s->ucs2[2 * i] = static_cast<char>(c & 0xFF);
            s->ucs2[2 * i + 1] = static_cast<char>(c >> 8);
        }
        size_t used = 0;
        feed_result fr = feed(s, s->ucs2, 2 * chars, &used);
        if (fr == feed_result::done && beyond_unicode && (s->opt.behavior & ILLEGAL_HANDLING)) {
            // Skip the overlong form as one illegal sequence and go on after it.
            const char *bad = step;
            for (size_t i = 0; i < chars; ++i) {
                bad += utf8_length(load_le32(s->ucs4 + 4 * i));
            }
            size_t n = utf8_length(load_le32(s->ucs4 + 4 * chars));
            fr = feed_illegal_utf8(s, reinterpret_cast<const unsigned char *>(bad), n);
            if (fr != feed_result::done) {
                *consumed = static_cast<size_t>(bad - in);
                return feed_result::failed;
            }
            p = bad + n;
            left = len - static_cast<size_t>(p - in);
            continue;
        }
        if (fr != feed_result::done || beyond_unicode) {
            size_t at = static_cast<size_t>(step - in);
            for (size_t i = 0; i < used / 2; ++i) {
                at += utf8_length(load_le32(s->ucs4 + 4 * i));
            }
            *consumed = at;
            // Whole UCS-2 units never end incomplete; anything else is the module's failure.
            return fr == feed_result::done || fr == feed_result::illegal ? feed_result::illegal
                                                                          : feed_result::failed;
        }
        *consumed = static_cast<size_t>(p - in);
        if (e == EILSEQ && (s->opt.behavior & ILLEGAL_HANDLING)) {
            // One byte at a time is the illegal sequence, as the decoder
            // resynchronises at the next one.
            if (feed_illegal_utf8(s, reinterpret_cast<const unsigned char *>(p), 1) !=
                feed_result::done) {
                return feed_result::failed;
            }
            ++p;
            --left;
            continue;
        }
        if (e == EILSEQ) {
            return feed_result::illegal;
        }
        if (e == EINVAL) {
            return feed_result::incomplete;
        }
        if (e != 0 && e != E2BIG) {
            fprintf(stderr, "%s: cannot decode UTF-8: %s\n", PROG, strerror(e));
            return feed_result::failed;
        }
    }
    *consumed = static_cast<size_t>(p - in);
    return feed_result::done;
}

// How one input ended. Illegal or incomplete input, and a failed write,
// stop the run, as in iconv(1): the output then ends with the last complete
// text. An unreadable input leaves a complete text behind, so the next may
// follow it.
enum class file_outcome { converted, unreadable, stop };

// Converts one input as a text of its own.
file_outcome convert_file(session *s, int fd, const char *name) {
    unsigned long long pos = 0;  // input offset of s->in[0]
    size_t carry = 0;            // bytes of an incomplete character kept from the last read
    for (;;) {
        ssize_t n = read_some(fd, s->in + carry, IN_CAP - carry);
        if (n < 0) {
            int e = errno;
            if (!end_text(s)) {
                return file_outcome::stop;
            }
            fprintf(stderr, "%s: cannot read %s: %s\n", PROG, name, strerror(e));
            return file_outcome::unreadable;
        }
        if (n == 0) {
            break;
        }
        size_t have = carry + static_cast<size_t>(n);
        size_t used = 0;
        feed_result fr = s->utf8_cd != reinterpret_cast<iconv_t>(-1)
                             ? feed_utf8(s, s->in, have, &used)
                             : feed(s, s->in, have, &used);
        switch (fr) {
        case feed_result::done:
            carry = 0;
            break;
        case feed_result::incomplete:
            carry = have - used;
            memmove(s->in, s->in + used, carry);
            break;
        case feed_result::illegal:
            if (end_text(s)) {
                report_illegal(s, pos + used);
            }
            return file_outcome::stop;
        case feed_result::failed:
            return file_outcome::stop;
        }
        pos += used;
        // Flushing per read keeps a pipe flowing; the cost is one write per read.
        if (!flush_output(&s->out)) {
            return file_outcome::stop;
        }
    }
    if (!end_text(s)) {
        return file_outcome::stop;
    }
    if (carry > 0) {
        report_incomplete(s);
        return file_outcome::stop;
    }
    return file_outcome::converted;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opening the output truncates it, so an input that is the output would be
// lost before it is read.
bool output_is_an_input(const char *output, char **files, int nfiles) {
    struct stat os;
    if (output == nullptr || stat(output, &os) != 0 || !S_ISREG(os.st_mode)) {
        return false;
    }
    struct stat is;
    for (int i = 0; i < nfiles; ++i) {
        bool from_stdin = strcmp(files[i], "-") == 0;
        if ((from_stdin ? fstat(0, &is) : stat(files[i], &is)) == 0 && same_file(os, is)) {
            fprintf(stderr, "%s: input file %s is the output file\n", PROG,
                    from_stdin ? "(standard input)" : files[i]);
            return true;
        }
    }
    if (nfiles == 0 && fstat(0, &is) == 0 && same_file(os, is)) {
        fprintf(stderr, "%s: standard input is the output file\n", PROG);
        return true;
    }
    return false;
}

enum : int { OPT_MODULE_DIR = 0x100, OPT_BEHAVIOR_BASE = 0x200 };

// Returns -1 to go on, or the exit status to leave with.
int parse_options(int argc, char **argv, options *opt) {
    constexpr option FIXED[] = {
        {"from-code", required_argument, nullptr, 'f'},
        {"to-code", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"module-dir", required_argument, nullptr, OPT_MODULE_DIR},
        {"silent", no_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
    };
    constexpr size_t NFIXED = sizeof FIXED / sizeof FIXED[0];
    option longopts[NFIXED + BEHAVIOR_OPTIONS.size() + 1] = {};
    char shortopts[64] = ":f:t:o:shV";
    size_t nlong = 0;
    for (const option &o : FIXED) {
        longopts[nlong++] = o;
    }
    size_t nshort = strlen(shortopts);
    for (int i = 0; const behavior_option &b : BEHAVIOR_OPTIONS) {
        longopts[nlong++] = option{b.long_name, no_argument, nullptr, OPT_BEHAVIOR_BASE + i++};
        if (b.short_name != 0 && nshort + 1 < sizeof shortopts) {
            shortopts[nshort++] = b.short_name;
        }
    }
    opterr = 0;  // messages of our own, in our format
    int c;
    while ((c = getopt_long(argc, argv, shortopts, longopts, nullptr)) != -1) {
        switch (c) {
        case 'f':
            opt->from = optarg;
            break;
        case 't':
            opt->to = optarg;
            break;
        case 'o':
            opt->output = optarg;
            break;
        case OPT_MODULE_DIR:
            opt->module_dir = optarg;
            break;
        case 's':
            opt->silent = true;
            break;
        case 'h':
            print_usage(stdout);
            return fflush(stdout) == 0 ? STATUS_OK : STATUS_FAILED;
        case 'V':
            printf("%s %s (module interface version %d)\n", PROG, VERSION, ICV_HOST_LIB_VERSION);
            return fflush(stdout) == 0 ? STATUS_OK : STATUS_FAILED;
        case ':':
        case '?': {
            // optopt names a short option; a long one is the word just read.
            char shown[3] = {'-', static_cast<char>(optopt), '\0'};
            usage_error(c == ':' ? "missing argument of option" : "unknown option",
                        optopt != 0 ? shown : argv[optind - 1]);
            return STATUS_USAGE;
        }
        default: {
            bool known = false;
            for (int i = 0; const behavior_option &b : BEHAVIOR_OPTIONS) {
                if (c == OPT_BEHAVIOR_BASE + i++ || c == b.short_name) {
                    opt->behavior |= b.bits;
                    known = true;
                }
            }
            if (!known) {
                usage_error("unknown option", argv[optind - 1]);
                return STATUS_USAGE;
            }
        }
        }
    }
    return -1;
}

int run(session *s, int nfiles, char **files) {
    const options &opt = s->opt;
    char err[ICV_HOST_ERR_MAX];
    char from[ICV_HOST_NAME_MAX + 1];
    char to[ICV_HOST_NAME_MAX + 1];
    if (icv_canonical_name(opt.from, from, sizeof from, err, sizeof err) != 0 ||
        icv_canonical_name(opt.to, to, sizeof to, err, sizeof err) != 0) {
        fprintf(stderr, "%s: %s\n", PROG, err);
        return STATUS_FAILED;
    }
    // UTF-8 is not a module of its own: the C library decodes it and the
    // UCS-2LE module does the rest.
    bool utf8 = strcmp(from, "UTF-8") == 0;
    const char *module_dir = opt.module_dir;
    if (module_dir == nullptr) {
        const char *env = getenv(MODULE_DIR_ENV);
        module_dir = env != nullptr && env[0] != '\0' ? env : GI_DEFAULT_MODULE_DIR;
    }
    icv_module module;
    if (icv_module_load(&module, module_dir, utf8 ? "UCS-2LE" : from, to, err, sizeof err) != 0) {
        fprintf(stderr, "%s: %s\n", PROG, err);
        return STATUS_FAILED;
    }
    int status = STATUS_OK;
    if (icv_conv_open(&s->conv, &module, opt.behavior, err, sizeof err) != 0) {
        fprintf(stderr, "%s: %s\n", PROG, err);
        status = STATUS_FAILED;
    }
    if (status == STATUS_OK && utf8) {
        s->utf8_cd = iconv_open("UCS-4LE", "UTF-8");
        if (s->utf8_cd == reinterpret_cast<iconv_t>(-1)) {
            fprintf(stderr, "%s: cannot decode UTF-8 here: %s\n", PROG, strerror(errno));
            status = STATUS_FAILED;
        }
    }
    if (status == STATUS_OK && output_is_an_input(opt.output, files, nfiles)) {
        status = STATUS_FAILED;
    }
    if (status == STATUS_OK && opt.output != nullptr) {
        s->out.fd = open(opt.output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (s->out.fd < 0) {
            fprintf(stderr, "%s: cannot open %s: %s\n", PROG, opt.output, strerror(errno));
            status = STATUS_FAILED;
        }
        s->out.name = opt.output;
    }
    if (status == STATUS_OK) {
        char stdin_name[] = "-";
        char *only_stdin[] = {stdin_name};
        if (nfiles == 0) {
            files = only_stdin;
            nfiles = 1;
        }
        for (int i = 0; i < nfiles; ++i) {
            bool from_stdin = strcmp(files[i], "-") == 0;
            const char *name = from_stdin ? "standard input" : files[i];
            int fd = from_stdin ? 0 : open(files[i], O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                fprintf(stderr, "%s: cannot open %s: %s\n", PROG, name, strerror(errno));
                status = STATUS_FAILED;
                continue;
            }
            file_outcome fo = convert_file(s, fd, name);
            if (!from_stdin) {
                close(fd);
            }
            if (fo != file_outcome::converted) {
                status = STATUS_FAILED;
            }
            if (fo == file_outcome::stop) {
                break;
            }
        }
    }
    if (opt.output != nullptr && s->out.fd >= 0 && close(s->out.fd) != 0 && !s->out.failed) {
        fprintf(stderr, "%s: cannot write %s: %s\n", PROG, opt.output, strerror(errno));
        status = STATUS_FAILED;
    }
    if (s->utf8_cd != reinterpret_cast<iconv_t>(-1)) {
        iconv_close(s->utf8_cd);
    }
    icv_conv_close(&s->conv);
    icv_module_unload(&module);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    auto s = std::make_unique<session>();
    int status = parse_options(argc, argv, &s->opt);
    if (status >= 0) {
        return status;
    }
    s->conv = icv_conv{};
    s->utf8_cd = reinterpret_cast<iconv_t>(-1);
    s->out.fd = 1;
    s->out.name = "standard output";
    return run(s.get(), argc - optind, argv + optind);
}
