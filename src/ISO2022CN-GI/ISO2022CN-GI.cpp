// ISO2022CN-GI: a module of the C library's own converter framework (gconv)
// that hands its conversions to our conversion modules, so that iconv(1),
// iconv_open(3) and every program using them can reach them.
//
// The C library shares one step between every conversion of a pair and keeps
// only an mbstate_t (8 bytes) per conversion, with no destructor at
// iconv_close. So nothing of ours is opened per conversion: each call of
// gconv runs the engine of the loaded module on a state record and udata
// blocks of its own stack, puts the encodings' state in from the mbstate_t
// before the run and back after it. Between calls that state is a few small
// fields of each encoding, packed as its state header says.
//
// Which module serves a step follows from the step's names: each side is one
// row of BRIDGE_ENCODINGS, and the module file is FROM%TO.so of the module
// directory, the parent of the directory that holds this file. A new
// direction needs only its line in gconv-modules (and its module).
#include <dlfcn.h>
#include <errno.h>
#include <gconv.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "generic_iconv/generic_iconv.h"
#include "host/module_checks.h"
#include "ucs4_internal.h"

#define GCONV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Room for the udata block of any of our encodings.
constexpr size_t UDATA_MAX = 32;
static_assert(sizeof(unicode_udata) <= UDATA_MAX && sizeof(iso2022cn_udata) <= UDATA_MAX);

// One of our encodings as the C library names it. pack gives the fields of
// the live state that matter between two characters in at most 28 bits;
// unpack puts them back into a block that init_udata has just initialised
// (each encoding's state header has the two).
struct bridge_encoding {
    const char *names[3];           // names the C library may give the step, "//" included
    const char *module_name;        // its name in a module file, FROM%TO.so
    const char *desc_symbol;        // its descriptor, exported by the module
    const encoding_desc *own_desc;  // or the bridge's own (desc_symbol null)
    int min_bytes, max_bytes;       // bytes of one character, as a hint to the library
    uint32_t (*pack)(const void *udata);
    void (*unpack)(void *udata, uint32_t bits);
};

// INTERNAL is the side of the steps that gconv-modules names: the C
// library's own form, through which every other encoding it knows reaches
// us (and the only steps that see //TRANSLIT). It is the bridge's own
// descriptor: its steps load the module of the UCS-2LE pair and run its
// engine with this descriptor in place of UCS-2LE's.
// ISO-10646/UCS2/ (UCS-2LE, also known as UNICODELITTLE) is the side of the
// steps of earlier configurations, still served for those that name it.
// ISO-2022-CN-GI is the name that leaves the C library's own ISO-2022-CN
// alone; ISO-2022-CN itself is ours only where a configuration asks for it
// (see gconv-modules.override).
constexpr bridge_encoding BRIDGE_ENCODINGS[] = {
    {{"ISO-10646/UCS2/", "UCS-2LE//", "UNICODELITTLE//"},
     "UCS-2LE",
     "ucs2le_desc",
     nullptr,
     2,
     2,
     pack_unicode_udata,
     unpack_unicode_udata},
    {{"ISO-2022-CN-GI//", "ISO-2022-CN//", nullptr},
     "ISO2022-CN",
     "iso2022cn_desc",
     nullptr,
     1,
     16,
     pack_iso2022cn_udata,
     unpack_iso2022cn_udata},
    // ISO-2022-CN read leniently (the Chinese sets designated into G0 too,
    // CB_LENIENT_READING): a source only, otherwise the row above.
    {{"ISO-2022-CN-GI-LENIENT//", nullptr, nullptr},
     "ISO2022-CN",
     "iso2022cn_desc",
     nullptr,
     1,
     16,
     pack_iso2022cn_udata,
     unpack_iso2022cn_udata},
    {{"INTERNAL", nullptr, nullptr},
     "UCS-2LE",
     nullptr,
     &ucs4_internal::DESC,
     4,
     4,
     ucs4_internal::pack,
     ucs4_internal::unpack},
};

const encoding_desc *desc_of(void *module, const bridge_encoding *e)
{
    if (e->desc_symbol == nullptr) {
        return e->own_desc;
    }
    return static_cast<const encoding_desc *>(dlsym(module, e->desc_symbol));
}

