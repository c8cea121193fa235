// The driver of the fuzz targets that attack a module through its entry
// points, as a host calls them: an open with any behaviour word, then any
// sequence of conversion calls with any cuts and rooms (0 included), control
// requests of every code, valid or not, resets with and without output, and
// one-shot calls with any flag and room. The target links one module's glue
// (which defines _icv_open) with the engine and the common entry points.
//
// Input layout: two bytes of behaviour word, a byte that says how the state
// is opened and how many operation bytes follow, the operations, the text.
//
// After every call: the pointers and counts agree, nothing is written past
// the room, a successful call returns the state's non-identical count, and
// E2BIG comes only when the next character does not fit in the room that is
// left: the first call that gets further writes more than that. Any failure
// aborts.
#ifndef FUZZ_MODULE_DRIVER_H
#define FUZZ_MODULE_DRIVER_H

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/iconv_common_impl.h"

namespace fuzz_module {

#define CHECK(c) ((c) ? (void)0 : abort())

constexpr size_t GUARD = 16;

// What differs between the two directions.
struct direction {
    // Bytes a caller skips after illegal input (a UCS-2 unit); 0: the caller
    // gives up the text there.
    size_t skip_after_illegal;
    // More than any one character can become, reset included.
    size_t ample_room;
};

// ISO-2022-CN as the writer may write it: 7-bit bytes; ESC only in a
// designation of G1 (A, G, E), G2 (H) or G3 (I to V), or a single shift
// (N, O) followed by two code bytes; two code bytes at a time in SO; SI at
// the end of the text.
inline bool iso2022cn_well_formed(const std::string &s)
{
    bool so = false;
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = (unsigned char)s[i];
        if (b >= 0x80)
            return false;
        if (b == 0x1B) {
            if (i + 1 < s.size() && (s[i + 1] == 'N' || s[i + 1] == 'O')) {
                if (i + 3 >= s.size() || s[i + 2] < 0x21 || s[i + 2] > 0x7E || s[i + 3] < 0x21 ||
                    s[i + 3] > 0x7E)
                    return false;
                i += 4;
                continue;
            }
            if (i + 3 >= s.size() || s[i + 1] != '$')
                return false;
            const char g = s[i + 2], f = s[i + 3];
            if (!((g == ')' && (f == 'A' || f == 'G' || f == 'E')) || (g == '*' && f == 'H') ||
                  (g == '+' && f >= 'I' && f <= 'V')))
                return false;
            i += 4;
            continue;
        }
        if (b == 0x0E) {
            so = true;
            i++;
            continue;
        }
        if (b == 0x0F) {
            so = false;
            i++;
            continue;
        }
        if (so) {
            if (i + 1 >= s.size() || b < 0x21 || b > 0x7E || s[i + 1] < 0x21 || s[i + 1] > 0x7E)
                return false;
            i += 2;
            continue;
        }
        i++;
    }
    return !so;
}

struct call_result {
    size_t ret;
    int err;
    size_t used;
    std::string out;
};

// One conversion call (or a reset, when in is null) with `room` bytes of
// output and a guard zone behind it.
inline call_result call(void *cd, const char *in, size_t inleft, size_t room,
                        bool reset_with_output)
{
    std::string buf(room + GUARD, '\x5A');
    char *out = buf.data();
    size_t outleft = room;
    const char *ip = in;
    size_t il = inleft;
    errno = 0;
    size_t ret;
    if (in)
        ret = _icv_iconv(cd, &ip, &il, &out, &outleft);
    else if (reset_with_output)
        ret = _icv_iconv(cd, nullptr, nullptr, &out, &outleft);
    else
        ret = _icv_iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const int err = ret == (size_t)-1 ? errno : 0;
    const size_t written = (size_t)(out - buf.data());
    CHECK(written + outleft == room);
    for (size_t i = room; i < room + GUARD; i++)
        CHECK(buf[i] == '\x5A');
    const size_t used = in ? (size_t)(ip - in) : 0;
    if (in)
        CHECK(used + il == inleft);
    // A conversion call returns the count of the state; a reset returns 0
    // and leaves the count of the last call.
    if (in && ret != (size_t)-1)
        CHECK(ret == static_cast<generic_iconv_state *>(cd)->num_non_identical);
    return {ret, err, used, buf.substr(0, written)};
}

