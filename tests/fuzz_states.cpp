// Fuzz target: the reader, the writer and both modules' runs started from
// any state at all. The first twelve bytes are the ISO-2022-CN udata's live
// record, every bit pattern of it (the bridge's mbstate_t carries a subset);
// then a byte for the direction, the behaviour word and the writer's
// raw-byte flags, a byte for the output room; the rest is the text. Each of
// the pair's three loops (the engine through the descriptors, the module's
// loop per character and with its run) converts the text from that state in
// one call and then resets with output; all three must give the same
// results, bytes and states. Any difference aborts.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "encodings/ISO2022-CN.h"
#include "encodings/UCS-2.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/generic_iconv_loop.h"
#include "pairs/ISO2022-CN%UCS-2LE/iso2022cn_ucs2le_loop.h"
#include "pairs/UCS-2LE%ISO2022-CN/ucs2le_iso2022cn_loop.h"

namespace {

using loop_fn = size_t (*)(generic_iconv_state *, const char **, size_t *, char **, size_t *);

const int BEHAVIORS[] = {
    0,
    CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD,
    CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX,
    CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX,
    CB_REPLACE_INVALID,
    CB_ILLEGAL_RESTORE_HEX | CB_ILLEGAL_REPLACE_HEX,
    CB_NON_ID_DISCARD,
    CB_ILLEGAL_DISCARD,
};

struct run_result {
    size_t ret, consumed;
    int err;
    std::string out;
    iso2022cn_states curr, saved;
    int raw;
};

run_result run(loop_fn fn, bool reverse, int behavior, const iso2022cn_states &s, int raw,
               const std::string &text, size_t room)
{
    generic_iconv_state *st =
        static_cast<generic_iconv_state *>(calloc(1, sizeof(generic_iconv_state)));
    st->from_enc = reverse ? &iso2022cn_desc : &ucs2le_desc;
    st->to_enc = reverse ? &ucs2le_desc : &iso2022cn_desc;
    if (!_generic_iconv_open(st))
        abort();
    st->behavior = behavior;
    iso2022cn_udata *u =
        static_cast<iso2022cn_udata *>(reverse ? st->from_enc_udata : st->to_enc_udata);
    u->curr_states = s;
    u->saved_states = s;
    if (!reverse)
        st->raw_byte_written = raw;
    run_result r{};
    // Each room its own allocation, so that a write past it is seen.
    char *buf = static_cast<char *>(malloc(room ? room : 1));
    const char *in = text.data();
    size_t inleft = text.size();
    char *o = buf;
    size_t left = room;
    errno = 0;
    r.ret = fn(st, &in, &inleft, &o, &left);
    r.err = r.ret == (size_t)-1 ? errno : 0;
    r.consumed = (size_t)(in - text.data());
    if ((size_t)(o - buf) + left != room || r.consumed + inleft != text.size())
        abort();
    r.out.assign(buf, o);
    free(buf);
    char reset[64];
    o = reset;
    left = sizeof reset;
    fn(st, nullptr, nullptr, &o, &left);
    r.out.append(reset, o);
    r.curr = u->curr_states;
    r.saved = u->saved_states;
    r.raw = st->raw_byte_written;
    _generic_iconv_close(st);
    free(st);
    return r;
}

bool same(const run_result &a, const run_result &b)
{
    return a.ret == b.ret && a.consumed == b.consumed && a.err == b.err && a.out == b.out &&
           memcmp(&a.curr, &b.curr, sizeof a.curr) == 0 && a.raw == b.raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(iso2022cn_states) + 2 || size > 2048)
        return 0;
    iso2022cn_states s;
    memcpy(&s, data, sizeof s);
    const unsigned sel = data[sizeof s];
    const size_t room = data[sizeof s + 1] % 64 == 63 ? 8192 : data[sizeof s + 1] % 64;
    const std::string text(reinterpret_cast<const char *>(data + sizeof s + 2),
                           size - sizeof s - 2);
    const bool reverse = sel & 1;
    const int behavior = BEHAVIORS[(sel >> 1) % 8];
    const int raw = (int)(sel >> 4) & 7;
    const loop_fn fns[3] = {
        generic_iconv_by_descriptors,
        reverse ? iso2022cn_ucs2le_iconv_per_char : ucs2le_iso2022cn_iconv_per_char,
        reverse ? iso2022cn_ucs2le_iconv : ucs2le_iso2022cn_iconv,
    };
    const run_result first = run(fns[0], reverse, behavior, s, raw, text, room);
    for (int k = 1; k < 3; k++)
        if (!same(first, run(fns[k], reverse, behavior, s, raw, text, room)))
            abort();
    return 0;
}
