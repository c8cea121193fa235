// The generic conversion engine: open and close of a conversion state, the
// per-call conversion loop, its all-or-nothing output stage and the
// end-of-text reset.
//
// Every step is transactional at the level of one input character: the
// source udata is snapshotted before each read and put back when the call
// ends on an error; the target udata and the output pointers are snapshotted
// before each character's output run and put back when the run does not fit.
// The caller's input pointer moves only past characters dealt with whole.
#include "generic_iconv/generic_iconv.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "generic_iconv/generic_iconv_loop.h"

#define GI_ASSERT_FILE "generic_iconv/generic_iconv"
#include "generic_iconv/gi_assert.h"

// The state record is shared with the host and with every encoding: keep its
// layout what the interface says (field order, 32-bit integers).
static_assert(std::is_standard_layout_v<generic_iconv_state>);
static_assert(sizeof(int) == 4 && sizeof(unsigned) == 4);
static_assert(sizeof(generic_iconv_state::num_non_identical) == sizeof(size_t));
static_assert(offsetof(generic_iconv_state, _errno) == 0);
static_assert(offsetof(generic_iconv_state, behavior) == 4);
static_assert(offsetof(generic_iconv_state, num_non_identical) == 8);
static_assert(offsetof(generic_iconv_state, from_wchar) == 8 + sizeof(size_t));
static_assert(offsetof(generic_iconv_state, from_enc) > offsetof(generic_iconv_state, trivial));
static_assert(offsetof(generic_iconv_state, to_enc) == offsetof(generic_iconv_state, from_enc) + sizeof(void *));
static_assert(offsetof(generic_iconv_state, raw_byte_written) > offsetof(generic_iconv_state, to_enc));
static_assert(offsetof(generic_iconv_state, transliterate_fn) > offsetof(generic_iconv_state, raw_byte_written));
static_assert(offsetof(generic_iconv_state, inc_map) > offsetof(generic_iconv_state, transliterate_fn));
static_assert(offsetof(generic_iconv_state, from_enc_udata) > offsetof(generic_iconv_state, inc_map));
static_assert(offsetof(generic_iconv_state, to_enc_udata) > offsetof(generic_iconv_state, from_enc_udata));
static_assert(offsetof(generic_iconv_state, translit_handle) > offsetof(generic_iconv_state, to_enc_udata));
static_assert(offsetof(generic_iconv_state, via_iconvstr) > offsetof(generic_iconv_state, translit_handle));
static_assert(offsetof(generic_iconv_state, compose_mode) > offsetof(generic_iconv_state, via_iconvstr));
static_assert(offsetof(generic_iconv_state, compose_table) > offsetof(generic_iconv_state, compose_mode));
static_assert(offsetof(generic_iconv_state, compose_table_len) > offsetof(generic_iconv_state, compose_table));
static_assert(offsetof(generic_iconv_state, compose_buf) > offsetof(generic_iconv_state, compose_table_len));
static_assert(offsetof(generic_iconv_state, compose_buf_len) == offsetof(generic_iconv_state, compose_buf) + 16);
static_assert(offsetof(generic_iconv_state, hex_buf) == offsetof(generic_iconv_state, compose_buf_len) + 4);
static_assert(offsetof(generic_iconv_state, hex_buf_len) == offsetof(generic_iconv_state, hex_buf) + 24);
static_assert(offsetof(generic_iconv_state, raw_bytes) == offsetof(generic_iconv_state, hex_buf_len) + 4);
static_assert(offsetof(generic_iconv_state, raw_bytes_len) == offsetof(generic_iconv_state, raw_bytes) + 20);
static_assert(std::is_standard_layout_v<encoding_desc> && sizeof(encoding_desc) == 17 * sizeof(void *));
static_assert(sizeof(compose_entry) == 24);

