// iso2022cn._codec: the ISO-2022-CN codec for Python, on the conversion
// engine and the ISO-2022-CN encoding linked in.
//
// A str is taken as CPython holds it (PEP 393): a 2-byte string is UCS-2LE
// on this little-endian host and goes to the module's own UCS-2LE loop as it
// stands; an ASCII string is UTF-8 and goes to the UTF-8 loop as it stands;
// another 1-byte string (Latin-1, for which there is no loop) is widened to
// UCS-2LE, and a 4-byte string narrowed to UTF-16LE for the UTF-16LE loop, a
// block at a time. Decoding writes straight into the str it returns, through
// the reverse module's loop and run instantiated here: into a 2-byte str
// (UCS-2) until the writer meets a character beyond the BMP, into a 4-byte
// str (UCS-4) from there on; ASCII alone is copied into a 1-byte str. Long
// conversions run without the interpreter lock.
//
// Errors follow Python's protocol: the codec stops at the offending input,
// raises or calls the handler with its exact start and end, and goes on from
// the position the handler returns. The handlers the engine has a behaviour
// of its own for (strict, replace, ignore, and the package's hex text,
// transliteration and hex restoration) run inside the engine's loop with no
// Python call per character.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "encodings/ISO2022-CN.h"
#include "encodings/ISO2022-CN_policy.h"
#include "encodings/ISO2022-CN_reader.h"
#include "encodings/UCS-2.h"
#include "encodings/UCS-4.h"
#include "encodings/UTF-16.h"
#include "encodings/UTF-16_policy.h"
#include "encodings/UTF-8.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "pairs/ISO2022-CN%UTF-16LE/iso2022cn_utf16le_run.h"
#include "pairs/UCS-2LE%ISO2022-CN/ucs2le_iso2022cn_loop.h"
#include "pairs/UTF-16LE%ISO2022-CN/utf16le_iso2022cn_loop.h"
#include "pairs/UTF-8%ISO2022-CN/utf8_iso2022cn_loop.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "a 2-byte str is fed as UCS-2LE and a 4-byte one as UCS-4LE");

namespace {

const char ENCODING_NAME[] = "iso2022_cn";

// The package's own handler names (registered by iso2022cn/__init__.py with
// functions that do the same for other codecs).
const char HEX_HANDLER[] = "iso2022cn-hexreplace";
const char TRANSLIT_HANDLER[] = "iso2022cn-translit";
const char RESTORE_HANDLER[] = "iso2022cn-hexrestore";

enum handler {
    H_STRICT,
    H_REPLACE,
    H_IGNORE,
    H_HEX,       // illegal input and characters without a form as hex text
    H_TRANSLIT,  // the transliteration library's proposal, else "?"
    H_RESTORE,   // encoding: hex text back into bytes; errors as strict
    H_PYTHON,    // any other handler, through codecs.lookup_error
};

handler handler_of(const char *errors, bool decoding)
{
    if (errors == NULL || strcmp(errors, "strict") == 0)
        return H_STRICT;
    if (strcmp(errors, "replace") == 0)
        return H_REPLACE;
    if (strcmp(errors, "ignore") == 0)
        return H_IGNORE;
    if (strcmp(errors, HEX_HANDLER) == 0)
        return H_HEX;
    // Transliteration and restoration have nothing to do for a decoder: their
    // registered functions say so (TypeError, or the error raised).
    if (!decoding && strcmp(errors, TRANSLIT_HANDLER) == 0)
        return H_TRANSLIT;
    if (!decoding && strcmp(errors, RESTORE_HANDLER) == 0)
        return H_RESTORE;
    return H_PYTHON;
}

// Whether the engine deals with a character without a form by itself.
bool engine_handles(handler h)
{
    return h == H_REPLACE || h == H_IGNORE || h == H_HEX || h == H_TRANSLIT;
}

int encode_behavior(handler h)
{
    switch (h) {
    case H_REPLACE:
        return CB_REPLACE_INVALID;  // "?" for both kinds of error
    case H_IGNORE:
        return CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD;
    case H_HEX:
        return CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX;
    case H_TRANSLIT:
        return CB_NON_ID_TRANSLITERATE | CB_REPLACE_INVALID;
    case H_RESTORE:
        return CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX;
    default:
        return 0;
    }
}

int decode_behavior(handler h)
{
    switch (h) {
    case H_REPLACE:
        return CB_REPLACE_INVALID;
    case H_IGNORE:
        return CB_ILLEGAL_DISCARD;
    case H_HEX:
        return CB_ILLEGAL_REPLACE_HEX;
    default:
        return 0;
    }
}

// --- the descriptors as Python sees them ------------------------------------

// Python's decoders replace with U+FFFD: the Unicode targets here are the
// engine's descriptors with that as their replacement text.
const unsigned PY_DECODE_REPLACEMENT[1] = {0xFFFD};
encoding_desc with_replacement(const encoding_desc &d)
{
    encoding_desc r = d;
    r.non_id_chars = PY_DECODE_REPLACEMENT;
    r.non_id_chars_len = sizeof PY_DECODE_REPLACEMENT;
    return r;
}
const encoding_desc py_ucs2_target = with_replacement(ucs2le_desc);
const encoding_desc py_utf16_target = with_replacement(utf16le_desc);
const encoding_desc py_ucs4_target = with_replacement(ucs4le_desc);

// The one place that picks the loop for a call. Encoding: UCS-2LE to
// ISO-2022-CN has the module's own loop, called by name (the engine takes it
// only where the module's glue is linked in as the pair's); from UCS-4LE the
// engine's loop runs. Decoding: the reverse module's loop and run,
// instantiated here into UTF-16LE and UCS-4LE (decode_loop, decode_loop_ucs4).
size_t run_encode(generic_iconv_state *st, const char **in, size_t *inleft, char **out,
                  size_t *outleft)
{
    if (st->from_enc == &ucs2le_desc)
        return ucs2le_iso2022cn_iconv(st, in, inleft, out, outleft);
    if (st->from_enc == &utf16le_desc)
        return utf16le_iso2022cn_iconv(st, in, inleft, out, outleft);
    if (st->from_enc == &utf8_desc)
        return utf8_iso2022cn_iconv(st, in, inleft, out, outleft);
    return _generic_iconv(st, in, inleft, out, outleft);
}
// Whether the writer of the current loop call in this thread refused a
// character beyond the BMP (see py_utf16le_target).
thread_local bool refused_beyond_bmp;

// UTF-16LE as the decoding loop's target while the text is a 2-byte str:
// a character beyond the BMP it refuses as if the room were full, so that
// the loop stops before it, and the rest goes into the 4-byte str the text
// turns into (by decode_loop_ucs4). The run leaves every such character to
// the writer: the text needs no look for pairs, in the input or the
// output, to choose its str's kind, and the 2-byte str never holds a pair
// to join.
struct py_utf16le_target : utf16le_target {
    using utf16le_target::utf16le_target;
    ssize_t write(generic_iconv_state *st, unsigned inc, unsigned char *out, size_t room)
    {
        if (inc - 0x10000u < 0x100000u) {
            refused_beyond_bmp = true;
            st->_errno = E2BIG;
            return 0;
        }
        return utf16le_target::write(st, inc, out, room);
    }
};

// The reverse module's loop and run into UTF-16LE (the BMP), over that target.
size_t decode_loop(generic_iconv_state *st, const char **in, size_t *inleft, char **out,
                   size_t *outleft)
{
    return generic_iconv_loop<iso2022cn_source, py_utf16le_target, iso2022cn_utf16le_run>(
        st, in, inleft, out, outleft);
}

// UCS-4LE as the Unicode side of the reverse module's run, for the rest of
// a text once it is a 4-byte str: every character one unit of four bytes,
// which holds every value the loop's writer writes as it stands
// (output_ucs4_char_body: the value, low byte first), so that the run also
// takes the single-shifted characters beyond the BMP.
struct py_ucs4le_run_units {
    static constexpr unsigned width = 4;

    static constexpr bool holds(unsigned u) { return !unicode_value_is_illegal(u); }
    static inline __attribute__((always_inline)) void store(unsigned char *p, unsigned u)
    {
        const uint32_t v = u;
        memcpy(p, &v, 4);
    }
    // The sixteen ASCII bytes at in as sixteen characters at out.
    static inline __attribute__((always_inline)) void widen16(const unsigned char *in,
                                                              unsigned char *out)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        const __m128i zero = _mm_setzero_si128();
        const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_unpacklo_epi16(lo, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_unpackhi_epi16(lo, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 32), _mm_unpacklo_epi16(hi, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 48), _mm_unpackhi_epi16(hi, zero));
    }
    // The n ASCII bytes at in (n < 16) as n characters at out, and no more.
    static inline __attribute__((always_inline)) void widen_short(const unsigned char *in,
                                                                  unsigned char *out, unsigned n)
    {
        for (unsigned i = 0; i < n; i++)
            store(out + 4 * i, in[i]);
    }
    // No wider steps than widen16's: the run goes on with those.
    template <unsigned, unsigned, unsigned>
    static inline __attribute__((always_inline)) bool
    widen_wide(const unsigned char *&, unsigned char *&, const unsigned char *,
               const unsigned char *)
    {
        return false;
    }
    // UCS-4LE keeps no state.
    static void written(void *) {}
};

// The reverse module's loop and run into UCS-4LE.
size_t decode_loop_ucs4(generic_iconv_state *st, const char **in, size_t *inleft, char **out,
                        size_t *outleft)
{
    return generic_iconv_loop<iso2022cn_source, ucs4le_target,
                              iso2022cn_unicode_run<py_ucs4le_run_units>>(st, in, inleft, out,
                                                                          outleft);
}

