// ISO-2022-CN rewritten into the form of writers that designate the Chinese
// sets into G0: what lenient reading reads. The code bytes stay as they are;
// only the escapes and shifts around them change.
#ifndef TESTS_G0_FORM_H
#define TESTS_G0_FORM_H

#include <string>

// Our writer's output (designations of G1, G2 and G3, SO, SI, single shifts)
// with every run of characters of one set preceded by that set's designation
// into G0 instead: ESC $ A (or ESC $ ( A when short_gb is false) for GB 2312,
// ESC $ ( F for every other set, ESC ( B before ASCII that follows them and
// at the end. Each designation is written only where the set of G0 changes.
// The input must be well formed as our writer writes it.
inline std::string to_g0_form(const std::string &in, bool short_gb = true)
{
    std::string out;
    char g[4] = {0, 0, 0, 0};  // final bytes of the G1, G2, G3 designations
    char g0 = 'B';             // the set in G0: 'B' ASCII, else a final byte
    bool so = false;
    auto use = [&](char set) {
        if (set == g0)
            return;
        if (set == 'B')
            out += "\x1B(B";
        else if (set == 'A' && short_gb)
            out += "\x1B$A";
        else
            out += std::string("\x1B$(") + set;
        g0 = set;
    };
    for (size_t i = 0; i < in.size();) {
        const char b = in[i];
        if (b == '\x1B' && i + 3 < in.size() && in[i + 1] == '$') {
            g[in[i + 2] - ')' + 1] = in[i + 3];  // ) * + name G1, G2, G3
            i += 4;
        } else if (b == '\x1B' && i + 3 < in.size() && (in[i + 1] == 'N' || in[i + 1] == 'O')) {
            use(g[in[i + 1] == 'N' ? 2 : 3]);
            out.append(in, i + 2, 2);
            i += 4;
        } else if (b == '\x0E' || b == '\x0F') {
            so = b == '\x0E';
            i++;
        } else if (so) {
            use(g[1]);
            out.append(in, i, 2);
            i += 2;
        } else {
            use('B');
            out += b;
            i++;
        }
    }
    use('B');
    return out;
}

#endif