// ISO-2022-CN written with options: ISO-2022-CN-GI-WORD[-WORD...]//, the
// words those of the module's writing options that a name can carry (the
// bridge's own check of what the target can write, for the C library's
// default, knows the repertoires but not ISO-IR-165): PEER (the writing every
// peer reads best), SO (SO after a designation made in SO), KEEP (CNS plane 1
// kept while in effect), CN and EXT (RFC 1922's two repertoires). Returns
// the options, or -1 for a name of another shape.
constexpr char WRITING_NAME[] = "ISO-2022-CN-GI-";
int writing_of_name(const char *name)
{
    const size_t prefix = sizeof WRITING_NAME - 1;
    const size_t len = strlen(name);
    if (strncasecmp(name, WRITING_NAME, prefix) != 0 || len < prefix + 3 ||
        strcmp(name + len - 2, "//") != 0) {
        return -1;
    }
    static const struct {
        const char *word;
        unsigned bits;
    } WORDS[] = {
        {"PEER", ISO2022CN_W_PEER_FRIENDLY}, {"SO", ISO2022CN_W_SO_AFTER_DESIGNATION},
        {"KEEP", ISO2022CN_W_KEEP_SO_SET},   {"CN", ISO2022CN_W_REPERTOIRE_CN},
        {"EXT", ISO2022CN_W_REPERTOIRE_EXT},
    };
    unsigned opts = 0;
    for (const char *w = name + prefix; w < name + len - 2;) {
        const char *end = w;
        while (end < name + len - 2 && *end != '-') {
            ++end;
        }
        bool known = false;
        for (const auto &word : WORDS) {
            if (strlen(word.word) == static_cast<size_t>(end - w) &&
                strncasecmp(word.word, w, static_cast<size_t>(end - w)) == 0) {
                // A repertoire replaces another.
                if (word.bits & ISO2022CN_W_REPERTOIRE) {
                    opts &= ~static_cast<unsigned>(ISO2022CN_W_REPERTOIRE);
                }
                opts |= word.bits;
                known = true;
            }
        }
        if (!known) {
            return -1;
        }
        w = *end == '-' ? end + 1 : end;
    }
    return static_cast<int>(opts);
}

const bridge_encoding *find_encoding(const char *name)
{
    if (writing_of_name(name) >= 0) {
        return &BRIDGE_ENCODINGS[1];
    }
    for (const bridge_encoding &e : BRIDGE_ENCODINGS) {
        for (const char *n : e.names) {
            if (n != nullptr && strcasecmp(n, name) == 0) {
                return &e;
            }
        }
    }
    return nullptr;
}

using convert_fn = size_t (*)(generic_iconv_state *, const char **, size_t *, char **, size_t *);

// Step-wide data: made by gconv_init, read-only until gconv_end.
struct bridge_step {
    // The source as the C library's default needs it: its descriptor with a
    // reader that also refuses a character the target cannot write (first,
    // so that the reader finds the step from the descriptor it is given).
    encoding_desc strict_from;
    void *module;
    void *translit;
    convert_fn convert;
    const encoding_desc *from_desc;
    const encoding_desc *to_desc;
    const bridge_encoding *from;
    const bridge_encoding *to;
    transliterate_fn_t transliterate;
    unsigned writing;  // the target's writing options, from its name
    bool lenient;      // the source is ISO-2022-CN-GI-LENIENT
};

// The mbstate_t of a conversion: zero at iconv_open (the initial state);
// once written, the valid bit and both encodings' fields.
constexpr uint64_t STATE_VALID = 1ull << 63;
constexpr uint64_t STATE_RAW_BYTE = 1ull << 62;
static_assert(sizeof(__mbstate_t) >= sizeof(uint64_t));

// One run of the engine, all on the stack.
struct bridge_run {
    generic_iconv_state st;
    alignas(16) unsigned char from_udata[UDATA_MAX];
    alignas(16) unsigned char to_udata[UDATA_MAX];
};

static_assert(offsetof(bridge_step, strict_from) == 0);

// The C library's conventions for a character the target cannot write: an
// error (EILSEQ at the character) by default; under //TRANSLIT our
// transliteration, or "?" where it has none; under //IGNORE (without
// //TRANSLIT) dropped. Each one replaced or dropped is counted in iconv()'s
// result as an irreversible conversion (the engine's count of non-identical
// characters). Illegal input under //IGNORE is skipped by run_engine.
int behavior_of(int flags)
{
    if (flags & __GCONV_TRANSLIT) {
        return CB_NON_ID_TRANSLITERATE;
    }
    if (flags & __GCONV_IGNORE_ERRORS) {
        return CB_NON_ID_DISCARD;
    }
    return 0;
}

