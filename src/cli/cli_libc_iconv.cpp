// The front ends of iconv-cn that use the C library's iconv, for encodings
// that have no module of their own (GBK, Big5, EUC-TW, GB 18030, UTF-16 with
// a byte-order mark, ...): their input is decoded by the C library and given
// to the UTF-8 module, and the UTF-8 module's output is encoded by the C
// library on its way out. UTF-8, UTF-16LE and UCS-2LE go through their own
// modules and never through here.
#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <string.h>

#include <initializer_list>

#include "cli/cli.h"

namespace cli {

namespace {

size_t utf8_length(unsigned c)
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

unsigned load_le32(const unsigned char *p)
{
    return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8 |
           static_cast<unsigned>(p[2]) << 16 | static_cast<unsigned>(p[3]) << 24;
}

char *put_utf8(char *o, unsigned c)
{
    unsigned char *u = reinterpret_cast<unsigned char *>(o);
    switch (utf8_length(c)) {
    case 1:
        u[0] = static_cast<unsigned char>(c);
        return o + 1;
    case 2:
        u[0] = static_cast<unsigned char>(0xC0 | c >> 6);
        u[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return o + 2;
    case 3:
        u[0] = static_cast<unsigned char>(0xE0 | c >> 12);
        u[1] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
        u[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return o + 3;
    default:
        u[0] = static_cast<unsigned char>(0xF0 | c >> 18);
        u[1] = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
        u[2] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
        u[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return o + 4;
    }
}

// Illegal input under an illegal-input option: the module never sees those
// bytes, so what it would write for illegal input is fed to it as UTF-8
// text: nothing, "?", or "IL--XX" for each byte.
feed_result feed_illegal_bytes(session *s, const unsigned char *bytes, size_t n)
{
    ++s->illegal;
    if (s->opt.behavior & CB_ILLEGAL_DISCARD) {
        return feed_result::done;
    }
    static const char digits[] = "0123456789ABCDEF";
    char text[6 * 6];
    size_t len = 0;
    if (s->opt.behavior & CB_REPLACE_INVALID) {
        text[len++] = '?';
    } else {
        for (size_t i = 0; i < n && i < 6; ++i) {
            for (char c : {'I', 'L', '-', '-', digits[bytes[i] >> 4], digits[bytes[i] & 15]}) {
                text[len++] = c;
            }
        }
    }
    size_t used = 0;
    return feed(s, text, len, &used);
}

// Where the step's character `chars` began in the input at `step`: the
// second descriptor decodes the step afresh with room for that many
// characters only.
size_t input_offset(session *s, const char *step, size_t step_len, size_t chars)
{
    iconv(s->pos_cd, nullptr, nullptr, nullptr, nullptr);
    char *p = const_cast<char *>(step);
    size_t left = step_len;
    char *q = reinterpret_cast<char *>(s->ucs4);
    size_t room = 4 * chars;
    iconv(s->pos_cd, &p, &left, &q, &room);
    return static_cast<size_t>(p - step);
}

}  // namespace

const char *locale_encoding()
{
    // Only the character type: messages and numbers stay as they are.
    setlocale(LC_CTYPE, "");
    const char *codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || codeset[0] == '\0' || strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
        strcasecmp(codeset, "ASCII") == 0 || strcasecmp(codeset, "US-ASCII") == 0) {
        return ASCII_LOCALE_FROM;
    }
    return codeset;
}

// Feeds one buffer of the input encoding to the UTF-8 module: decoded by the
// C library to UCS-4 a step at a time, written as UTF-8. An error position is
// given back in input bytes: the UTF-8 lengths of the step's characters lead
// to the character where the module stopped, and the step decoded afresh up
// to it gives its place in the input.
feed_result feed_libc(session *s, const char *in, size_t len, size_t *consumed)
{
    const char *p = in;
    size_t left = len;
    while (left > 0) {
        const char *step = p;
        const size_t step_left = left;
        char *q = reinterpret_cast<char *>(s->ucs4);
        size_t room = sizeof s->ucs4;
        size_t r = iconv(s->in_cd, const_cast<char **>(&p), &left, &q, &room);
        int e = r == static_cast<size_t>(-1) ? errno : 0;
        const size_t chars = static_cast<size_t>(q - reinterpret_cast<char *>(s->ucs4)) / 4;
        char *u = s->utf8;
        size_t good = chars;
        for (size_t i = 0; i < chars; ++i) {
            const unsigned c = load_le32(s->ucs4 + 4 * i);
            // What no Unicode form holds: illegal, as from a module.
            if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
                good = i;
                break;
            }
            u = put_utf8(u, c);
        }
        size_t used = 0;
        feed_result fr = feed(s, s->utf8, static_cast<size_t>(u - s->utf8), &used);
        if (fr == feed_result::done && good < chars) {
            const size_t at = input_offset(s, step, step_left, good);
            const size_t next = input_offset(s, step, step_left, good + 1);
            if (s->opt.behavior & ILLEGAL_HANDLING) {
                fr = feed_illegal_bytes(s, reinterpret_cast<const unsigned char *>(step + at),
                                        next - at);
                if (fr != feed_result::done) {
                    *consumed = static_cast<size_t>(step - in) + at;
                    return feed_result::failed;
                }
                p = step + next;
                left = step_left - next;
                iconv(s->in_cd, nullptr, nullptr, nullptr, nullptr);
                continue;
            }
            *consumed = static_cast<size_t>(step - in) + at;
            return feed_result::illegal;
        }
        if (fr != feed_result::done) {
            size_t done = 0, n = 0;
            while (done < used) {
                done += utf8_length(load_le32(s->ucs4 + 4 * n));
                ++n;
            }
            *consumed = static_cast<size_t>(step - in) + input_offset(s, step, step_left, n);
            // Whole characters never end incomplete; anything else is the
            // module's failure.
            if (fr == feed_result::unrepresentable || fr == feed_result::illegal) {
                return fr;
            }
            return fr == feed_result::incomplete ? feed_result::illegal : feed_result::failed;
        }
        *consumed = static_cast<size_t>(p - in);
        if (e == EILSEQ && (s->opt.behavior & ILLEGAL_HANDLING)) {
            // One byte at a time is the illegal sequence, as the decoder
            // resynchronises at the next one.
            if (feed_illegal_bytes(s, reinterpret_cast<const unsigned char *>(p), 1) !=
                feed_result::done) {
                return feed_result::failed;
            }
            ++p;
            --left;
            continue;
        }
        if (e == EILSEQ) {
            return feed_result::illegal;
        }
        if (e == EINVAL) {
            return feed_result::incomplete;
        }
        if (e != 0 && e != E2BIG) {
            fprintf(stderr, "%s: cannot decode %s: %s\n", PROG, s->in_form, strerror(e));
            return feed_result::failed;
        }
    }
    *consumed = static_cast<size_t>(p - in);
    return feed_result::done;
}

bool encode_libc_output(output_stream *out, const char **bytes, size_t *n)
{
    // The module writes whole characters of UTF-8, so all of it decodes; a
    // character the output encoding lacks is handled as the module handles
    // one ISO-2022-CN lacks, and counted.
    char *in = out->buf;
    size_t inleft = out->len;
    char *o = out->encoded;
    size_t room = sizeof out->encoded;
    while (inleft > 0) {
        if (iconv(out->from_utf8, &in, &inleft, &o, &room) != static_cast<size_t>(-1)) {
            break;
        }
        if (errno != EILSEQ) {
            fprintf(stderr, "%s: cannot encode the output as %s: %s\n", PROG, out->form,
                    strerror(errno));
            return false;
        }
        const unsigned char b0 = static_cast<unsigned char>(in[0]);
        const size_t len = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        if (out->strict) {
            unsigned c = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
            for (size_t i = 1; i < len && i < inleft; ++i) {
                c = c << 6 | (static_cast<unsigned char>(in[i]) & 0x3F);
            }
            fprintf(stderr, "%s: cannot convert the character U+%04X to %s\n", PROG, c, out->form);
            return false;
        }
        ++out->lacked;
        char text[6 * 4];
        size_t tlen = 0;
        if (out->behavior & CB_NON_ID_REPLACE_HEX) {
            static const char digits[] = "0123456789ABCDEF";
            for (size_t i = 0; i < len; ++i) {
                const unsigned char b = static_cast<unsigned char>(in[i]);
                for (char c : {'N', 'I', '-', '-', digits[b >> 4], digits[b & 15]}) {
                    text[tlen++] = c;
                }
            }
        } else if (!(out->behavior & CB_NON_ID_DISCARD)) {
            text[tlen++] = '?';
        }
        in += len;
        inleft -= len;
        char *t = text;
        if (tlen > 0 && iconv(out->from_utf8, &t, &tlen, &o, &room) == static_cast<size_t>(-1)) {
            fprintf(stderr, "%s: cannot encode the output as %s: %s\n", PROG, out->form,
                    strerror(errno));
            return false;
        }
    }
    *bytes = out->encoded;
    *n = static_cast<size_t>(o - out->encoded);
    return true;
}

}  // namespace cli