int engine_open(generic_iconv_state *st, const encoding_desc *from, const encoding_desc *to)
{
    memset(st, 0, sizeof *st);
    st->from_enc = from;
    st->to_enc = to;
    if (!_generic_iconv_open(st)) {
        _generic_iconv_close(st);
        memset(st, 0, sizeof *st);
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

void engine_close(generic_iconv_state *st)
{
    if (st->from_enc != NULL)
        _generic_iconv_close(st);
    memset(st, 0, sizeof *st);
}

iso2022cn_states &iso_states(void *udata)
{
    return static_cast<iso2022cn_udata *>(udata)->curr_states;
}

// The forms a piece of a str goes to the loops in: one unit per character
// (1: ASCII, read as UTF-8; 2: UCS-2LE), or UTF-16LE units, where a
// character beyond the BMP is a surrogate pair (the piece holds no
// surrogate of its own).
enum piece_form { PIECE_ASCII, PIECE_UCS2, PIECE_UTF16 };

size_t unit_size(piece_form f)
{
    return f == PIECE_ASCII ? 1 : 2;
}

// The character at unit i of a piece: its value, and *units its length.
uint32_t char_at(const unsigned char *src, size_t i, size_t nunits, piece_form f, size_t *units)
{
    *units = 1;
    if (f == PIECE_ASCII)
        return src[i];
    uint16_t u;
    memcpy(&u, src + 2 * i, 2);
    if (f == PIECE_UTF16 && u >= 0xD800 && u < 0xDC00 && i + 1 < nunits) {
        uint16_t lo;
        memcpy(&lo, src + 2 * i + 2, 2);
        *units = 2;
        return 0x10000 + ((uint32_t)(u - 0xD800) << 10) + (lo - 0xDC00u);
    }
    return u;
}

// Whether a character of a piece goes out as itself. The same rule as the
// readers' and the mapping's, through their own bodies.
bool char_encodable(uint32_t u, piece_form f)
{
    if (u == 0)
        return true;
    if (f == PIECE_UCS2 ? ucs2_unit_is_illegal(u) : unicode_value_is_illegal(u))
        return false;
    unsigned inc;
    return iso2022cn_ucs4_to_inc_body(&inc, &u) != 0;
}

// The characters of the first `units` units of a piece.
size_t chars_of(const unsigned char *src, size_t units, piece_form f)
{
    if (f != PIECE_UTF16)
        return units;
    size_t pairs = 0;
    for (size_t i = 0; i < units; i++) {
        uint16_t u;
        memcpy(&u, src + 2 * i, 2);
        pairs += u >= 0xD800 && u < 0xDC00;
    }
    return units - pairs;
}

// --- encoding ---------------------------------------------------------------

// The encoded bytes so far: written into the bytes object itself, of the
// size the text needs (a byte a character for an ASCII str; else three,
// where Chinese text takes two and its designations and shifts some 0.2 to
// 0.6 more), shrunk to its length at the end (in place). A text that needs
// more goes on in a block of the C allocator
// (the bytes so far stay where they are), and the bytes object is made from
// both at the end: grown instead, a bytes object that large comes in fresh
// pages at every text (the allocator's threshold for mapping a block of its
// own follows the last one freed), whose faults cost far more than a copy.
// The block of the last text is kept for the next one (under the
// interpreter lock).
struct out_bytes {
    PyObject *obj;   // the bytes object, its first obj_len bytes written
    size_t obj_len;  // once the rest goes on in the block
    bool in_block;
    char *buf;  // where the bytes go on: the object's, or the block
    size_t len;
    size_t cap;
};

char *kept_block;
size_t kept_cap;
// Blocks up to this size are kept (a text of some 6 M characters).
constexpr size_t KEEP_MAX = (size_t)16 << 20;

int out_init(out_bytes *o, size_t cap)
{
    o->obj = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)cap);
    if (o->obj == NULL)
        return -1;
    o->obj_len = 0;
    o->in_block = false;
    o->buf = PyBytes_AS_STRING(o->obj);
    o->len = 0;
    o->cap = cap;
    return 0;
}

void out_release(out_bytes *o)
{
    Py_CLEAR(o->obj);
    if (!o->in_block)
        return;
    if (o->cap <= KEEP_MAX && (kept_block == NULL || kept_cap < o->cap)) {
        PyMem_RawFree(kept_block);
        kept_block = o->buf;
        kept_cap = o->cap;
    } else {
        PyMem_RawFree(o->buf);
    }
    o->in_block = false;
}

// The bytes, of their length.
PyObject *out_finish(out_bytes *o)
{
    PyObject *b;
    if (!o->in_block) {
        if (_PyBytes_Resize(&o->obj, (Py_ssize_t)o->len) < 0)
            return NULL;  // o->obj cleared
        b = o->obj;
        o->obj = NULL;
        return b;
    }
    // Grown once, to its size: the block's bytes after the object's.
    b = NULL;
    if (_PyBytes_Resize(&o->obj, (Py_ssize_t)(o->obj_len + o->len)) == 0) {
        memcpy(PyBytes_AS_STRING(o->obj) + o->obj_len, o->buf, o->len);
        b = o->obj;
        o->obj = NULL;
    }
    out_release(o);
    return b;
}

// Room for need more bytes (with the interpreter lock).
bool out_grow(out_bytes *o, size_t need)
{
    if (o->cap - o->len >= need)
        return true;
    if (!o->in_block) {
        // On in a block: the kept one if it is large enough.
        char *b = kept_block;
        size_t cap = kept_cap;
        if (b == NULL || cap < need) {
            b = static_cast<char *>(PyMem_RawMalloc(need));
            if (b == NULL)
                return false;
            cap = need;
        } else {
            kept_block = NULL;
        }
        o->obj_len = o->len;
        o->in_block = true;
        o->buf = b;
        o->len = 0;
        o->cap = cap;
        return true;
    }
    // Grown by what the caller expects to need, not doubled: the estimates
    // are close.
    const size_t cap = o->len + need;
    char *b = static_cast<char *>(PyMem_RawRealloc(o->buf, cap));
    if (b == NULL)
        return false;
    o->buf = b;
    o->cap = cap;
    return true;
}