bool refuses_unwritable(int flags)
{
    return (flags & (__GCONV_TRANSLIT | __GCONV_IGNORE_ERRORS)) == 0;
}

// The reader of strict_from: the source's own read, then, for a character,
// the target's mapping. A character the target has no form for is illegal
// input here: the engine stops before it with EILSEQ and the source's state
// as it was before the read, as the C library's converters stop.
ssize_t read_writable_char(generic_iconv_state *st, const unsigned char *in, size_t left,
                           unsigned *inc)
{
    const bridge_step *b = reinterpret_cast<const bridge_step *>(st->from_enc);
    *inc = GI_INC_NONE;
    const ssize_t n = b->from_desc->read_char(st, in, left, inc);
    if (st->_errno != 0 || *inc == GI_INC_NUL || *inc == GI_INC_NONE) {
        return n;
    }
    unsigned ucs4[1];
    unsigned ucs4_len = 0;
    unsigned target;
    if (b->from_desc->inc_to_ucs4(ucs4, &ucs4_len, *inc) > 0 &&
        (b->to_desc->ucs4_to_inc(&target, ucs4, ucs4_len) <= 0 ||
         (b->writing != 0 && !iso2022cn_in_repertoire(inc_charset(target), b->writing)))) {
        st->_errno = EILSEQ;
    }
    return n;
}

void load_state(bridge_run *r, const bridge_step *b, const __gconv_step_data *data)
{
    memset(&r->st, 0, sizeof r->st);
    r->st.from_enc = refuses_unwritable(data->__flags) ? &b->strict_from : b->from_desc;
    r->st.to_enc = b->to_desc;
    r->st.behavior = behavior_of(data->__flags) | (b->lenient ? CB_LENIENT_READING : 0);
    r->st.transliterate_fn = b->transliterate;
    void *from = r->from_udata;
    void *to = r->to_udata;
    // Given a block, init_udata only initialises it, and leaves the
    // settings it keeps (ISO-2022-CN's writing options) to the block's
    // owner: none here.
    memset(r->from_udata, 0, sizeof r->from_udata);
    memset(r->to_udata, 0, sizeof r->to_udata);
    if (b->from_desc->init_udata != nullptr) {
        b->from_desc->init_udata(&from);
    }
    if (b->to_desc->init_udata != nullptr) {
        b->to_desc->init_udata(&to);
    }
    r->st.from_enc_udata = from;
    r->st.to_enc_udata = to;
    if (b->writing != 0) {
        iso2022cn_udata *u = static_cast<iso2022cn_udata *>(to);
        u->curr_states._opts = b->writing & 0xFF;
        u->saved_states._opts = b->writing & 0xFF;
    }
    uint64_t packed;
    memcpy(&packed, data->__statep, sizeof packed);
    if (packed & STATE_VALID) {
        b->from->unpack(from, static_cast<uint32_t>(packed & 0x0FFFFFFF));
        b->to->unpack(to, static_cast<uint32_t>(packed >> 28 & 0x0FFFFFFF));
        r->st.raw_byte_written = (packed & STATE_RAW_BYTE) != 0;
    }
}

void store_state(const bridge_run *r, const bridge_step *b, __gconv_step_data *data)
{
    uint64_t packed = STATE_VALID | (r->st.raw_byte_written ? STATE_RAW_BYTE : 0) |
                      (b->from->pack(r->st.from_enc_udata) & 0x0FFFFFFF) |
                      static_cast<uint64_t>(b->to->pack(r->st.to_enc_udata) & 0x0FFFFFFF) << 28;
    memcpy(data->__statep, &packed, sizeof packed);
}

// The conversion function of the next step. The C library stores a loaded
// module's function pointers mangled with the thread's pointer guard.
__gconv_fct next_function(const __gconv_step *next)
{
    __gconv_fct fct = next->__fct;
    if (next->__shlib_handle != nullptr) {
#if defined(__x86_64__)
        uintptr_t p = reinterpret_cast<uintptr_t>(fct);
        uintptr_t guard;
        __asm__("mov %%fs:0x30, %0" : "=r"(guard));
        p = (p >> 0x11 | p << (64 - 0x11)) ^ guard;
        fct = reinterpret_cast<__gconv_fct>(p);
#else
        return nullptr;
#endif
    }
    return fct;
}