extern "C" {

const unsigned GENERIC_UCS4_NON_ID_CHARS[1] = {0x3F};
const unsigned GENERIC_NON_ID_UCS4_REPLACE_PREFIX[4] = {0x4E, 0x49, 0x2D, 0x2D};
const unsigned GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[4] = {0x49, 0x4C, 0x2D, 0x2D};

int ascii_hex_to_int(unsigned c)
{
    if (c >= 0x30 && c <= 0x39)
        return (int)(c - 0x30);
    if (c >= 0x41 && c <= 0x46)
        return (int)(c - 0x37);
    if (c >= 0x61 && c <= 0x66)
        return (int)(c - 0x57);
    return -1;
}

} // extern "C"

// The transliteration library is taken once for the process and stays loaded
// while the engine is: every state borrows its function from here. An open
// pays for the loader only until the library has been taken; while it is
// absent, opens ask the file system (once a second) whether it has been
// installed since, so a state opened after the library was installed finds it.
namespace {
pthread_mutex_t translit_lock = PTHREAD_MUTEX_INITIALIZER;
void *translit_handle;          // guarded by translit_lock
transliterate_fn_t translit_fn; // published with release, read with acquire
bool translit_taken;            // the library was loaded (with or without its function)
long long translit_absent_since; // the second (+1) in which it was last found absent

// Where the library is; a test build may point it at a library of the build.
// Never settable from outside the process.
const char *translit_library_path = GI_TRANSLIT_LIBRARY;

// A load that failed for want of memory, as the loader words it.
bool load_failed_for_memory()
{
    const char *msg = dlerror();
    return msg == NULL || strstr(msg, "memory") != NULL;
}

// 1 with *fn the library's function (null when there is none), 0 when it is
// absent or cannot be loaded, -1 when it is there but memory ran short
// (twice: see below).
int take_translit_library(transliterate_fn_t *fn)
{
    *fn = __atomic_load_n(&translit_fn, __ATOMIC_ACQUIRE);
    if (*fn != NULL)
        return 1;
    // Absent: the file system is asked again at most once a second, which
    // keeps an open as cheap as the C library's while the library is not
    // installed, and finds it within a second once it is.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const long long second = (long long)now.tv_sec + 1;  // 0 is "never looked"
    if (__atomic_load_n(&translit_absent_since, __ATOMIC_RELAXED) == second)
        return 0;
    if (access(translit_library_path, F_OK) != 0) {
        __atomic_store_n(&translit_absent_since, second, __ATOMIC_RELAXED);
        return 0;
    }
    int result = 1;
    pthread_mutex_lock(&translit_lock);
    if (!translit_taken) {
        // The file is there. A failed load is tried once more: the loader's
        // messages do not tell a shortage of memory from a damaged file
        // (a failed allocation can read as a missing file), and a shortage
        // is mostly gone the next moment.
        void *h = dlopen(translit_library_path, RTLD_LAZY);
        if (h == NULL)
            h = dlopen(translit_library_path, RTLD_LAZY);
        if (h != NULL) {
            translit_handle = h;
            translit_taken = true;
            __atomic_store_n(&translit_fn,
                             reinterpret_cast<transliterate_fn_t>(dlsym(h, GI_TRANSLIT_SYMBOL)),
                             __ATOMIC_RELEASE);
        } else {
            result = load_failed_for_memory() ? -1 : 0;
        }
    }
    *fn = translit_fn;
    pthread_mutex_unlock(&translit_lock);
    return result;
}

// When the engine itself is unloaded, no state is left to use the library.
__attribute__((destructor)) void release_translit_library()
{
    if (translit_handle != NULL)
        dlclose(translit_handle);
    translit_handle = NULL;
}
} // namespace