// After E2BIG with `left` bytes of the room unused: the same call (or reset)
// with ever more room until it gets further, which must take more than
// `left` bytes; adds what it writes to out and returns its result.
inline call_result until_it_fits(const direction &dir, void *cd, const char *in, size_t inleft,
                                 size_t left, std::string &out)
{
    for (size_t room = left + 1;; room *= 2) {
        CHECK(room <= 2 * dir.ample_room);
        const call_result c = call(cd, in, inleft, room, true);
        out += c.out;
        if (c.err == E2BIG && c.used == 0 && c.out.empty())
            continue;
        CHECK(c.out.size() > left);
        return c;
    }
}

constexpr int RESTORE_HEX = CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX;

struct run_result {
    std::string out;  // the whole output, closing reset included
    bool cut_off;     // a reset without output dropped the shift state as it stood
    bool raw_bytes;   // hex restoration was asked for at some point
};

// The text converted call by call: the cuts and rooms that the operations
// name, with or without their control requests and resets.
inline run_result run(const direction &dir, int behavior, bool by_request, const uint8_t *ops,
                      size_t n_ops, const std::string &text, bool with_requests)
{
    void *cd;
    if (by_request) {
        cd = _icv_open();
        CHECK(cd != (void *)-1);
        int b = behavior;
        CHECK(_icv_iconvctl(cd, CTL_SET_BEHAVIOR, &b) == 0);
    } else {
        cd = _icv_open_attr(behavior, nullptr);
        CHECK(cd != (void *)-1);
    }
    std::string out;
    bool cut_off = false;
    bool raw_bytes = behavior & RESTORE_HEX;
    size_t pos = 0;
    size_t op = 0;
    bool give_all = false;  // after input cut inside a character
    for (int calls = 0; calls < 10000; calls++) {
        const uint8_t o = n_ops ? ops[op++ % n_ops] : 0;
        const unsigned kind = o & 7;
        // An operation of kinds 4 to 7 is a request, a reset or a one-shot
        // call before its conversion call; without requests, only the call.
        if (with_requests && kind >= 4) {
            if (kind == 4) {
                // Any request code, the valid seven and others. Its value
                // comes from the next operation: the word of the open with
                // hex restoration or transliteration turned on or off, or
                // a small number.
                const uint8_t v = ops[op % n_ops];
                int value = v & 1 ? behavior ^ (v & 2 ? CB_ILLEGAL_RESTORE_HEX : 0) ^
                                        (v & 4 ? CB_NON_ID_RESTORE_HEX : 0) ^
                                        (v & 8 ? CB_NON_ID_TRANSLITERATE : 0)
                                  : v >> 1;
                // Code 10 stands for the modules' lenient-reading request.
                const int code = (o >> 3) % 11;
                int r = _icv_iconvctl(cd, code == 10 ? CTL_SET_LENIENT_READING : code, &value);
                CHECK(r == 0 || (r == -1 && errno == ENOTSUP));
                raw_bytes |= static_cast<generic_iconv_state *>(cd)->behavior & RESTORE_HEX;
            } else if (kind == 5 || kind == 6) {
                // A reset without output drops the shift state as it stands,
                // SI or not: the text it cuts off is the caller's to end.
                cut_off |= kind == 6;
                const size_t room = (o >> 3) % 8;
                const call_result c = call(cd, nullptr, 0, room, kind == 5);
                out += c.out;
                if (c.err == E2BIG)
                    CHECK(until_it_fits(dir, cd, nullptr, 0, room - c.out.size(), out).ret == 0);
                else
                    CHECK(c.ret == 0);
            } else {
                // A one-shot call stands alone: its output is not the text's.
                const size_t room = (size_t)(o >> 4) * 3;
                std::string buf(room + GUARD, '\x5A');
                size_t inleft = text.size(), outleft = room;
                _icv_iconvstr(text.data(), &inleft, buf.data(), &outleft, o >> 3);
                CHECK(inleft <= text.size() && outleft <= room);
                for (size_t i = room; i < room + GUARD; i++)
                    CHECK(buf[i] == '\x5A');
            }
        }
        if (pos == text.size())
            break;
        const size_t left = text.size() - pos;
        size_t len = (size_t)(o >> 4) * 2 + 1 < left ? (o >> 4) * 2 + 1 : left;
        if ((o & 8) || give_all)
            len = left;
        give_all = false;
        const size_t room = (size_t)(o >> 4) + (kind == 3 ? 64 : 0);
        const size_t end = pos + len;
        call_result c = call(cd, text.data() + pos, len, room, false);
        out += c.out;
        pos += c.used;
        if (c.err == E2BIG) {
            c = until_it_fits(dir, cd, text.data() + pos, end - pos, room - c.out.size(), out);
            pos += c.used;
        }
        if (c.err == EILSEQ) {
            const size_t skip = dir.skip_after_illegal ? dir.skip_after_illegal : text.size();
            pos = skip < text.size() - pos ? pos + skip : text.size();
        } else if (c.err == EINVAL && end == text.size()) {
            pos = text.size();
        } else if (c.err == EINVAL) {
            give_all = true;  // the caller brings the rest of the character
        } else {
            CHECK(c.err == 0 || c.err == E2BIG);
        }
    }
    const call_result c = call(cd, nullptr, 0, 0, true);
    out += c.out;
    if (c.err == E2BIG)
        CHECK(until_it_fits(dir, cd, nullptr, 0, 0, out).ret == 0);
    else
        CHECK(c.ret == 0);
    _icv_close(cd);
    return {out, cut_off, raw_bytes};
}

