// Opens engine states on any pair of descriptors, bypassing a module's glue.
#ifndef TESTS_ENGINE_FIXTURE_H
#define TESTS_ENGINE_FIXTURE_H

#include <stdlib.h>

#include <string>

#include "chunking.h"
#include "generic_iconv/generic_iconv.h"

// Makes engine states for tests by hand: a zeroed state gets its two descriptors before the
// engine's open, which is passed nothing else. Tests then use it directly through convert_once, or
// through a converter whose callbacks carry it as an untyped handle, until close_state ends it.
inline generic_iconv_state *open_state(const encoding_desc *from, const encoding_desc *to,
                                       int behavior = 0)
{
    auto *st = static_cast<generic_iconv_state *>(calloc(1, sizeof(generic_iconv_state)));
    st->from_enc = from;
    st->to_enc = to;
    if (!_generic_iconv_open(st)) {
        _generic_iconv_close(st);
        free(st);
        return nullptr;
    }
    // Set after the open, which therefore runs with the zero left by calloc.
    st->behavior = behavior;
    return st;
}

inline void close_state(generic_iconv_state *st)
{
    _generic_iconv_close(st);
    free(st);
}

inline converter engine_converter(const encoding_desc *from, const encoding_desc *to,
                                  int behavior = 0)
{
    converter c;
    // Captures by copy, so the converter may outlive this call; the descriptors themselves must
    // outlive it.
    c.open = [=]() -> void * { return open_state(from, to, behavior); };
    c.conv = [](void *cd, const char **in, size_t *inleft, char **out, size_t *outleft) {
        return _generic_iconv(static_cast<generic_iconv_state *>(cd), in, inleft, out, outleft);
    };
    c.close = [](void *cd) { close_state(static_cast<generic_iconv_state *>(cd)); };
    return c;
}

// The result of one conversion call on a fresh state.
struct one_call {
    std::string out;
    size_t ret;
    int err;
    size_t consumed;
};

// Sends no reset and leaves st open, so pending output stays unwritten and the caller still closes
// the state.
inline one_call convert_once(generic_iconv_state *st, const std::string &in, size_t room)
{
    std::string buf(room, '\0');
    const char *ip = in.data();
    size_t inleft = in.size();
    char *op = buf.data();
    size_t outleft = room;
    errno = 0;
    size_t ret = _generic_iconv(st, &ip, &inleft, &op, &outleft);
    // With room 16 and outleft 10, the first 6 bytes are kept.
    one_call r{buf.substr(0, room - outleft), ret, ret == (size_t)-1 ? errno : 0,
               (size_t)(ip - in.data())};
    EXPECT_EQ(inleft, in.size() - r.consumed);
    return r;
}

#endif