extern "C" {

GI_HIDDEN void gi_set_translit_library_path(const char *path)
{
    translit_library_path = path;
    __atomic_store_n(&translit_absent_since, 0, __ATOMIC_RELAXED);
}

int _generic_iconv_open(generic_iconv_state *st)
{
    GI_ASSERT(st != NULL && st->from_enc_udata == NULL && st->to_enc_udata == NULL);
    GI_ASSERT(!st->from_wchar || !st->to_wchar);
    GI_ASSERT(st->from_wchar? (NULL != st->from_enc->read_wchar): 1);
    GI_ASSERT(st->to_wchar? (NULL != st->to_enc->output_wchar): 1);

    int ok = 1;
    if (st->from_enc->init_udata)
        ok = st->from_enc->init_udata(&st->from_enc_udata) > 0;
    if (st->to_enc->init_udata && ok)
        ok = st->to_enc->init_udata(&st->to_enc_udata) > 0;
    if (!ok)
        return 0;

    // The library is optional: without it non-identical characters take the
    // default replacement. But a state never silently lacks an installed
    // library: when memory runs short while it is loaded, the open fails with
    // ENOMEM. Otherwise errno stays what it was.
    const int saved_errno = errno;
    transliterate_fn_t fn;
    const int taken = take_translit_library(&fn);
    if (taken < 0) {
        errno = ENOMEM;
        return 0;
    }
    errno = saved_errno;
    st->transliterate_fn = fn;
    st->translit_handle = taken > 0 ? translit_handle : NULL;
    return 1;
}

void _generic_iconv_close(generic_iconv_state *st)
{
    if (st->from_enc_udata) {
        free(st->from_enc_udata);
        st->from_enc_udata = NULL;
    }
    if (st->to_enc_udata) {
        free(st->to_enc_udata);
        st->to_enc_udata = NULL;
    }
    // The library is the process's, not the state's: it stays loaded.
    st->translit_handle = NULL;
    st->transliterate_fn = NULL;
}

} // extern "C"

// The policies of the loop for every pair: each step calls the descriptor's
// slot, with the descriptor, its udata and the read or write routine taken
// once per call.
struct desc_source {
    static constexpr bool by_descriptor = true;
    static constexpr bool composes = true;
    const encoding_desc *enc;
    void *udata;
    ssize_t (*read_fn)(generic_iconv_state *, const unsigned char *, size_t, unsigned *);

    explicit desc_source(const generic_iconv_state *st)
        : enc(st->from_enc), udata(st->from_enc_udata),
          read_fn(st->from_wchar ? st->from_enc->read_wchar : st->from_enc->read_char)
    {
    }
    void save() { if (enc->save_udata) enc->save_udata(udata); }
    void restore() { if (enc->restore_udata) enc->restore_udata(udata); }
    ssize_t read(generic_iconv_state *st, const unsigned char *in, size_t left, unsigned *inc)
    {
        return read_fn(st, in, left, inc);
    }
    int to_ucs4(unsigned *ucs4, unsigned *len, unsigned inc) { return enc->inc_to_ucs4(ucs4, len, inc); }
    int hex_to_int(unsigned inc) { return enc->hex_to_int(inc); }
    const unsigned *illegal_prefix() const { return enc->illegal_prefix; }
    const unsigned *non_id_prefix() const { return enc->non_id_prefix; }
    bool has_snapshot() const { return enc->restore_udata != NULL; }
};

struct desc_target {
    static constexpr bool decomposes = true;
    const encoding_desc *enc;
    void *udata;
    ssize_t (*write_fn)(generic_iconv_state *, unsigned, unsigned char *, size_t);

    explicit desc_target(const generic_iconv_state *st)
        : enc(st->to_enc), udata(st->to_enc_udata),
          write_fn(st->to_wchar ? st->to_enc->output_wchar : st->to_enc->output_char)
    {
    }
    void save() { if (enc->save_udata) enc->save_udata(udata); }
    void restore() { if (enc->restore_udata) enc->restore_udata(udata); }
    ssize_t write(generic_iconv_state *st, unsigned inc, unsigned char *out, size_t room)
    {
        return write_fn(st, inc, out, room);
    }
    int from_ucs4(unsigned *inc, const unsigned *ucs4, unsigned len)
    {
        return enc->ucs4_to_inc(inc, ucs4, len);
    }
};