int out_reserve(out_bytes *o, size_t need)
{
    if (!out_grow(o, need)) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// What an engine call may change that a retry must give back.
struct enc_snapshot {
    iso2022cn_udata w;
    int raw_byte_written;
    unsigned hex_buf[GI_HEX_BUF];
    int hex_buf_len;
};
void enc_save(const generic_iconv_state *st, enc_snapshot *s)
{
    memcpy(&s->w, st->to_enc_udata, sizeof s->w);
    s->raw_byte_written = st->raw_byte_written;
    memcpy(s->hex_buf, st->hex_buf, sizeof s->hex_buf);
    s->hex_buf_len = st->hex_buf_len;
}
void enc_restore(generic_iconv_state *st, const enc_snapshot *s)
{
    memcpy(st->to_enc_udata, &s->w, sizeof s->w);
    st->raw_byte_written = s->raw_byte_written;
    memcpy(st->hex_buf, s->hex_buf, sizeof s->hex_buf);
    st->hex_buf_len = s->hex_buf_len;
    st->_errno = 0;
    st->raw_bytes_len = 0;
}

// Conversions of at least this many units run without the interpreter lock
// (a text converted in several calls takes it back between them).
constexpr size_t GIL_FREE_UNITS = 32768;

void widen_latin1(uint16_t *d, const Py_UCS1 *s, size_t n);
size_t narrow_ucs4(uint16_t *d, size_t room, const Py_UCS4 *s, size_t n, size_t *units);

// A piece of a 1- or 4-byte str to be copied for a loop (widened to UCS-2LE,
// or narrowed to UTF-16LE but for a surrogate code point): the characters
// [pos, end) on the way in; on the way out the end of those copied, their
// form and their units at wide.
struct copy_job {
    int kind;
    const void *data;
    Py_ssize_t pos, end;
    uint16_t *wide;
    size_t cap;
    piece_form f;
    size_t nunits;
};

void run_copy_job(copy_job *j)
{
    if (j->kind == PyUnicode_1BYTE_KIND) {
        if ((size_t)(j->end - j->pos) > j->cap)
            j->end = j->pos + (Py_ssize_t)j->cap;
        widen_latin1(j->wide, static_cast<const Py_UCS1 *>(j->data) + j->pos,
                     (size_t)(j->end - j->pos));
        j->f = PIECE_UCS2;
        j->nunits = (size_t)(j->end - j->pos);
        return;
    }
    const Py_UCS4 *p = static_cast<const Py_UCS4 *>(j->data) + j->pos;
    if (p[0] >= 0xD800 && p[0] <= 0xDFFF) {
        j->wide[0] = (uint16_t)p[0];
        j->f = PIECE_UCS2;
        j->nunits = 1;
        j->end = j->pos + 1;
        return;
    }
    j->f = PIECE_UTF16;
    j->end =
        j->pos + (Py_ssize_t)narrow_ucs4(j->wide, j->cap, p, (size_t)(j->end - j->pos), &j->nunits);
}

// Converts the nunits units of a piece of form f at src, or with job, the
// units the job copies first (in the same stretch without the interpreter
// lock as their conversion). Returns 0 when all of them went out, 1 when it
// stopped before the unit *bad, which the handler h leaves to the caller
// (everything before it is written), -1 with a Python error.
int encode_units(generic_iconv_state *st, handler h, const unsigned char *src, size_t nunits,
                 piece_form f, out_bytes *o, size_t *bad, copy_job *job)
{
    size_t usz = unit_size(f);
    size_t done = 0, limit = nunits;
    // Chinese text: two bytes a character, ASCII one; more (the
    // designations and shifts) once that ran out.
    size_t want = (job != NULL ? (size_t)(job->end - job->pos) : nunits) * unit_size(f) + 64;
    while (job != NULL || done < limit) {
        if (out_reserve(o, want) < 0)
            return -1;
        enc_snapshot snap;
        const bool retry = !engine_handles(h);
        if (retry)
            enc_save(st, &snap);
        // A long conversion lets other threads run: it touches only the
        // state, the str (immutable), its copy and the block, none of them
        // shared.
        const size_t ahead = job != NULL ? (size_t)(job->end - job->pos) : limit - done;
        PyThreadState *ts = ahead >= GIL_FREE_UNITS ? PyEval_SaveThread() : NULL;
        if (job != NULL) {
            run_copy_job(job);
            src = reinterpret_cast<const unsigned char *>(job->wide);
            f = job->f;
            usz = unit_size(f);
            limit = nunits = job->nunits;
            job = NULL;
            if (limit == 0) {  // at a U+FEFF: the caller's
                if (ts != NULL)
                    PyEval_RestoreThread(ts);
                break;
            }
        }
        st->from_enc = f == PIECE_ASCII   ? &utf8_desc
                       : f == PIECE_UTF16 ? &utf16le_desc
                                          : &ucs2le_desc;
        const char *in = (const char *)src + done * usz;
        size_t left = (limit - done) * usz;
        char *op = o->buf + o->len;
        size_t room = o->cap - o->len;
        errno = 0;
        const size_t r = run_encode(st, &in, &left, &op, &room);
        const int err = r == (size_t)-1 ? errno : 0;
        if (ts != NULL)
            PyEval_RestoreThread(ts);
        const size_t consumed = (size_t)(in - ((const char *)src + done * usz)) / usz;
        if (retry && st->num_non_identical > 0) {
            // A character without a form went out as "?": take the call back
            // and convert only what lies before the first such character.
            enc_restore(st, &snap);
            // It lies among the characters read, or is the illegal one after them.
            const size_t end = done + consumed;
            auto among = [&](size_t b) {
                return b < limit && (b < end || (b == end && err == EILSEQ));
            };
            size_t b = done, len = 1;
            while (among(b) && char_encodable(char_at(src, b, limit, f, &len), f))
                b += len;
            if (!among(b)) {
                PyErr_SetString(PyExc_SystemError, "iso2022_cn: lost a character without a form");
                return -1;
            }
            limit = b;
            continue;
        }
        o->len = o->cap - room;
        done += consumed;
        if (err == E2BIG)
            want = (limit - done) * 5 / 2 + 256;
        if (err == 0 || err == E2BIG)
            continue;
        if (err == EILSEQ) {
            *bad = done;
            return 1;
        }
        PyErr_Format(PyExc_SystemError, "iso2022_cn: conversion failed: %s", strerror(err));
        return -1;
    }
    if (limit < nunits) {
        *bad = limit;
        return 1;
    }
    return 0;
}

// ASCII text of our own (a replacement) through the encoder's state.
int encode_ascii(generic_iconv_state *st, const char *text, out_bytes *o)
{
    uint16_t w[64];
    size_t n = strlen(text);
    for (size_t i = 0; i < n; i++)
        w[i] = (unsigned char)text[i];
    const encoding_desc *from = st->from_enc;
    st->from_enc = &ucs2le_desc;
    size_t bad;
    const int r =
        encode_units(st, H_STRICT, (const unsigned char *)w, n, PIECE_UCS2, o, &bad, NULL);
    st->from_enc = from;
    return r == 0 ? 0 : -1;
}

// Puts the writer back into SI (designations forgotten) and writes raw bytes,
// which make the next character designate and shift afresh, as a restored
// hex byte does.
int encode_raw_bytes(generic_iconv_state *st, const char *bytes, size_t n, out_bytes *o)
{
    if (out_reserve(o, n + 64) < 0)
        return -1;
    char *op = o->buf + o->len;
    size_t room = o->cap - o->len;
    if (_generic_iconv(st, NULL, NULL, &op, &room) == (size_t)-1) {
        PyErr_SetString(PyExc_SystemError, "iso2022_cn: reset failed");
        return -1;
    }
    memcpy(op, bytes, n);
    o->len = o->cap - room + n;
    int raw = n > 0 ? GI_RAW_BYTE : 0;
    for (size_t i = 0; i < n; i++)
        if (gi_raw_byte_is_control((unsigned char)bytes[i]))
            raw |= GI_RAW_CONTROL;
    st->raw_byte_written |= raw;
    return 0;
}

struct handler_call {
    const char *errors;
    PyObject *fn;   // the looked-up handler, borrowed from the registry's reference
    PyObject *exc;  // the exception object, made once per call
};

void handler_call_clear(handler_call *c)
{
    Py_CLEAR(c->fn);
    Py_CLEAR(c->exc);
}

// Makes or updates the exception object of [start, end) of obj.
int make_exc(handler_call *c, PyObject *type, PyObject *obj, Py_ssize_t start, Py_ssize_t end,
             const char *reason)
{
    if (c->exc == NULL) {
        c->exc = PyObject_CallFunction(type, "sOnns", ENCODING_NAME, obj, start, end, reason);
        return c->exc == NULL ? -1 : 0;
    }
    const bool enc = type == PyExc_UnicodeEncodeError;
    if ((enc ? PyUnicodeEncodeError_SetStart(c->exc, start)
             : PyUnicodeDecodeError_SetStart(c->exc, start)) < 0 ||
        (enc ? PyUnicodeEncodeError_SetEnd(c->exc, end)
             : PyUnicodeDecodeError_SetEnd(c->exc, end)) < 0 ||
        (enc ? PyUnicodeEncodeError_SetReason(c->exc, reason)
             : PyUnicodeDecodeError_SetReason(c->exc, reason)) < 0)
        return -1;
    return 0;
}

// Calls the handler on the exception; gives its replacement (str, or bytes
// when allow_bytes) and the position to go on from, checked.
int call_handler(handler_call *c, Py_ssize_t len, bool allow_bytes, PyObject **rep,
                 Py_ssize_t *newpos)
{
    if (c->fn == NULL) {
        c->fn = PyCodec_LookupError(c->errors);
        if (c->fn == NULL)
            return -1;
    }
    PyObject *res = PyObject_CallOneArg(c->fn, c->exc);
    if (res == NULL)
        return -1;
    if (!PyTuple_Check(res) || PyTuple_GET_SIZE(res) != 2 ||
        !(PyUnicode_Check(PyTuple_GET_ITEM(res, 0)) ||
          (allow_bytes && PyBytes_Check(PyTuple_GET_ITEM(res, 0)))) ||
        !PyLong_Check(PyTuple_GET_ITEM(res, 1))) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_TypeError,
                        allow_bytes ? "encoding error handler must return (str/bytes, int) tuple"
                                    : "decoding error handler must return (str, int) tuple");
        return -1;
    }
    Py_ssize_t p = PyLong_AsSsize_t(PyTuple_GET_ITEM(res, 1));
    if (p == -1 && PyErr_Occurred()) {
        Py_DECREF(res);
        return -1;
    }
    if (p < 0)
        p += len;
    if (p < 0 || p > len) {
        Py_DECREF(res);
        PyErr_Format(PyExc_IndexError, "position %zd from error handler out of bounds", p);
        return -1;
    }
    *rep = Py_NewRef(PyTuple_GET_ITEM(res, 0));
    *newpos = p;
    Py_DECREF(res);
    return 0;
}

// A run of a str that the loop may take at once: up to the next U+FEFF,
// which the Unicode readers drop as a byte-order mark but which is a
// character of the text here (without a form in ISO-2022-CN).
Py_ssize_t next_mark(int kind, const void *data, Py_ssize_t pos, Py_ssize_t n)
{
    if (kind == PyUnicode_1BYTE_KIND)
        return n;
    if (kind == PyUnicode_2BYTE_KIND) {
        const Py_UCS2 *p = static_cast<const Py_UCS2 *>(data);
#ifdef __SSE2__
        // Eight units a step: the scan costs the text next to nothing.
        const __m128i mark = _mm_set1_epi16((short)0xFEFF);
        while (n - pos >= 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + pos));
            const int m = _mm_movemask_epi8(_mm_cmpeq_epi16(v, mark));
            if (m != 0)
                return pos + __builtin_ctz((unsigned)m) / 2;
            pos += 8;
        }
#endif
        while (pos < n && p[pos] != 0xFEFF)
            pos++;
        return pos;
    }
    const Py_UCS4 *p = static_cast<const Py_UCS4 *>(data);
    while (pos < n && p[pos] != 0xFEFF)
        pos++;
    return pos;
}

int encode_into(generic_iconv_state *st, PyObject *str, handler h, const char *errors,
                out_bytes *o);

// Latin-1 to UCS-2LE, eight characters a step.
void widen_latin1(uint16_t *d, const Py_UCS1 *s, size_t n)
{
    size_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i + 8), _mm_unpackhi_epi8(v, zero));
    }
#endif
    for (; i < n; i++)
        d[i] = s[i];
}

// UCS-4 to UTF-16LE: the characters of s[0, n) into at most room units at d,
// up to the first surrogate code point (a character of the str, which a
// UTF-16 reader would take for half of a pair) or U+FEFF (which it would
// drop as a mark: see next_mark; the one pass over the str finds both).
// Returns the characters taken; *units the units written.
size_t narrow_ucs4(uint16_t *d, size_t room, const Py_UCS4 *s, size_t n, size_t *units)
{
    size_t i = 0, u = 0;
#ifdef __SSE2__
    // Eight BMP characters outside the surrogates a step: their low halves,
    // sign-extended so that the signed pack keeps them as they are.
    const __m128i below = _mm_set1_epi32(0xD800), above = _mm_set1_epi32(0xDFFF),
                  bmp_end = _mm_set1_epi32(0x10000), mark = _mm_set1_epi32(0xFEFF);
    auto plain = [&](__m128i v) {
        const __m128i bmp =
            _mm_or_si128(_mm_cmplt_epi32(v, below),
                         _mm_and_si128(_mm_cmpgt_epi32(v, above), _mm_cmplt_epi32(v, bmp_end)));
        return _mm_andnot_si128(_mm_cmpeq_epi32(v, mark), bmp);
    };
#endif
    for (;;) {
#ifdef __SSE2__
        while (i + 8 <= n && u + 8 <= room) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 4));
            if (_mm_movemask_epi8(_mm_and_si128(plain(a), plain(b))) != 0xFFFF)
                break;
            const __m128i lo = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
            const __m128i hi = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + u), _mm_packs_epi32(lo, hi));
            i += 8;
            u += 8;
        }
