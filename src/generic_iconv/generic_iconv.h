// The generic conversion engine: the conversion state record, the encoding
// descriptor contract, and the engine's entry points.
//
// The engine knows no encoding. An encoding is described to it by one
// read-only `encoding_desc`; every character travels through the engine as an
// inc (the encoding's own 32-bit form of one character), is mapped to UCS-4 by
// the source and from UCS-4 by the target.
#ifndef GENERIC_ICONV_H
#define GENERIC_ICONV_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
#define GI_EXTERN_C extern "C"
#else
#define GI_EXTERN_C
#endif

// Only the module's external interface is exported; everything else is
// compiled with hidden visibility.
#define GI_EXPORT GI_EXTERN_C __attribute__((visibility("default")))
// What the engine, the encodings and the pairs share among themselves only.
#define GI_HIDDEN __attribute__((visibility("hidden")))

// Behaviour word bits.
enum {
    CB_IGNORE_NUL = 0x0001,            // one-shot string entry: skip NULs
    CB_REPLACE_INVALID = 0x0002,       // illegal input -> target's non_id_chars
    CB_ILLEGAL_DISCARD = 0x0100,       // illegal input is dropped
    CB_ILLEGAL_REPLACE_HEX = 0x0200,   // illegal input -> "IL--XX" text
    CB_ILLEGAL_RESTORE_HEX = 0x0400,   // "IL--XX" text in the input -> byte
    CB_NON_ID_DISCARD = 0x0800,        // unrepresentable character is dropped
    CB_NON_ID_REPLACE_HEX = 0x1000,    // unrepresentable -> "NI--XX" text
    CB_NON_ID_RESTORE_HEX = 0x2000,    // "NI--XX" text in the input -> byte
    CB_NON_ID_TRANSLITERATE = 0x4000,  // ask the transliteration library
    // ISO-2022-CN as the source: the Chinese sets designated into G0 and
    // ASCII designated back, as some writers put them, read as designations
    // of G1 with SO and as SI (the ISO-2022-CN reader describes it).
    CB_LENIENT_READING = 0x00100000,
};

// Inc values with a meaning of the engine's own.
#define GI_INC_NUL 0u                    // NUL in every encoding, never mapped
#define GI_INC_NONE 0xFFFFFFFFu          // bytes consumed, no character read
#define GI_INC_COMPOSED_MIN 0xFFFF0000u  // composed sequences of a compose table

// Sizes of the engine's fixed per-call and per-state buffers.
#define GI_OUT_INCS 128  // what one input character may become
#define GI_COMPOSE_BUF 4
#define GI_HEX_BUF 6
#define GI_RAW_BYTES 20
#define GI_PROPOSAL_MAX 32                  // longest transliteration proposal, in UCS-4 values
#define GI_HEX_MAX_BYTES (GI_OUT_INCS / 6)  // bytes one hex text can show (6 incs each)

// st->raw_byte_written: set by hex restoration, cleared by the target's writer
// at its next character. A restored SO, SI or ESC (the controls that switch
// state in the ISO 2022 family) may have changed a reader's shift state
// behind the writer's back; the writer learns that too.
#define GI_RAW_BYTE 1
#define GI_RAW_CONTROL 2
// Among them an SO: the text may stand shifted out, so the closing reset
// returns it to SI as after the writer's own SO.
#define GI_RAW_SHIFT_OUT 4
inline bool gi_raw_byte_is_control(unsigned char b)
{
    return b == 0x0E || b == 0x0F || b == 0x1B;
}

struct generic_iconv_state;

// One entry of a compose table.
struct compose_entry {
    unsigned components[4];
    unsigned count;     // used components, at most 4
    unsigned composed;  // the inc standing for the sequence
};

