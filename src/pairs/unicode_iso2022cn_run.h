// The fast path of the pair's own loop: runs of common text converted with
// the writer's state in registers.
//
// The loop offers the input to the run before each character.
// The run converts characters for as long as each of them is one it can
// convert exactly as the loop would, and returns at the first one that is
// not; the loop then takes that character through the per-character path
// and offers the rest again. What the run leaves behind is what the loop
// would have left after the same characters: the output, the non-identical
// count, the writer's state and the reader's state. (The snapshots are the
// loop's to take, before each character it reads or writes itself.)
//
// It converts, each case the writer's plan (plan_iso2022cn_char) applied in
// a state the run knows, so that the plan folds to what that state needs:
//  - characters of the SO set in effect while in SO with no line feed since
//    its designation: their two code bytes, two characters a step;
//  - a switch to the other SO set while in SO: its designation, then the
//    code bytes (SO stays in effect);
//  - a character of CNS plane 2 between two SO-set characters while in SO:
//    the plane's designation, ESC N and its code bytes, then the next
//    character with its set's designation, which the single shift made due;
//  - ASCII while in SI with no designation due: the bytes themselves, eight
//    units a step where it can (SSE2);
//  - ASCII and line feeds after an SO-set character: SI first, then the
//    ASCII, where after a line feed the next line owes the set's designation
//    (written before its first character, ASCII too), and at the next
//    SO-set character SO again, with its designation when the set changed
//    or a line feed came since; ASCII lines under the set sixteen units a
//    step, line feeds and the next line's designation within the steps;
//  - a Chinese word inside such a line, of that SO set or the other: from
//    the ASCII steps themselves, the designation when owed or the set
//    changes, SO, the code bytes and SI with the ASCII after it, the steps
//    then going on (a long run of Chinese goes on in the SO span's steps);
//  - an SO-set character after ASCII: SO, and the designation when the set
//    changed or a line feed came since;
//  - every other mapped character and the default "?" of an unrepresentable
//    one (single-shifted planes, NUL): through the writer's own body on the
//    state held here, the same plan in a state known only at run time;
//  - byte-order marks, which are dropped, and unrepresentable characters to
//    be discarded.
// It returns to the loop at illegal units, a NUL under the one-shot entry,
// an unrepresentable character to be written as hex text or transliterated,
// and a character whose sequence does not fit the room (the loop then
// reports E2BIG); and it does not run at all while the loop has to read
// ahead for hex text or has incs pending from an earlier call.
#ifndef UNICODE_ISO2022CN_RUN_H
#define UNICODE_ISO2022CN_RUN_H

#include <emmintrin.h>
#include <string.h>

#include "encodings/ISO2022-CN.h"
#include "encodings/ISO2022-CN_writer.h"
#include "generic_iconv/generic_iconv_loop.h"

// The run over `In`, the Unicode form it reads (a run policy as
// ucs2le_run_units is: `width` bytes a character, load, ascii8_run,
// holds, ready); a pair names its form in its own run header. The SO span steps input and
// output with one offset, which needs characters of two bytes as the code
// bytes are.
template <class In>
struct unicode_iso2022cn_run {
    static constexpr unsigned W = In::width;
    static_assert(W == 2, "the SO span steps input and output alike");
    static constexpr bool enabled = true;

    // The loop offers the run only calls without hex restoration, pending
    // incs or an owed raw byte. Of the rest, captured replay bytes belong to
    // the character the per-character path reads next, and the reader decides
    // the byte order at its first unit.
    static bool usable(const generic_iconv_state *st)
    {
        return st->raw_bytes_len == 0 && In::ready(st->from_enc_udata);
    }

    // Units that the writer turns into their own low bytes, one each:
    // 0x01..0x7F but SO, SI and ESC (which have no form) and, when `lf_ends`,
    // the line feed (which makes the next character owe a designation). NUL
    // is left to the single-unit path, which knows the one-shot entry's rule.
    static constexpr bool plain_ascii(unsigned u, bool lf_ends)
    {
        return u - 1 < 0x7F && u != SO && u != SI && u != ESC && !(lf_ends && u == LF);
    }

    // The two code bytes of an SO-set character's entry, as they stand: the
    // entry holds them in output order for a little-endian store.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    static void store_code(unsigned char *p, uint32_t c)
    {
        const uint16_t code = (uint16_t)c;
        memcpy(p, &code, 2);
    }