#endif
        // The eight that hold another character one at a time, then the
        // steps of eight again.
        const size_t stop = n - i > 8 ? i + 8 : n;
        for (; i < stop; i++) {
            const Py_UCS4 c = s[i];
            if (c < 0x10000) {
                if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFEFF || u == room)
                    goto end;
                d[u++] = (uint16_t)c;
            } else {
                if (room - u < 2)
                    goto end;
                d[u++] = (uint16_t)(0xD800 + ((c - 0x10000) >> 10));
                d[u++] = (uint16_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
            }
        }
        if (i == n)
            break;
    }
end:
    *units = u;
    return i;
}

// Units for a 1- or 4-byte str copied to UCS-2LE or UTF-16LE: on the stack
// for a short str, else a block of up to MAX_UNITS units, kept from one str
// to the next (under the interpreter lock) so that its pages are not new at
// every text.
uint16_t *kept_wide;
size_t kept_wide_cap;

struct wide_units {
    enum { STACK_UNITS = 2048, MAX_UNITS = 1 << 20 };
    uint16_t stack[STACK_UNITS];
    uint16_t *p = stack;
    size_t cap = STACK_UNITS;
    ~wide_units()
    {
        if (p == stack)
            return;
        if (kept_wide == NULL || kept_wide_cap < cap) {
            PyMem_RawFree(kept_wide);
            kept_wide = p;
            kept_wide_cap = cap;
        } else {
            PyMem_RawFree(p);
        }
    }
    int reserve(size_t n)
    {
        if (n <= cap)
            return 0;
        if (n > MAX_UNITS)
            n = MAX_UNITS;
        if (kept_wide != NULL && kept_wide_cap >= n) {
            p = kept_wide;
            cap = kept_wide_cap;
            kept_wide = NULL;
            return 0;
        }
        uint16_t *b = static_cast<uint16_t *>(PyMem_RawMalloc(n * 2));
        if (b == NULL) {
            PyErr_NoMemory();
            return -1;
        }
        p = b;
        cap = n;
        return 0;
    }
};

int encode_str_part(generic_iconv_state *st, PyObject *str, handler h, handler_call *hc,
                    out_bytes *o)
{
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    const int kind = PyUnicode_KIND(str);
    const void *data = PyUnicode_DATA(str);
    // Which loop takes a piece: a 2-byte str goes to the UCS-2LE loop as it
    // stands; an ASCII str to the UTF-8 loop as it stands (but for hex text
    // and its restoration, which show and read a character's UTF-16LE
    // bytes); another 1-byte str is copied to UCS-2LE for the UCS-2LE loop;
    // a 4-byte str is copied to UTF-16LE for the UTF-16LE loop (a UCS-2LE
    // unit and a UTF-16LE character read and map alike, and hex text shows
    // UTF-16LE bytes either way), but for its surrogate code points, which
    // go one at a time to the UCS-2LE loop, which has them for illegal as a
    // 2-byte str's.
    const bool as_ascii =
        kind == PyUnicode_1BYTE_KIND && PyUnicode_IS_ASCII(str) && h != H_HEX && h != H_RESTORE;
    wide_units wide;
    if (kind != PyUnicode_2BYTE_KIND && !as_ascii &&
        wide.reserve((size_t)n * (kind == PyUnicode_4BYTE_KIND ? 2 : 1)) < 0)
        return -1;
    Py_ssize_t pos = 0, mark = -1;
    while (pos < n) {
        // The next U+FEFF, found again only once the pieces have passed it
        // (a 4-byte str's narrowing stops at it by itself).
        if (mark < pos)
            mark = kind == PyUnicode_4BYTE_KIND ? n : next_mark(kind, data, pos, n);
        Py_ssize_t end = mark;
        piece_form f = PIECE_UCS2;
        const unsigned char *src = NULL;
        size_t nunits = 0;
        copy_job job = {kind, data, pos, end, wide.p, wide.cap, PIECE_UCS2, 0};
        const bool copied = kind != PyUnicode_2BYTE_KIND && !as_ascii;
        if (kind == PyUnicode_2BYTE_KIND) {
            src = static_cast<const unsigned char *>(data) + 2 * pos;
            nunits = (size_t)(end - pos);
        } else if (as_ascii) {
            f = PIECE_ASCII;
            src = static_cast<const unsigned char *>(data) + pos;
            nunits = (size_t)(end - pos);
        }
        Py_ssize_t bad = end;
        if (end > pos) {
            size_t rel;
            const int r = encode_units(st, h, src, nunits, f, o, &rel, copied ? &job : NULL);
            if (copied) {
                end = bad = job.end;
                src = reinterpret_cast<const unsigned char *>(wide.p);
                f = job.f;
            }
            if (r < 0)
                return -1;
            if (r == 0) {
                pos = end;
                if (end == n || PyUnicode_READ(kind, data, end) != 0xFEFF)
                    continue;
            } else {
                bad = pos + (Py_ssize_t)chars_of(src, rel, f);
            }
        }
        // The character at bad has no form (or is illegal): [bad, bad + 1).
        const Py_UCS4 u = PyUnicode_READ(kind, data, bad);
        if (engine_handles(h)) {
            // Only U+FEFF reaches here; written as the engine writes a
            // character without a form.
            const char *text = h == H_IGNORE ? "" : h == H_HEX ? "NI--FFNI--FE" : "?";
            if (encode_ascii(st, text, o) < 0)
                return -1;
            pos = bad + 1;
            continue;
        }
        const char *reason = u >= 0xD800 && u <= 0xDFFF ? "surrogates not allowed"
                                                        : "character without a form in ISO-2022-CN";
        if (make_exc(hc, PyExc_UnicodeEncodeError, str, bad, bad + 1, reason) < 0)
            return -1;
        if (h != H_PYTHON) {
            PyErr_SetObject(PyExc_UnicodeEncodeError, hc->exc);
            return -1;
        }
        PyObject *rep;
        Py_ssize_t newpos;
        if (call_handler(hc, n, true, &rep, &newpos) < 0)
            return -1;
        int r;
        if (PyBytes_Check(rep)) {
            r = encode_raw_bytes(st, PyBytes_AS_STRING(rep), (size_t)PyBytes_GET_SIZE(rep), o);
        } else {
            // The replacement goes out through the same writer, strictly.
            const int behavior = st->behavior;
            r = encode_into(st, rep, H_STRICT, "strict", o);
            st->behavior = behavior;
        }
        Py_DECREF(rep);
        if (r < 0)
            return -1;
        pos = newpos;
        mark = -1;  // the handler may have sent us back before it
    }
    return 0;
}

int encode_into(generic_iconv_state *st, PyObject *str, handler h, const char *errors, out_bytes *o)
{
    if (PyUnicode_READY(str) < 0)
        return -1;
    handler_call hc = {errors, NULL, NULL};
    st->behavior = encode_behavior(h);
    const int r = encode_str_part(st, str, h, &hc, o);
    handler_call_clear(&hc);
    return r;
}

// The text's bytes; with final, closed: pending hex text written and the
// output back in SI.
PyObject *encode_str(generic_iconv_state *st, PyObject *str, const char *errors, bool final)
{
    if (!PyUnicode_Check(str)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(str)->tp_name);
        return NULL;
    }
    const handler h = handler_of(errors, false);
    out_bytes o;
    PyObject *b = NULL;
    if (PyUnicode_READY(str) < 0)
        return NULL;
    const size_t n = (size_t)PyUnicode_GET_LENGTH(str);
    // An ASCII str that goes to the UTF-8 loop as it stands: a byte a
    // character (see encode_str_part).
    const bool ascii = PyUnicode_IS_ASCII(str) && h != H_HEX && h != H_RESTORE;
    // (And the room the end asks for: see below.)
    if (out_init(&o, (ascii ? n : n * 3) + 64 + 256) < 0)
        return NULL;
    if (encode_into(st, str, h, errors, &o) < 0)
        goto fail;
    if (final) {
        if (out_reserve(&o, 256) < 0)
            goto fail;
        char *op = o.buf + o.len;
        size_t room = o.cap - o.len;
        if (_generic_iconv(st, NULL, NULL, &op, &room) == (size_t)-1) {
            PyErr_SetString(PyExc_SystemError, "iso2022_cn: reset failed");
            goto fail;
        }
        o.len = o.cap - room;
    }
    b = out_finish(&o);
fail:
    out_release(&o);
    return b;
}

// --- decoding ---------------------------------------------------------------

// The decoded text so far, in the str it becomes: a 2-byte str until the
// first character beyond the BMP, a 4-byte str from then on (so a 4-byte
// result always holds such a character, as a str of that kind must). Made
// with room for a unit an input byte and shrunk to its length at the end:
// no copy of the text afterwards. A 2-byte text whose characters all lie
// below U+0100 is the one that is copied, into the 1-byte str it must be.
struct out_units {
    PyObject *str;
    unsigned char *buf;  // the str's characters
    size_t len;          // units written
    size_t cap;          // units the str has room for
    int kind;            // 2 or 4
};

int units_new(out_units *o, int kind, size_t cap)
{
    o->str = PyUnicode_New((Py_ssize_t)cap, kind == 2 ? 0xFFFF : 0x10FFFF);
    if (o->str == NULL)
        return -1;
    o->buf = static_cast<unsigned char *>(PyUnicode_DATA(o->str));
    o->cap = cap;
    o->kind = kind;
    return 0;
}

int units_reserve(out_units *o, size_t need)
{
    if (o->cap - o->len >= need)
        return 0;
    size_t cap = o->cap * 2;
    if (cap < o->len + need)
        cap = o->len + need;
    // The str is ours alone (fresh, never hashed): resized where it stands
    // or moved by the allocator, its characters kept.
    if (PyUnicode_Resize(&o->str, (Py_ssize_t)cap) < 0)
        return -1;
    o->buf = static_cast<unsigned char *>(PyUnicode_DATA(o->str));
    o->cap = cap;
    return 0;
}