// Converts [*inptrp, inend) into [*outp, outend): illegal input under
// //IGNORE is read once more by the source to learn its length, skipped and
// counted. Returns a __GCONV_* status; *skipped tells whether anything was.
int run_engine(const bridge_step *b, __gconv_step_data *data, const unsigned char **inptrp,
               const unsigned char *inend, unsigned char **outp, unsigned char *outend,
               size_t *irreversible, bool *skipped)
{
    bridge_run r;
    load_state(&r, b, data);
    const bool ignore = (data->__flags & __GCONV_IGNORE_ERRORS) != 0;
    int status = __GCONV_EMPTY_INPUT;
    for (;;) {
        const char *in = reinterpret_cast<const char *>(*inptrp);
        size_t inleft = static_cast<size_t>(inend - *inptrp);
        char *out = reinterpret_cast<char *>(*outp);
        size_t outleft = static_cast<size_t>(outend - *outp);
        if (inleft == 0) {
            break;
        }
        size_t n = b->convert(&r.st, &in, &inleft, &out, &outleft);
        *inptrp = reinterpret_cast<const unsigned char *>(in);
        *outp = reinterpret_cast<unsigned char *>(out);
        *irreversible += r.st.num_non_identical;
        // What //IGNORE drops is reported at the end of the call, as the
        // C library's own converters report it (what //TRANSLIT replaces
        // is no error).
        if ((r.st.behavior & CB_NON_ID_DISCARD) && r.st.num_non_identical > 0) {
            *skipped = true;
        }
        if (n != static_cast<size_t>(-1)) {
            break;
        }
        const int e = r.st._errno;
        if (e == EILSEQ && ignore) {
            // The engine has put the reader back to where the failed read
            // began; this read leaves it where a skip of the bytes does (at
            // its recovery point, after what completed before them).
            generic_iconv_state probe = r.st;
            probe._errno = 0;
            unsigned inc = GI_INC_NONE;
            ssize_t len = b->from_desc->read_char(&probe, *inptrp, inleft, &inc);
            if (len <= 0 || static_cast<size_t>(len) > inleft) {
                len = 1;
            }
            *inptrp += len;
            ++*irreversible;
            *skipped = true;
            continue;
        }
        status = e == E2BIG    ? __GCONV_FULL_OUTPUT
                 : e == EINVAL ? __GCONV_INCOMPLETE_INPUT
                               : __GCONV_ILLEGAL_INPUT;
        break;
    }
    store_state(&r, b, data);
    return status;
}

// Ends the text: the bytes that return the output to the initial shift state.
int run_reset(const bridge_step *b, __gconv_step_data *data, unsigned char **outp,
              unsigned char *outend)
{
    bridge_run r;
    load_state(&r, b, data);
    char *out = reinterpret_cast<char *>(*outp);
    size_t outleft = static_cast<size_t>(outend - *outp);
    size_t n = b->convert(&r.st, nullptr, nullptr, &out, &outleft);
    if (n == static_cast<size_t>(-1)) {
        return __GCONV_FULL_OUTPUT;
    }
    *outp = reinterpret_cast<unsigned char *>(out);
    memset(data->__statep, 0, sizeof(uint64_t));
    return __GCONV_EMPTY_INPUT;
}

// Where this file lies decides where the modules are: its directory's parent.
// Its real place counts: the system's gconv directory holds a link to it.
bool module_path(char *path, size_t len, const char *from, const char *to)
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&module_path), &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    char self[PATH_MAX];
    const char *file = realpath(info.dli_fname, self) != nullptr ? self : info.dli_fname;
    const char *slash = strrchr(file, '/');
    if (slash == nullptr) {
        return false;
    }
    int n =
        snprintf(path, len, "%.*s/../%s%%%s.so", static_cast<int>(slash - file), file, from, to);
    return n > 0 && static_cast<size_t>(n) < len;
}