// Converts the source_len / 4 source incs into target incs (one each) and
// returns 1. The incs are ones the loop has already read successfully, so a
// failed mapping can only come from a broken encoding.
static int incs_to_incs(generic_iconv_state *st, unsigned *target_incs, size_t *target_len,
                        const unsigned *source_incs, size_t source_len)
{
    unsigned *out = target_incs;
    *target_len = 0;
    for (size_t i = 0; i < source_len / 4; i++) {
        int ret_len;
        if (st->inc_map) {
            ret_len = st->inc_map(out, source_incs[i]);
            GI_ASSERT(ret_len > 0);
            out++;
        } else {
            unsigned ucs4[1];
            unsigned ucs4_len = 0;
            st->from_enc->inc_to_ucs4(ucs4, &ucs4_len, source_incs[i]);
            ret_len = st->to_enc->ucs4_to_inc(out, ucs4, ucs4_len);
            GI_ASSERT(ret_len > 0);
            out += ret_len / 4;
        }
    }
    *target_len = (size_t)(out - target_incs) * 4;
    return 1;
}

// Writes incs pending in the state (hex_buf, compose_buf) as ordinary text.
// Returns 0 with st->_errno set (E2BIG) when they do not fit. The incs of a
// hex sequence are prefix characters and digits, which every target writes;
// incs held for composition are any the source reads, and one that has no
// identical form in the target is written as its replacement text, as the
// loop writes such a character (a reset counts nothing).
static int flush_pending(generic_iconv_state *st, const unsigned *pending, int count,
                         bool any_incs, unsigned char **outbuf, size_t *outbytesleft)
{
    desc_target tgt(st);
    if (st->from_enc == st->to_enc) {
        generic_output_str(st, tgt, pending, (size_t)count * 4, outbuf, outbytesleft);
    } else if (!any_incs) {
        unsigned incs[GI_HEX_BUF];
        size_t len;
        incs_to_incs(st, incs, &len, pending, (size_t)count * 4);
        generic_output_str(st, tgt, incs, len, outbuf, outbytesleft);
    } else {
        unsigned incs[GI_OUT_INCS];
        size_t n = 0;
        for (int i = 0; i < count; i++) {
            unsigned ucs4[1];
            unsigned ucs4_len = 0;
            if (st->inc_map ? st->inc_map(&incs[n], pending[i]) > 0
                            : st->from_enc->inc_to_ucs4(ucs4, &ucs4_len, pending[i]) > 0 &&
                                  st->to_enc->ucs4_to_inc(&incs[n], ucs4, ucs4_len) > 0) {
                n++;
                continue;
            }
            for (unsigned k = 0; k < st->to_enc->non_id_chars_len / 4 && n < GI_OUT_INCS; k++)
                incs[n++] = st->to_enc->non_id_chars[k];
        }
        generic_output_str(st, tgt, incs, n * 4, outbuf, outbytesleft);
    }
    return st->_errno == 0;
}

// A call without input: write what is still pending and return the output to
// its initial shift state (when given an output buffer), then put both
// encodings back into their initial state.
size_t generic_iconv_reset(generic_iconv_state *st, unsigned char **outbuf,
                           size_t *outbytesleft)
{
    st->_errno = 0;
    if (outbuf != NULL && *outbuf != NULL) {
        if (st->hex_buf_len > 0) {
            if (!flush_pending(st, st->hex_buf, st->hex_buf_len, false, outbuf, outbytesleft)) {
                errno = st->_errno;
                return (size_t)-1;
            }
            st->hex_buf_len = 0;
        }
        if (st->compose_buf_len > 0) {
            GI_ASSERT(st->from_enc != st->to_enc);
            if (!flush_pending(st, st->compose_buf, st->compose_buf_len, true, outbuf,
                               outbytesleft)) {
                errno = st->_errno;
                return (size_t)-1;
            }
            st->compose_buf_len = 0;
        }
        if (st->to_enc->reset_shift_state) {
            ssize_t n = st->to_enc->reset_shift_state(st, *outbuf, *outbytesleft);
            if (st->_errno == E2BIG) {
                errno = E2BIG;
                return (size_t)-1;
            }
            *outbuf += n;
            *outbytesleft -= (size_t)n;
        }
    }
    st->_errno = 0;
    if (st->from_enc->init_udata)
        st->from_enc->init_udata(&st->from_enc_udata);
    if (st->to_enc->init_udata)
        st->to_enc->init_udata(&st->to_enc_udata);
    return 0;
}

