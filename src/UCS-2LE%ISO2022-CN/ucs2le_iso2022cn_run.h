// The fast path of the module's own loop: runs of common text converted with
// the writer's state in registers.
//
// The loop offers the input to `ucs2le_iso2022cn_run` before each character.
// The run converts characters for as long as each of them is one it can
// convert exactly as the loop would, and returns at the first one that is
// not; the loop then takes that character through the per-character path
// and offers the rest again. What the run leaves behind is what the loop
// would have left after the same characters: the output, the non-identical
// count, the writer's state and its snapshot (the state before the last
// character's output, which the output stage takes), and the reader's
// state.
//
// It converts, each case the writer's own rule for it:
//  - characters of the SO set in effect while in SO with no line feed since
//    its designation: their two code bytes, two characters a step;
//  - a switch to the other SO set while in SO: its designation, then the
//    code bytes (SO stays in effect);
//  - ASCII while in SI with no designation due: the bytes themselves, eight
//    units a step where it can (SSE2);
//  - ASCII and line feeds after an SO-set character: SI first, then the
//    ASCII, where after a line feed the next line owes the set's designation
//    (written before its first character, ASCII too), and at the next
//    SO-set character SO again, with its designation when the set changed
//    or a line feed came since; longer runs of ASCII eight units a step;
//  - an SO-set character after ASCII: SO, and the designation when the set
//    changed or a line feed came since;
//  - every other mapped character and the default "?" of an unrepresentable
//    one (single-shifted planes, NUL): through the writer's own body on the
//    state held here;
//  - byte-order marks, which are dropped, and unrepresentable characters to
//    be discarded.
// It returns to the loop at illegal units, a NUL under the one-shot entry,
// an unrepresentable character to be written as hex text or transliterated,
// and a character whose sequence does not fit the room (the loop then
// reports E2BIG); and it does not run at all while the loop has to read
// ahead for hex text or has incs pending from an earlier call.
#ifndef UCS2LE_ISO2022CN_RUN_H
#define UCS2LE_ISO2022CN_RUN_H

#include <emmintrin.h>
#include <string.h>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "generic_iconv/generic_iconv_loop.h"

struct ucs2le_iso2022cn_run {
    static constexpr bool enabled = true;

    // The run covers none of what these ask for; the per-character path does.
    static constexpr int GENERAL_BITS = CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX;
    // Non-identical handling other than discarding or the default "?".
    static constexpr int NON_ID_OTHER = CB_NON_ID_REPLACE_HEX | CB_NON_ID_TRANSLITERATE;

    static bool usable(const generic_iconv_state *st)
    {
        // Hex restoration reads ahead of the character and writes raw bytes
        // (after which the writer owes a designation); pending incs of an
        // earlier call come first; captured replay bytes belong to the
        // character the per-character path reads next.
        return !(st->behavior & GENERAL_BITS) && st->hex_buf_len == 0 &&
               st->compose_buf_len == 0 && !st->raw_byte_written && st->raw_bytes_len == 0 &&
               static_cast<const unicode_udata *>(st->from_enc_udata)->_endian_set;
    }

    // Units that the writer turns into their own low bytes, one each:
    // 0x01..0x7F but SO, SI and ESC (which have no form) and, when `lf_ends`,
    // the line feed (which makes the next character owe a designation). NUL
    // is left to the single-unit path, which knows the one-shot entry's rule.
    static constexpr bool plain_ascii(unsigned u, bool lf_ends)
    {
        return u - 1 < 0x7F && u != SO && u != SI && u != ESC && !(lf_ends && u == LF);
    }

