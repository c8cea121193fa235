// iconv-cn's conversion pump: reads each input through fixed buffers, runs
// the module over it and writes the output, counting what the module
// replaced or dropped, and shows progress.
//
// The module's result counts characters without a form only when a call
// succeeds, so every call is given no more input than its output room holds
// whatever becomes of it (s->expansion bytes of output per input byte), and
// ends in success or at an error of the input. Illegal input is first
// narrowed down to the illegal sequence alone, then handled with the user's
// illegal-input bits switched on for that sequence only, so that each is
// counted once and reported where it is.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "cli/cli.h"
#include "generic_iconv/iconv_common_impl.h"

namespace cli {

namespace {

ssize_t read_some(int fd, char *p, size_t n)
{
    for (;;) {
        ssize_t r = read(fd, p, n);
        if (r >= 0 || errno != EINTR) {
            return r;
        }
    }
}

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// Bytes done, rate and, when the size is known, time left, on standard
// error: on a terminal one line rewritten in place, at most four times a
// second; elsewhere (a log file) plain lines, at most one a second. The first
// is shown at the first read. One clock reading per read of 64 KiB costs
// nothing measurable.
void show_progress(session *s, unsigned long long done, bool final)
{
    progress_state &p = s->progress;
    if (!p.on) {
        return;
    }
    if (final) {
        if (p.shown && p.tty) {
            fprintf(stderr, "\r\033[K");
        }
        return;
    }
    const double t = now_seconds();
    if (p.shown && t - p.last_shown < (p.tty ? 0.25 : 1.0)) {
        return;
    }
    p.last_shown = t;
    p.shown = true;
    const double mib = 1024.0 * 1024.0;
    const double elapsed = t - p.start;
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    const char *start = p.tty ? "\r" : "";
    const char *end = p.tty ? "\033[K" : "\n";
    if (p.total >= 0) {
        long left = rate > 0 ? static_cast<long>((static_cast<double>(p.total) - done) / rate) : 0;
        fprintf(stderr, "%s%s: %s: %.1f of %.1f MiB, %.1f MiB/s, %ld:%02ld left%s", start, PROG,
                s->file_name, done / mib, p.total / mib, rate / mib, left / 60, left % 60, end);
    } else {
        fprintf(stderr, "%s%s: %s: %.1f MiB, %.1f MiB/s%s", start, PROG, s->file_name, done / mib,
                rate / mib, end);
    }
}

void report(const session *s, const char *what, unsigned long long pos)
{
    if (!s->opt.silent) {
        fprintf(stderr, "%s: %s: %s at position %llu\n", PROG, s->file_name, what, pos);
    }
}

namespace {

// Adds what one call replaced or dropped. A call that stops at an error
// returns no count, but converted what came before; our modules' descriptor
// is the engine's state record, whose count of the call is part of their
// interface.
void count_call(session *s, size_t r)
{
    s->non_identical +=
        r != static_cast<size_t>(-1)
            ? r
            : static_cast<const generic_iconv_state *>(s->conv.cd)->num_non_identical;
}

enum class narrowed { found, gone, failed };

// The module refused the input at *p as illegal. Where its read began is not
// yet where the illegal sequence is: an ISO-2022-CN read takes the escape
// sequences and shifts in front of a character with it, and how much of the
// input such a read covers depends on how it was cut. So the input is given
// to the module one byte more at a time, with the illegal-input bits off:
// what it consumes (escape sequences and shifts that end a call are read on
// their own) is read as usual, and the first window it refuses holds just
// the illegal sequence, at the same place under every option and whatever
// the pieces were. *window is its length.
narrowed narrow_illegal(session *s, const char **p, size_t *left, size_t *window)
{
    output_stream *out = &s->out;
    for (size_t k = 1; k <= *left;) {
        if (out->len > OUT_CAP / 2 && !flush_output(out)) {
            return narrowed::failed;
        }
        const char *q = *p;
        size_t w = k;
        char *o = out->buf + out->len;
        size_t room = OUT_CAP - out->len;
        size_t r = icv_conv_convert(&s->conv, &q, &w, &o, &room);
        int e = errno;
        const bool wrote = o != out->buf + out->len;
        out->len = static_cast<size_t>(o - out->buf);
        count_call(s, r);
        if (q != *p) {
            *left -= static_cast<size_t>(q - *p);
            *p = q;
            k = 1;
            continue;
        }
        if (r != static_cast<size_t>(-1) && !wrote) {
            break;  // a success that moved nothing: no progress
        }
        if (r == static_cast<size_t>(-1) && e == EILSEQ) {
            *window = k;
            return narrowed::found;
        }
        if (r == static_cast<size_t>(-1) && e != EINVAL) {
            fprintf(stderr, "%s: conversion failed: %s\n", PROG, strerror(e));
            return narrowed::failed;
        }
        ++k;
    }
    if (*left == 0) {
        return narrowed::gone;
    }
    fprintf(stderr, "%s: the conversion module makes no progress\n", PROG);
    return narrowed::failed;
}

// The illegal sequence of `window` bytes at *p under an illegal-input option:
// the module runs over it once with the user's illegal-input bits switched
// on, and it counts as one.
bool handle_illegal(session *s, const char **p, size_t *left, size_t window)
{
    int with = s->conv_behavior | (s->opt.behavior & ILLEGAL_HANDLING);
    int without = s->conv_behavior;
    if (icv_conv_ctl(&s->conv, CTL_SET_BEHAVIOR, &with) != 0) {
        fprintf(stderr, "%s: the conversion module takes no behaviour settings\n", PROG);
        return false;
    }
    output_stream *out = &s->out;
    const char *q = *p;
    char *o = out->buf + out->len;
    size_t room = OUT_CAP - out->len;
    size_t r = icv_conv_convert(&s->conv, &q, &window, &o, &room);
    out->len = static_cast<size_t>(o - out->buf);
    icv_conv_ctl(&s->conv, CTL_SET_BEHAVIOR, &without);
    if (q == *p) {
        fprintf(stderr, "%s: the conversion module makes no progress\n", PROG);
        return false;
    }
    count_call(s, r);
    *left -= static_cast<size_t>(q - *p);
    *p = q;
    ++s->illegal;
    return true;
}

// Writes to each page of the next OUT_CAP bytes of a chunk's memory that
// has not been written to. A module may read its output before it writes
// it; a page of fresh memory read first is the system's shared page of
// zeros, and the write that follows then replaces it at the cost of a
// flush of every thread's address translations, many times that of the
// fault a first write costs.
void touch_memory_output(memory_output *m)
{
    constexpr size_t PAGE = 4096;
    const size_t upto = m->len + OUT_CAP;
    if (m->touched >= upto) {
        return;
    }
    volatile char *p = m->bytes.get();
    for (size_t at = m->touched; at < upto; at += PAGE) {
        p[at] = 0;
    }
    m->touched = upto;
}

}  // namespace

bool write_all(int fd, const char *p, size_t n)
{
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

bool flush_output(output_stream *out)
{
    if (out->failed) {
        return false;
    }
    if (out->memory != nullptr) {  // a chunk of a parallel run, kept until its turn
        // The bytes are already in place: they are taken in, and the buffer
        // moves on past them, with room for OUT_CAP more.
        memory_output *m = out->memory;
        m->len += out->len;
        out->len = 0;
        if (m->cap - m->len < OUT_CAP) {
            const size_t cap = 2 * m->cap;
            std::unique_ptr<char[]> more(new char[cap]);
            memcpy(more.get(), m->bytes.get(), m->len);
            m->bytes = std::move(more);
            m->cap = cap;
            m->touched = m->len;
        }
        out->buf = m->bytes.get() + m->len;
        touch_memory_output(m);
        return true;
    }
    const char *bytes = out->buf;
    size_t n = out->len;
    if (n > 0 && out->from_utf8 != reinterpret_cast<iconv_t>(-1) &&
        !encode_libc_output(out, &bytes, &n)) {
        out->failed = true;
        return false;
    }
    if (!write_all(out->fd, bytes, n)) {
        fprintf(stderr, "%s: cannot write %s: %s\n", PROG, out->name, strerror(errno));
        out->failed = true;
        return false;
    }
    out->len = 0;
    return true;
}

void clear_memory_output(output_stream *out, size_t reserve)
{
    memory_output *m = out->memory;
    reserve = std::max(reserve, OUT_CAP);
    if (m->cap < reserve) {
        m->bytes.reset(new char[reserve]);
        m->cap = reserve;
        m->touched = 0;
    }
    m->len = 0;
    out->buf = m->bytes.get();
    out->len = 0;
    touch_memory_output(m);
}

// Runs the module over len bytes. *consumed tells how far it got: all of it
// (done), up to an incomplete character at the end (incomplete), up to
// illegal input, or, under --strict, up to a character without a form.
feed_result feed(session *s, const char *in, size_t len, size_t *consumed)
{
    output_stream *out = &s->out;
    const char *p = in;
    size_t left = len;
    size_t grow = 0;  // more input for a character cut by the piece size
    feed_result result = feed_result::done;
    while (left > 0) {
        if (out->len > OUT_CAP / 2 && !flush_output(out)) {
            return feed_result::failed;
        }
        char *o = out->buf + out->len;
        size_t room = OUT_CAP - out->len;
        // Under --strict one character a call: the module drops a character
        // without a form, and its count tells which it was.
        size_t piece =
            s->opt.strict ? s->unit + grow : std::max(room / s->expansion, s->unit) + grow;
        piece = std::min(piece, left);
        size_t piece_left = piece;
        const char *before = p;
        size_t r = icv_conv_convert(&s->conv, &p, &piece_left, &o, &room);
        int e = errno;
        bool wrote = o != out->buf + out->len;
        out->len = static_cast<size_t>(o - out->buf);
        left -= static_cast<size_t>(p - before);
        if (p != before || wrote) {
            grow = 0;
        }
        if (r == static_cast<size_t>(-1)) {
            count_call(s, r);
        } else {
            if (s->opt.strict && r > 0) {
                p = before;
                result = feed_result::unrepresentable;
                break;
            }
            s->non_identical += r;
            // Success leaves nothing unconverted, unless the module breaks its
            // contract; a call that moved nothing would then repeat forever.
            if (piece_left > 0 && p == before && !wrote) {
                fprintf(stderr, "%s: the conversion module makes no progress\n", PROG);
                return feed_result::failed;
            }
            continue;
        }
        if (e == E2BIG) {
            // The piece is bounded by the room, so this is a module writing
            // more than its worst case; its count for the call is lost.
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
            if (piece_left < left) {
                ++grow;  // the character goes on past the piece
                continue;
            }
            result = feed_result::incomplete;
            break;
        }
        if (e == EILSEQ) {
            size_t window = 0;
            narrowed n = narrow_illegal(s, &p, &left, &window);
            if (n == narrowed::failed) {
                return feed_result::failed;
            }
            if (n == narrowed::gone) {
                continue;
            }
            if ((s->opt.behavior & ILLEGAL_HANDLING) != 0) {
                if (!handle_illegal(s, &p, &left, window)) {
                    return feed_result::failed;
                }
                continue;
            }
            result = feed_result::illegal;
            break;
        }
        fprintf(stderr, "%s: conversion failed: %s\n", PROG, strerror(e));
        return feed_result::failed;
    }
    *consumed = static_cast<size_t>(p - in);
    return result;
}

// Ends one text: the reset call writes the closing shift sequence and puts
// the module back to its initial state, so the next text starts afresh.
bool end_text(session *s)
{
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
    if (s->in_cd != reinterpret_cast<iconv_t>(-1)) {
        iconv(s->in_cd, nullptr, nullptr, nullptr, nullptr);
    }
    if (!flush_output(out)) {
        return false;
    }
    // The output encoding's own closing sequence, if it has one; the next
    // text starts afresh.
    if (out->from_utf8 != reinterpret_cast<iconv_t>(-1)) {
        char *o = out->encoded;
        size_t room = sizeof out->encoded;
        if (iconv(out->from_utf8, nullptr, nullptr, &o, &room) == static_cast<size_t>(-1) ||
            !write_all(out->fd, out->encoded, static_cast<size_t>(o - out->encoded))) {
            fprintf(stderr, "%s: cannot write %s: %s\n", PROG, out->name, strerror(errno));
            out->failed = true;
            return false;
        }
    }
    return true;
}

// Converts one input as a text of its own.
file_outcome convert_file(session *s, int fd, const char *name)
{
    s->file_name = name;
    struct stat sb;
    s->progress.total = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) ? sb.st_size : -1;
    s->progress.on = s->opt.progress == 1 || (s->opt.progress == -1 && s->progress.tty &&
                                              s->progress.total > PROGRESS_MIN_BYTES);
    s->progress.start = now_seconds();
    s->progress.shown = false;
    file_outcome parallel_outcome;
    if (convert_file_parallel(s, fd, &parallel_outcome)) {
        return parallel_outcome;
    }
    unsigned long long pos = 0;  // input offset of s->in[0]
    size_t carry = 0;            // bytes of an incomplete character kept from the last read
    file_outcome outcome = file_outcome::converted;
    for (;;) {
        ssize_t n = read_some(fd, s->in + carry, IN_CAP - carry);
        if (n < 0) {
            int e = errno;
            show_progress(s, 0, true);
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
        feed_result fr = s->in_cd != reinterpret_cast<iconv_t>(-1)
                             ? feed_libc(s, s->in, have, &used)
                             : feed(s, s->in, have, &used);
        if (fr == feed_result::done) {
            carry = 0;
        } else if (fr == feed_result::incomplete) {
            carry = have - used;
            memmove(s->in, s->in + used, carry);
        } else {
            show_progress(s, 0, true);
            if (fr != feed_result::failed && end_text(s)) {
                report(s,
                       fr == feed_result::illegal ? "illegal input sequence"
                                                  : "cannot convert the character",
                       pos + used);
            }
            return file_outcome::stop;
        }
        pos += used;
        show_progress(s, pos + carry, false);
        // Flushing per read keeps a pipe flowing; the cost is one write per read.
        if (!flush_output(&s->out)) {
            show_progress(s, 0, true);
            return file_outcome::stop;
        }
    }
    show_progress(s, 0, true);
    if (!end_text(s)) {
        return file_outcome::stop;
    }
    if (carry > 0) {
        if (!s->opt.silent) {
            fprintf(stderr, "%s: %s: incomplete character or shift sequence at end of buffer\n",
                    PROG, name);
        }
        outcome = file_outcome::stop;
    }
    return outcome;
}

}  // namespace cli