// Hex text: each byte as the four prefix characters and two upper-case hex
// digits, converted by the target like any other text. At most
// GI_HEX_MAX_BYTES bytes are shown, which is what out_incs holds.
static void replace_with_hex_string(generic_iconv_state *st, unsigned *out_incs, size_t *out_len,
                                    const unsigned char *bytes, size_t nbytes, int non_id)
{
    static const char digits[] = "0123456789ABCDEF";
    const unsigned *prefix =
        non_id ? GENERIC_NON_ID_UCS4_REPLACE_PREFIX : GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX;
    const encoding_desc *to = st->to_enc;
    unsigned prefix_incs[4];
    for (int i = 0; i < 4; i++) {
        int len = to->ucs4_to_inc(&prefix_incs[i], &prefix[i], 4);
        GI_ASSERT_IN(len == sizeof(unsigned), "replace_with_hex_string");
    }
    if (nbytes > GI_HEX_MAX_BYTES)
        nbytes = GI_HEX_MAX_BYTES;
    unsigned *out = out_incs;
    for (size_t b = 0; b < nbytes; b++) {
        memcpy(out, prefix_incs, sizeof prefix_incs);
        out += 4;
        const unsigned hi = (unsigned char)digits[bytes[b] >> 4];
        const unsigned lo = (unsigned char)digits[bytes[b] & 15];
        int len = to->ucs4_to_inc(out++, &hi, 4);
        GI_ASSERT_IN(len == sizeof(unsigned), "replace_with_hex_string");
        len = to->ucs4_to_inc(out++, &lo, 4);
        GI_ASSERT_IN(len == sizeof(unsigned), "replace_with_hex_string");
    }
    *out_len = (size_t)(out - out_incs) * 4;
}

// The bytes hex text shows for a character: what the source reader captured
// for replay, or else the character's own input bytes.
static void shown_bytes(const generic_iconv_state *st, const unsigned char *src, size_t read_len,
                        const unsigned char **bytes, size_t *nbytes)
{
    if (st->raw_bytes_len > 0) {
        *bytes = st->raw_bytes;
        *nbytes = st->raw_bytes_len < GI_RAW_BYTES ? st->raw_bytes_len : GI_RAW_BYTES;
    } else {
        *bytes = src;
        *nbytes = read_len;
    }
}

// The target's replacement text, its UCS-4 values serving as target incs.
static void copy_non_id_chars(const generic_iconv_state *st, unsigned *out_incs, size_t *out_len)
{
    memcpy(out_incs, st->to_enc->non_id_chars, st->to_enc->non_id_chars_len);
    *out_len = st->to_enc->non_id_chars_len;
}

// What is written in place of a character the target cannot represent. It is
// never an error, and it is counted once whatever its width in the input and
// whatever is written for it. Precedence: discard, hex text,
// transliteration, the replacement text.
int process_non_identical(generic_iconv_state *st, unsigned *out_incs, size_t *out_len,
                                 const unsigned char *src, size_t read_len, const unsigned *ucs4,
                                 unsigned ucs4_len)
{
    *out_len = 0;
    st->num_non_identical++;
    if (st->behavior & CB_NON_ID_DISCARD)
        return 1;
    if (st->behavior & CB_NON_ID_REPLACE_HEX) {
        const unsigned char *bytes;
        size_t nbytes;
        shown_bytes(st, src, read_len, &bytes, &nbytes);
        replace_with_hex_string(st, out_incs, out_len, bytes, nbytes, 1);
        return 1;
    }
    if ((st->behavior & CB_NON_ID_TRANSLITERATE) && st->transliterate_fn && ucs4_len != 0) {
        unsigned proposal[GI_PROPOSAL_MAX];
        unsigned proposal_len = 0;
        // A proposal longer than the agreed buffer, or not whole values, is
        // treated as no proposal.
        if (st->transliterate_fn(proposal, &proposal_len, ucs4, ucs4_len) != 0 &&
            proposal_len <= sizeof proposal && proposal_len % 4 == 0) {
            *out_len = proposal_len;
            if (proposal_len == 0)
                return 1;  // the library drops the character
            // Each value on its own: a target's mapping converts exactly one.
            size_t i = 0;
            for (; i < proposal_len / 4; i++)
                if (st->to_enc->ucs4_to_inc(&out_incs[i], &proposal[i], 4) == 0)
                    break;  // a character foreign to the target: the whole proposal goes
            if (i == proposal_len / 4)
                return 1;
        }
    }
    copy_non_id_chars(st, out_incs, out_len);
    return 1;
}