    // Which of eight units are not plain ASCII: bit 2k + 1 for unit k.
    static inline __attribute__((always_inline)) unsigned not_plain_ascii8(__m128i v, bool lf_ends)
    {
        // A unit of 0x80 or more sets its high byte's top bit once 0x7F80 is
        // added with saturation.
        __m128i bad = _mm_adds_epu16(v, _mm_set1_epi16(0x7F80));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_setzero_si128()));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_set1_epi16(SO)));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_set1_epi16(SI)));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_set1_epi16(ESC)));
        if (lf_ends)
            bad = _mm_or_si128(bad, _mm_cmpeq_epi16(v, _mm_set1_epi16(LF)));
        return (unsigned)_mm_movemask_epi8(bad) & 0xAAAA;
    }

    static unsigned load_unit(const unsigned char *p) { return (unsigned)p[1] << 8 | p[0]; }

    // Plain ASCII eight units a step, for as long as the input holds eight
    // and the room eight bytes; stops before the first unit that is not
    // plain ASCII (with the line feed among them when `lf_ends`) and writes
    // no byte beyond it. Returns whether it stopped at such a unit.
    static inline __attribute__((always_inline)) bool
    ascii8_run(const unsigned char *&in, unsigned char *&out, const unsigned char *in_end,
               const unsigned char *out_end, bool lf_ends)
    {
        while ((uintptr_t)in + 16 <= (uintptr_t)in_end &&
               (uintptr_t)out + 8 <= (uintptr_t)out_end) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
            const __m128i bytes = _mm_packus_epi16(v, v);
            const unsigned bad = not_plain_ascii8(v, lf_ends);
            if (bad == 0) {
                _mm_storel_epi64(reinterpret_cast<__m128i *>(out), bytes);
                in += 16;
                out += 8;
                continue;
            }
            // The units before the first that is not plain ASCII, and no
            // byte beyond them.
            const unsigned k = (unsigned)__builtin_ctz(bad) / 2;
            uint64_t b = (uint64_t)_mm_cvtsi128_si64(bytes);
            for (unsigned i = 0; i < k; i++, b >>= 8)
                out[i] = (unsigned char)b;
            in += 2 * k;
            out += k;
            return true;
        }
        return false;
    }
    // The two code bytes of an SO-set character's entry, as they stand: the
    // entry holds them in output order for a little-endian store.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    static void store_code(unsigned char *p, uint32_t c)
    {
        const uint16_t code = (uint16_t)c;
        memcpy(p, &code, 2);
    }

    template <class Source, class Target>
    static void run(generic_iconv_state *st, Source &, Target &tgt, const char *&in_,
                    size_t &inleft, unsigned char *&out_, size_t &outleft)
    {
        const unsigned char *const in0 = reinterpret_cast<const unsigned char *>(in_);
        const unsigned char *in = in0;
        const unsigned char *const in_end = in + (inleft & ~(size_t)1);  // whole units
        unsigned char *out = out_;
        unsigned char *const out_end = out + outleft;
        iso2022cn_udata *w = tgt.u;
        const bool discard_non_id = st->behavior & CB_NON_ID_DISCARD;
        const bool other_non_id = st->behavior & NON_ID_OTHER;
        size_t non_identical = 0;

        // The writer's state, unpacked into registers for the run. The
        // output stage snapshots the state before each character's output;
        // for the last character output here that is `before` when it
        // changed the state (its input ended at `changed_in`), else the
        // state as it is. `output_in` is where the input of the last
        // character with an output run ended, null while there is none.
        iso2022cn_writer_regs r = {w->curr_states._shift, w->curr_states._newline,
                                   w->curr_states._out_cs};
        iso2022cn_writer_regs before = r;
        const unsigned char *changed_in = nullptr;
        const unsigned char *output_in = nullptr;

        // The loop stops when the output is full, even before input that
        // would write nothing: so does the run.
        while (in != in_end && out != out_end) {
            // A shift that is neither SI nor SO (a caller's state) is the
            // writer body's to bring back to one of them.
            if (r._shift != SHIFT_SI && r._shift != SHIFT_SO)
                goto one_char;
            if (r._shift == SHIFT_SO) {
                // In SO with the set's designation good for this line: the
                // writer's first case, two code bytes a character, and its
                // switch to another SO set without a shift.
                if (r._newline || !cs_is_so_set(r._out_cs))
                    goto one_char;
            in_so:
                unsigned so_cs = r._out_cs;
                uint32_t flag = iso2022cn_so_flag(so_cs);
                const unsigned char *const start = in;
                const uintptr_t in_end_4 = (uintptr_t)in_end - 4;
                const uintptr_t out_end_18 = (uintptr_t)out_end - 18;
                for (;;) {
                    uint32_t c = 0;
                    // Two characters a step where the input holds two and the
                    // room twice the longest sequence of the cases below (a
                    // line feed and the next line's designation, nine bytes).
                    // Input and output advance alike, two bytes a character,
                    // so one offset serves both and one bound checks both.
                    const ptrdiff_t in_last = (ptrdiff_t)(in_end_4 - (uintptr_t)in);
                    const ptrdiff_t out_last = (ptrdiff_t)(out_end_18 - (uintptr_t)out);
                    const ptrdiff_t last = in_last < out_last ? in_last : out_last;
                    if (last >= 0) {
                        const unsigned char *p = in;
                        const unsigned char *const p_last = in + last;
                        uintptr_t to_out = (uintptr_t)out - (uintptr_t)in;
                        auto out_at = [to_out](const unsigned char *q) {
                            return reinterpret_cast<unsigned char *>((uintptr_t)q + to_out);
                        };
                        do {
                            c = iso2022cn_bmp_entry(load_unit(p));
                            const uint32_t c1 = iso2022cn_bmp_entry(load_unit(p + 2));
                            if (!(c & c1 & flag)) {
                                if (c & flag) {
                                    store_code(out_at(p), c);
                                    p += 2;
                                    c = c1;
                                }
                                out = out_at(p);
                                in = p;
                                goto another;
                            }
                            store_code(out_at(p), c);
                            store_code(out_at(p) + 2, c1);
                            p += 4;
                            // The output is addressed from the input pointer,
                            // one pointer stepping for both.
                            __asm__("" : "+r"(to_out));
                        } while (p <= p_last);
                        out = out_at(p);
                        in = p;
                    }
                    // Near the end of the input or the room: one at a time.
                    for (;;) {
                        if (in == in_end || out_end - out < 2)
                            goto so_done;
                        c = iso2022cn_bmp_entry(load_unit(in));
                        if (!(c & flag))
                            break;
                        store_code(out, c);
                        in += 2;
                        out += 2;
                    }
                another:
                    if (c & ISO2022CN_SO_FLAGS) {
                        // Another SO set: its designation, and SO stays.
                        if (out_end - out < 6)
                            break;
                        const unsigned cs = iso2022cn_entry_charset(c);
                        before = {SHIFT_SO, 0, so_cs};
                        memcpy(out, cs_prefix[cs], 4);
                        store_code(out + 4, c);
                        in += 2;
                        out += 6;
                        so_cs = cs;
                        flag = c & ISO2022CN_SO_FLAGS;
                        changed_in = in;
                        continue;
                    }
                    if (c != 0 && c < 0x10000) {
                        // ASCII: SI first (two bytes, which the room holds).
                        // Then the ASCII that follows, and the line feeds,
                        // by the writer's rules for ASCII under a set: a line
                        // feed makes the set owe its designation on the next
                        // line, where it goes before the first character,
                        // ASCII too. At an SO-set character, SO again (and
                        // its designation when owed or the set changed).
                        before = {SHIFT_SO, 0, so_cs};
                        out[0] = SI;
                        out[1] = (unsigned char)c;
                        in += 2;
                        out += 2;
                        unsigned nl = c == LF;
                        unsigned plain = 0;  // plain ASCII written in a row
                        r._shift = SHIFT_SI;
                        changed_in = in;
                        // The character after the ASCII: 0 when the input
                        // or the room ended first.
                        uint32_t c2 = 0;
                        for (;;) {
                            if (in == in_end) {
                                c2 = 0;
                                break;
                            }
                            const unsigned u = load_unit(in);
                            c2 = iso2022cn_bmp_entry(u);
                            if (c2 - 1 >= 0x7F)
                                break;  // not ASCII with a form of its own
                            if (nl) {
                                if (out_end - out < 5) {
                                    c2 = 0;
                                    break;
                                }
                                before = {SHIFT_SI, 1, so_cs};
                                memcpy(out, cs_prefix[so_cs], 4);
                                out[4] = (unsigned char)u;
                                out += 5;
                                nl = u == LF;
                                in += 2;
                                changed_in = in;
                            } else {
                                if (out == out_end) {
                                    c2 = 0;
                                    break;
                                }
                                *out++ = (unsigned char)u;
                                in += 2;
                                if (u == LF) {
                                    before = {SHIFT_SI, 0, so_cs};
                                    nl = 1;
                                    changed_in = in;
                                    plain = 0;
                                } else if (++plain == 3) {
                                    // A longer run of ASCII: eight at a time.
                                    ascii8_run(in, out, in_end, out_end, true);
                                }
                            }
                        }
                        if (!(c2 & ISO2022CN_SO_FLAGS)) {
                            r._newline = nl;
                            break;
                        }
                        {
                            const unsigned cs2 = iso2022cn_entry_charset(c2);
                            const bool designate = nl || cs2 != so_cs;
                            if (out_end - out < (designate ? 7 : 3)) {
                                r._newline = nl;
                                break;
                            }
                            before = {SHIFT_SI, nl, so_cs};
                            if (designate) {
                                memcpy(out, cs_prefix[cs2], 4);
                                out += 4;
                            }
                            out[0] = SO;
                            store_code(out + 1, c2);
                            out += 3;
                            so_cs = cs2;
                            flag = c2 & ISO2022CN_SO_FLAGS;
                            in += 2;
                            r._shift = SHIFT_SO;
                            r._newline = 0;
                            changed_in = in;
                            continue;
                        }
                    }
                    break;
                }
            so_done:
                r._out_cs = so_cs;
                if (in != start) {
                    output_in = in;
                    continue;
                }
                goto one_char;
            }

            // In SI.
        in_si:
            if (!r._newline || !cs_is_so_set(r._out_cs)) {
                // ASCII with no designation due: the bytes themselves (the
                // writer's second case), eight at a time where it can. A
                // line feed ends the run once a set was used, since it
                // changes what the next character owes.
                const bool lf_ends = r._out_cs != 0;
                const unsigned char *const start = in;
                if (ascii8_run(in, out, in_end, out_end, lf_ends))
                    goto ascii_done;
                while (in != in_end && out != out_end) {
                    const unsigned u = load_unit(in);
                    if (!plain_ascii(u, lf_ends))
                        break;
                    *out++ = (unsigned char)u;
                    in += 2;
                }
            ascii_done:
                if (in != start)
                    output_in = in;
                if (in == in_end || out == out_end)
                    break;
            }
            {
                const uint32_t c = iso2022cn_bmp_entry(load_unit(in));
                const unsigned cs = iso2022cn_entry_charset(c);
                const size_t room = (size_t)(out_end - out);
                if (cs_is_so_set(cs)) {
                    // An SO-set character after ASCII: its designation when
                    // the set changed or a line feed came since, then SO.
                    const bool designate = cs != r._out_cs || r._newline;
                    const size_t n = designate ? 7 : 3;
                    if (n > room)
                        goto one_char;  // E2BIG: the loop meets it and reports it
                    before = r;
                    if (designate) {
                        memcpy(out, cs_prefix[cs], 4);
                        out += 4;
                    }
                    out[0] = SO;
                    store_code(out + 1, c);
                    out += 3;
                    r = {SHIFT_SO, 0, cs};
                    in += 2;
                    changed_in = output_in = in;
                    if (in == in_end || out == out_end)
                        break;
                    goto in_so;
                } else if (c != 0 && cs == CS_ASCII && cs_is_so_set(r._out_cs)) {
                    // ASCII owing a designation (the first on a line after a
                    // set was used: the writer keeps the set designated on
                    // every line after it), or the line feed that makes it.
                    if (r._newline) {
                        if (room < 5)
                            goto one_char;
                        before = r;
                        memcpy(out, cs_prefix[r._out_cs], 4);
                        out[4] = (unsigned char)c;
                        out += 5;
                    } else {
                        before = r;
                        *out++ = (unsigned char)c;
                    }
                    r._newline = c == LF;
                    in += 2;
                    changed_in = output_in = in;
                    if (in == in_end || out == out_end)
                        break;
                    goto in_si;
                }
                goto one_char;
            }

        one_char:
            // One character by the reader's rules and the writer's own body:
            // what none of the cases above covers.
            {
                const unsigned u = load_unit(in);
                unsigned c;
                bool non_id = false;
                if (u == 0) {
                    // The one-shot entry ends a string at its NUL, or skips it.
                    if (st->via_iconvstr)
                        break;
                    c = GI_INC_NUL;
                } else {
                    c = iso2022cn_bmp_lookup(u);
                    if (c == 0) {
                        // A mark is dropped; a surrogate or noncharacter is
                        // illegal input, the loop's to handle.
                        if (u == 0xFEFF) {
                            in += 2;
                            continue;
                        }
                        if (ucs2_unit_is_illegal(u))
                            break;
                        // Unrepresentable: discarded, or the default "?";
                        // hex text and transliteration are the loop's.
                        if (discard_non_id) {
                            non_identical++;
                            in += 2;
                            output_in = in;  // an empty output run: state as it is
                            continue;
                        }
                        if (other_non_id)
                            break;
                        non_id = true;
                        c = GENERIC_UCS4_NON_ID_CHARS[0];
                    }
                }
                const iso2022cn_writer_regs prev = r;
                const ssize_t n = iso2022cn_write_char(st, r, c, out, (size_t)(out_end - out));
                if (n <= 0) {
                    st->_errno = 0;  // E2BIG: the loop meets it again and reports it
                    break;
                }
                out += n;
                in += 2;
                before = prev;
                changed_in = output_in = in;
                if (non_id)
                    non_identical++;
            }
        }

        iso2022cn_states &cur = w->curr_states;
        cur._shift = r._shift & 0xF;
        cur._newline = r._newline & 0xF;
        cur._out_cs = r._out_cs & 0xFF;
        if (output_in != nullptr) {
            const iso2022cn_writer_regs &snap = output_in == changed_in ? before : r;
            iso2022cn_states &saved = w->saved_states;
            saved = cur;
            saved._shift = snap._shift & 0xF;
            saved._newline = snap._newline & 0xF;
            saved._out_cs = snap._out_cs & 0xFF;
        }
        st->num_non_identical += non_identical;
        inleft -= (size_t)(in - in0);
        outleft = (size_t)(out_end - out);
        in_ = reinterpret_cast<const char *>(in);
        out_ = out;
    }
};

#endif