// From the 2-byte str to a 4-byte one of the same room, each unit a
// character (surrogates a handler gave stay characters of their own).
int units_widen(out_units *o)
{
    out_units w = {NULL, NULL, 0, 0, 4};
    if (units_new(&w, 4, o->cap + 1) < 0)
        return -1;
    const uint16_t *s = reinterpret_cast<const uint16_t *>(o->buf);
    uint32_t *d = reinterpret_cast<uint32_t *>(w.buf);
    size_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= o->len; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), _mm_unpacklo_epi16(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i + 4), _mm_unpackhi_epi16(v, zero));
    }
#endif
    for (; i < o->len; i++)
        d[i] = s[i];
    w.len = o->len;
    Py_DECREF(o->str);
    *o = w;
    return 0;
}

// Whether one of the n units at s is U+0100 or more: what makes a 2-byte
// str of them the one they must be in. Stops at the first, which Chinese
// text has near its start.
bool holds_wide_unit(const uint16_t *s, size_t n)
{
    size_t i = 0;
#ifdef __SSE2__
    const __m128i high = _mm_set1_epi16((short)0xFF00), zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero)) != 0xFFFF)
            return true;
    }
#endif
    for (; i < n; i++)
        if (s[i] > 0xFF)
            return true;
    return false;
}

// The text as its str, of its length (o is left empty).
PyObject *units_finish(out_units *o)
{
    PyObject *s = NULL;
    if (o->kind == 2 && !holds_wide_unit(reinterpret_cast<const uint16_t *>(o->buf), o->len)) {
        // Latin-1 at most: the 1-byte str (or the empty one).
        s = PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, o->buf, (Py_ssize_t)o->len);
    } else if (PyUnicode_Resize(&o->str, (Py_ssize_t)o->len) == 0) {
        s = o->str;
        o->str = NULL;
    }
    Py_CLEAR(o->str);
    return s;
}

// Whether the bytes p[0, n) are all characters of their own under SI
// (0x00-0x7F but SO, SI and ESC), which the reader in SI decodes one for
// one, leaving its state as it was. Stops at the first that is not.
bool all_plain_ascii(const unsigned char *p, size_t n)
{
    size_t i = 0;
#ifdef __SSE2__
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        __m128i bad = _mm_cmplt_epi8(v, _mm_setzero_si128());
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(SO)));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(SI)));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8(ESC)));
        if (_mm_movemask_epi8(bad) != 0)
            return false;
    }
#endif
    for (; i < n; i++)
        if (p[i] >= 0x80 || p[i] == SO || p[i] == SI || p[i] == ESC)
            return false;
    return true;
}

int units_append(out_units *o, PyObject *s)
{
    if (PyUnicode_READY(s) < 0)
        return -1;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (o->kind == 2 && PyUnicode_MAX_CHAR_VALUE(s) > 0xFFFF && units_widen(o) < 0)
        return -1;
    if (units_reserve(o, (size_t)n) < 0)
        return -1;
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; i++) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (o->kind == 2)
            reinterpret_cast<uint16_t *>(o->buf)[o->len++] = (uint16_t)c;
        else
            reinterpret_cast<uint32_t *>(o->buf)[o->len++] = c;
    }
    return 0;
}

int units_append_ascii(out_units *o, const char *text, size_t n)
{
    if (units_reserve(o, n) < 0)
        return -1;
    for (size_t i = 0; i < n; i++) {
        if (o->kind == 2)
            reinterpret_cast<uint16_t *>(o->buf)[o->len++] = (unsigned char)text[i];
        else
            reinterpret_cast<uint32_t *>(o->buf)[o->len++] = (unsigned char)text[i];
    }
    return 0;
}

// Steps over the designations and locking shifts at data + pos that the
// reader takes on their own, and returns where they end. The reader reads
// them together with the character after them, so that an error of that
// character would cover them too, or not, depending on where the input was
// cut; what a handler is shown begins after them, wherever the cuts are.
size_t skip_announcers(generic_iconv_state *st, const unsigned char *data, size_t pos, size_t n)
{
    while (pos < n) {
        const unsigned char b = data[pos];
        size_t k;
        if (b == SO || b == SI)
            k = 1;
        else if (b == ESC && n - pos >= 4 && data[pos + 1] == '$' &&
                 (data[pos + 2] == ')' || data[pos + 2] == '*' || data[pos + 2] == '+'))
            k = 4;
        else
            break;
        iso2022cn_udata keep;
        memcpy(&keep, st->from_enc_udata, sizeof keep);
        st->_errno = 0;
        unsigned inc = GI_INC_NONE;
        const ssize_t r = st->from_enc->read_char(st, data + pos, k, &inc);
        const bool alone = st->_errno == 0 && r == (ssize_t)k && inc == GI_INC_NONE;
        st->_errno = 0;
        st->raw_bytes_len = 0;
        if (!alone) {
            memcpy(st->from_enc_udata, &keep, sizeof keep);
            break;
        }
        pos += k;
    }
    return pos;
}

// --- the tail a piece ends in ------------------------------------------------
//
// The reader reads the shifts and designations in front of a character
// together with it, and a single shift that another escape sequence follows
// it drops, as part of the same read: an error of that character covers the
// single shift too. Where the input ends after them, it takes them as state
// on their own, so that the next piece would start its read after them and
// a single shift the piece ended in would be missing from the error. So a
// call that more input follows leaves that tail unread, and the next call
// (or the final one) reads it with what follows, as one piece would. Only a
// tail of these alone is kept, and at most HELD_MAX bytes of it: text of any
// other sort keeps nothing beyond a character the input cuts.
constexpr size_t HELD_MAX = 256;

// The length of the complete shift, single shift or designation that ends
// at data + end (data + from is as far back as it may start), 0 for none.
size_t announcer_before(const unsigned char *data, size_t from, size_t end)
{
    const size_t k = end - from;
    if (k >= 1 && (data[end - 1] == SO || data[end - 1] == SI))
        return 1;
    if (k >= 2 && data[end - 2] == ESC && iso2022cn_gset_of_single_shift(data[end - 1]) != 0)
        return 2;
    if (k >= 4 && data[end - 4] == ESC && data[end - 3] == '$') {
        const unsigned g = iso2022cn_gset_of_intermediate(data[end - 2]);
        if (g != 0 && ISO2022CN_DESIGNATED(g, data[end - 1]) != 0)
            return 4;
    }
    return 0;
}

// The length of the start of an escape sequence that data + n ends in
// (ESC, ESC $, ESC $ I), 0 for none.
size_t escape_cut(const unsigned char *data, size_t from, size_t n)
{
    const size_t k = n - from;
    if (k >= 1 && data[n - 1] == ESC)
        return 1;
    if (k >= 2 && data[n - 2] == ESC && data[n - 1] == '$')
        return 2;
    if (k >= 3 && data[n - 3] == ESC && data[n - 2] == '$' &&
        iso2022cn_gset_of_intermediate(data[n - 1]) != 0)
        return 3;
    return 0;
}

// Where the run of shifts, single shifts and designations that the input
// data[from, n) ends in begins (with a cut escape sequence or one byte
// after them), or n when it ends in none.
size_t tail_start(const unsigned char *data, size_t from, size_t n)
{
    size_t end = n;
    if (const size_t cut = escape_cut(data, from, n); cut != 0)
        end -= cut;
    else if (end > from && announcer_before(data, from, end) == 0)
        end -= 1;  // a code byte or a character, after the run
    const size_t run_end = end;
    while (end > from) {
        const size_t k = announcer_before(data, from, end);
        if (k == 0)
            break;
        end -= k;
    }
    return end == run_end ? n : end;
}

// Where the input data[from, n) is read up to in a call that more input
// follows: before the tail of runs of shifts, single shifts and
// designations it ends in, each run but the last followed by the cut
// escape sequence or the byte that the input cut at the next run would
// leave incomplete; none when that is more than HELD_MAX bytes. A read of
// the reader starts there: the byte before is none of them, and the read it
// belongs to ends there, at SO, SI or ESC, which end any sequence.
size_t held_from(const unsigned char *data, size_t from, size_t n)
{
    // The search goes back no further than a run that would be too long.
    const size_t floor = n - from > HELD_MAX + 8 ? n - HELD_MAX - 8 : from;
    size_t p = n;
    for (;;) {
        const size_t t = tail_start(data, floor, p);
        if (t == p)
            break;
        p = t;
    }
    // A longer tail is read as it comes, as the reader takes it.
    return n - p > HELD_MAX ? n : p;
}

// Where in the tail data[p, n) (from held_from) the reader, in state s at
// p, last writes a character or meets an error; p if nowhere. What lies
// before that is read now; what follows it is kept. *next: the reader must
// see the byte there to end the sequence before it. The reader's rules for
// these bytes, as ISO2022-CN_reader.h reads them: SO is a character of its
// own while SI is in effect without a G1 designation (illegal after a
// single shift), a single shift of an empty G set is illegal, another
// escape sequence drops a single shift, SO, SI and ESC end a sequence begun
// before them as illegal, and a byte that ends the input is a first code
// byte (incomplete) only under SO or a single shift.
size_t tail_kept_from(const iso2022cn_states &s, const unsigned char *data, size_t p, size_t n,
                      bool *next)
{
    bool so = s._shift == SHIFT_SO, ss = false;
    bool g1 = s._g1 != 0, g2 = s._g2 != 0, g3 = s._g3 != 0;
    size_t q = p;
    *next = false;
    for (size_t i = p; i < n;) {
        const unsigned char b = data[i];
        unsigned g;
        if (b == SI) {
            so = ss = false;
            i++;
        } else if (b == SO) {
            if (g1) {
                so = true;
            } else if (ss || !so) {
                q = i + 1;  // illegal after a single shift; else a character
                *next = false;
            }
            ss = false;
            i++;
        } else if (b == ESC && n - i >= 2 && (g = iso2022cn_gset_of_single_shift(data[i + 1])) != 0) {
            ss = g == 2 ? g2 : g3;
            if (!ss) {
                q = i + 2;  // nothing designated to the set
                *next = false;
            }
            i += 2;
        } else if (b == ESC && n - i >= 4 && data[i + 1] == '$' &&
                   (g = iso2022cn_gset_of_intermediate(data[i + 2])) != 0 &&
                   ISO2022CN_DESIGNATED(g, data[i + 3]) != 0) {
            (g == 1 ? g1 : g == 2 ? g2 : g3) = true;
            ss = false;
            i += 4;
        } else {
            // A cut escape sequence or one byte.
            size_t k = 1;
            if (b == ESC && n - i >= 2 && data[i + 1] == '$')
                k = n - i >= 3 && iso2022cn_gset_of_intermediate(data[i + 2]) != 0 ? 3 : 2;
            const bool code = (ss || so) && b >= 0x21 && b <= 0x7E;
            if (i + k == n) {
                // Ending the input: a cut escape sequence or a first code
                // byte waits for more; another byte is a character or an error.
                if (b != ESC && !code) {
                    q = n;
                    *next = false;
                }
                break;
            }
            // Before the next run: a character of its own under SI, else
            // illegal, ended by the SO, SI or ESC that follows.
            q = i + k;
            *next = b == ESC || so || ss;
            ss = false;
            i += k;
        }
    }
    return q;
}

