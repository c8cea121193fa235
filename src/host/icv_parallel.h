// Parallel conversion of one large input: the input is cut after line feeds
// into chunks, each chunk is converted on a conversion of its own on a
// worker thread, from a starting state guessed by converting the text just
// in front of it (its look-back), and the outputs are taken in input order.
// The guess is checked before a chunk's output is taken: the state the
// previous chunk really ended in must equal the state the chunk started
// from, whole (the engine's record and both encodings' blocks). A chunk whose
// guess was wrong is converted again from the true state, so the result is
// byte for byte that of one conversion from start to end whatever the text.
//
// Only conversions whose state the host can read take part: the modules
// that run on the engine's state record with the encodings it knows
// (UCS-2LE, UTF-16LE, UTF-8 and ISO-2022-CN). For any other module
// icv_conv_state_readable is 0 and the caller converts in one piece.
#ifndef ICV_PARALLEL_H
#define ICV_PARALLEL_H

#include <stddef.h>

#include "host/icv_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// Room for an encoding's state block; every block the host knows fits.
#define ICV_STATE_UDATA_MAX 32

// A conversion's whole state between two calls, copied out of it.
struct icv_conv_state {
    int behavior;
    int raw_byte_written;
    unsigned compose_buf[4];
    int compose_buf_len;
    unsigned hex_buf[6];
    int hex_buf_len;
    unsigned char raw_bytes[20];
    unsigned raw_bytes_len;
    // The encodings' blocks, as they are in memory; 0 bytes for an encoding
    // without one. `from_kind` and `to_kind` say which encoding they are.
    int from_kind, to_kind;
    size_t from_len, to_len;
    unsigned char from_udata[ICV_STATE_UDATA_MAX];
    unsigned char to_udata[ICV_STATE_UDATA_MAX];
};

// 1 when the host can read and set the state of this conversion, else 0.
int icv_conv_state_readable(const struct icv_conv *c);
// Copies the state out of a conversion / into one of the same module and
// pair. 0, or -1 when the state is not readable.
int icv_conv_get_state(const struct icv_conv *c, struct icv_conv_state *s);
int icv_conv_set_state(struct icv_conv *c, const struct icv_conv_state *s);
// 1 when two states convert any text that follows into the same bytes:
// every field of the engine's state compared, and the encodings' blocks byte
// for byte (but for what a reader keeps of the character it last read). The
// blocks of the states compared must come from one conversion's, copied
// whole (icv_conv_set_state), as the parallel run's do: bits a block leaves
// over then match too, and where they did not, equal states would only pass
// for unequal.
int icv_conv_state_equal(const struct icv_conv_state *a, const struct icv_conv_state *b);

// The encodings of icv_conv_state's from_kind and to_kind.
enum { ICV_ENC_UCS2LE = 1, ICV_ENC_UTF8 = 2, ICV_ENC_UTF16LE = 3, ICV_ENC_ISO2022CN = 4 };

// The final bytes of the last designation of G2 (ESC $ * F) and of G3
// (ESC $ + F) in text[0..len), 0 where there is none. The ISO-2022-CN reader
// keeps its designations across line feeds, and a single-shifted character
// need not come often, so where a chunk of ISO-2022-CN starts depends on
// these however far back they were made; they are found for every chunk
// with a search as fast as memory.
void icv_iso2022cn_last_designations(const char *text, size_t len, unsigned char final[2]);

// What a text of ISO-2022-CN tells of G2 and G3 ([0] G2, [1] G3), found in
// one pass: `final` as icv_iso2022cn_last_designations gives it;
// `designated`, 1 where the text holds a designation of the set that the
// reader makes (ESC $ * H; ESC $ + I to V); `shifted`, 1 where a single
// shift of the set (ESC N; ESC O) comes before the first such designation,
// or anywhere when there is none. Every ESC begins an escape sequence for
// the reader, whatever comes before it, so a set neither shifted nor
// designated is one whose designation the text never reads; one designated
// but not shifted is one whose designation before the text leaves its
// reading unchanged. (Under lenient reading the G0 designations may
// designate them too, which this does not look for.)
struct icv_iso2022cn_sets {
    unsigned char final[2];
    unsigned char designated[2];
    unsigned char shifted[2];
};
// Adds what text[0..len) tells to *sets, which holds what the text before
// it told (all zero before a text's first piece): a text read in pieces,
// each searched in turn, gives what it gives searched whole, but for
// sequences cut by a piece's end (the caller's to join). A set designated
// before is not looked for again, so the search is as fast as memory
// whichever sets the text designates where.
void icv_iso2022cn_scan_sets(const char *text, size_t len, struct icv_iso2022cn_sets *sets);

// Where the line that holds byte `pos` of text[0..len) begins: just after the
// last line feed before pos, or 0. `unit` is the width of the input's code
// unit, 1 (UTF-8, ISO-2022-CN: the byte 0x0A) or 2 (UCS-2LE, UTF-16LE: the
// unit 0x000A at an even offset); pos is a multiple of it.
size_t icv_line_start_before(const char *text, size_t len, size_t pos, unsigned unit);
// Where the first line that begins at or after `pos` begins: just after the
// first line feed at or after pos - unit, or len when there is none.
size_t icv_line_start_after(const char *text, size_t len, size_t pos, unsigned unit);

// Runs jobs 0..njobs-1: work(user, job, slot) on `threads` worker threads,
// at most `window` jobs ahead of the one taken last, and take(user, job, slot)
// on the calling thread in job order, once the job's work is done. Job j has
// slot j % window, which no other job holds until job j is taken. take
// returns 0 to go on; anything else stops the run: jobs not yet begun are not
// worked, and the call returns that value once the workers are done.
// Returns -1 when the threads cannot be started (nothing was taken then).
struct icv_par_jobs {
    void *user;
    size_t njobs;
    unsigned threads;
    unsigned window;
    void (*work)(void *user, size_t job, unsigned slot);
    int (*take)(void *user, size_t job, unsigned slot);
};
int icv_par_run(const struct icv_par_jobs *jobs);

// The cores this process may run on (at least 1).
unsigned icv_available_cores(void);

#ifdef __cplusplus
}
#endif

#endif
