// iconv-cn's parts, split by concern:
//  - cli_options.cpp: options, encoding names and their suffixes, help, the
//    module list of -l;
//  - cli_pump.cpp: the conversion pump, which streams the input through the
//    module into the output, with the counts, the strict mode and progress;
//  - cli_libc_iconv.cpp: the front ends that use the C library's iconv for
//    encodings without a module of their own: their decoder into UTF-8
//    before the module, their encoder out of UTF-8 after it;
//  - cli_output.cpp: the process's guards (no set-user-ID run, descriptors 0
//    to 2 taken) and the output file, written beside its target and renamed
//    over it only when the run succeeded;
//  - iconv_cn.cpp: the run of one command.
#ifndef ICONV_CN_CLI_H
#define ICONV_CN_CLI_H

#include <iconv.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>

#include <memory>
#include <vector>

#include "generic_iconv/generic_iconv.h"
#include "host/icv_host.h"

namespace cli {

constexpr const char PROG[] = "iconv-cn";
constexpr const char VERSION[] = "1.0";
constexpr const char MODULE_DIR_ENV[] = "ICONV_CN_MODULE_DIR";
// The default input is the locale's encoding, as for iconv(1); UTF-8 where
// that is plain ASCII (a container's C locale).
constexpr const char ASCII_LOCALE_FROM[] = "UTF-8";
constexpr const char DEFAULT_TO[] = "ISO-2022-CN";
// ... and the default output when the input is ISO-2022-CN.
constexpr const char DEFAULT_DECODED[] = "UCS-2LE";

constexpr size_t IN_CAP = 64 * 1024;
constexpr size_t OUT_CAP = 64 * 1024;
// Characters decoded by the C library per step, each up to four bytes of
// UTF-8 for the module.
constexpr size_t LIBC_STEP_CHARS = 16 * 1024;
// Progress is shown by default on a terminal for inputs larger than this.
constexpr long long PROGRESS_MIN_BYTES = 4ll << 20;

// As iconv(1): 1 for a failed conversion, 64 (EX_USAGE) for a usage error.
enum : int { STATUS_OK = 0, STATUS_FAILED = 1, STATUS_USAGE = 64 };

constexpr int ILLEGAL_HANDLING = CB_ILLEGAL_DISCARD | CB_REPLACE_INVALID | CB_ILLEGAL_REPLACE_HEX;
constexpr int NON_ID_HANDLING = CB_NON_ID_DISCARD | CB_NON_ID_REPLACE_HEX | CB_NON_ID_TRANSLITERATE;

struct options {
    const char *from = nullptr;                // the locale's encoding when not given
    const char *to = nullptr;                  // DEFAULT_TO, or DEFAULT_DECODED from ISO-2022-CN
    char to_name[ICV_HOST_NAME_MAX + 1] = "";  // -t without its //SUFFIXes
    const char *output = nullptr;
    const char *module_dir = nullptr;
    int behavior = 0;
    bool silent = false;
    bool verbose = false;    // the name of each FILE on standard error before it
    bool discard_c = false;  // -c or //IGNORE: exit status 1 when anything was dropped
    bool strict = false;     // a character without a form is an error
    bool list = false;
    int progress = -1;  // -1 on a terminal for large inputs, 0 never, 1 always
    // --write: the writing options of a conversion into ISO-2022-CN, as the
    // values of their set requests (-1: not asked for).
    int write_so_after_designation = -1;
    int write_keep_so_set = -1;
    int write_iso_ir_165 = -1;
    int write_repertoire = -1;
    unsigned jobs = 0;  // -j: threads for a large file; 0 the available cores
};

// A chunk's output in a parallel run, kept until its turn: the module writes
// straight into it, at bytes + len, with at least OUT_CAP bytes of room there.
struct memory_output {
    std::unique_ptr<char[]> bytes;
    size_t len = 0;
    size_t cap = 0;
    size_t touched = 0;  // bytes[0, touched) have been written to
};

struct output_stream {
    int fd;            // standard output, the temporary file of -o, or -o's device
    const char *name;  // for messages
    bool failed;
    bool temp;              // fd is a temporary file, renamed over target at the end
    char target[PATH_MAX];  // -o's file, its symbolic links followed
    size_t len;
    // The bytes not yet written, OUT_CAP of room: own, or in memory.
    char own[OUT_CAP];
    char *buf = own;
    // Output in an encoding without a module: the module's UTF-8 output is
    // converted by the C library on its way out ((iconv_t)-1 otherwise). A
    // byte of UTF-8 takes at most 4 bytes of any encoding, and a mark 4 more.
    iconv_t from_utf8;
    const char *form;           // that encoding's name, for messages
    int behavior;               // what becomes of a character it lacks
    bool strict;                // such a character is an error
    unsigned long long lacked;  // characters it lacks, handled
    char encoded[OUT_CAP * 4 + 8];
    // A chunk of a parallel run: its output is kept here, not written, and
    // buf points at its end.
    memory_output *memory = nullptr;
};

struct progress_state {
    bool on;
    bool tty;         // standard error is a terminal: one line rewritten in place
    long long total;  // bytes of the input, -1 when unknown
    double start;     // seconds
    double last_shown;
    bool shown;
};

// Everything a run needs, allocated once.
struct session {
    options opt;
    icv_conv conv;
    int conv_behavior;  // the word the conversion runs with
    // Input in an encoding without a module: the C library decodes it to
    // UCS-4 for UTF-8 ((iconv_t)-1 otherwise), and a second descriptor finds
    // where in the input a character of a step began.
    iconv_t in_cd;
    iconv_t pos_cd;
    const char *in_form;               // that encoding's name, for messages
    size_t unit;                       // bytes of the smallest input character of the module
    size_t expansion;                  // output bytes one input byte may become, at most
    const char *file_name;             // the input being converted, for messages
    unsigned long long non_identical;  // characters without a form, handled
    unsigned long long illegal;        // illegal sequences handled
    progress_state progress;
    output_stream out;
    char in[IN_CAP];
    unsigned char ucs4[LIBC_STEP_CHARS * 4];
    char utf8[LIBC_STEP_CHARS * 4];
};

enum class feed_result { done, incomplete, illegal, unrepresentable, failed };
// How one input ended. Illegal or incomplete input, and a failed write,
// stop the run, as in iconv(1): the output then ends with the last complete
// text. An unreadable input leaves a complete text behind, so the next may
// follow it.
enum class file_outcome { converted, unreadable, stop };

// cli_options.cpp
int parse_options(int argc, char **argv, options *opt);  // -1 to go on, or the exit status
const char *default_module_dir(char *buf);               // buf: PATH_MAX bytes
int list_modules(const char *module_dir);                // the exit status of -l
void usage_error(const char *what, const char *arg, const char *detail = nullptr);

// cli_pump.cpp
bool flush_output(output_stream *out);
// Empties the memory an output is kept in (at least `reserve` bytes of room)
// and points its buffer at the start.
void clear_memory_output(output_stream *out, size_t reserve);
bool write_all(int fd, const char *p, size_t n);
feed_result feed(session *s, const char *in, size_t len, size_t *consumed);
bool end_text(session *s);
file_outcome convert_file(session *s, int fd, const char *name);
void show_progress(session *s, unsigned long long done, bool final);
void report(const session *s, const char *what, unsigned long long pos);

// cli_parallel.cpp
// Converts a regular file larger than a chunk on -j threads, exactly as
// convert_file would, and returns true with the outcome; false when the file
// is not for that (it is then left as it was for convert_file).
bool convert_file_parallel(session *s, int fd, file_outcome *outcome);

// cli_output.cpp
// Refuses a set-user-ID or set-group-ID run and opens /dev/null on each of
// descriptors 0 to 2 that is closed; false when the run must not go on.
bool guard_process();
// Opens -o's output: a temporary file beside the target (or the target itself
// when it is a device or FIFO). False with a message.
bool open_output_file(output_stream *out, const char *target);
// Ends the output: a temporary file replaces the target when keep is true and
// is removed otherwise. False (with a message when keep is true) when the
// output could not be written or kept.
bool close_output_file(output_stream *out, bool keep);

// cli_libc_iconv.cpp
// The input encoding named by the locale, as iconv(1) takes it.
const char *locale_encoding();
feed_result feed_libc(session *s, const char *in, size_t len, size_t *consumed);
// Encodes the out->len bytes of UTF-8 of out->buf in the output encoding;
// *bytes and *n are what to write. False with a message when the C library
// fails, or under --strict at a character the encoding lacks.
bool encode_libc_output(output_stream *out, const char **bytes, size_t *n);

}  // namespace cli

#endif