// The decoding of one call between the stops that need the interpreter
// (an error, a full str, the turn to UCS-4).
struct dec_stretch {
    const unsigned char *data;
    size_t n;
    size_t pos;
};

enum dec_stop {
    DS_END,    // the input is read
    DS_ERROR,  // err says why (EILSEQ, EINVAL at the end, or another)
    DS_ROOM,   // the str is full
    DS_WIDEN,  // before a character beyond the BMP, with the text in 2 bytes
};

// Runs the loop on the input from d->pos into o, and returns why it
// stopped (with *err). Touches only the state, the input and the str:
// callable without the interpreter lock.
dec_stop decode_stretches(generic_iconv_state *st, dec_stretch *d, out_units *o, int *err)
{
    const char *in = (const char *)d->data + d->pos;
    size_t left = d->n - d->pos;
    char *op = (char *)o->buf + o->len * (size_t)o->kind;
    size_t room = (o->cap - o->len) * (size_t)o->kind;
    const size_t room0 = room;
    errno = 0;
    size_t r;
    if (o->kind == 2) {
        refused_beyond_bmp = false;
        r = decode_loop(st, &in, &left, &op, &room);
    } else {
        st->to_enc = &py_ucs4_target;
        r = decode_loop_ucs4(st, &in, &left, &op, &room);
        st->to_enc = &py_utf16_target;
    }
    const int e = r == (size_t)-1 ? errno : 0;
    o->len += (room0 - room) / (size_t)o->kind;
    d->pos = (size_t)(in - (const char *)d->data);
    *err = e;
    if (o->kind == 2 && e == E2BIG && refused_beyond_bmp)
        return DS_WIDEN;
    if (e == E2BIG)
        return DS_ROOM;
    if (e != 0)
        return DS_ERROR;
    return DS_END;
}

// Decodes the n bytes at data (obj is the object they came from, for the
// exception; made from data when null). Without final, a character that the
// input ends in is left: *consumed stops before it.
PyObject *decode_bytes(generic_iconv_state *st, const unsigned char *data, size_t n, PyObject *obj,
                       const char *errors, bool final, size_t *consumed)
{
    const handler h = handler_of(errors, true);
    st->behavior = decode_behavior(h);
    // Text in SI that is ASCII alone, and no hex text to write for it: the
    // bytes are the characters, the reader's state stays as it is.
    {
        const iso2022cn_states &cur = iso_states(st->from_enc_udata);
        if (cur._shift == SHIFT_SI && iso2022cn_reader_sound(cur) && st->raw_bytes_len == 0 &&
            !(st->behavior & (CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX)) &&
            all_plain_ascii(data, n)) {
            PyObject *s = PyUnicode_New((Py_ssize_t)n, 0x7F);
            if (s == NULL)
                return NULL;
            if (n > 0)
                memcpy(PyUnicode_DATA(s), data, n);
            *consumed = n;
            return s;
        }
    }
    handler_call hc = {errors, NULL, NULL};
    PyObject *own_obj = NULL, *result = NULL;
    // A character takes a byte at least: with that room only hex text runs out.
    out_units o = {NULL, NULL, 0, 0, 2};
    if (units_new(&o, 2, n + 16) < 0)
        return NULL;
    // Without final, the input is read up to lim: the tail of shifts and
    // designations it ends in waits for the next call (held_from), but for
    // the characters and errors the reader finds in it (tail_kept_from),
    // read once the state at its start is known.
    size_t lim = final ? n : held_from(data, 0, n);
    bool tail_seen = false;
    dec_stretch d = {data, lim, 0};
    st->to_enc = &py_utf16_target;
    size_t want = 0;
    for (;;) {
        if (d.pos >= lim) {
            if (lim == n || (d.pos == lim && tail_seen))
                break;
            if (d.pos > lim) {
                // A handler went on from a place in the tail: the tail is
                // the one of the input from there.
                lim = held_from(data, d.pos, n);
                tail_seen = false;
            } else {
                bool next;
                lim = tail_kept_from(iso_states(st->from_enc_udata), data, lim, n, &next);
                if (next && lim < n)
                    lim++;
                tail_seen = true;
            }
            d.n = lim;
            continue;
        }
        if (want > 0 && units_reserve(&o, want) < 0)
            goto done;
        want = 0;
        // A long conversion lets other threads run. It reads the buffer, which
        // stays where it is while exported (bytes.decode passes a memoryview
        // of the bytes); another thread that writes into it meanwhile (a
        // bytearray's) gets what the loop read, as with hashlib.
        PyThreadState *ts = lim - d.pos >= GIL_FREE_UNITS ? PyEval_SaveThread() : NULL;
        int err = 0;
        const dec_stop stop = decode_stretches(st, &d, &o, &err);
        if (ts != NULL)
            PyEval_RestoreThread(ts);
        if (stop == DS_WIDEN) {
            if (units_widen(&o) < 0)
                goto done;
            continue;
        }
        if (stop == DS_ROOM || err == E2BIG) {
            // Hex text, more than a unit a byte.
            want = o.kind == 2 ? (o.cap - o.len) * 2 + 256 : n - d.pos + 256;
            continue;
        }
        if (err == 0)
            continue;
        size_t pos = d.pos;
        if (err == EINVAL && !final)
            break;
        if (err == EINVAL || err == EILSEQ)
            pos = skip_announcers(st, data, pos, lim);
        size_t end;
        const char *reason;
        if (err == EINVAL) {
            d.pos = pos;
            if (pos == lim)
                continue;  // only designations and shifts were left: no error
            end = lim;
            reason = "incomplete multibyte sequence";
        } else if (err == EILSEQ) {
            // The engine gives where the illegal input starts; its reader,
            // from the state the engine rolled back to, gives how long it is.
            // The reader goes on from the state after it, as when the engine
            // drops it.
            st->_errno = 0;
            unsigned inc = GI_INC_NONE;
            const ssize_t len = st->from_enc->read_char(st, data + pos, lim - pos, &inc);
            st->_errno = 0;
            st->raw_bytes_len = 0;
            end = pos + (len > 0 ? (size_t)len : 1);
            if (end > lim)
                end = lim;
            reason = "illegal multibyte sequence";
        } else {
            PyErr_Format(PyExc_SystemError, "iso2022_cn: conversion failed: %s", strerror(err));
            goto done;
        }
        if (engine_handles(h)) {
            // Only the incomplete end of a final call comes here: the engine
            // takes it for illegal input only in one-shot conversions.
            if (h == H_REPLACE) {
                static const char FFFD_UTF8[] = "\xEF\xBF\xBD";
                PyObject *s = PyUnicode_FromString(FFFD_UTF8);
                const int a = s == NULL ? -1 : units_append(&o, s);
                Py_XDECREF(s);
                if (a < 0)
                    goto done;
            } else if (h == H_HEX) {
                for (size_t i = pos; i < end; i++) {
                    char text[8];
                    snprintf(text, sizeof text, "IL--%02X", data[i]);
                    if (units_append_ascii(&o, text, 6) < 0)
                        goto done;
                }
            }
            d.pos = end;
            continue;
        }
        if (obj == NULL) {
            own_obj = PyBytes_FromStringAndSize((const char *)data, (Py_ssize_t)n);
            if (own_obj == NULL)
                goto done;
            obj = own_obj;
        }
        if (make_exc(&hc, PyExc_UnicodeDecodeError, obj, (Py_ssize_t)pos, (Py_ssize_t)end, reason) <
            0)
            goto done;
        if (h != H_PYTHON) {
            PyErr_SetObject(PyExc_UnicodeDecodeError, hc.exc);
            goto done;
        }
        PyObject *rep;
        Py_ssize_t newpos;
        if (call_handler(&hc, (Py_ssize_t)n, false, &rep, &newpos) < 0)
            goto done;
        const int a = units_append(&o, rep);
        Py_DECREF(rep);
        if (a < 0)
            goto done;
        d.pos = (size_t)newpos;
    }
    *consumed = d.pos;
    result = units_finish(&o);
done:
    Py_XDECREF(o.str);
    Py_XDECREF(own_obj);
    handler_call_clear(&hc);
    return result;
}

// --- the state as a number --------------------------------------------------
//
// Both states are 0 when initial, as io.TextIOWrapper expects.
// Encoder: bit 0 SO in effect; bit 1 a line feed was written under a set;
// bits 2-6 the set of the last non-ASCII character; bits 7-8 the raw-byte
// flags of hex restoration; bits 9-11 the characters of hex text pending,
// bits 12 on those characters, 8 bits each.
// Decoder: bit 0 SO in effect; bits 1-2 G1's set; bit 3 G2 designated
// (CNS plane 2); bits 4-8 G3's set; bits 9-10 the G set last read.

