// iconv-cn on every core: a regular file larger than a chunk is cut after
// line feeds into chunks and converted by the host's parallel run, each chunk
// read a piece at a time after the text just in front of it.
// Each chunk runs through the same pump as a whole file (feed), on a
// conversion and an output of its own kept in memory, from the state that
// converting the text just in front of it gives; its output is taken in
// input order once the state the previous chunk ended in is seen to be the
// one it started from, and otherwise it is converted again, on the run's own
// conversion from that true state. So the output, the counts, the error and
// its position and the exit status are those of convert_file, whatever the
// text; an error ends the run at the first chunk, in input order, that has
// one. The outputs of at most two chunks a thread and two more, and a piece
// of input for each, are held at once, whatever the size of the file.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "cli/cli.h"
#include "host/icv_parallel.h"

namespace cli {

namespace {

// Input bytes of a chunk, and the least a file must have to be cut. Small
// enough that a few chunks a thread keep every core busy on a file of some
// tens of MiB, large enough that the look-back and the taking cost nothing
// beside the conversion.
constexpr size_t CHUNK_BYTES = 4u << 20;
// The text in front of a chunk converted to find its starting state: a few
// lines of any text hold the characters that settle it.
constexpr size_t LOOK_BACK_BYTES = 64u << 10;
// A chunk is read and converted a piece at a time, so that its text is
// still in the core's cache when the conversion reads it (a chunk read
// whole is not: its pread then cost three times one thread's reads). The
// look-back is read in one block.
constexpr size_t PIECE_BYTES = 128u << 10;
// A taken chunk's output is written this much at a time.
constexpr size_t WRITE_BYTES = OUT_CAP;
constexpr size_t PIPE_BYTES = 1u << 20;
// The tests' knobs: the chunk size in bytes (and so the least size of a file
// that is cut), to cut small texts into many chunks; the piece size, to cut
// characters and sequences at the pieces' ends; a guess of the file's
// starting state for every chunk, so that many are converted again; and a
// line on standard error with the count of chunks and of those.
constexpr const char CHUNK_ENV[] = "ICONV_CN_CHUNK_BYTES";
constexpr const char PLAIN_GUESS_ENV[] = "ICONV_CN_CHUNK_PLAIN_GUESS";
constexpr const char PIECE_ENV[] = "ICONV_CN_CHUNK_PIECE_BYTES";
constexpr const char REPORT_ENV[] = "ICONV_CN_CHUNK_REPORT";
// The run's phases timed on standard error (for the benchmarks): see
// phase_times.
constexpr const char TIMES_ENV[] = "ICONV_CN_CHUNK_TIMES";

double clock_seconds(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Where a parallel run's time goes, in seconds: the calling thread's cuts,
// its opening of the chunks' conversions, the run of the jobs and the
// closing; within the run, the calling thread's time in take (writing) and
// the time it waited for a chunk's work; the workers' time in work, on the
// wall clock and on their own CPU clocks. Taken only when asked for.
struct phase_times {
    bool on;
    double start, cuts, opened, ran;
    double take, wait, last_take_end;
    std::atomic<long long> work_ns, work_cpu_ns;
};

struct chunk_slot {
    std::unique_ptr<session> s;  // its conversion and its output (in memory)
    // The block its text is read into, a piece at a time, in_cap bytes (a
    // piece, and at least a look-back); kept for the slot's next chunk.
    std::unique_ptr<char[]> in;
    size_t in_cap;
    int read_errno;  // the chunk could not be read (0: it was)
    memory_output out;  // its output, converted straight into it
    icv_conv_state start;  // the state the chunk was converted from
    icv_conv_state end;    // ... and the state it ended in
    feed_result fr;
    size_t used;  // bytes of the chunk fed through
};

struct parallel_run {
    session *s;
    int fd;
    off_t offset;  // where the text begins in the file
    size_t len;
    unsigned unit;
    size_t step;  // the chunk size, in whole units
    size_t look_back;
    size_t piece;              // bytes read and converted at a time
    std::vector<size_t> cuts;  // chunk j is text[cuts[j], cuts[j + 1])
    std::vector<chunk_slot> slots;
    icv_conv_state initial;  // the state the file starts in
    // The states chunks ended in, as their work found them and, for a chunk
    // converted again, as taken: a chunk's guess starts from the last one
    // known before it.
    std::mutex ends_mutex;
    std::vector<icv_conv_state> ends;
    std::vector<char> ended;
    // ISO-2022-CN input: the last designations of G2 and G3 in each chunk,
    // found first by the chunk's own work; a chunk's guess designates what
    // the chunks before it designated last.
    bool designations;
    std::condition_variable scanned_cv;
    std::vector<std::array<unsigned char, 2>> last_designations;
    std::vector<char> scanned;
    size_t scanned_prefix;  // chunks 0 to scanned_prefix - 1 are scanned
    // What has been taken so far.
    icv_conv_state true_end;  // the state the text taken so far ends in
    size_t carry;             // bytes of an incomplete character left at its end
    file_outcome outcome;
    unsigned long long redone;  // chunks converted again, for the tests' eyes only
    bool plain_guess;           // the tests': every chunk guessed to start as the file
    phase_times times;
};

// Reads text[at, at + n) of the run's file into buf; 0, or an error number
// (EIO for a file that got shorter).
int read_text(const parallel_run *run, char *buf, size_t n, size_t at)
{
    while (n > 0) {
        ssize_t r = pread(run->fd, buf, n, run->offset + static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return r < 0 ? errno : EIO;
        }
        buf += r;
        n -= static_cast<size_t>(r);
        at += static_cast<size_t>(r);
    }
    return 0;
}

void work_chunk_body(parallel_run *run, size_t job, unsigned slot);

void work_chunk(void *user, size_t job, unsigned slot)
{
    parallel_run *run = static_cast<parallel_run *>(user);
    if (!run->times.on) {
        work_chunk_body(run, job, slot);
        return;
    }
    const double w0 = clock_seconds(CLOCK_MONOTONIC);
    const double c0 = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    work_chunk_body(run, job, slot);
    run->times.work_cpu_ns +=
        static_cast<long long>((clock_seconds(CLOCK_THREAD_CPUTIME_ID) - c0) * 1e9);
    run->times.work_ns += static_cast<long long>((clock_seconds(CLOCK_MONOTONIC) - w0) * 1e9);
}

// Feeds text[from, to) of the run's file through cs, read in pieces into the
// slot's block: a piece stays in the core's cache while it is converted.
// Bytes of a character cut by a piece's end go on into the next. *used
// tells how far the text got through, as feed's *consumed does; a read that
// fails gives failed with its error number in *read_errno (0 otherwise).
feed_result feed_file_text(parallel_run *run, chunk_slot &c, session *cs, size_t from, size_t to,
                           size_t *used, int *read_errno)
{
    *used = 0;
    *read_errno = 0;
    size_t carry = 0;  // bytes at the block's start left by the last piece
    for (size_t at = from; at < to;) {
        if (carry == c.in_cap) {
            // A character longer than a piece (as the pump's hex restoring
            // may wait for): room for more of it.
            std::unique_ptr<char[]> more(new char[2 * c.in_cap]);
            memcpy(more.get(), c.in.get(), carry);
            c.in = std::move(more);
            c.in_cap *= 2;
        }
        const size_t n = std::min({run->piece, c.in_cap - carry, to - at});
        if (int e = read_text(run, c.in.get() + carry, n, at); e != 0) {
            *read_errno = e;
            return feed_result::failed;
        }
        at += n;
        const size_t have = carry + n;
        size_t u = 0;
        const feed_result fr = feed(cs, c.in.get(), have, &u);
        *used += u;
        if (fr == feed_result::incomplete && at < to) {
            carry = have - u;
            memmove(c.in.get(), c.in.get() + u, carry);
            continue;
        }
        if (fr != feed_result::done) {
            return fr;
        }
        carry = 0;
    }
    return feed_result::done;
}

// The last designations of G2 and G3 in text[begin, end) of the run's file,
// read in pieces; each piece is searched with the three bytes in front of it,
// so that a sequence cut by a piece's end is found whole (and none twice:
// three bytes hold none). 0, or the read's error number.
int scan_file_designations(parallel_run *run, chunk_slot &c, size_t begin, size_t end,
                           std::array<unsigned char, 2> *final)
{
    *final = {0, 0};
    size_t keep = 0;
    for (size_t at = begin; at < end;) {
        const size_t n = std::min({run->piece, c.in_cap - keep, end - at});
        if (int e = read_text(run, c.in.get() + keep, n, at); e != 0) {
            return e;
        }
        at += n;
        unsigned char f[2];
        icv_iso2022cn_last_designations(c.in.get(), keep + n, f);
        for (int g = 0; g < 2; ++g) {
            if (f[g] != 0) {
                (*final)[g] = f[g];
            }
        }
        const size_t next_keep = std::min<size_t>(3, keep + n);
        memmove(c.in.get(), c.in.get() + keep + n - next_keep, next_keep);
        keep = next_keep;
    }
    return 0;
}

void work_chunk_body(parallel_run *run, size_t job, unsigned slot)
{
    chunk_slot &c = run->slots[slot];
    session *cs = c.s.get();
    const size_t begin = run->cuts[job];
    const size_t end = run->cuts[job + 1];
    // Room for the chunk's output as the text mostly makes it; more grows it.
    clear_memory_output(&cs->out, run->step + run->step / 2);
    c.read_errno = 0;
    std::array<unsigned char, 2> own{};
    if (run->designations) {
        c.read_errno = scan_file_designations(run, c, begin, end, &own);
    }
    if (c.read_errno != 0) {
        // Taken in its turn as a read error, as convert_file meets one.
        std::lock_guard<std::mutex> lock(run->ends_mutex);
        run->last_designations[job] = {0, 0};
        run->scanned[job] = 1;
        while (run->scanned_prefix < run->scanned.size() && run->scanned[run->scanned_prefix]) {
            ++run->scanned_prefix;
        }
        run->scanned_cv.notify_all();
        return;
    }
    // What the chunks before designated last, to G2 and G3, as escape
    // sequences for the reader.
    char designate[8];
    size_t ndesignate = 0;
    if (run->designations) {
        std::unique_lock<std::mutex> lock(run->ends_mutex);
        run->last_designations[job] = own;
        run->scanned[job] = 1;
        while (run->scanned_prefix < run->scanned.size() && run->scanned[run->scanned_prefix]) {
            ++run->scanned_prefix;
        }
        run->scanned_cv.notify_all();
        // Every chunk before this one has begun, and its scan comes first.
        run->scanned_cv.wait(lock, [&] { return run->scanned_prefix >= job; });
        for (int g = 0; g < 2; ++g) {
            for (size_t j = job; j-- > 0;) {
                if (unsigned char f = run->last_designations[j][g]; f != 0) {
                    memcpy(designate + ndesignate, g == 0 ? "\x1B$*" : "\x1B$+", 3);
                    designate[ndesignate + 3] = static_cast<char>(f);
                    ndesignate += 4;
                    break;
                }
            }
        }
    }
    // The guess: the state the nearest chunk before this one that is done
    // ended in, else the file's own; then, unless that chunk is the one just
    // before, the look-back converted from the start of its line on it, its
    // output and counts dropped. Whatever the guess, it is checked.
    size_t base = job;
    {
        std::lock_guard<std::mutex> lock(run->ends_mutex);
        while (base > 0 && !run->ended[base - 1]) {
            --base;
        }
        icv_conv_set_state(&cs->conv, base > 0 ? &run->ends[base - 1] : &run->initial);
    }
    if (run->plain_guess) {
        icv_conv_set_state(&cs->conv, &run->initial);
    } else if (job > 0 && base < job) {
        size_t used = 0;
        if (ndesignate > 0) {
            feed(cs, designate, ndesignate, &used);
        }
        // The look-back, never before the chunk in front, from the first
        // line that begins in it; it fits the block in one piece.
        const size_t back = std::max(begin - std::min(begin, run->look_back), run->cuts[job - 1]);
        if (int e = read_text(run, c.in.get(), begin - back, back); e != 0) {
            c.read_errno = e;
            return;
        }
        const size_t from =
            back == run->cuts[job - 1]
                ? 0
                : std::min(icv_line_start_after(c.in.get(), begin - back, run->unit, run->unit),
                           begin - back);
        feed(cs, c.in.get() + from, begin - back - from, &used);
        clear_memory_output(&cs->out, 0);
    }
    cs->non_identical = 0;
    cs->illegal = 0;
    cs->out.failed = false;
    icv_conv_get_state(&cs->conv, &c.start);
    c.fr = feed_file_text(run, c, cs, begin, end, &c.used, &c.read_errno);
    if (c.read_errno != 0) {
        return;
    }
    flush_output(&cs->out);
    icv_conv_get_state(&cs->conv, &c.end);
    if (c.fr == feed_result::done) {
        std::lock_guard<std::mutex> lock(run->ends_mutex);
        if (!run->ended[job]) {
            run->ends[job] = c.end;
            run->ended[job] = 1;
        }
    }
}

// Writes a taken chunk's output, as flush_output writes the run's own.
bool write_chunk(output_stream *out, const memory_output &m)
{
    const char *bytes = m.bytes.get();
    if (!flush_output(out)) {
        return false;
    }
    // In writes of the size one thread makes: a file's page cache takes a
    // write of megabytes at once in large folios, which a fragmented memory
    // makes the kernel compact for, at many times the cost.
    for (size_t at = 0; at < m.len; at += WRITE_BYTES) {
        if (!write_all(out->fd, bytes + at, std::min(WRITE_BYTES, m.len - at))) {
            fprintf(stderr, "%s: cannot write %s: %s\n", PROG, out->name, strerror(errno));
            out->failed = true;
            return false;
        }
    }
    return true;
}

int take_chunk_body(void *user, size_t job, unsigned slot);

int take_chunk(void *user, size_t job, unsigned slot)
{
    parallel_run *run = static_cast<parallel_run *>(user);
    const double t0 = run->times.on ? clock_seconds(CLOCK_MONOTONIC) : 0;
    const int r = take_chunk_body(user, job, slot);
    // A slot that takes no more chunks gives its output's pages back now,
    // while the workers convert the last chunks, rather than all of them
    // at the end.
    if (job + run->slots.size() >= run->cuts.size() - 1) {
        session *cs = run->slots[slot].s.get();
        run->slots[slot].out = memory_output{};
        cs->out.buf = cs->out.own;
        cs->out.len = 0;
    }
    if (run->times.on) {
        run->times.wait += t0 - run->times.last_take_end;
        run->times.last_take_end = clock_seconds(CLOCK_MONOTONIC);
        run->times.take += run->times.last_take_end - t0;
    }
    return r;
}

int take_chunk_body(void *user, size_t job, unsigned slot)
{
    parallel_run *run = static_cast<parallel_run *>(user);
    session *s = run->s;
    chunk_slot &c = run->slots[slot];
    size_t begin = run->cuts[job];
    const size_t end = run->cuts[job + 1];
    feed_result fr;
    size_t used;
    icv_conv_state stop_state;
    if (c.read_errno != 0) {
        // As convert_file on a failed read: the text ends where it got to.
        show_progress(s, 0, true);
        icv_conv_set_state(&s->conv, &run->true_end);
        run->outcome = file_outcome::stop;
        if (end_text(s)) {
            fprintf(stderr, "%s: cannot read %s: %s\n", PROG, s->file_name, strerror(c.read_errno));
            run->outcome = file_outcome::unreadable;
        }
        return 1;
    }
    if (job == 0 || (run->carry == 0 && icv_conv_state_equal(&run->true_end, &c.start))) {
        if (!write_chunk(&s->out, c.out)) {
            run->outcome = file_outcome::stop;
            return 1;
        }
        s->non_identical += c.s->non_identical;
        s->illegal += c.s->illegal;
        fr = c.fr;
        used = c.used;
        stop_state = c.end;
    } else {
        // The guess was wrong (or the previous chunk left part of a
        // character): the chunk once more, from the true state, on the run's
        // own conversion and output, as convert_file would have it.
        ++run->redone;
        begin -= run->carry;
        icv_conv_set_state(&s->conv, &run->true_end);
        int read_errno;
        fr = feed_file_text(run, c, s, begin, end, &used, &read_errno);
        if (read_errno != 0) {
            // As convert_file on a failed read: the text ends where it got
            // to, the output of the pieces before written.
            show_progress(s, 0, true);
            run->outcome = file_outcome::stop;
            if (end_text(s)) {
                fprintf(stderr, "%s: cannot read %s: %s\n", PROG, s->file_name,
                        strerror(read_errno));
                run->outcome = file_outcome::unreadable;
            }
            return 1;
        }
        icv_conv_get_state(&s->conv, &stop_state);
        if (fr == feed_result::done) {
            std::lock_guard<std::mutex> lock(run->ends_mutex);
            run->ends[job] = stop_state;
            run->ended[job] = 1;
        }
        if (fr != feed_result::failed && !flush_output(&s->out)) {
            run->outcome = file_outcome::stop;
            return 1;
        }
    }
    if (fr == feed_result::done || fr == feed_result::incomplete) {
        run->true_end = stop_state;
        run->carry = fr == feed_result::done ? 0 : end - begin - used;
        show_progress(s, end, false);
        return 0;
    }
    // An error, the first in input order: the run's conversion takes the
    // state it stopped in, and the text ends as in convert_file.
    show_progress(s, 0, true);
    icv_conv_set_state(&s->conv, &stop_state);
    if (fr != feed_result::failed && end_text(s)) {
        report(s,
               fr == feed_result::illegal ? "illegal input sequence"
                                          : "cannot convert the character",
               begin + used);
    }
    run->outcome = file_outcome::stop;
    return 1;
}

// The first line start at or after pos (a multiple of the unit), read in
// blocks; the length of the text when no line begins there, -1 when the file
// cannot be read.
size_t next_line_start(const parallel_run *run, size_t pos)
{
    // Even, so that no two-byte unit straddles two blocks; lines are mostly
    // short, and each cut reads one.
    char block[4096];
    for (size_t q = pos - run->unit; q < run->len;) {
        const size_t n = std::min(sizeof block, run->len - q);
        if (read_text(run, block, n, q) != 0) {
            return static_cast<size_t>(-1);
        }
        const size_t at = icv_line_start_after(block, n, run->unit, run->unit);
        const bool ends_with_line_feed =
            run->unit == 1 ? block[n - 1] == '\n'
                           : n >= 2 && n % 2 == 0 && block[n - 2] == '\n' && block[n - 1] == '\0';
        if (at < n || ends_with_line_feed) {
            return q + at;
        }
        q += n;
    }
    return run->len;
}

// A size from the environment variable `name`, or `otherwise`.
size_t size_from_env(const char *name, size_t otherwise)
{
    const char *env = secure_getenv(name);
    if (env != nullptr && env[0] != '\0') {
        char *e;
        unsigned long long v = strtoull(env, &e, 10);
        if (*e == '\0' && v > 0) {
            return static_cast<size_t>(v);
        }
    }
    return otherwise;
}

}  // namespace

bool convert_file_parallel(session *s, int fd, file_outcome *outcome)
{
    const unsigned threads = s->opt.jobs != 0 ? s->opt.jobs : icv_available_cores();
    const size_t chunk = size_from_env(CHUNK_ENV, CHUNK_BYTES);
    struct stat sb;
    // Only a module's own input and output: the C library's front ends keep
    // states of their own. And only a regular file, from where it stands.
    if (threads < 2 || s->in_cd != reinterpret_cast<iconv_t>(-1) ||
        s->out.from_utf8 != reinterpret_cast<iconv_t>(-1) || fstat(fd, &sb) != 0 ||
        !S_ISREG(sb.st_mode) || !icv_conv_state_readable(&s->conv)) {
        return false;
    }
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    if (offset < 0 || offset >= sb.st_size || static_cast<size_t>(sb.st_size - offset) <= chunk) {
        return false;
    }
    const size_t len = static_cast<size_t>(sb.st_size - offset);
    // Output into a pipe: a pipe of 64 KiB wakes its reader for every
    // write, and the threads' output comes faster than one thread's; a
    // larger pipe, where the system allows it, lets the writes run ahead.
    // (Never made smaller than it is.)
    if (struct stat ob; s->out.fd >= 0 && fstat(s->out.fd, &ob) == 0 && S_ISFIFO(ob.st_mode)) {
        const int have = fcntl(s->out.fd, F_GETPIPE_SZ);
        if (have >= 0 && static_cast<size_t>(have) < PIPE_BYTES) {
            fcntl(s->out.fd, F_SETPIPE_SZ, static_cast<int>(PIPE_BYTES));
        }
    }
    auto run = std::make_unique<parallel_run>();
    const char *times_env = secure_getenv(TIMES_ENV);
    run->times.on = times_env != nullptr && times_env[0] != '\0';
    run->times.start = run->times.on ? clock_seconds(CLOCK_MONOTONIC) : 0;
    run->s = s;
    run->fd = fd;
    run->offset = offset;
    run->len = len;
    run->unit = static_cast<unsigned>(s->unit);
    // Whole units, so that the block read for a chunk starts on one.
    run->look_back = std::min(LOOK_BACK_BYTES, chunk) / run->unit * run->unit;
    run->piece = size_from_env(PIECE_ENV, PIECE_BYTES);
    run->outcome = file_outcome::converted;
    const char *plain = secure_getenv(PLAIN_GUESS_ENV);
    run->plain_guess = plain != nullptr && plain[0] != '\0';
    const size_t step = (chunk + run->unit - 1) / run->unit * run->unit;
    run->step = step;
    for (size_t at = 0; at < len;) {
        run->cuts.push_back(at);
        at = at + step >= len ? len : next_line_start(run.get(), at + step);
        if (at == static_cast<size_t>(-1)) {
            return false;  // unreadable: convert_file meets it
        }
    }
    run->cuts.push_back(len);
    if (run->cuts.size() < 3) {
        return false;  // one line: nothing to cut
    }
    run->times.cuts = run->times.on ? clock_seconds(CLOCK_MONOTONIC) : 0;
    run->ends.resize(run->cuts.size() - 1);
    run->ended.assign(run->cuts.size() - 1, 0);
    bool ok = icv_conv_get_state(&s->conv, &run->initial) == 0;
    run->true_end = run->initial;
    run->designations = run->initial.from_kind == ICV_ENC_ISO2022CN;
    run->last_designations.resize(run->cuts.size() - 1);
    run->scanned.assign(run->cuts.size() - 1, 0);
    run->scanned_prefix = 0;
    // Two chunks a thread and two more done while the oldest is written
    // out: chunks of one text take much the same time, but a thread the
    // machine leaves waiting holds its chunk back, and the threads go on
    // with a round of chunks behind it before they wait for it.
    const unsigned window = 2 * threads + 2;
    char err[ICV_HOST_ERR_MAX];
    run->slots.reserve(window);  // each slot's output stream points into it
    for (unsigned i = 0; ok && i < window; ++i) {
        chunk_slot c{};
        // Not zeroed whole: its blocks for the input and the C library's
        // front ends are not used by a chunk, and zeroing them cost the
        // calling thread a millisecond a slot. Every field a chunk's
        // conversion reads is set here.
        c.s.reset(new session);
        session *cs = c.s.get();
        cs->conv = icv_conv{};
        cs->in_form = nullptr;
        cs->non_identical = 0;
        cs->illegal = 0;
        cs->progress = progress_state{};
        cs->out.failed = false;
        cs->out.temp = false;
        cs->out.target[0] = '\0';
        cs->out.len = 0;
        cs->out.form = nullptr;
        cs->out.behavior = 0;
        cs->out.strict = false;
        cs->out.lacked = 0;
        cs->opt = s->opt;
        cs->opt.silent = true;  // a chunk's messages are the run's to give
        cs->conv_behavior = s->conv_behavior;
        cs->in_cd = reinterpret_cast<iconv_t>(-1);
        cs->pos_cd = reinterpret_cast<iconv_t>(-1);
        cs->unit = s->unit;
        cs->expansion = s->expansion;
        cs->file_name = s->file_name;
        cs->out.fd = -1;
        cs->out.name = s->out.name;
        cs->out.from_utf8 = reinterpret_cast<iconv_t>(-1);
        c.in_cap = std::max(run->piece, run->look_back);
        c.in.reset(new char[c.in_cap]);
        run->slots.push_back(std::move(c));
        run->slots.back().s->out.memory = &run->slots.back().out;
        ok = icv_conv_open(&cs->conv, s->conv.module, s->conv_behavior, err, sizeof err) == 0;
    }
    if (run->times.on) {
        run->times.opened = run->times.last_take_end = clock_seconds(CLOCK_MONOTONIC);
    }
    if (ok) {
        icv_par_jobs jobs{};
        jobs.user = run.get();
        jobs.njobs = run->cuts.size() - 1;
        jobs.threads = threads;
        jobs.window = window;
        jobs.work = work_chunk;
        jobs.take = take_chunk;
        ok = icv_par_run(&jobs) >= 0;
    }
    run->times.ran = run->times.on ? clock_seconds(CLOCK_MONOTONIC) : 0;
    for (chunk_slot &c : run->slots) {
        if (c.s->conv.cd != nullptr) {
            icv_conv_close(&c.s->conv);
        }
    }
    run->slots.clear();  // their memory, before the text is ended
    if (!ok) {
        return false;  // nothing written: convert_file converts it whole
    }
    if (run->times.on) {
        const phase_times &t = run->times;
        const double closed = clock_seconds(CLOCK_MONOTONIC);
        fprintf(stderr,
                "%s: %u threads, %zu chunks: cuts %.4f s, open %.4f s, run %.4f s (take %.4f s, "
                "waiting %.4f s; work %.4f s, on the CPU %.4f s), close %.4f s\n",
                PROG, threads, run->cuts.size() - 1, t.cuts - t.start, t.opened - t.cuts,
                t.ran - t.opened, t.take, t.wait, static_cast<double>(t.work_ns.load()) * 1e-9,
                static_cast<double>(t.work_cpu_ns.load()) * 1e-9, closed - t.ran);
    }
    const char *env = secure_getenv(REPORT_ENV);
    if (env != nullptr && env[0] != '\0') {
        fprintf(stderr, "%s: %zu chunks, %llu converted again\n", PROG, run->cuts.size() - 1,
                run->redone);
    }
    if (run->outcome != file_outcome::converted) {
        *outcome = run->outcome;
        return true;
    }
    // The end of the text, as in convert_file, on the state it ended in.
    icv_conv_set_state(&s->conv, &run->true_end);
    show_progress(s, 0, true);
    *outcome = file_outcome::converted;
    if (!end_text(s)) {
        *outcome = file_outcome::stop;
    } else if (run->carry > 0) {
        if (!s->opt.silent) {
            fprintf(stderr, "%s: %s: incomplete character or shift sequence at end of buffer\n",
                    PROG, s->file_name);
        }
        *outcome = file_outcome::stop;
    }
    return true;
}

}  // namespace cli