// One input of the fuzzer, taken apart.
struct input {
    int behavior;
    bool by_request;
    const uint8_t *ops;
    size_t n_ops;
    std::string text;
};

inline bool parse(const uint8_t *data, size_t size, input &in)
{
    if (size < 3)
        return false;
    in.behavior = data[0] | data[1] << 8;
    // The word's top bit, unused by the framework, stands for lenient
    // reading, a bit beyond the two bytes.
    if (in.behavior & 0x8000)
        in.behavior ^= 0x8000 | CB_LENIENT_READING;
    in.by_request = data[2] & 1;
    in.n_ops = (size_t)(data[2] >> 1) < size - 3 ? (size_t)(data[2] >> 1) : size - 3;
    in.ops = data + 3;
    in.text.assign(reinterpret_cast<const char *>(data + 3 + in.n_ops), size - 3 - in.n_ops);
    return true;
}

// The operation that makes a run one call with ample room for the text.
constexpr uint8_t ONE_CALL = 8 | 3 | 0xF0;

// The three runs of an input: its operations with their requests and resets;
// one call; the operations' cuts and rooms alone, which must give what one
// call gives.
struct runs {
    run_result with_requests, whole;
};

inline runs run_all(const direction &dir, const input &in)
{
    runs r{run(dir, in.behavior, in.by_request, in.ops, in.n_ops, in.text, true),
           run(dir, in.behavior, in.by_request, &ONE_CALL, 1, in.text, false)};
    CHECK(run(dir, in.behavior, in.by_request, in.ops, in.n_ops, in.text, false).out ==
          r.whole.out);
    return r;
}

}  // namespace fuzz_module

// The engine loads the transliteration library of the build.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gi_set_translit_library_path(IDEO_APPROX_PATH);
    return 0;
}

#endif
