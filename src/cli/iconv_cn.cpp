// iconv-cn: converts Unicode text (UTF-8, UTF-16LE, UCS-2LE, or any encoding
// the C library knows, through UTF-8) to ISO-2022-CN, and ISO-2022-CN back,
// through the loadable conversion modules, in the manner of iconv(1).
//
// Input is streamed through fixed buffers, so memory stays the same whatever
// the input size. Each input file is converted as a text of its own: its
// output is closed with the reset call (the final SI), and error positions
// count bytes from the start of that file, as iconv(1) reports them.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "cli/cli.h"
#include "generic_iconv/iconv_common_impl.h"

using namespace cli;

namespace {

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The output, -o's file or standard output when that is a regular file, must
// not be an input: written while it is read, it would lose its text (-o) or
// grow without end (>> FILE).
bool output_is_an_input(const char *output, char **files, int nfiles)
{
    struct stat os;
    if ((output != nullptr ? stat(output, &os) : fstat(1, &os)) != 0 || !S_ISREG(os.st_mode)) {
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

// What became of the characters the output cannot represent and of illegal
// input, counted over the whole run.
void report_counts(const session *s, const char *to)
{
    if (s->opt.silent) {
        return;
    }
    const int b = s->opt.behavior;
    if (s->non_identical > 0) {
        const char *what = (b & CB_NON_ID_DISCARD)         ? "dropped"
                           : (b & CB_NON_ID_REPLACE_HEX)   ? "written as hex text"
                           : (b & CB_NON_ID_TRANSLITERATE) ? "transliterated or replaced by \"?\""
                                                           : "replaced by \"?\"";
        fprintf(stderr, "%s: %llu character%s without a form in %s %s\n", PROG, s->non_identical,
                s->non_identical == 1 ? "" : "s", to, what);
    }
    if (s->out.lacked > 0) {
        const char *what = (b & CB_NON_ID_DISCARD)       ? "dropped"
                           : (b & CB_NON_ID_REPLACE_HEX) ? "written as hex text"
                                                         : "replaced by \"?\"";
        fprintf(stderr, "%s: %llu character%s without a form in %s %s\n", PROG, s->out.lacked,
                s->out.lacked == 1 ? "" : "s", to, what);
    }
    if (s->illegal > 0) {
        const char *what = (b & CB_ILLEGAL_DISCARD)   ? "dropped"
                           : (b & CB_REPLACE_INVALID) ? "replaced by \"?\""
                                                      : "written as hex text";
        fprintf(stderr, "%s: %llu illegal input sequence%s %s\n", PROG, s->illegal,
                s->illegal == 1 ? "" : "s", what);
    }
}

// The module directory: the option, the environment (not in a set-user-ID or
// set-group-ID run), or the default.
const char *module_dir_of(const options &opt, char *dir_buf)
{
    if (opt.module_dir != nullptr) {
        return opt.module_dir;
    }
    const char *env = secure_getenv(MODULE_DIR_ENV);
    return env != nullptr && env[0] != '\0' ? env : default_module_dir(dir_buf);
}

// An encoding with a module of its own on the Unicode side.
bool has_module(const char *canonical)
{
    return strcmp(canonical, "UCS-2LE") == 0 || strcmp(canonical, "UTF-8") == 0 ||
           strcmp(canonical, "UTF-16LE") == 0;
}

// Whether the C library's iconv converts between `name` and UTF-8.
bool libc_knows(const char *name)
{
    iconv_t cd = iconv_open("UTF-8", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    iconv_close(cd);
    return true;
}

int run(session *s, int nfiles, char **files)
{
    const options &opt = s->opt;
    char dir_buf[PATH_MAX];
    char err[ICV_HOST_ERR_MAX];
    char from[ICV_HOST_NAME_MAX + 1];
    char to[ICV_HOST_NAME_MAX + 1];
    const char *from_name = opt.from != nullptr ? opt.from : locale_encoding();
    if (icv_canonical_name(from_name, from, sizeof from, err, sizeof err) != 0) {
        fprintf(stderr, "%s: %s\n", PROG, err);
        return STATUS_FAILED;
    }
    const bool decoding = strcmp(from, "ISO2022-CN") == 0;
    const char *module_dir = module_dir_of(opt, dir_buf);
    const char *to_name = opt.to != nullptr ? opt.to : decoding ? DEFAULT_DECODED : DEFAULT_TO;
    if (icv_canonical_name(to_name, to, sizeof to, err, sizeof err) != 0) {
        fprintf(stderr, "%s: %s\n", PROG, err);
        return STATUS_FAILED;
    }
    // UTF-8, UTF-16LE and UCS-2LE have modules of their own; any other
    // encoding the C library knows goes through it, into UTF-8 before the
    // module or out of UTF-8 after it.
    const bool libc_in =
        !decoding && !has_module(from) && strcmp(to, "ISO2022-CN") == 0 && libc_knows(from_name);
    const bool libc_out =
        decoding && !has_module(to) && strcmp(to, "ISO2022-CN") != 0 && libc_knows(to_name);
    // The engine loads the transliteration library from a fixed path and
    // falls back to "?" without a word when it is not there.
    if ((opt.behavior & CB_NON_ID_TRANSLITERATE) && access(GI_TRANSLIT_LIBRARY, R_OK) != 0) {
        fprintf(stderr,
                "%s: transliteration library %s not found: characters without a "
                "form in %s are written as \"?\"\n",
                PROG, GI_TRANSLIT_LIBRARY, to_name);
    }
    icv_module module;
    if (icv_module_load(&module, module_dir, libc_in ? "UTF-8" : from, libc_out ? "UTF-8" : to, err,
                        sizeof err) != 0) {
        fprintf(stderr, "%s: %s\n", PROG, err);
        return STATUS_FAILED;
    }
    int status = STATUS_OK;
    // Illegal input is handled one sequence at a time by the pump, so that it
    // is counted; under --strict a character without a form is dropped, which
    // leaves the output as it was, and reported.
    s->conv_behavior = (opt.behavior & ~ILLEGAL_HANDLING) | (opt.strict ? CB_NON_ID_DISCARD : 0);
    s->unit = decoding || libc_in || strcmp(from, "UTF-8") == 0 ? 1 : 2;
    // Output bytes one input byte may become: a few for a character and its
    // escape sequence; with hex text, up to 20 replay bytes of six characters
    // each for one byte of ISO-2022-CN; a transliteration, up to 32
    // characters for one of UCS-2.
    s->expansion = (opt.behavior &
                    (CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX | CB_NON_ID_TRANSLITERATE)) != 0
                       ? 256
                       : 16;
    if (icv_conv_open(&s->conv, &module, s->conv_behavior, err, sizeof err) != 0) {
        fprintf(stderr, "%s: %s\n", PROG, err);
        status = STATUS_FAILED;
    }
    // The writing options of --write, each by its request; only a
    // conversion into ISO-2022-CN has them.
    const int writing[][2] = {
        {CTL_SET_SO_AFTER_DESIGNATION, opt.write_so_after_designation},
        {CTL_SET_KEEP_SO_SET, opt.write_keep_so_set},
        {CTL_SET_ISO_IR_165, opt.write_iso_ir_165},
        {CTL_SET_REPERTOIRE, opt.write_repertoire},
    };
    for (const auto &w : writing) {
        int v = w[1];
        if (status == STATUS_OK && v >= 0 && icv_conv_ctl(&s->conv, w[0], &v) != 0) {
            fprintf(stderr, "%s: --write: %s\n", PROG,
                    decoding ? "only a conversion into ISO-2022-CN has writing options"
                             : strerror(errno));
            status = STATUS_FAILED;
        }
    }
    if (status == STATUS_OK && libc_in) {
        s->in_form = from_name;
        s->in_cd = iconv_open("UCS-4LE", from_name);
        s->pos_cd = iconv_open("UCS-4LE", from_name);
        if (s->in_cd == reinterpret_cast<iconv_t>(-1) ||
            s->pos_cd == reinterpret_cast<iconv_t>(-1)) {
            fprintf(stderr, "%s: cannot decode %s here: %s\n", PROG, from_name, strerror(errno));
            status = STATUS_FAILED;
        }
    }
    if (status == STATUS_OK && libc_out) {
        s->out.form = to_name;
        s->out.behavior = opt.behavior;
        s->out.strict = opt.strict;
        s->out.from_utf8 = iconv_open(to_name, "UTF-8");
        if (s->out.from_utf8 == reinterpret_cast<iconv_t>(-1)) {
            fprintf(stderr, "%s: cannot encode %s here: %s\n", PROG, to_name, strerror(errno));
            status = STATUS_FAILED;
        }
    }
    if (status == STATUS_OK && output_is_an_input(opt.output, files, nfiles)) {
        status = STATUS_FAILED;
    }
    if (status == STATUS_OK && opt.output != nullptr && !open_output_file(&s->out, opt.output)) {
        status = STATUS_FAILED;
    }
    if (status == STATUS_OK) {
        char stdin_name[] = "-";
        char *only_stdin[] = {stdin_name};
        const bool named = nfiles > 0;
        if (!named) {
            files = only_stdin;
            nfiles = 1;
        }
        for (int i = 0; i < nfiles; ++i) {
            bool from_stdin = strcmp(files[i], "-") == 0;
            const char *name = from_stdin ? "standard input" : files[i];
            if (opt.verbose && named) {
                fprintf(stderr, "%s:\n", files[i]);
            }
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
    // -o's file is replaced only by a whole conversion of every input (what
    // -c dropped included); otherwise it keeps its old contents.
    if (opt.output != nullptr && !close_output_file(&s->out, status == STATUS_OK) &&
        status == STATUS_OK) {
        status = STATUS_FAILED;
    }
    for (iconv_t cd : {s->in_cd, s->pos_cd, s->out.from_utf8}) {
        if (cd != reinterpret_cast<iconv_t>(-1)) {
            iconv_close(cd);
        }
    }
    icv_conv_close(&s->conv);
    icv_module_unload(&module);
    report_counts(s, to_name);
    // As iconv -c: what was dropped makes the run a failure, though it goes on.
    if (opt.discard_c && s->non_identical + s->illegal + s->out.lacked > 0) {
        status = STATUS_FAILED;
    }
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    if (!guard_process()) {
        return STATUS_FAILED;
    }
    auto s = std::make_unique<session>();
    int status = parse_options(argc, argv, &s->opt);
    if (status >= 0) {
        return status;
    }
    if (s->opt.list) {
        char dir_buf[PATH_MAX];
        return list_modules(module_dir_of(s->opt, dir_buf));
    }
    s->conv = icv_conv{};
    s->in_cd = reinterpret_cast<iconv_t>(-1);
    s->pos_cd = reinterpret_cast<iconv_t>(-1);
    s->out.fd = 1;
    s->out.name = "standard output";
    s->progress.tty = isatty(2);
    s->out.from_utf8 = reinterpret_cast<iconv_t>(-1);
    return run(s.get(), argc - optind, argv + optind);
}
