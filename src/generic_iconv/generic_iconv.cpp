// The generic conversion engine: the state record's layout, open and close of
// a conversion state with the transliteration library, and the conversion
// call, which takes a pair's own loop where a module has one and the loop
// through the descriptors otherwise.
//
// Every step is transactional at the level of one input character: the
// source udata is snapshotted before each read and put back when the call
// ends on an error; the target udata and the output pointers are snapshotted
// before each character's output run and put back when the run does not fit.
// The caller's input pointer moves only past characters dealt with whole.
#include "generic_iconv/generic_iconv.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <type_traits>

#include "generic_iconv/generic_iconv_loop.h"
#include "generic_iconv/gi_desc_policy.h"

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
static_assert(offsetof(generic_iconv_state, to_enc) ==
              offsetof(generic_iconv_state, from_enc) + sizeof(void *));
static_assert(offsetof(generic_iconv_state, raw_byte_written) >
              offsetof(generic_iconv_state, to_enc));
static_assert(offsetof(generic_iconv_state, transliterate_fn) >
              offsetof(generic_iconv_state, raw_byte_written));
static_assert(offsetof(generic_iconv_state, inc_map) >
              offsetof(generic_iconv_state, transliterate_fn));
static_assert(offsetof(generic_iconv_state, from_enc_udata) >
              offsetof(generic_iconv_state, inc_map));
static_assert(offsetof(generic_iconv_state, to_enc_udata) >
              offsetof(generic_iconv_state, from_enc_udata));
static_assert(offsetof(generic_iconv_state, translit_handle) >
              offsetof(generic_iconv_state, to_enc_udata));
static_assert(offsetof(generic_iconv_state, via_iconvstr) >
              offsetof(generic_iconv_state, translit_handle));
static_assert(offsetof(generic_iconv_state, compose_mode) >
              offsetof(generic_iconv_state, via_iconvstr));
static_assert(offsetof(generic_iconv_state, compose_table) >
              offsetof(generic_iconv_state, compose_mode));
static_assert(offsetof(generic_iconv_state, compose_table_len) >
              offsetof(generic_iconv_state, compose_table));
static_assert(offsetof(generic_iconv_state, compose_buf) >
              offsetof(generic_iconv_state, compose_table_len));
static_assert(offsetof(generic_iconv_state, compose_buf_len) ==
              offsetof(generic_iconv_state, compose_buf) + 16);
static_assert(offsetof(generic_iconv_state, hex_buf) ==
              offsetof(generic_iconv_state, compose_buf_len) + 4);
static_assert(offsetof(generic_iconv_state, hex_buf_len) ==
              offsetof(generic_iconv_state, hex_buf) + 24);
static_assert(offsetof(generic_iconv_state, raw_bytes) ==
              offsetof(generic_iconv_state, hex_buf_len) + 4);
static_assert(offsetof(generic_iconv_state, raw_bytes_len) ==
              offsetof(generic_iconv_state, raw_bytes) + 20);
// Seventeen slots, and ucs4_to_inc_with appended after them: a descriptor
// never leaves the module that defines it, so the one added slot changes no
// layout another party reads.
static_assert(std::is_standard_layout_v<encoding_desc> &&
              offsetof(encoding_desc, ucs4_to_inc_with) == 17 * sizeof(void *) &&
              sizeof(encoding_desc) == 18 * sizeof(void *));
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

}  // extern "C"

// The transliteration library is taken once for the process and stays loaded
// while the engine is: every state borrows its function from here. An open
// pays for the loader only until the library has been taken; while it is
// absent, opens ask the file system (once a second) whether it has been
// installed since, so a state opened after the library was installed finds it.
namespace {
pthread_mutex_t translit_lock = PTHREAD_MUTEX_INITIALIZER;
void *translit_handle;            // guarded by translit_lock
transliterate_fn_t translit_fn;   // published with release, read with acquire
bool translit_taken;              // the library was loaded (with or without its function)
long long translit_absent_since;  // the second (+1) in which it was last found absent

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
}  // namespace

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
    GI_ASSERT(st->from_wchar ? (NULL != st->from_enc->read_wchar) : 1);
    GI_ASSERT(st->to_wchar ? (NULL != st->to_enc->output_wchar) : 1);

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

}  // extern "C"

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