PyObject *encoder_state(const generic_iconv_state *st)
{
    const iso2022cn_states &s = iso_states(st->to_enc_udata);
    unsigned long long v =
        (s._shift == SHIFT_SO) | s._newline << 1 | (unsigned long long)s._out_cs << 2 |
        (unsigned long long)st->raw_byte_written << 7 | (unsigned long long)st->hex_buf_len << 9;
    for (int i = 0; i < st->hex_buf_len; i++)
        v |= (unsigned long long)(st->hex_buf[i] & 0xFF) << (12 + 8 * i);
    return PyLong_FromUnsignedLongLong(v);
}

int set_encoder_state(generic_iconv_state *st, PyObject *state)
{
    const unsigned long long v = PyLong_AsUnsignedLongLong(state);
    if (v == (unsigned long long)-1 && PyErr_Occurred())
        return -1;
    const unsigned out_cs = (v >> 2) & 0x1F, hex_len = (v >> 9) & 7;
    if (out_cs >= CS_COUNT || out_cs == CS_ISO_IR_165 || hex_len >= GI_HEX_BUF ||
        v >> (12 + 8 * hex_len) != 0 || ((v >> 1 & 1) && out_cs == 0)) {
        PyErr_SetString(PyExc_ValueError, "not a state of the iso2022_cn encoder");
        return -1;
    }
    // Pending hex text is the start of "IL--" or "NI--": printable ASCII,
    // which the writer has a form for when it writes them out as text.
    for (unsigned i = 0; i < hex_len; i++) {
        const unsigned c = (unsigned)(v >> (12 + 8 * i) & 0xFF);
        if (c < 0x20 || c > 0x7E) {
            PyErr_SetString(PyExc_ValueError, "not a state of the iso2022_cn encoder");
            return -1;
        }
    }
    _generic_iconv(st, NULL, NULL, NULL, NULL);
    iso2022cn_udata *u = static_cast<iso2022cn_udata *>(st->to_enc_udata);
    u->curr_states._shift = v & 1 ? SHIFT_SO : SHIFT_SI;
    u->curr_states._newline = v >> 1 & 1;
    u->curr_states._out_cs = out_cs & 0xFF;
    u->saved_states = u->curr_states;
    st->raw_byte_written = (int)(v >> 7 & 3);
    st->hex_buf_len = (int)hex_len;
    for (unsigned i = 0; i < hex_len; i++)
        st->hex_buf[i] = (unsigned)(v >> (12 + 8 * i) & 0xFF);
    return 0;
}

PyObject *decoder_state(const generic_iconv_state *st)
{
    const iso2022cn_states &s = iso_states(st->from_enc_udata);
    const unsigned g2 = s._g2 != 0, g3 = s._g3;
    const unsigned long v =
        (s._shift == SHIFT_SO) | s._g1 << 1 | g2 << 3 | g3 << 4 | (unsigned long)s._gset << 9;
    return PyLong_FromUnsignedLong(v);
}

int set_decoder_state(generic_iconv_state *st, PyObject *state)
{
    const unsigned long v = PyLong_AsUnsignedLong(state);
    if (v == (unsigned long)-1 && PyErr_Occurred())
        return -1;
    const unsigned g1 = v >> 1 & 3, g3 = v >> 4 & 0x1F;
    if (v >> 11 != 0 || g3 >= CS_COUNT || (g3 != 0 && g3 < CS_CNS3)) {
        PyErr_SetString(PyExc_ValueError, "not a state of the iso2022_cn decoder");
        return -1;
    }
    _generic_iconv(st, NULL, NULL, NULL, NULL);
    iso2022cn_udata *u = static_cast<iso2022cn_udata *>(st->from_enc_udata);
    iso2022cn_states &s = u->curr_states;
    s._shift = v & 1 ? SHIFT_SO : SHIFT_SI;
    s._gstate = v & 1 ? PS_SO : PS_SI;  // between characters, in SO or SI
    s._g1 = g1 & 0xFF;
    s._g2 = v >> 3 & 1 ? CS_CNS2 : 0;
    s._g3 = g3 & 0xFF;
    s._gset = v >> 9 & 3;
    s._recover_gstate = s._gstate;
    s._recover_gset = s._gset;
    s._recover_g1 = s._g1;
    s._recover_g2 = s._g2;
    s._recover_g3 = s._g3;
    u->saved_states = s;
    return 0;
}

// --- the types --------------------------------------------------------------

struct codec_object {
    PyObject_HEAD generic_iconv_state st;
    // A call is converting on st: another thread while the first runs
    // without the interpreter lock, or an error handler of the first that
    // calls back into the same object, is refused.
    bool busy;
};

// The object's state for one call, or NULL with RuntimeError while another
// call has it (the flag is taken and given back under the interpreter lock).
generic_iconv_state *claim(PyObject *self)
{
    codec_object *c = reinterpret_cast<codec_object *>(self);
    if (c->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s object already in use by another call",
                     Py_TYPE(self)->tp_name);
        return NULL;
    }
    c->busy = true;
    return &c->st;
}

PyObject *unclaim(PyObject *self, PyObject *result)
{
    reinterpret_cast<codec_object *>(self)->busy = false;
    return result;
}

void codec_dealloc(PyObject *self)
{
    PyTypeObject *tp = Py_TYPE(self);
    engine_close(&reinterpret_cast<codec_object *>(self)->st);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *encoder_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    if (PyTuple_GET_SIZE(args) != 0 || (kwds != NULL && PyDict_GET_SIZE(kwds) != 0)) {
        PyErr_SetString(PyExc_TypeError, "Encoder() takes no arguments");
        return NULL;
    }
    codec_object *self = reinterpret_cast<codec_object *>(type->tp_alloc(type, 0));
    if (self == NULL)
        return NULL;
    if (engine_open(&self->st, &ucs2le_desc, &iso2022cn_desc) < 0) {
        Py_DECREF(self);
        return NULL;
    }
    return reinterpret_cast<PyObject *>(self);
}

PyObject *decoder_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    if (PyTuple_GET_SIZE(args) != 0 || (kwds != NULL && PyDict_GET_SIZE(kwds) != 0)) {
        PyErr_SetString(PyExc_TypeError, "Decoder() takes no arguments");
        return NULL;
    }
    codec_object *self = reinterpret_cast<codec_object *>(type->tp_alloc(type, 0));
    if (self == NULL)
        return NULL;
    if (engine_open(&self->st, &iso2022cn_desc, &py_ucs2_target) < 0) {
        Py_DECREF(self);
        return NULL;
    }
    return reinterpret_cast<PyObject *>(self);
}

const char *errors_arg(PyObject *errors)
{
    if (errors == NULL || errors == Py_None)
        return "strict";
    if (!PyUnicode_Check(errors)) {
        PyErr_SetString(PyExc_TypeError, "errors must be a str");
        return NULL;
    }
    return PyUnicode_AsUTF8(errors);
}

PyObject *encoder_encode(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"input", "errors", "final", NULL};
    PyObject *input, *errors = NULL;
    int final = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|Op:encode", const_cast<char **>(kwlist), &input,
                                     &errors, &final))
        return NULL;
    const char *e = errors_arg(errors);
    if (e == NULL)
        return NULL;
    generic_iconv_state *st = claim(self);
    if (st == NULL)
        return NULL;
    return unclaim(self, encode_str(st, input, e, final != 0));
}

// Back to the initial state. Python's encoders drop what closing the text
// would have written; this one also returns it (the closing SI, pending hex
// text), for a caller that wants it.
PyObject *encoder_reset(PyObject *self, PyObject *)
{
    generic_iconv_state *st = claim(self);
    if (st == NULL)
        return NULL;
    char buf[64];  // pending hex text (5 characters) and SI
    char *op = buf;
    size_t room = sizeof buf;
    if (_generic_iconv(st, NULL, NULL, &op, &room) == (size_t)-1)
        _generic_iconv(st, NULL, NULL, NULL, NULL);
    st->hex_buf_len = 0;
    st->raw_byte_written = 0;
    return unclaim(self, PyBytes_FromStringAndSize(buf, (Py_ssize_t)(sizeof buf - room)));
}

PyObject *encoder_getstate(PyObject *self, PyObject *)
{
    generic_iconv_state *st = claim(self);
    if (st == NULL)
        return NULL;
    return unclaim(self, encoder_state(st));
}

PyObject *encoder_setstate(PyObject *self, PyObject *state)
{
    generic_iconv_state *st = claim(self);
    if (st == NULL)
        return NULL;
    return unclaim(self, set_encoder_state(st, state) < 0 ? NULL : Py_NewRef(Py_None));
}

PyObject *decoder_decode(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"input", "errors", "final", NULL};
    Py_buffer in;
    PyObject *errors = NULL;
    int final = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "y*|Op:decode", const_cast<char **>(kwlist), &in,
                                     &errors, &final))
        return NULL;
    PyObject *res = NULL;
    const char *e = errors_arg(errors);
    if (e != NULL) {
        size_t consumed = 0;
        PyObject *obj = PyBytes_Check(in.obj) ? in.obj : NULL;
        generic_iconv_state *st = claim(self);
        PyObject *s =
            st == NULL ? NULL
                       : unclaim(self, decode_bytes(st, static_cast<const unsigned char *>(in.buf),
                                                    (size_t)in.len, obj, e, final != 0, &consumed));
        if (s != NULL) {
            res = Py_BuildValue("(Nn)", s, (Py_ssize_t)consumed);
        }
    }
    PyBuffer_Release(&in);
    return res;
}

PyObject *decoder_reset(PyObject *self, PyObject *)
{
    generic_iconv_state *st = claim(self);
    if (st == NULL)
        return NULL;
    _generic_iconv(st, NULL, NULL, NULL, NULL);
    return unclaim(self, Py_NewRef(Py_None));
}

PyObject *decoder_getstate(PyObject *self, PyObject *)
{
    generic_iconv_state *st = claim(self);
    if (st == NULL)
        return NULL;
    return unclaim(self, decoder_state(st));
}