    // The writer's plan for the character of entry e (one of an SO set, or
    // ASCII with a form of its own) in writer state s. The run calls it in
    // states it knows, where it folds to the bytes that state needs.
    static inline __attribute__((always_inline)) iso2022cn_plan
    plan_of(const iso2022cn_writer_regs &s, uint32_t e)
    {
        return plan_iso2022cn_char(s, iso2022cn_entry_charset(e), e >= 0x10000, e == LF, 0);
    }
    // The entry of CNS plane 1's form of the GB 2312 entry e, 0 where plane 1
    // lacks the character.
    static inline uint32_t keep_cns1(uint32_t e)
    {
        const unsigned i = ((e & 0xFF) - 0x21) * 94 + ((e >> 8 & 0xFF) - 0x21);
        const uint32_t code = i < GB2312_UNICODE_TAB_LEN ? iso2022cn_gb2312_cns1[i] : 0;
        return code == 0 ? 0 : code | CS_CNS1 << 16 | iso2022cn_so_flag(CS_CNS1);
    }
    // The entry the writer writes for the SO-set entry e when the set of the
    // last non-ASCII character is out_cs (the options' choice of set).
    static inline uint32_t keep_so_set(unsigned opts, unsigned out_cs, uint32_t e)
    {
        if ((opts & ISO2022CN_W_KEEP_SO_SET) && out_cs == CS_CNS1 &&
            iso2022cn_entry_charset(e) == CS_GB2312) {
            const uint32_t k = keep_cns1(e);
            if (k != 0)
                return k;
        }
        return e;
    }

    // The plan's bytes and then the character's code bytes (two for an SO
    // set's, `double_byte`, else one) at out; returns the end.
    template <bool double_byte>
    static inline __attribute__((always_inline)) unsigned char *
    put(unsigned char *out, const iso2022cn_plan &p, uint32_t e)
    {
        out = put_iso2022cn_plan(out, p);
        if (double_byte) {
            store_code(out, e);
            return out + 2;
        }
        *out = (unsigned char)e;
        return out + 1;
    }

    // After a line feed that follows an SO-set character, the units taken
    // one at a time before the sixteen-unit steps: the ASCII between
    // Chinese lines ("\n%\n", "\n-- ", "\n\n") ends within them, for less
    // than one step costs.
    static constexpr unsigned ASCII_LEAD = 4;

    // The SO set whose flag (iso2022cn_so_flag) is f.
    static inline unsigned so_set_of_flag(uint32_t f)
    {
        static_assert(iso2022cn_so_flag(CS_GB2312) == 1u << (23 + CS_GB2312) &&
                      iso2022cn_so_flag(CS_CNS1) == 1u << (23 + CS_CNS1) &&
                      iso2022cn_so_flag(CS_ISO_IR_165) == 1u << (23 + CS_ISO_IR_165));
        return (unsigned)__builtin_ctz(f) - 23;
    }

    // The designation ESC $ I F of SO set cs as a little-endian word.
    static inline uint32_t designation_word(unsigned cs)
    {
        uint32_t d;
        memcpy(&d, cs_prefix[cs], 4);
        return d;
    }

