// iconv-cn on every core: a regular file larger than a chunk is cut after
// line feeds into chunks and converted by the host's parallel run, each chunk
// read a piece at a time after the text just in front of it.
// Each chunk runs through the same pump as a whole file (feed), on a
// conversion and an output of its own kept in memory, from the state that
// converting the text just in front of it gives; its output is taken in input
// order once the state the previous chunk ended in is seen to be the one it
// started from (for ISO-2022-CN, but for a G2 or G3 designation the chunk
// never reads: see loose_start), and otherwise it is converted again, on the
// run's own conversion from that true state. So the output, the counts, the
// error and its position and the exit status are those of convert_file,
// whatever the text; an error ends the run at the first chunk, in input order,
// that has one. The outputs of at most two chunks a thread and two more, and a
// piece of input for each, are held at once, whatever the size of the file.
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
#include "encodings/ISO2022-CN_state.h"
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
    int read_errno;        // the chunk could not be read (0: it was)
    memory_output out;     // its output, converted straight into it
    icv_conv_state start;  // the state the chunk was converted from
    icv_conv_state end;    // ... and the state it ended in
    feed_result fr;
    size_t used;  // bytes of the chunk fed through
    // ISO-2022-CN input read whole: for G2 and G3, whether the chunk may
    // single-shift the set before it designates it, and whether it
    // designates it (see designation_scan). A chunk that reads neither
    // set's starting designation is taken whatever they started as.
    bool uses_known;
    std::array<bool, 2> shifted, designated;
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
    // found by the chunk's own work as it reads the text to convert it; a
    // chunk's guess designates what the chunks before it designated last,
    // as far as they are known when it begins, and is checked once they all
    // are, in the sets the chunk reads.
    bool designations;
    // Whether a chunk whose starting G2 or G3 was wrong may still be taken
    // when it never reads that designation: not where the reader may
    // designate them in ways the scan does not see (lenient reading's G0
    // designations), nor where hex text of the bytes read is made or read.
    bool loose_designations;
    std::vector<std::array<unsigned char, 2>> last_designations;
    // The chunk was read whole (and, where the search ends once both sets
    // are designated, converted to its end: see work_chunk_body).
    std::vector<char> scanned;
    std::vector<char> read_over;  // the chunk's reading is over, whole or not
    size_t read_prefix;           // chunks 0 to read_prefix - 1 are read
    std::condition_variable read_cv;
    // What has been taken so far.
    icv_conv_state true_end;  // the state the text taken so far ends in
    size_t carry;             // bytes of an incomplete character left at its end
    file_outcome outcome;
    // Chunks converted again, by the thread that takes them and by their
    // own work (for the tests' eyes only).
    unsigned long long redone;
    std::atomic<unsigned long long> redone_in_work;
    bool plain_guess;  // the tests': every chunk guessed to start as the file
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

// What a text read a piece at a time tells of G2 and G3: the last
// designations, and for each set whether the text may single-shift it before
// it designates it, and whether it designates it (icv_iso2022cn_scan_sets),
// found in the one pass that looks for the designations. Each piece is
// searched with the three bytes in front of it, so that a sequence cut by a
// piece's end is found whole; a single shift found twice (two bytes fit in
// the three) is found in its place in the text's order both times, which
// changes nothing. With `until_designated` the search ends once the text has
// designated both sets (the rest of the piece searched): what it designated
// last is then the caller's to take from where the conversion left them.
struct designation_scan {
    icv_iso2022cn_sets sets{};
    bool until_designated = false;
    unsigned char tail[3];
    size_t ntail = 0;

    void add(const char *p, size_t n)
    {
        if (until_designated && sets.designated[0] != 0 && sets.designated[1] != 0) {
            return;
        }
        // The sequences that begin in the tail and end in this piece.
        char joint[6];
        const size_t head = std::min<size_t>(3, n);
        memcpy(joint, tail, ntail);
        memcpy(joint + ntail, p, head);
        icv_iso2022cn_scan_sets(joint, ntail + head, &sets);
        icv_iso2022cn_scan_sets(p, n, &sets);
        // The last three bytes of the text so far.
        if (n >= 3) {
            memcpy(tail, p + n - 3, 3);
            ntail = 3;
        } else {
            const size_t keep = std::min<size_t>(3 - n, ntail);
            memmove(tail, tail + ntail - keep, keep);
            memcpy(tail + keep, p, n);
            ntail = keep + n;
        }
    }
};

