// The front ends of iconv-cn that use the C library's iconv: UTF-8 input is
// decoded to UCS-2LE before the module, and the module's UCS-2LE output is
// encoded as UTF-8 after it.
#include <errno.h>
#include <string.h>

#include <initializer_list>

#include "cli/cli.h"

namespace cli {

namespace {

size_t utf8_length(unsigned c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : c < 0x200000 ? 4 : c < 0x4000000 ? 5 : 6;
}

unsigned load_le32(const unsigned char *p) {
    return static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8 |
           static_cast<unsigned>(p[2]) << 16 | static_cast<unsigned>(p[3]) << 24;
}

// Malformed UTF-8 under an illegal-input option: the module never sees
// those bytes, so what it would write for illegal input is fed to it as
// text: nothing, "?", or "IL--XX" for each byte.
feed_result feed_illegal_utf8(session *s, const unsigned char *bytes, size_t n) {
    ++s->illegal;
    if (s->opt.behavior & CB_ILLEGAL_DISCARD) {
        return feed_result::done;
    }
    static const char digits[] = "0123456789ABCDEF";
    char text[2 * 6 * 6];
    size_t len = 0;
    auto put = [&](char c) {
        text[len++] = c;
        text[len++] = 0;
    };
    if (s->opt.behavior & CB_REPLACE_INVALID) {
        put('?');
    } else {
        for (size_t i = 0; i < n && i < 6; ++i) {
            for (char c : {'I', 'L', '-', '-', digits[bytes[i] >> 4], digits[bytes[i] & 15]}) {
                put(c);
            }
        }
    }
    size_t used = 0;
    return feed(s, text, len, &used);
}

}  // namespace

// Feeds one buffer of UTF-8 to the module: decoded by the C library to
// UCS-4 a step at a time, narrowed to UCS-2LE (U+FFFD for what UCS-2 cannot
// hold, which the module replaces like any unrepresentable character). An
// error position is given back in input bytes: the step's UCS-4 is kept, and
// the UTF-8 lengths of its characters lead from the step's start to the
// character where the conversion stopped.
feed_result feed_utf8(session *s, const char *in, size_t len, size_t *consumed) {
    const char *p = in;
    size_t left = len;
    while (left > 0) {
        const char *step = p;
        char *q = reinterpret_cast<char *>(s->ucs4);
        size_t room = sizeof s->ucs4;
        size_t r = iconv(s->utf8_cd, const_cast<char **>(&p), &left, &q, &room);
        int e = r == static_cast<size_t>(-1) ? errno : 0;
        size_t chars = static_cast<size_t>(q - reinterpret_cast<char *>(s->ucs4)) / 4;
        // The decoder also takes the old 5- and 6-byte forms, up to
        // 0x7FFFFFFF; UTF-8 ends at U+10FFFF, so those are illegal input.
        bool beyond_unicode = false;
        for (size_t i = 0; i < chars; ++i) {
            unsigned c = load_le32(s->ucs4 + 4 * i);
            if (c > 0x10FFFF) {
                chars = i;
                beyond_unicode = true;
                break;
            }
            if (c > 0xFFFF) {
                c = 0xFFFD;
            }
            s->ucs2[2 * i] = static_cast<char>(c & 0xFF);
            s->ucs2[2 * i + 1] = static_cast<char>(c >> 8);
        }
        size_t used = 0;
        feed_result fr = feed(s, s->ucs2, 2 * chars, &used);
        if (fr == feed_result::done && beyond_unicode && (s->opt.behavior & ILLEGAL_HANDLING)) {
            // Skip the overlong form as one illegal sequence and go on after it.
            const char *bad = step;
            for (size_t i = 0; i < chars; ++i) {
                bad += utf8_length(load_le32(s->ucs4 + 4 * i));
            }
            size_t n = utf8_length(load_le32(s->ucs4 + 4 * chars));
            fr = feed_illegal_utf8(s, reinterpret_cast<const unsigned char *>(bad), n);
            if (fr != feed_result::done) {
                *consumed = static_cast<size_t>(bad - in);
                return feed_result::failed;
            }
            p = bad + n;
            left = len - static_cast<size_t>(p - in);
            continue;
        }
        if (fr != feed_result::done || beyond_unicode) {
            size_t at = static_cast<size_t>(step - in);
            for (size_t i = 0; i < used / 2; ++i) {
                at += utf8_length(load_le32(s->ucs4 + 4 * i));
            }
            *consumed = at;
            // Whole UCS-2 units never end incomplete; anything else is the module's failure.
            if (fr == feed_result::unrepresentable) {
                return fr;
            }
            return fr == feed_result::done || fr == feed_result::illegal ? feed_result::illegal
                                                                          : feed_result::failed;
        }
        *consumed = static_cast<size_t>(p - in);
        if (e == EILSEQ && (s->opt.behavior & ILLEGAL_HANDLING)) {
            // One byte at a time is the illegal sequence, as the decoder
            // resynchronises at the next one.
            if (feed_illegal_utf8(s, reinterpret_cast<const unsigned char *>(p), 1) !=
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
            fprintf(stderr, "%s: cannot decode UTF-8: %s\n", PROG, strerror(e));
            return feed_result::failed;
        }
    }
    *consumed = static_cast<size_t>(p - in);
    return feed_result::done;
}

bool encode_utf8_output(output_stream *out, const char **bytes, size_t *n) {
    // The module writes whole UCS-2 units of characters, so all of it converts.
    char *in = out->buf;
    size_t inleft = out->len;
    char *o = out->utf8;
    size_t room = sizeof out->utf8;
    if (iconv(out->to_utf8, &in, &inleft, &o, &room) == static_cast<size_t>(-1)) {
        fprintf(stderr, "%s: cannot encode the output as UTF-8: %s\n", PROG, strerror(errno));
        return false;
    }
    *bytes = out->utf8;
    *n = static_cast<size_t>(o - out->utf8);
    return true;
}

}  // namespace cli