// The encoding descriptor. Seventeen slots, in this order. Optional slots may
// be null; the engine calls the others without a test.
//
// Return-value contract of the routines (the engine relies on exactly this):
//  - init_udata(&udata): if *udata is null allocate the block with malloc and
//    store it; then put it into the encoding's initial state. Returns > 0 on
//    success; on allocation failure sets errno = ENOMEM and returns -1.
//    Called at open and again after every end-of-input reset.
//  - save_udata/restore_udata: copy the live state into the block's snapshot
//    and back. Both or neither.
//  - read_char(st, in, left, &inc), left > 0, st->_errno == 0: reads at most
//    one character and returns the bytes consumed. A read that carries no
//    character leaves *inc alone or stores GI_INC_NONE. Illegal input: sets
//    st->_errno = EILSEQ and returns the length of the illegal sequence (>= 1,
//    at most 21). Input ending inside a character: st->_errno = EINVAL, the
//    result is the bytes hex text shows for it (may be 0). Every call either
//    consumes at least one byte or sets st->_errno.
//  - output_char(st, inc, out, room): writes the whole byte sequence of one
//    inc, designations and shifts included, and returns its length (> 0). If
//    it does not fit: writes nothing, sets st->_errno = E2BIG, returns 0.
//  - reset_shift_state(st, out, room): writes what returns the output to the
//    initial shift state and returns the count (0 if nothing). Without room:
//    st->_errno = E2BIG, returns 0.
//  - inc_to_ucs4(ucs4, &len, inc): writes one UCS-4 value, sets *len = 4 and
//    returns 4; returns <= 0 when the inc has no UCS-4 form (illegal input).
//  - ucs4_to_inc(&inc, ucs4, len): converts the first UCS-4 value of the run
//    and returns 4; returns 0 when the target has no identical character.
//  - hex_to_int(inc): 0..15 for a hex digit inc, else -1.
// Only init_udata sets errno itself; all other errors travel in st->_errno.
struct encoding_desc {
    const unsigned *non_id_chars;    // replacement text as target ("?"), UCS-4
    unsigned non_id_chars_len;       // in bytes
    const unsigned *non_id_prefix;   // "NI--"
    unsigned non_id_prefix_len;      // 16
    const unsigned *illegal_prefix;  // "IL--"
    unsigned illegal_prefix_len;     // 16
    int (*hex_to_int)(unsigned inc);
    int (*init_udata)(void **udata);
    void (*save_udata)(void *udata);
    void (*restore_udata)(void *udata);
    ssize_t (*read_char)(struct generic_iconv_state *st, const unsigned char *inbuf,
                         size_t inbytesleft, unsigned *inc);
    ssize_t (*read_wchar)(struct generic_iconv_state *st, const unsigned char *inbuf,
                          size_t inbytesleft, unsigned *inc);
    ssize_t (*output_char)(struct generic_iconv_state *st, unsigned inc, unsigned char *outbuf,
                           size_t outbytesleft);
    ssize_t (*output_wchar)(struct generic_iconv_state *st, unsigned inc, unsigned char *outbuf,
                            size_t outbytesleft);
    ssize_t (*reset_shift_state)(struct generic_iconv_state *st, unsigned char *outbuf,
                                 size_t outbytesleft);
    int (*inc_to_ucs4)(unsigned *ucs4, unsigned *ucs4_len, unsigned inc);
    int (*ucs4_to_inc)(unsigned *inc, const unsigned *ucs4, unsigned ucs4_len);
    // ucs4_to_inc under the settings an encoding keeps in its udata (the
    // writing options of ISO-2022-CN, which narrow its repertoire or widen
    // it to a set written only on request); NULL where it keeps none.
    int (*ucs4_to_inc_with)(const void *udata, unsigned *inc, const unsigned *ucs4,
                            unsigned ucs4_len);
};