// Feeds text[from, to) of the run's file through cs, read in pieces into the
// slot's block: a piece stays in the core's cache while it is converted, and
// while scan (when given) searches it. Bytes of a character cut by a piece's
// end go on into the next. *used tells how far the text got through, as
// feed's *consumed does; a read that fails gives failed with its error
// number in *read_errno (0 otherwise). *whole tells whether all of the text
// was read.
feed_result feed_file_text(parallel_run *run, chunk_slot &c, session *cs, size_t from, size_t to,
                           size_t *used, int *read_errno, designation_scan *scan = nullptr,
                           bool *whole = nullptr)
{
    *used = 0;
    *read_errno = 0;
    if (whole != nullptr) {
        *whole = false;
    }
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
        if (scan != nullptr) {
            scan->add(c.in.get() + carry, n);
        }
        if (whole != nullptr) {
            *whole = at == to;
        }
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

// The last designation of G2 and of G3 in chunks [from, to), 0 where there is
// none; *known is false when one of the chunks searched is not yet scanned
// (what it designates is then taken to be nothing). Under ends_mutex.
std::array<unsigned char, 2> designations_before(const parallel_run *run, size_t from, size_t to,
                                                 bool *known)
{
    std::array<unsigned char, 2> d{};
    *known = true;
    for (int g = 0; g < 2; ++g) {
        for (size_t j = to; j-- > from;) {
            if (!run->scanned[j]) {
                *known = false;
            } else if (unsigned char f = run->last_designations[j][g]; f != 0) {
                d[g] = f;
                break;
            }
        }
    }
    return d;
}

// Chunk job's reading is over. Under ends_mutex.
void mark_read(parallel_run *run, size_t job)
{
    run->read_over[job] = 1;
    while (run->read_prefix < run->read_over.size() && run->read_over[run->read_prefix]) {
        ++run->read_prefix;
    }
    run->read_cv.notify_all();
}

// Sets cs to the guess for chunk job: the state `from` (what the chunks up
// to base ended in), the designations `designate` on top, and then, unless
// the chunk just before ended, the look-back converted from the start of its
// line on it, its output and counts dropped. What the look-back designated
// last goes into *seen. 0, or a read's error number.
int set_guess(parallel_run *run, chunk_slot &c, size_t job, size_t base, const icv_conv_state *from,
              const std::array<unsigned char, 2> &designate, std::array<unsigned char, 2> *seen)
{
    session *cs = c.s.get();
    const size_t begin = run->cuts[job];
    *seen = {0, 0};
    icv_conv_set_state(&cs->conv, from);
    if (run->plain_guess) {
        icv_conv_set_state(&cs->conv, &run->initial);
    } else if (job > 0 && base < job) {
        size_t used = 0;
        // As escape sequences for the reader.
        char seq[8];
        size_t nseq = 0;
        for (int g = 0; g < 2; ++g) {
            if (designate[g] != 0) {
                memcpy(seq + nseq, g == 0 ? "\x1B$*" : "\x1B$+", 3);
                seq[nseq + 3] = static_cast<char>(designate[g]);
                nseq += 4;
            }
        }
        if (nseq > 0) {
            feed(cs, seq, nseq, &used);
        }
        // The look-back, never before the chunk in front, from the first
        // line that begins in it; it fits the block in one piece.
        const size_t back = std::max(begin - std::min(begin, run->look_back), run->cuts[job - 1]);
        if (int e = read_text(run, c.in.get(), begin - back, back); e != 0) {
            return e;
        }
        const size_t line =
            back == run->cuts[job - 1]
                ? 0
                : std::min(icv_line_start_after(c.in.get(), begin - back, run->unit, run->unit),
                           begin - back);
        if (run->designations) {
            unsigned char f[2];
            icv_iso2022cn_last_designations(c.in.get() + line, begin - back - line, f);
            *seen = {f[0], f[1]};
        }
        feed(cs, c.in.get() + line, begin - back - line, &used);
        clear_memory_output(&cs->out, 0);
    }
    cs->non_identical = 0;
    cs->illegal = 0;
    cs->out.failed = false;
    icv_conv_get_state(&cs->conv, &c.start);
    return 0;
}

// The G2 and G3 designations of a reader's block, live, at the recovery
// point and in the engine's snapshot, set to those of `to` where mask has
// bit g (0: G2, 1: G3).
void set_g2_g3(icv_conv_state *st, const icv_conv_state &to, unsigned mask)
{
    static_assert(sizeof(iso2022cn_udata) <= sizeof st->from_udata);
    iso2022cn_udata u, t;
    memcpy(&u, st->from_udata, sizeof u);
    memcpy(&t, to.from_udata, sizeof t);
    if (mask & 1) {
        u.curr_states._g2 = u.curr_states._recover_g2 = t.curr_states._g2;
        u.saved_states._g2 = u.saved_states._recover_g2 = t.curr_states._g2;
    }
    if (mask & 2) {
        u.curr_states._g3 = u.curr_states._recover_g3 = t.curr_states._g3;
        u.saved_states._g3 = u.saved_states._recover_g3 = t.curr_states._g3;
    }
    memcpy(st->from_udata, &u, sizeof u);
}

// The charset G2 (g 0) or G3 (g 1) holds in an ISO-2022-CN reader's state,
// 0 for none.
unsigned designation_of(const icv_conv_state &st, int g)
{
    iso2022cn_udata u;
    memcpy(&u, st.from_udata, sizeof u);
    return g == 0 ? u.curr_states._g2 : u.curr_states._g3;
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
    c.uses_known = false;
    // The guess: the state the nearest chunk before this one that is done
    // ended in, else the file's own, with what the chunks after that one
    // designated last as far as they are scanned; then, unless that chunk
    // is the one just before, the look-back. Whatever the guess, it is
    // checked when the chunk is taken.
    size_t base = job;
    icv_conv_state from;
    std::array<unsigned char, 2> designate{};
    bool known = true;
    {
        std::lock_guard<std::mutex> lock(run->ends_mutex);
        while (base > 0 && !run->ended[base - 1]) {
            --base;
        }
        from = base > 0 ? run->ends[base - 1] : run->initial;
        if (run->designations) {
            designate = designations_before(run, base, job, &known);
        }
    }
    std::array<unsigned char, 2> seen;
    if (int e = set_guess(run, c, job, base, &from, designate, &seen); e != 0) {
        c.read_errno = e;
        if (run->designations) {
            // Nothing scanned; the chunks after it must not wait for it.
            std::lock_guard<std::mutex> lock(run->ends_mutex);
            mark_read(run, job);
        }
        return;
    }
    designation_scan scan;
    scan.until_designated = run->loose_designations;
    bool whole = false;
    c.fr = feed_file_text(run, c, cs, begin, end, &c.used, &c.read_errno,
                          run->designations ? &scan : nullptr, &whole);
    if (run->designations) {
        // What this chunk designates, for the chunks after it; and, once
        // every chunk before it is scanned, a check of the designations
        // this one was guessed to start with. Where they were wrong, it is
        // converted again here, from the guess with the right ones, rather
        // than by the thread that takes it.
        std::array<unsigned char, 2> right{};
        bool check = false;
        std::array<unsigned char, 2> last = {scan.sets.final[0], scan.sets.final[1]};
        bool complete = whole && c.read_errno == 0;
        if (run->loose_designations) {
            // The search went on only until the chunk had designated both
            // sets; the designations that only escape sequences make are
            // where the conversion left them, whatever it started from.
            icv_conv_state after;
            icv_conv_get_state(&cs->conv, &after);
            for (int g = 0; g < 2; ++g) {
                last[g] = scan.sets.designated[g] != 0 ? cs_prefix[designation_of(after, g)][3] : 0;
            }
            complete = complete && c.fr == feed_result::done;
        }
        {
            std::unique_lock<std::mutex> lock(run->ends_mutex);
            run->last_designations[job] = last;
            run->scanned[job] = complete;
            c.uses_known = whole && c.read_errno == 0;
            c.shifted = {scan.sets.shifted[0] != 0, scan.sets.shifted[1] != 0};
            c.designated = {scan.sets.designated[0] != 0, scan.sets.designated[1] != 0};
            mark_read(run, job);
            // Only a designation the look-back did not make can be wrong,
            // and only one the chunk reads matters: the thread that takes
            // the chunk sets right the end of one it never reads, and so the
            // end of a chunk before (which this one's guess may start from)
            // is sure of its G2 and G3 only where every chunk is checked.
            // The chunks before began first and wait for none after them.
            std::array<bool, 2> doubt{};
            for (int g = 0; g < 2; ++g) {
                doubt[g] = seen[g] == 0 &&
                           (run->loose_designations ? c.shifted[g] && !(known && designate[g] != 0)
                                                    : !known);
            }
            if ((doubt[0] || doubt[1]) && !run->plain_guess && job > 0 && base < job &&
                c.read_errno == 0) {
                run->read_cv.wait(lock, [&] { return run->read_prefix >= job; });
                bool all;
                right = designations_before(run, 0, job, &all);
                // What the chunk started with, against what the text before
                // it designated last (or the file's start, where it
                // designated nothing).
                for (int g = 0; g < 2; ++g) {
                    const unsigned want = right[g] != 0 ? ISO2022CN_DESIGNATED(g + 2, right[g])
                                                        : designation_of(run->initial, g);
                    check = check || (doubt[g] && designation_of(c.start, g) != want);
                }
                check = check && all;  // a chunk read in part tells nothing
            }
        }
        if (check) {
            ++run->redone_in_work;
            clear_memory_output(&cs->out, 0);
            if (int e = set_guess(run, c, job, base, &from, right, &seen); e != 0) {
                c.read_errno = e;
                return;
            }
            // A set designated nowhere before the chunk holds what it held at
            // the file's start.
            unsigned none = 0;
            for (unsigned g = 0; g < 2; ++g) {
                none |= right[g] == 0 && seen[g] == 0 ? 1u << g : 0u;
            }
            if (none != 0) {
                set_g2_g3(&c.start, run->initial, none);
                icv_conv_set_state(&cs->conv, &c.start);
            }
            c.fr = feed_file_text(run, c, cs, begin, end, &c.used, &c.read_errno);
        }
    }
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

// Whether chunk c, converted whole from a state that differs from the true
// one in the G2 or G3 designation only, and only in sets it never reads
// before designating them itself (a single shift is the one reader of a
// G2 or G3 designation), gave what the true state would have: then its end
// takes the true designation of each such set it never designated.
bool loose_start(parallel_run *run, chunk_slot &c, size_t job)
{
    if (!run->loose_designations || !c.uses_known || c.fr != feed_result::done) {
        return false;
    }
    unsigned unread = 0;
    for (unsigned g = 0; g < 2; ++g) {
        unread |= c.shifted[g] ? 0u : 1u << g;
    }
    icv_conv_state start = c.start;
    set_g2_g3(&start, run->true_end, unread);
    if (unread == 0 || !icv_conv_state_equal(&run->true_end, &start)) {
        return false;
    }
    unsigned kept = 0;
    for (unsigned g = 0; g < 2; ++g) {
        kept |= (unread >> g & 1) != 0 && !c.designated[g] ? 1u << g : 0u;
    }
    set_g2_g3(&c.end, run->true_end, kept);
    std::lock_guard<std::mutex> lock(run->ends_mutex);
    run->ends[job] = c.end;
    return true;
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
    if (job == 0 || (run->carry == 0 && (icv_conv_state_equal(&run->true_end, &c.start) ||
                                         loose_start(run, c, job)))) {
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
    run->loose_designations =
        run->designations &&
        (s->conv_behavior & (CB_LENIENT_READING | CB_ILLEGAL_REPLACE_HEX | CB_ILLEGAL_RESTORE_HEX |
                             CB_NON_ID_REPLACE_HEX | CB_NON_ID_RESTORE_HEX)) == 0;
    run->last_designations.resize(run->cuts.size() - 1);
    run->scanned.assign(run->cuts.size() - 1, 0);
    run->read_over.assign(run->cuts.size() - 1, 0);
    run->read_prefix = 0;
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
                run->redone + run->redone_in_work.load());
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