// Loads the module of a step with the host's checks: a file the loader must
// not see (a FIFO would hang the program, a truncated module kill it with
// SIGBUS) is refused before the load; after it, the version word must lie
// inside the module and say 1, and the module must convert the pair it is
// filed under. The C library has no channel for a message: a refused module
// makes the conversion unsupported, with errno ENOEXEC (which iconv(1)
// shows), or what opening the file set. Returns the handle or null.
void *load_module(const char *path, const bridge_encoding *from, const bridge_encoding *to,
                  icv_module_file *file)
{
    const int fd = icv_module_file_open(path);
    if (fd < 0) {
        return nullptr;
    }
    void *module = icv_module_file_examine(file, fd) == nullptr
                       ? dlopen(path, RTLD_NOW | RTLD_LOCAL)
                       : nullptr;
    close(fd);
    if (module == nullptr) {
        errno = ENOEXEC;
        return nullptr;
    }
    const int *version = static_cast<const int *>(dlsym(module, "_lib_version"));
    auto open_fn = reinterpret_cast<void *(*)(void)>(dlsym(module, "_icv_open"));
    auto ctl_fn = reinterpret_cast<int (*)(void *, int, void *)>(dlsym(module, "_icv_iconvctl"));
    auto close_fn = reinterpret_cast<void (*)(void *)>(dlsym(module, "_icv_close"));
    char pair[ICV_PAIR_MAX + 1];
    char expected[ICV_PAIR_MAX + 1];
    snprintf(expected, sizeof expected, "%s%%%s", from->module_name, to->module_name);
    auto code = [&](const void *fn) {
        return icv_object_holds(file, module, fn, 1, ICV_SEGMENT_EXEC);
    };
    // The version word is copied out: a damaged symbol may stand at an
    // address no int may be read from.
    int lib_version = 0;
    const bool sound = version != nullptr &&
                       icv_object_holds(file, module, version, sizeof *version, ICV_SEGMENT_READ) &&
                       memcpy(&lib_version, version, sizeof lib_version) != nullptr &&
                       lib_version == 1 && code(reinterpret_cast<const void *>(open_fn)) &&
                       code(reinterpret_cast<const void *>(ctl_fn)) &&
                       code(reinterpret_cast<const void *>(close_fn)) &&
                       icv_module_pair(file, module, open_fn, ctl_fn, close_fn, pair) == 0 &&
                       strcmp(pair, expected) == 0;
    if (!sound) {
        dlclose(module);
        errno = ENOEXEC;
        return nullptr;
    }
    return module;
}

}  // namespace