// The target's mapping of the first UCS-4 value of a run, ucs4_to_inc's
// contract, under the settings the target keeps in its udata where it keeps
// any. What the engine maps into a target goes through here.
static inline int gi_ucs4_to_target_inc(const struct encoding_desc *to, const void *to_udata,
                                        unsigned *inc, const unsigned *ucs4, unsigned ucs4_len)
{
    if (to->ucs4_to_inc_with != NULL && to_udata != NULL)
        return to->ucs4_to_inc_with(to_udata, inc, ucs4, ucs4_len);
    return to->ucs4_to_inc(inc, ucs4, ucs4_len);
}

// The transliteration library's function: writes a UCS-4 proposal for the
// character at ucs4 into proposal (at most GI_PROPOSAL_MAX values) and its
// length in bytes into *proposal_len; non-zero if a proposal was made.
typedef int (*transliterate_fn_t)(unsigned *proposal, unsigned *proposal_len, const unsigned *ucs4,
                                  unsigned ucs4_len);
// Direct source-inc to target-inc mapping: -1 illegal, 0 no identical
// character, anything else one target inc written.
typedef int (*inc_map_fn_t)(unsigned *target_inc, unsigned source_inc);

// The per-conversion state record ("st"). The host holds it as its opaque
// conversion descriptor. Field order and widths are part of the interface.
struct generic_iconv_state {
    int _errno;                // error of the conversion in progress
    int behavior;              // behaviour word (CB_*)
    size_t num_non_identical;  // non-identical characters in this call
    int from_wchar;            // read with read_wchar
    int to_wchar;              // write with output_wchar
    int trivial;               // answer to the trivial-conversion request
    const struct encoding_desc *from_enc;
    const struct encoding_desc *to_enc;
    int raw_byte_written;  // hex restoration put raw bytes out: GI_RAW_*
    transliterate_fn_t transliterate_fn;
    inc_map_fn_t inc_map;
    void *from_enc_udata;
    void *to_enc_udata;
    void *translit_handle;
    int via_iconvstr;  // serving the one-shot string entry
    int compose_mode;  // 0 compose while reading, 1 decompose while writing
    const struct compose_entry *compose_table;
    unsigned compose_table_len;
    unsigned compose_buf[GI_COMPOSE_BUF];
    int compose_buf_len;
    unsigned hex_buf[GI_HEX_BUF];
    int hex_buf_len;
    unsigned char raw_bytes[GI_RAW_BYTES];
    unsigned raw_bytes_len;
};

// Where the engine looks for the transliteration library. Fixed for the
// module; a test build of the engine may point it at a library of the build.
#ifndef GI_TRANSLIT_LIBRARY
#define GI_TRANSLIT_LIBRARY "/usr/lib/iconv/ideo_approx.so.1"
#endif
#define GI_TRANSLIT_SYMBOL "transliterate"
// Tests only: look for the library at another path from the next open on.
// Not exported: nothing outside the engine's own program can set it.
GI_EXTERN_C __attribute__((visibility("hidden"))) void
gi_set_translit_library_path(const char *path);

// The replacement texts shared by every descriptor, as UCS-4.
GI_EXTERN_C const unsigned GENERIC_UCS4_NON_ID_CHARS[1];
GI_EXTERN_C const unsigned GENERIC_NON_ID_UCS4_REPLACE_PREFIX[4];
GI_EXTERN_C const unsigned GENERIC_ILLEGAL_UCS4_REPLACE_PREFIX[4];

// Value 0..15 of an ASCII hex digit ("0"-"9", "A"-"F", "a"-"f"), else -1.
// The hex_to_int slot of every descriptor whose incs of ASCII are ASCII.
GI_EXTERN_C int ascii_hex_to_int(unsigned c);

GI_EXPORT int _generic_iconv_open(struct generic_iconv_state *st);
GI_EXPORT void _generic_iconv_close(struct generic_iconv_state *st);
GI_EXPORT size_t _generic_iconv(struct generic_iconv_state *st, const char **inbuf,
                                size_t *inbytesleft, char **outbuf, size_t *outbytesleft);

#endif
