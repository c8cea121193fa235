// iconv-cn on every core: a regular file larger than a chunk is cut after
// line feeds into chunks and converted by the host's parallel run, each chunk
// read in one block with the text in front of it.
// Each chunk runs through the same pump as a whole file (feed), on a
// conversion and an output of its own kept in memory, from the state that
// converting the text just in front of it gives; its output is taken in
// input order once the state the previous chunk ended in is seen to be the
// one it started from, and otherwise it is converted again, on the run's own
// conversion from that true state. So the output, the counts, the error and
// its position and the exit status are those of convert_file, whatever the
// text; an error ends the run at the first chunk, in input order, that has
// one. At most two chunks more than there are threads, their input and
// their output, are held at once, whatever the size of the file.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
// The tests' knobs: the chunk size in bytes (and so the least size of a file
// that is cut), to cut small texts into many chunks; a guess of the file's
// starting state for every chunk, so that many are converted again; and a
// line on standard error with the count of chunks and of those.
constexpr const char CHUNK_ENV[] = "ICONV_CN_CHUNK_BYTES";
constexpr const char PLAIN_GUESS_ENV[] = "ICONV_CN_CHUNK_PLAIN_GUESS";
constexpr const char REPORT_ENV[] = "ICONV_CN_CHUNK_REPORT";

struct chunk_slot {
    std::unique_ptr<session> s;  // its conversion and its output (in memory)
    // The input from `in_at` to the chunk's end, in_len bytes, in a block
    // of in_cap that is kept for the slot's next chunk (and not cleared).
    std::unique_ptr<char[]> in;
    size_t in_cap, in_len;
    size_t in_at;
    int read_errno;  // the chunk could not be read (0: it was)
    std::vector<char> out;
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

void work_chunk(void *user, size_t job, unsigned slot)
{
    parallel_run *run = static_cast<parallel_run *>(user);
    chunk_slot &c = run->slots[slot];
    session *cs = c.s.get();
    const size_t begin = run->cuts[job];
    const size_t end = run->cuts[job + 1];
    c.out.clear();
    // The chunk and its look-back, never before the chunk in front.
    c.in_at = job > 0 ? std::max(begin - std::min(begin, run->look_back), run->cuts[job - 1]) : 0;
    c.in_len = end - c.in_at;
    if (c.in_len > c.in_cap) {
        // With room to spare, so that the next chunk, a line longer or so,
        // fits the same pages.
        const size_t want = std::max(c.in_len, run->step + run->look_back);
        c.in_cap = want + want / 8;
        c.in.reset(new char[c.in_cap]);
    }
    c.read_errno = read_text(run, c.in.get(), c.in_len, c.in_at);
    const char *text = c.in.get() + (begin - c.in_at);
    if (c.read_errno != 0) {
        // Taken in its turn as a read error, as convert_file meets one.
        if (run->designations) {
            std::lock_guard<std::mutex> lock(run->ends_mutex);
            run->last_designations[job] = {0, 0};
            run->scanned[job] = 1;
            while (run->scanned_prefix < run->scanned.size() && run->scanned[run->scanned_prefix]) {
                ++run->scanned_prefix;
            }
            run->scanned_cv.notify_all();
        }
        return;
    }
    // What the chunks before designated last, to G2 and G3, as escape
    // sequences for the reader.
    char designate[8];
    size_t ndesignate = 0;
    if (run->designations) {
        std::array<unsigned char, 2> own;
        icv_iso2022cn_last_designations(text, end - begin, own.data());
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
        // From the first line that begins in the block.
        const size_t from =
            c.in_at == run->cuts[job - 1]
                ? 0
                : std::min(icv_line_start_after(c.in.get(), c.in_len, run->unit, run->unit),
                           begin - c.in_at);
        feed(cs, c.in.get() + from, begin - c.in_at - from, &used);
        cs->out.len = 0;
        c.out.clear();
    }
    cs->non_identical = 0;
    cs->illegal = 0;
    cs->out.failed = false;
    icv_conv_get_state(&cs->conv, &c.start);
    c.used = 0;
    c.fr = feed(cs, text, end - begin, &c.used);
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
bool write_chunk(output_stream *out, const std::vector<char> &bytes)
{
    if (!flush_output(out)) {
        return false;
    }
    if (!write_all(out->fd, bytes.data(), bytes.size())) {
        fprintf(stderr, "%s: cannot write %s: %s\n", PROG, out->name, strerror(errno));
        out->failed = true;
        return false;
    }
    return true;
}

int take_chunk(void *user, size_t job, unsigned slot)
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
        const char *text = c.in.get() + (begin - std::min(begin, c.in_at));
        std::vector<char> more;  // a carry longer than the look-back
        if (begin < c.in_at) {
            more.resize(end - begin);
            if (int e = read_text(run, more.data(), more.size(), begin); e != 0) {
                c.read_errno = e;
                return take_chunk(user, job, slot);
            }
            text = more.data();
        }
        icv_conv_set_state(&s->conv, &run->true_end);
        used = 0;
        fr = feed(s, text, end - begin, &used);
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
    char block[64 * 1024];  // even, so that no two-byte unit straddles two blocks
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

size_t chunk_bytes()
{
    const char *env = secure_getenv(CHUNK_ENV);
    if (env != nullptr && env[0] != '\0') {
        char *e;
        unsigned long long v = strtoull(env, &e, 10);
        if (*e == '\0' && v > 0) {
            return static_cast<size_t>(v);
        }
    }
    return CHUNK_BYTES;
}

}  // namespace

bool convert_file_parallel(session *s, int fd, file_outcome *outcome)
{
    const unsigned threads = s->opt.jobs != 0 ? s->opt.jobs : icv_available_cores();
    const size_t chunk = chunk_bytes();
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
    auto run = std::make_unique<parallel_run>();
    run->s = s;
    run->fd = fd;
    run->offset = offset;
    run->len = len;
    run->unit = static_cast<unsigned>(s->unit);
    // Whole units, so that the block read for a chunk starts on one.
    run->look_back = std::min(LOOK_BACK_BYTES, chunk) / run->unit * run->unit;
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
    run->ends.resize(run->cuts.size() - 1);
    run->ended.assign(run->cuts.size() - 1, 0);
    bool ok = icv_conv_get_state(&s->conv, &run->initial) == 0;
    run->true_end = run->initial;
    run->designations = run->initial.from_kind == ICV_ENC_ISO2022CN;
    run->last_designations.resize(run->cuts.size() - 1);
    run->scanned.assign(run->cuts.size() - 1, 0);
    run->scanned_prefix = 0;
    // A chunk a thread and two more done while the oldest is written out:
    // chunks of one text take much the same time, so the threads rarely wait.
    const unsigned window = threads + 2;
    char err[ICV_HOST_ERR_MAX];
    run->slots.reserve(window);  // each slot's output stream points into it
    for (unsigned i = 0; ok && i < window; ++i) {
        chunk_slot c{};
        c.s = std::make_unique<session>();
        session *cs = c.s.get();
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
        // Room for a chunk's output as the text mostly makes it; more
        // grows it.
        c.out.reserve(step + step / 2);
        run->slots.push_back(std::move(c));
        run->slots.back().s->out.memory = &run->slots.back().out;
        ok = icv_conv_open(&cs->conv, s->conv.module, s->conv_behavior, err, sizeof err) == 0;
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
    for (chunk_slot &c : run->slots) {
        if (c.s->conv.cd != nullptr) {
            icv_conv_close(&c.s->conv);
        }
    }
    if (!ok) {
        return false;  // nothing written: convert_file converts it whole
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