// Illegal input: bytes the source cannot read, or a source character without
// a UCS-4 form. Returns false when the behaviour word asks for none of
// discarding, the replacement text or hex text: the call then ends with the
// error.
bool process_illegal(generic_iconv_state *st, unsigned *out_incs, size_t *out_len,
                            const unsigned char *src, size_t read_len)
{
    *out_len = 0;
    if (st->behavior & CB_ILLEGAL_DISCARD)
        return true;
    if (st->behavior & CB_REPLACE_INVALID) {
        const encoding_desc *to = st->to_enc;
        for (unsigned i = 0; i < to->non_id_chars_len / 4; i++)
            to->ucs4_to_inc(&out_incs[i], &to->non_id_chars[i], 4);
        *out_len = to->non_id_chars_len;
        return true;
    }
    if (st->behavior & CB_ILLEGAL_REPLACE_HEX) {
        const unsigned char *bytes;
        size_t nbytes;
        shown_bytes(st, src, read_len, &bytes, &nbytes);
        replace_with_hex_string(st, out_incs, out_len, bytes, nbytes, 0);
        return true;
    }
    return false;
}

const compose_entry *compose_match(const generic_iconv_state *st, const unsigned *buf, int n)
{
    const unsigned comp_len = st->compose_table_len;
    GI_ASSERT_IN(n && comp_len && buf, "compose_match");
    for (unsigned i = 0; i < comp_len; i++) {
        const compose_entry &e = st->compose_table[i];
        // Longer than compose_buf holds: never matches.
        if ((unsigned)n > e.count || e.count > GI_COMPOSE_BUF)
            continue;
        if (memcmp(e.components, buf, (size_t)n * sizeof *buf) == 0)
            return &e;
    }
    return NULL;
}

const compose_entry *compose_find(const generic_iconv_state *st, unsigned c)
{
    for (unsigned i = 0; i < st->compose_table_len; i++)
        if (st->compose_table[i].composed == c)
            return &st->compose_table[i];
    return NULL;
}

size_t generic_iconv_by_descriptors(generic_iconv_state *st, const char **inbuf,
                                    size_t *inbytesleft, char **outbuf, size_t *outbytesleft)
{
    return generic_iconv_loop<desc_source, desc_target>(st, inbuf, inbytesleft, outbuf,
                                                        outbytesleft);
}

// Defined by a module's glue that has a loop of its own for its pair; weak, so
// that the engine links without one and then always takes the loop above.
extern "C" __attribute__((weak)) const gi_pair_loop gi_module_pair_loop;

extern "C" size_t _generic_iconv(generic_iconv_state *st, const char **inbuf, size_t *inbytesleft,
                                 char **outbuf, size_t *outbytesleft)
{
    const gi_pair_loop *pair = &gi_module_pair_loop;
    if (pair != NULL && st != NULL && st->from_enc == pair->from && st->to_enc == pair->to &&
        !st->from_wchar && !st->to_wchar && st->inc_map == NULL && st->compose_table == NULL)
        return pair->loop(st, inbuf, inbytesleft, outbuf, outbytesleft);
    return generic_iconv_by_descriptors(st, inbuf, inbytesleft, outbuf, outbytesleft);
}