GCONV_EXPORT int gconv_init(__gconv_step *step)
{
    const bridge_encoding *from = find_encoding(step->__from_name);
    const bridge_encoding *to = find_encoding(step->__to_name);
    if (from == nullptr || to == nullptr || from == to) {
        return __GCONV_NOCONV;
    }
    char path[PATH_MAX];
    if (!module_path(path, sizeof path, from->module_name, to->module_name)) {
        return __GCONV_NOCONV;
    }
    bridge_step *b = static_cast<bridge_step *>(calloc(1, sizeof *b));
    if (b == nullptr) {
        return __GCONV_NOMEM;
    }
    b->from = from;
    b->to = to;
    const int writing = writing_of_name(step->__to_name);
    b->writing = writing > 0 ? static_cast<unsigned>(writing) : 0;
    b->lenient = strcmp(from->names[0], "ISO-2022-CN-GI-LENIENT//") == 0;
    icv_module_file file;
    b->module = load_module(path, from, to, &file);
    if (b->module != nullptr) {
        b->convert = reinterpret_cast<convert_fn>(dlsym(b->module, "_generic_iconv"));
        b->from_desc = desc_of(b->module, from);
        b->to_desc = desc_of(b->module, to);
        // A descriptor of the module's must lie inside it; the internal
        // form's is the bridge's own.
        if (!icv_object_holds(&file, b->module, reinterpret_cast<const void *>(b->convert), 1,
                              ICV_SEGMENT_EXEC) ||
            b->from_desc == nullptr || b->to_desc == nullptr ||
            (from->desc_symbol != nullptr &&
             !icv_object_holds(&file, b->module, b->from_desc, sizeof *b->from_desc,
                               ICV_SEGMENT_READ)) ||
            (to->desc_symbol != nullptr &&
             !icv_object_holds(&file, b->module, b->to_desc, sizeof *b->to_desc,
                               ICV_SEGMENT_READ))) {
            dlclose(b->module);
            b->module = nullptr;
            errno = ENOEXEC;
        }
    }
    if (b->module == nullptr) {
        free(b);
        return __GCONV_NOCONV;
    }
    b->strict_from = *b->from_desc;
    b->strict_from.read_char = read_writable_char;
    // The transliteration library, from the engine's fixed path; without it
    // //TRANSLIT writes "?" as the engine does.
    b->translit = dlopen(GI_TRANSLIT_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
    if (b->translit != nullptr) {
        b->transliterate =
            reinterpret_cast<transliterate_fn_t>(dlsym(b->translit, GI_TRANSLIT_SYMBOL));
    }
    step->__data = b;
    step->__min_needed_from = from->min_bytes;
    step->__max_needed_from = from->max_bytes;
    step->__min_needed_to = to->min_bytes;
    step->__max_needed_to = to->max_bytes;
    step->__stateful = 1;
    return __GCONV_OK;
}

GCONV_EXPORT void gconv_end(__gconv_step *step)
{
    bridge_step *b = static_cast<bridge_step *>(step->__data);
    if (b != nullptr) {
        if (b->translit != nullptr) {
            dlclose(b->translit);
        }
        dlclose(b->module);
        free(b);
        step->__data = nullptr;
    }
}

GCONV_EXPORT int gconv(__gconv_step *step, __gconv_step_data *data, const unsigned char **inptrp,
                       const unsigned char *inend, unsigned char **outbufstart,
                       size_t *irreversible, int do_flush, int consume_incomplete)
{
    const bridge_step *b = static_cast<const bridge_step *>(step->__data);
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    __gconv_step *next_step = step + 1;
    __gconv_step_data *next_data = data + 1;
    __gconv_fct next_fct = nullptr;
    if (!last) {
        next_fct = next_function(next_step);
        if (next_fct == nullptr) {
            return __GCONV_INTERNAL_ERROR;
        }
    }
    unsigned char *outstart = outbufstart != nullptr ? *outbufstart : data->__outbuf;
    unsigned char *outend = data->__outbufend;

    if (do_flush) {
        int status = __GCONV_EMPTY_INPUT;
        unsigned char *out = outstart;
        if (do_flush == 1) {
            status = run_reset(b, data, &out, outend);
        } else {
            memset(data->__statep, 0, sizeof(uint64_t));
        }
        if (outbufstart != nullptr) {
            *outbufstart = out;
            return status;
        }
        if (last) {
            data->__outbuf = out;
            return status;
        }
        if (status == __GCONV_EMPTY_INPUT && out > outstart) {
            const unsigned char *pass = outstart;
            status = next_fct(next_step, next_data, &pass, out, nullptr, irreversible, 0,
                              consume_incomplete);
        }
        if (status == __GCONV_EMPTY_INPUT) {
            status = next_fct(next_step, next_data, nullptr, nullptr, nullptr, irreversible,
                              do_flush, consume_incomplete);
        }
        return status;
    }

    bool skipped = false;
    for (;;) {
        const unsigned char *in_before = *inptrp;
        uint64_t state_before;
        memcpy(&state_before, data->__statep, sizeof state_before);
        unsigned char *out = outstart;
        int status = run_engine(b, data, inptrp, inend, &out, outend, irreversible, &skipped);
        if (outbufstart != nullptr) {
            *outbufstart = out;
        } else if (last) {
            data->__outbuf = out;
        } else if (out > outstart) {
            // Hand the output on; what the next step leaves unconverted is
            // converted again up to the point it reached.
            const unsigned char *pass = outstart;
            int next_status = next_fct(next_step, next_data, &pass, out, nullptr, irreversible, 0,
                                       consume_incomplete);
            if (next_status != __GCONV_EMPTY_INPUT) {
                if (pass != out) {
                    *inptrp = in_before;
                    memcpy(data->__statep, &state_before, sizeof state_before);
                    unsigned char *redo = outstart;
                    size_t ignored = 0;
                    bool again = false;
                    run_engine(b, data, inptrp, inend, &redo, const_cast<unsigned char *>(pass),
                               &ignored, &again);
                }
                return next_status;
            }
            if (status == __GCONV_FULL_OUTPUT) {
                continue;  // this step's buffer is free again
            }
        }
        // Under //IGNORE the call ends as the C library's own converters end
        // it: all input used, and illegal input reported.
        if (status == __GCONV_EMPTY_INPUT && skipped) {
            status = __GCONV_ILLEGAL_INPUT;
        }
        ++data->__invocation_counter;
        return status;
    }
}
