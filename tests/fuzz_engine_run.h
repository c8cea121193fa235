// The call loop of the engine-level fuzz targets: a text converted with a
// fixed room per call, its input given up to a cut first, checking after
// every call that the pointers and counts agree and that nothing is written
// past the room. Any failure aborts.
#ifndef FUZZ_ENGINE_RUN_H
#define FUZZ_ENGINE_RUN_H

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "generic_iconv/generic_iconv.h"

#define CHECK(c) ((c) ? (void)0 : abort())

using conversion_loop = size_t (*)(generic_iconv_state *, const char **, size_t *, char **,
                                   size_t *);

// A state of the engine for a pair of descriptors, as the entry points make
// one, with the behaviour word set; and its end.
inline generic_iconv_state *open_engine_state(const encoding_desc *from, const encoding_desc *to,
                                              int behavior)
{
    auto *st = static_cast<generic_iconv_state *>(calloc(1, sizeof(generic_iconv_state)));
    CHECK(st != nullptr);
    st->from_enc = from;
    st->to_enc = to;
    CHECK(_generic_iconv_open(st) == 1);
    st->behavior = behavior;
    return st;
}

inline void close_engine_state(generic_iconv_state *st)
{
    _generic_iconv_close(st);
    free(st);
}

struct run_result {
    std::string out;
    std::vector<size_t> errors;        // input positions, with the error in the low bits
    std::vector<size_t> out_at_error;  // output length at each error
};

// Converts text on st with `room` bytes of output per call, the input given
// up to `cut` first; skips `skip` bytes after EILSEQ as a caller would, and
// stops at EINVAL at the end. A room too small for the next character is
// doubled for one call, up to max_room; every call writes whole units of
// `unit` bytes. The closing reset is the caller's.
inline void convert_calls(conversion_loop loop, generic_iconv_state *st, const std::string &text,
                          size_t room, size_t cut, size_t skip, size_t max_room, size_t unit,
                          run_result &r)
{
    size_t pos = 0, limit = cut;
    size_t this_room = room;
    std::vector<char> buf;
    for (int calls = 0;; calls++) {
        CHECK(calls < 100000);
        if (pos == limit && limit < text.size()) {
            limit = text.size();
            continue;
        }
        if (pos == text.size())
            break;
        buf.assign(this_room + 16, '\x5A');
        const char *in = text.data() + pos;
        size_t inleft = limit - pos;
        char *out = buf.data();
        size_t outleft = this_room;
        errno = 0;
        size_t ret = loop(st, &in, &inleft, &out, &outleft);
        int err = ret == (size_t)-1 ? errno : 0;
        size_t used = (size_t)(in - (text.data() + pos));
        size_t written = (size_t)(out - buf.data());
        CHECK(used + inleft == limit - pos);
        CHECK(written + outleft == this_room);
        CHECK(written % unit == 0);
        for (size_t i = this_room; i < this_room + 16; i++)
            CHECK(buf[i] == '\x5A');
        r.out.append(buf.data(), written);
        pos += used;
        if (err == 0) {
            this_room = room;
        } else if (err == E2BIG) {
            // Nothing fits: the next character needs more room, never more
            // than what one character can become.
            this_room = written == 0 && used == 0 ? this_room * 2 : room;
            CHECK(this_room <= max_room);
        } else if (err == EINVAL && limit < text.size()) {
            limit = text.size();
        } else {
            CHECK(err == EILSEQ || err == EINVAL);
            r.errors.push_back(pos << 2 | (err == EILSEQ));
            r.out_at_error.push_back(r.out.size());
            if (err == EINVAL)
                break;
            pos = pos + skip < text.size() ? pos + skip : text.size();
            if (limit < pos)
                limit = pos;
        }
    }
}

#endif