    // 0xFF sixteen times, then 0 sixteen times: at 16 - n, the mask of the
    // first n bytes of sixteen.
    static constexpr unsigned char first_bytes_ramp[32] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0};

    // The first n (0 to 16) bytes of v at o, where the room holds sixteen,
    // with one store and no branch on n: the other bytes of the sixteen are
    // stored back as `old`, the sixteen at o as they were before the step
    // stored anything, so that none beyond the n changes.
    static inline __attribute__((always_inline)) void store_first(unsigned char *o, __m128i v,
                                                                  __m128i old, unsigned n)
    {
        const __m128i keep =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(first_bytes_ramp + 16 - n));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o),
                         _mm_or_si128(_mm_and_si128(keep, v), _mm_andnot_si128(keep, old)));
    }

    // In SI after an SO set was used (the set whose designation is d): ASCII
    // and line feeds as the writer writes them, the bytes themselves, and
    // before the first character of a line after a line feed (ASCII too,
    // an empty line's line feed too) the set's designation. nl is the
    // designation owed (the writer's _newline), before and after. Sixteen
    // units a step: from one look at them, a mask of the units that end the
    // ASCII and one of the line feeds; the bytes up to the first of either
    // go out in one store, and after a line feed the step goes on from the
    // unit after it, with the designation first. Stops before a unit that
    // is not ASCII with a form of its own (NUL, SO, SI, ESC, from 0x80 up)
    // or is another control than the line feed, or where the input holds
    // fewer than sixteen units or the room fewer than twenty bytes; the
    // caller takes the rest. Returns whether it stopped before such a unit.
    static inline __attribute__((always_inline)) bool
    ascii_lines(const unsigned char *&in, unsigned char *&out, const unsigned char *in_end,
                const unsigned char *out_end, unsigned &nl, uint32_t d)
    {
        const __m128i space = _mm_set1_epi8(0x20), lf = _mm_set1_epi8(LF);
        while ((uintptr_t)in + 32 <= (uintptr_t)in_end &&
               (uintptr_t)out + 20 <= (uintptr_t)out_end) {
            // Units from 0x100 up pack to 0xFF, from 0x8000 up to 0: not
            // ASCII either way, as 0x80 to 0xFF are (below the space as
            // signed bytes, as the controls are).
            const __m128i v =
                _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16)));
            const unsigned ends = (unsigned)_mm_movemask_epi8(_mm_cmpgt_epi8(space, v));
            const unsigned lfs = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf));
            // The units that end the step: the line feeds, and the other
            // controls with what is not ASCII. A control with a form of its
            // own (a tab) ends it too, for the caller to take.
            const unsigned bad = ends & ~lfs;
            if (nl & bad)
                return true;  // the line's first character is not such ASCII
            // The designation when owed, with no branch: stored in any case,
            // and where it is not owed the bytes below go over it (the bytes
            // there kept as read before it).
            unsigned char *const o = out + 4 * nl;
            const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i *>(o));
            memcpy(out, &d, 4);
            if (ends == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
                in += 32;
                out = o + 16;
                nl = 0;
                continue;
            }
            // Up to the first end, and the line feed with them when it is one.
            const unsigned k = (unsigned)__builtin_ctz(ends);
            const unsigned at_lf = lfs >> k & 1;
            const unsigned n = k + at_lf;
            store_first(o, v, old, n);
            in += W * n;
            out = o + n;
            nl = at_lf;
            if (!at_lf)
                return true;
        }
        return false;
    }

    // One unit of ASCII under the set of designation d as ascii_lines
    // writes it; false, writing nothing, at the end of the input, at a unit
    // that is not ASCII with a form of its own, or where its bytes do not fit.
    static inline __attribute__((always_inline)) bool
    ascii_one(const unsigned char *&in, unsigned char *&out, const unsigned char *in_end,
              const unsigned char *out_end, unsigned &nl, uint32_t d)
    {
        if (in == in_end)
            return false;
        // The table's entry of ASCII with a form of its own is the byte
        // itself; NUL, SO, SI and ESC have none.
        const uint32_t c = iso2022cn_bmp_entry(In::load(in));
        if (c - 1 >= 0x7F || (size_t)(out_end - out) < (nl ? 5u : 1u))
            return false;
        if (nl) {
            memcpy(out, &d, 4);
            out += 4;
        }
        *out++ = (unsigned char)c;
        in += W;
        nl = c == LF;
        return true;
    }

    // The longest Chinese word that ascii_under_set writes itself: a longer
    // run of the set's characters goes on in the SO span's steps, two
    // characters a step.
    static constexpr unsigned WORD_MAX = 8;

    // What ascii_under_set left in effect.
    enum after_ascii { ASCII_STOPPED, SO_LEFT };

    // At in, after ASCII under SO set cs (designation d, flag its entries'
    // flag, nl owed as in ascii_lines): a word of the set's own characters,
    // or where `switch_sets` of another SO set's, and the ASCII after it as
    // the writer writes them: the designation when owed or the set changes
    // (cs, d and flag then the new set's), SO, the code bytes, then SI and
    // the character after the word where it is ASCII with a form of its
    // own. Returns 0 having written nothing where the character at in is
    // not of an SO set (or of another one, without `switch_sets`) or its
    // bytes do not fit; 1 after the ASCII character (in SI again, nl as it
    // leaves); 2 where after at least one of the word's characters SO stays
    // in effect (the word went on past WORD_MAX characters, the input or the
    // room ended, or what follows is not such ASCII), nl then 0.
    template <bool switch_sets>
    static inline __attribute__((always_inline)) unsigned
    word_under_set(const unsigned char *&in, unsigned char *&out, const unsigned char *in_end,
                   const unsigned char *out_end, unsigned &nl, unsigned &cs, uint32_t &d,
                   uint32_t &flag)
    {
        if (in == in_end)
            return 0;
        uint32_t c = iso2022cn_bmp_entry(In::load(in));
        if (!(c & flag)) {
            if (!switch_sets || !(c & ISO2022CN_SO_FLAGS) || (size_t)(out_end - out) < 7)
                return 0;
            // Another SO set: its designation, which a line feed owed
            // anyway, and its lines' from now on.
            cs = iso2022cn_entry_charset(c);
            if (!cs_is_so_set(cs))
                __builtin_unreachable();
            d = designation_word(cs);
            flag = c & ISO2022CN_SO_FLAGS;
            nl = 1;
        } else if ((size_t)(out_end - out) < 4 * nl + 3) {
            return 0;
        }
        if (nl) {
            memcpy(out, &d, 4);
            out += 4;
            nl = 0;
        }
        out[0] = SO;
        store_code(out + 1, c);
        out += 3;
        in += W;
        for (unsigned n = 1;; n++) {
            if (in == in_end)
                return 2;
            c = iso2022cn_bmp_entry(In::load(in));
            if (!(c & flag))
                break;
            if (n == WORD_MAX || out_end - out < 2)
                return 2;
            store_code(out, c);
            in += W;
            out += 2;
        }
        // The table's entry of ASCII with a form of its own is the byte
        // itself; NUL, SO, SI and ESC have none.
        if (c - 1 >= 0x7F || out_end - out < 2)
            return 2;
        out[0] = SI;
        out[1] = (unsigned char)c;
        out += 2;
        in += W;
        nl = c == LF;
        return 1;
    }

    // ASCII and line feeds under SO set cs as ascii_lines writes them: the
    // first `lead` units one at a time, then sixteen at a time, then one at
    // a time what is left near the end of the input or the room; and, where
    // `words`, Chinese words among the steps' lines as word_under_set
    // writes them (of another SO set too, and cs then that set, where
    // `switch_sets`). Stops before a unit that is not ASCII with a form of
    // its own nor such a word, or one whose bytes do not fit (ASCII_STOPPED,
    // in SI), or within or after a word that leaves SO in effect (SO_LEFT).
    template <bool words, bool switch_sets>
    static inline __attribute__((always_inline)) after_ascii
    ascii_under_set(const unsigned char *&in, unsigned char *&out, const unsigned char *in_end,
                    const unsigned char *out_end, unsigned &nl, unsigned &cs, unsigned lead)
    {
        uint32_t d = designation_word(cs);
        for (unsigned i = 0; i < lead; i++)
            if (!ascii_one(in, out, in_end, out_end, nl, d))
                return ASCII_STOPPED;
        // The steps stop before a control with a form of its own too (rare
        // in text), which goes out here before they go on, and before a
        // Chinese word within a line, which goes out here when ASCII
        // follows it.
        uint32_t flag = iso2022cn_so_flag(cs);
        while (ascii_lines(in, out, in_end, out_end, nl, d)) {
            if (In::load(in) >= 0x20) {
                if (!words)
                    return ASCII_STOPPED;
                const unsigned w = word_under_set<switch_sets>(in, out, in_end, out_end, nl, cs,
                                                               d, flag);
                if (w == 0)
                    return ASCII_STOPPED;
                if (w == 2)
                    return SO_LEFT;
            } else if (!ascii_one(in, out, in_end, out_end, nl, d)) {
                return ASCII_STOPPED;
            }
        }
        while (ascii_one(in, out, in_end, out_end, nl, d)) {}
        return ASCII_STOPPED;
    }

    // In the SO span, at p the character of entry c that is of no SO set,
    // with the designation of the set in effect (the set of `flag`) good for
    // this line and at least sixteen bytes of room at the output o. Writes,
    // where it is one of these, what the writer writes for it, returns the
    // end of that output and moves p past it, and leaves in c the entry of
    // the SO-set character that is then in effect:
    //  - one ASCII character and then an SO-set character: SI, the ASCII, the
    //    set's designation when it changed, SO, its code bytes;
    //  - a line feed and then an SO-set character: SI, the line feed, the
    //    set's designation (a new line owes it), SO, its code bytes;
    //  - a character of CNS plane 2 and then an SO-set character: the plane's
    //    designation and single shift with its code bytes (SO stays in
    //    effect), then the SO set's designation, which the single-shifted
    //    character made due (and SO again, as the options may ask), and its
    //    code bytes.
    // Returns null, writing nothing, at anything else.
    template <unsigned opts>
    static inline __attribute__((always_inline)) unsigned char *
    boundary(const unsigned char *&p, unsigned char *o, uint32_t &c, uint32_t flag,
             const unsigned char *in_end)
    {
        constexpr unsigned so = (opts & ISO2022CN_W_SO_AFTER_DESIGNATION) ? 1 : 0;
        if (c - 1 >= 0x7F || (uintptr_t)p + 2 * W > (uintptr_t)in_end) {
            if (iso2022cn_entry_charset(c) != CS_CNS2 || (uintptr_t)p + 2 * W > (uintptr_t)in_end)
                return nullptr;
            const uint32_t c2 = iso2022cn_bmp_entry(In::load(p + W));
            if (!(c2 & ISO2022CN_SO_FLAGS))
                return nullptr;
            // ESC $ * H ESC N and the two code bytes: one store of eight.
            const uint64_t w = designation_word(CS_CNS2) | (uint64_t)ESC << 32 |
                               (uint64_t)iso2022cn_single_shift(2) << 40 |
                               (uint64_t)(c & 0xFFFF) << 48;
            memcpy(o, &w, 8);
            const uint32_t d = designation_word(iso2022cn_entry_charset(c2));
            memcpy(o + 8, &d, 4);
            if (so)
                o[12] = SO;
            store_code(o + 12 + so, c2);
            p += 2 * W;
            c = c2;
            return o + 14 + so;
        }
        const uint32_t c2 = iso2022cn_bmp_entry(In::load(p + W));
        if (!(c2 & ISO2022CN_SO_FLAGS))
            return nullptr;
        if ((c2 & flag) && c != LF) {
            // SI, the character, SO: one store of four bytes, the code's
            // first byte with them.
            const uint32_t w = SI | c << 8 | SO << 16 | (c2 & 0xFF) << 24;
            memcpy(o, &w, 4);
            o[4] = (unsigned char)(c2 >> 8);
            o += 5;
        } else {
            const uint64_t w = SI | (uint64_t)c << 8 |
                               (uint64_t)designation_word(iso2022cn_entry_charset(c2)) << 16 |
                               (uint64_t)SO << 48;
            memcpy(o, &w, 8);
            store_code(o + 7, c2);
            o += 9;
        }
        p += 2 * W;
        c = c2;
        return o;
    }

    // In SO with the designation of the set in effect good for this line:
    // its characters two code bytes each, two a step; a switch to the other
    // SO set (its designation, SO stays); and ASCII after them (SI first,
    // then the ASCII and line feeds by the writer's rules for ASCII under a
    // set, and at the next SO-set character SO again, with its designation
    // when owed or the set changed). Returns at anything else, and at a
    // sequence that does not fit, with r the state after what it wrote.
    template <unsigned O>
    static inline __attribute__((always_inline)) void
    so_run(const unsigned char *&in, unsigned char *&out, const unsigned char *in_end,
           unsigned char *out_end, iso2022cn_writer_regs &r)
    {
        constexpr unsigned opts = writer_options(O);
        unsigned so_cs = r._out_cs;
        uint32_t flag = iso2022cn_so_flag(so_cs);
        const uintptr_t in_end_4 = (uintptr_t)in_end - 4;
        const uintptr_t out_end_18 = (uintptr_t)out_end - 18;
        for (;;) {
            uint32_t c = 0;
            bool pair_ended = false;
            if ((opts & ISO2022CN_W_KEEP_SO_SET) && so_cs == CS_CNS1) {
                // CNS plane 1 in effect and kept: its characters, and those
                // of GB 2312 that it holds as well, in its codes.
                for (;;) {
                    if (in == in_end || out_end - out < 2) {
                        r._out_cs = so_cs;
                        return;
                    }
                    c = iso2022cn_bmp_entry(In::load(in));
                    uint32_t code = c;
                    if (!(c & flag) &&
                        (!(c & iso2022cn_so_flag(CS_GB2312)) || (code = keep_cns1(c)) == 0))
                        break;
                    store_code(out, code);
                    in += W;
                    out += 2;
                }
            } else {
                // Two characters a step where the input holds two and the room
                // twice the longest sequence of the cases below (a line feed and
                // the next line's designation, nine bytes). Input and output
                // advance alike, two bytes a character, so one offset serves both
                // and one bound checks both.
                const ptrdiff_t in_last = (ptrdiff_t)(in_end_4 - (uintptr_t)in);
                const ptrdiff_t out_last = (ptrdiff_t)(out_end_18 - (uintptr_t)out);
                const ptrdiff_t last = in_last < out_last ? in_last : out_last;
                if (last >= 0) {
                    const unsigned char *p = in;
                    uintptr_t to_out = (uintptr_t)out - (uintptr_t)in;
                    auto out_at = [&to_out](const unsigned char *q) {
                        return reinterpret_cast<unsigned char *>((uintptr_t)q + to_out);
                    };
                    // The last step's start. A boundary that writes more than
                    // it reads moves the output on from the input: it takes
                    // as much off the bound, which keeps it within the room
                    // as well as the input (where that ends the steps early,
                    // the span starts again with the bound worked out anew).
                    const unsigned char *p_last = in + last;
                    // (Taken off as an address, since the bound may then lie
                    // before the input.)
                    auto cut = [](const unsigned char *q, uintptr_t k) {
                        return reinterpret_cast<const unsigned char *>((uintptr_t)q - k);
                    };
                    do {
                        c = iso2022cn_bmp_entry(In::load(p));
                        const uint32_t c1 = iso2022cn_bmp_entry(In::load(p + 2));
                        if (!(c & c1 & flag)) {
                            if (c & flag) {
                                store_code(out_at(p), c);
                                p += 2;
                                c = c1;
                            }
                            if (opts & ISO2022CN_W_KEEP_SO_SET) {
                                pair_ended = true;
                                break;
                            }
                            if (c & ISO2022CN_SO_FLAGS) {
                                // A switch to the other SO set, the commonest
                                // boundary: its designation, SO staying in
                                // effect (and SO again, as the options may
                                // ask).
                                constexpr unsigned so =
                                    (opts & ISO2022CN_W_SO_AFTER_DESIGNATION) ? 1 : 0;
                                const uint32_t d = designation_word(iso2022cn_entry_charset(c));
                                memcpy(out_at(p), &d, 4);
                                if (so)
                                    out_at(p)[4] = SO;
                                to_out += 4 + so;
                                p_last = cut(p_last, 4 + so);
                                store_code(out_at(p), c);
                                p += 2;
                                flag = c & ISO2022CN_SO_FLAGS;
                                continue;
                            }
                            // The other boundaries that real text is full
                            // of: one ASCII character or a line feed between
                            // two SO-set characters, and a character of CNS
                            // plane 2 before one. The room holds sixteen
                            // bytes still, each takes fifteen at most.
                            unsigned char *const o = boundary<opts>(p, out_at(p), c, flag, in_end);
                            if (o == nullptr) {
                                pair_ended = true;
                                break;
                            }
                            const uintptr_t now = (uintptr_t)o - (uintptr_t)p;
                            p_last = cut(p_last, now - to_out);
                            to_out = now;
                            flag = c & ISO2022CN_SO_FLAGS;
                            continue;
                        }
                        p += 4;
                        store_code(out_at(p) - 4, c);
                        store_code(out_at(p) - 2, c1);
                        // The output is addressed from the input pointer, one
                        // pointer stepping for both.
                        __asm__("" : "+r"(to_out));
                    } while (p <= p_last);
                    out = out_at(p);
                    in = p;
                    if (!(opts & ISO2022CN_W_KEEP_SO_SET))
                        so_cs = so_set_of_flag(flag);  // the steps may have switched
                }
                if (!pair_ended) {
                    // Near the end of the input or the room: one at a time.
                    for (;;) {
                        if (in == in_end || out_end - out < 2) {
                            r._out_cs = so_cs;
                            return;
                        }
                        c = iso2022cn_bmp_entry(In::load(in));
                        if (!(c & flag))
                            break;
                        store_code(out, c);
                        in += W;
                        out += 2;
                    }
                }
            }
            if (c & ISO2022CN_SO_FLAGS) {
                const unsigned cs = iso2022cn_entry_charset(c);
                if (!cs_is_so_set(cs) || cs == so_cs)
                    __builtin_unreachable();
                if ((opts & ISO2022CN_W_KEEP_SO_SET) && so_cs == CS_CNS1) {
                    // GB 2312's, and CNS plane 1 in effect: plane 1's code
                    // where it has the character, and the set stays.
                    const uint32_t k = keep_cns1(c);
                    if (k != 0) {
                        if (out_end - out < 2)
                            break;
                        store_code(out, k);
                        in += W;
                        out += 2;
                        continue;
                    }
                }
                // Another SO set: its designation, and SO stays (or comes
                // again, as the options ask).
                const iso2022cn_plan p = plan_of({SHIFT_SO, 0, so_cs, opts}, c);
                if (p.n > (size_t)(out_end - out))
                    break;
                out = put<true>(out, p, c);
                in += W;
                so_cs = p.out_cs;
                flag = c & ISO2022CN_SO_FLAGS;
                continue;
            }
            if (c == 0 || c >= 0x10000)
                break;  // no form, or a single-shifted set: the loop's one character
            // ASCII: SI first, then the ASCII that follows.
            const iso2022cn_plan p = plan_of({SHIFT_SO, 0, so_cs, opts}, c);
            if (p.n > (size_t)(out_end - out))
                break;
            out = put<false>(out, p, c);
            in += W;
            unsigned nl = p.newline;
            r._shift = p.shift;
            constexpr bool switch_sets = !(opts & ISO2022CN_W_KEEP_SO_SET);
            if (ascii_under_set<true, switch_sets>(in, out, in_end, out_end, nl, so_cs,
                                                   nl ? ASCII_LEAD : 0) == SO_LEFT) {
                // A Chinese word among the ASCII, and SO again.
                r._shift = SHIFT_SO;
                flag = iso2022cn_so_flag(so_cs);
                continue;
            }
            if (switch_sets)
                flag = iso2022cn_so_flag(so_cs);
            // The character after the ASCII: 0 when the input or the room
            // ended first.
            uint32_t c2 = in != in_end ? iso2022cn_bmp_entry(In::load(in)) : 0;
            if (!(c2 & ISO2022CN_SO_FLAGS)) {
                r._newline = nl;
                break;
            }
            // An SO-set character: SO again.
            if (!cs_is_so_set(iso2022cn_entry_charset(c2)))
                __builtin_unreachable();
            if (opts & ISO2022CN_W_KEEP_SO_SET)
                c2 = keep_so_set(opts, so_cs, c2);
            const iso2022cn_plan q = plan_of({SHIFT_SI, nl, so_cs, opts}, c2);
            if (q.n > (size_t)(out_end - out)) {
                r._newline = nl;
                break;
            }
            out = put<true>(out, q, c2);
            so_cs = q.out_cs;
            flag = c2 & ISO2022CN_SO_FLAGS;
            in += W;
            r._shift = q.shift;
            r._newline = q.newline;
        }
        r._out_cs = so_cs;
    }

    // In SI: ASCII with no designation due, the bytes themselves, eight at a
    // time where it can (a line feed ends that once a set was used, since it
    // changes what the next character owes); then an SO-set character after
    // it, or ASCII owing its line's designation. Returns whether it wrote a
    // character after the ASCII (the caller goes on from the state r) or
    // left the character at `in` to the loop's one character.
    template <unsigned O>
    static inline __attribute__((always_inline)) bool
    si_run(const unsigned char *&in, unsigned char *&out, const unsigned char *in_end,
           unsigned char *out_end, iso2022cn_writer_regs &r)
    {
        constexpr unsigned opts = writer_options(O);
        if (cs_is_so_set(r._out_cs)) {
            // After an SO set: its lines, each with the set's designation.
            unsigned nl = r._newline;
            unsigned cs = r._out_cs;
            const after_ascii a = ascii_under_set<true, !(opts & ISO2022CN_W_KEEP_SO_SET)>(
                in, out, in_end, out_end, nl, cs, 0);
            r._out_cs = cs;
            if (a == SO_LEFT) {
                r._shift = SHIFT_SO;
                r._newline = 0;
                return true;
            }
            r._newline = nl;
            if (in == in_end || out == out_end)
                return true;
        } else {
            const bool lf_ends = r._out_cs != 0;
            if (!In::template ascii8_run<SO, SI, ESC, LF>(in, out, in_end, out_end, lf_ends)) {
                while (in != in_end && out != out_end) {
                    const unsigned u = In::load(in);
                    if (!plain_ascii(u, lf_ends))
                        break;
                    *out++ = (unsigned char)u;
                    in += W;
                }
            }
            if (in == in_end || out == out_end)
                return true;
        }
        uint32_t c = iso2022cn_bmp_entry(In::load(in));
        if ((opts & ISO2022CN_W_KEEP_SO_SET) && (c & ISO2022CN_SO_FLAGS))
            c = keep_so_set(opts, r._out_cs, c);
        const unsigned cs = iso2022cn_entry_charset(c);
        const iso2022cn_writer_regs si = {SHIFT_SI, r._newline, r._out_cs, opts};
        if (cs_is_so_set(cs)) {
            // Its designation when the set changed or a line feed came
            // since, then SO.
            const iso2022cn_plan p = plan_of(si, c);
            if (p.n > (size_t)(out_end - out))
                return false;  // E2BIG: the loop meets it and reports it
            out = put<true>(out, p, c);
            take_iso2022cn_plan(r, p);
            in += W;
            return true;
        }
        if (c != 0 && cs == CS_ASCII && cs_is_so_set(r._out_cs)) {
            // ASCII owing a designation (the first on a line after a set was
            // used: the writer keeps the set designated on every line after
            // it), or the line feed that makes it.
            const iso2022cn_plan p = plan_of(si, c);
            if (p.n > (size_t)(out_end - out))
                return false;
            out = put<false>(out, p, c);
            take_iso2022cn_plan(r, p);
            in += W;
            return true;
        }
        return false;
    }

    // The run is compiled for a conversion without writing options, where
    // they fold away, and for each choice of the two that change how the
    // common text is written (SO after designations, CNS plane 1 kept), with
    // the rest read as the run goes: O is 0, or ANY_OPTIONS and those two.
    static constexpr unsigned ANY_OPTIONS = 0x100;
    static constexpr unsigned WRITER_OPTIONS =
        ISO2022CN_W_SO_AFTER_DESIGNATION | ISO2022CN_W_KEEP_SO_SET;
    static constexpr unsigned writer_options(unsigned O) { return O & WRITER_OPTIONS; }

    // Calls f.template operator()<O>() with O the compiled choice for the
    // writing options opts (0 where there are none).
    template <class F>
    static inline __attribute__((always_inline)) void with_writer_options(unsigned opts, F &&f)
    {
        if (__builtin_expect(opts == 0, 1)) {
            f.template operator()<0>();
            return;
        }
        switch (opts & WRITER_OPTIONS) {
        case 0:
            f.template operator()<ANY_OPTIONS>();
            break;
        case ISO2022CN_W_SO_AFTER_DESIGNATION:
            f.template operator()<ANY_OPTIONS | ISO2022CN_W_SO_AFTER_DESIGNATION>();
            break;
        case ISO2022CN_W_KEEP_SO_SET:
            f.template operator()<ANY_OPTIONS | ISO2022CN_W_KEEP_SO_SET>();
            break;
        default:
            f.template operator()<ANY_OPTIONS | WRITER_OPTIONS>();
            break;
        }
    }

    template <class Source, class Target>
    static void run(generic_iconv_state *st, Source &src, Target &tgt, const char *&in_,
                    size_t &inleft, unsigned char *&out_, size_t &outleft)
    {
        with_writer_options(
            tgt.u->curr_states._opts, [&]<unsigned O>() __attribute__((always_inline)) {
                run_with<O>(st, src, tgt, in_, inleft, out_, outleft);
            });
    }

    template <unsigned O, class Source, class Target>
    static inline __attribute__((always_inline)) void
    run_with(generic_iconv_state *st, Source &, Target &tgt, const char *&in_, size_t &inleft,
             unsigned char *&out_, size_t &outleft)
    {
        const unsigned char *const in0 = reinterpret_cast<const unsigned char *>(in_);
        const unsigned char *in = in0;
        const unsigned char *const in_end = in + inleft / W * W;  // whole characters
        unsigned char *out = out_;
        unsigned char *const out_end = out + outleft;
        iso2022cn_udata *w = tgt.u;
        const gi_non_id_way non_id_way = gi_non_id_way_of(st);
        size_t non_identical = 0;

        // The writer's state, unpacked into registers for the run.
        iso2022cn_writer_regs r = {w->curr_states._shift, w->curr_states._newline,
                                   w->curr_states._out_cs, O != 0 ? w->curr_states._opts : 0u};

        // The loop stops when the output is full, even before input that
        // would write nothing: so does the run.
        while (in != in_end && out != out_end) {
            // A shift that is neither SI nor SO (a caller's state) is the
            // writer body's to bring back to one of them.
            if (r._shift == SHIFT_SO) {
                if (!r._newline && cs_is_so_set(r._out_cs)) {
                    const unsigned char *const start = in;
                    so_run<O>(in, out, in_end, out_end, r);
                    if (in != start)
                        continue;
                }
            } else if (r._shift == SHIFT_SI && si_run<O>(in, out, in_end, out_end, r)) {
                continue;
            }

            // One character by the reader's rules and the writer's own body:
            // what none of the cases above covers.
            const unsigned u = In::load(in);
            unsigned c;
            bool non_id = false;
            if (u == 0) {
                // The one-shot entry ends a string at its NUL, or skips it.
                if (st->via_iconvstr)
                    break;
                c = GI_INC_NUL;
            } else {
                c = iso2022cn_bmp_lookup(u);
                // The options' repertoire and ISO-IR-165, for what lies
                // beyond the sets every repertoire has.
                if (O != 0 && (r._opts & ISO2022CN_W_MAPPING) &&
                    (c == 0 || inc_charset(c) > CS_CNS2) &&
                    iso2022cn_inc_under_options(&c, u, c != 0 ? 4 : 0, r._opts) <= 0)
                    c = 0;
                if (c == 0) {
                    // A mark is dropped; a surrogate or noncharacter is
                    // illegal input, the loop's to handle.
                    if (u == 0xFEFF) {
                        in += W;
                        continue;
                    }
                    if (!In::holds(u))
                        break;
                    // Unrepresentable: discarded, or the default "?"; hex
                    // text and transliteration are the loop's.
                    if (non_id_way == GI_NON_ID_DISCARD) {
                        non_identical++;
                        in += W;
                        continue;
                    }
                    if (non_id_way != GI_NON_ID_REPLACE)
                        break;
                    non_id = true;
                    c = GENERIC_UCS4_NON_ID_CHARS[0];
                }
            }
            const ssize_t n = output_iso2022cn_char_body(st, r, c, out, (size_t)(out_end - out));
            if (n <= 0) {
                st->_errno = 0;  // E2BIG: the loop meets it again and reports it
                break;
            }
            out += n;
            in += W;
            if (non_id)
                non_identical++;
        }

        iso2022cn_states &cur = w->curr_states;
        cur._shift = r._shift & 0xF;
        cur._newline = r._newline & 0xF;
        cur._out_cs = r._out_cs & 0xFF;
        st->num_non_identical += non_identical;
        inleft -= (size_t)(in - in0);
        outleft = (size_t)(out_end - out);
        in_ = reinterpret_cast<const char *>(in);
        out_ = out;
    }
};

#endif
