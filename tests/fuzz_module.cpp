// Coverage-guided fuzzing of the module through its entry points, as a host
// calls them: an open with any behaviour word, then any sequence of
// conversion calls with any cuts and rooms (0 included), control requests of
// every code, valid or not, resets with and without output, and one-shot
// calls with any flag and room; the real transliteration library, loaded by
// the engine itself.
//
// Input layout: two bytes of behaviour word, a byte that says how the state
// is opened and how many operation bytes follow, the operations, the text.
// After every call: the pointers and counts agree, nothing is written past
// the room, a successful call returns the state's non-identical count. At the
// end: the output of the whole sequence is well-formed ISO-2022-CN, and the
// same text converted with the same cuts and rooms but no control requests
// or resets gives exactly what one call with ample room gives. Any failure
// aborts.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/iconv_common_impl.h"

namespace {

#define CHECK(c) ((c) ? (void)0 : abort())

constexpr size_t GUARD = 16;

// ISO-2022-CN as the writer may write it: 7-bit bytes; ESC only in a
// designation of G1 (A, G, E), G2 (H) or G3 (I to V), or a single shift
// (N, O) followed by two code bytes; two code bytes at a time in SO; SI at
// the end of the text.
bool well_formed(const std::string &s)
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
call_result call(void *cd, const char *in, size_t inleft, size_t room, bool reset_with_output)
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

// The text converted call by call: the cuts and rooms that the operations
// name, with or without their control requests and resets. Returns the whole
// output, closing reset included.
std::string run(int behavior, bool by_request, const uint8_t *ops, size_t n_ops,
                const std::string &text, bool with_requests, bool *cut_off = nullptr)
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
                // Any request code, the valid seven and others.
                int value = (o >> 5) & 1 ? behavior : (o >> 6);
                int r = _icv_iconvctl(cd, (o >> 3) % 10, &value);
                CHECK(r == 0 || (r == -1 && errno == ENOTSUP));
            } else if (kind == 5 || kind == 6) {
                // A reset without output drops the shift state as it stands,
                // SI or not: the text it cuts off is the caller's to end.
                if (kind == 6 && cut_off)
                    *cut_off = true;
                const call_result c = call(cd, nullptr, 0, (o >> 3) % 8, kind == 5);
                CHECK(c.ret == 0 || c.err == E2BIG);
                out += c.out;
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
        call_result c = call(cd, text.data() + pos, len, room, false);
        out += c.out;
        pos += c.used;
        if (c.err == E2BIG && c.used == 0 && c.out.empty()) {
            // This room holds no character: again with ample room, which
            // makes progress or meets the error the input holds.
            c = call(cd, text.data() + pos, len, 256, false);
            CHECK(c.err != E2BIG || c.used > 0 || !c.out.empty());
            out += c.out;
            pos += c.used;
        }
        if (c.err == EILSEQ) {
            pos = pos + 2 < text.size() ? pos + 2 : text.size();
        } else if (c.err == EINVAL && len == left) {
            pos = text.size();
        } else if (c.err == EINVAL) {
            give_all = true;  // the caller brings the rest of the character
        } else {
            CHECK(c.err == 0 || c.err == E2BIG || c.err == EINVAL);
        }
    }
    for (size_t room = 0;; room = room ? room * 2 : 1) {
        const call_result c = call(cd, nullptr, 0, room, true);
        out += c.out;
        if (c.err != E2BIG)
            break;
    }
    _icv_close(cd);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gi_set_translit_library_path(IDEO_APPROX_PATH);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int behavior = data[0] | data[1] << 8;
    const bool by_request = data[2] & 1;
    const size_t n_ops = (size_t)(data[2] >> 1) < size - 3 ? (size_t)(data[2] >> 1) : size - 3;
    const uint8_t *ops = data + 3;
    const std::string text(reinterpret_cast<const char *>(data + 3 + n_ops), size - 3 - n_ops);

    // Raw bytes of restored hex text are the caller's own: the output is
    // ISO-2022-CN only without them. No control request here sets those bits.
    const bool raw_bytes = behavior & (CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX);
    bool cut_off = false;
    const std::string with_requests =
        run(behavior, by_request, ops, n_ops, text, true, &cut_off);
    CHECK(raw_bytes || cut_off || well_formed(with_requests));
    // Without the control requests and resets the cuts and rooms change
    // nothing: the same bytes as one call with ample room.
    const uint8_t one_call[] = {8 | 3 | 0xF0};
    const std::string whole = run(behavior, by_request, one_call, 1, text, false);
    CHECK(raw_bytes || well_formed(whole));
    CHECK(run(behavior, by_request, ops, n_ops, text, false) == whole);
    return 0;
}