PyObject *decoder_setstate(PyObject *self, PyObject *state)
{
    generic_iconv_state *st = claim(self);
    if (st == NULL)
        return NULL;
    return unclaim(self, set_decoder_state(st, state) < 0 ? NULL : Py_NewRef(Py_None));
}

PyMethodDef encoder_methods[] = {
    {"encode", (PyCFunction)(void (*)(void))encoder_encode, METH_VARARGS | METH_KEYWORDS,
     "encode(input, errors='strict', final=False) -> bytes"},
    {"reset", encoder_reset, METH_NOARGS,
     "Back to the initial state; returns the bytes that would have closed the text."},
    {"getstate", encoder_getstate, METH_NOARGS, "The state as an int (0 when initial)."},
    {"setstate", encoder_setstate, METH_O, "Sets a state that getstate gave."},
    {NULL, NULL, 0, NULL},
};

PyMethodDef decoder_methods[] = {
    {"decode", (PyCFunction)(void (*)(void))decoder_decode, METH_VARARGS | METH_KEYWORDS,
     "decode(input, errors='strict', final=False) -> (str, bytes consumed)"},
    {"reset", decoder_reset, METH_NOARGS, "Back to the initial state."},
    {"getstate", decoder_getstate, METH_NOARGS, "The state as an int (0 when initial)."},
    {"setstate", decoder_setstate, METH_O, "Sets a state that getstate gave."},
    {NULL, NULL, 0, NULL},
};

PyType_Slot encoder_slots[] = {
    {Py_tp_new, (void *)encoder_new},
    {Py_tp_dealloc, (void *)codec_dealloc},
    {Py_tp_methods, encoder_methods},
    {Py_tp_doc, (void *)"The state of one ISO-2022-CN encoding."},
    {0, NULL},
};
PyType_Slot decoder_slots[] = {
    {Py_tp_new, (void *)decoder_new},
    {Py_tp_dealloc, (void *)codec_dealloc},
    {Py_tp_methods, decoder_methods},
    {Py_tp_doc, (void *)"The state of one ISO-2022-CN decoding."},
    {0, NULL},
};
PyType_Spec encoder_spec = {"iso2022cn._codec.Encoder", sizeof(codec_object), 0, Py_TPFLAGS_DEFAULT,
                            encoder_slots};
PyType_Spec decoder_spec = {"iso2022cn._codec.Decoder", sizeof(codec_object), 0, Py_TPFLAGS_DEFAULT,
                            decoder_slots};

// --- stateless functions ----------------------------------------------------

// The states of the stateless functions, kept open from one call to the
// next: a call takes one as it stood right after its open (the state and its
// udata blocks copied back from copies made then), or opens one of its own
// while another call has it (a thread, or an error handler that encodes).
// Transliteration opens afresh, so that a library installed since is taken.
struct kept_state {
    const encoding_desc *from, *to;
    size_t from_size, to_size;  // of the udata blocks
    bool open, busy;
    generic_iconv_state st, pristine;
    alignas(8) unsigned char from_u[sizeof(iso2022cn_udata)];
    alignas(8) unsigned char to_u[sizeof(iso2022cn_udata)];
};
static_assert(sizeof(unicode_udata) <= sizeof(iso2022cn_udata));
kept_state kept_encoder = {&ucs2le_desc,
                           &iso2022cn_desc,
                           sizeof(unicode_udata),
                           sizeof(iso2022cn_udata),
                           false,
                           false,
                           {},
                           {},
                           {},
                           {}};
kept_state kept_decoder = {&iso2022cn_desc,
                           &py_ucs2_target,
                           sizeof(iso2022cn_udata),
                           sizeof(unicode_udata),
                           false,
                           false,
                           {},
                           {},
                           {},
                           {}};

generic_iconv_state *take_state(kept_state *k, generic_iconv_state *own, bool fresh)
{
    if (k->busy || fresh) {
        if (engine_open(own, k->from, k->to) < 0)
            return NULL;
        return own;
    }
    if (!k->open) {
        if (engine_open(&k->st, k->from, k->to) < 0)
            return NULL;
        k->pristine = k->st;
        if (k->from_size)
            memcpy(k->from_u, k->st.from_enc_udata, k->from_size);
        if (k->to_size)
            memcpy(k->to_u, k->st.to_enc_udata, k->to_size);
        k->open = true;
    } else {
        k->st = k->pristine;
        if (k->from_size)
            memcpy(k->st.from_enc_udata, k->from_u, k->from_size);
        if (k->to_size)
            memcpy(k->st.to_enc_udata, k->to_u, k->to_size);
    }
    k->busy = true;
    return &k->st;
}

void give_state(kept_state *k, generic_iconv_state *st)
{
    if (st == &k->st)
        k->busy = false;
    else
        engine_close(st);
}

// The two arguments of the stateless functions (METH_FASTCALL).
bool stateless_args(const char *name, PyObject *const *args, Py_ssize_t nargs, const char **e)
{
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes 1 or 2 arguments (%zd given)", name, nargs);
        return false;
    }
    *e = errors_arg(nargs > 1 ? args[1] : NULL);
    return *e != NULL;
}

PyObject *codec_encode(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    const char *e;
    if (!stateless_args("encode", args, nargs, &e))
        return NULL;
    PyObject *input = args[0];
    if (!PyUnicode_Check(input)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(input)->tp_name);
        return NULL;
    }
    generic_iconv_state own;
    generic_iconv_state *st = take_state(&kept_encoder, &own, handler_of(e, false) == H_TRANSLIT);
    if (st == NULL)
        return NULL;
    PyObject *b = encode_str(st, input, e, true);
    give_state(&kept_encoder, st);
    if (b == NULL)
        return NULL;
    return Py_BuildValue("(Nn)", b, PyUnicode_GET_LENGTH(input));
}

PyObject *codec_decode(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    const char *e;
    if (!stateless_args("decode", args, nargs, &e))
        return NULL;
    Py_buffer in;
    if (PyObject_GetBuffer(args[0], &in, PyBUF_SIMPLE) < 0)
        return NULL;
    PyObject *res = NULL;
    generic_iconv_state own;
    generic_iconv_state *st = take_state(&kept_decoder, &own, false);
    if (st != NULL) {
        size_t consumed = 0;
        PyObject *obj = PyBytes_Check(in.obj) ? in.obj : NULL;
        PyObject *s = decode_bytes(st, static_cast<const unsigned char *>(in.buf), (size_t)in.len,
                                   obj, e, true, &consumed);
        give_state(&kept_decoder, st);
        if (s != NULL)
            res = Py_BuildValue("(Nn)", s, (Py_ssize_t)consumed);
    }
    PyBuffer_Release(&in);
    return res;
}

// The transliteration library's proposal for one character, or None: for
// the package's handler when another codec calls it.
PyObject *codec_transliterate(PyObject *, PyObject *arg)
{
    if (!PyUnicode_Check(arg) || PyUnicode_GET_LENGTH(arg) != 1) {
        PyErr_SetString(PyExc_TypeError, "expected one character");
        return NULL;
    }
    generic_iconv_state st;
    if (engine_open(&st, &ucs2le_desc, &iso2022cn_desc) < 0)
        return NULL;
    PyObject *res = NULL;
    unsigned proposal[GI_PROPOSAL_MAX], len = 0;
    const unsigned u = PyUnicode_READ_CHAR(arg, 0);
    if (st.transliterate_fn != NULL && st.transliterate_fn(proposal, &len, &u, 4) &&
        len / 4 <= GI_PROPOSAL_MAX)
        res = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, proposal, len / 4);
    else
        res = Py_NewRef(Py_None);
    engine_close(&st);
    return res;
}

// Tests: take the transliteration library from another path (the build's).
PyObject *codec_set_translit_library(PyObject *, PyObject *arg)
{
    static PyObject *kept;  // the path must outlive every later open
    PyObject *b = NULL;
    if (!PyUnicode_FSConverter(arg, &b))
        return NULL;
    Py_XSETREF(kept, b);
    gi_set_translit_library_path(PyBytes_AS_STRING(kept));
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"encode", (PyCFunction)(void (*)(void))codec_encode, METH_FASTCALL,
     "encode(str, errors='strict') -> (bytes, length)"},
    {"decode", (PyCFunction)(void (*)(void))codec_decode, METH_FASTCALL,
     "decode(bytes-like, errors='strict') -> (str, length)"},
    {"transliterate", codec_transliterate, METH_O,
     "The transliteration library's proposal for a character, or None."},
    {"_set_translit_library", codec_set_translit_library, METH_O,
     "Tests only: load the transliteration library from this path."},
    {NULL, NULL, 0, NULL},
};

int module_exec(PyObject *m)
{
    PyObject *enc = PyType_FromModuleAndSpec(m, &encoder_spec, NULL);
    if (enc == NULL || PyModule_AddObjectRef(m, "Encoder", enc) < 0) {
        Py_XDECREF(enc);
        return -1;
    }
    Py_DECREF(enc);
    PyObject *dec = PyType_FromModuleAndSpec(m, &decoder_spec, NULL);
    if (dec == NULL || PyModule_AddObjectRef(m, "Decoder", dec) < 0) {
        Py_XDECREF(dec);
        return -1;
    }
    Py_DECREF(dec);
    if (PyModule_AddStringConstant(m, "HEX_HANDLER", HEX_HANDLER) < 0 ||
        PyModule_AddStringConstant(m, "TRANSLIT_HANDLER", TRANSLIT_HANDLER) < 0 ||
        PyModule_AddStringConstant(m, "RESTORE_HANDLER", RESTORE_HANDLER) < 0)
        return -1;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void *)module_exec},
    {0, NULL},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "iso2022cn._codec",
    "ISO-2022-CN on the conversion engine (see the iso2022cn package).",
    0,
    module_methods,
    module_slots,
    NULL,
    NULL,
    NULL,
};

}  // namespace

PyMODINIT_FUNC PyInit__codec(void)
{
    return PyModuleDef_Init(&module_def);
}
