// ISO-2022-CN text for the C library's decoder, as a peer to compare with.
//
// That decoder lets a G1 designation made while SO is in effect take effect
// only at the next SO: "ESC $ ) A SO Ga ESC $ ) G z6" has it read "z6" in
// GB 2312, where ISO 2022 (and the C library's own encoder, which writes
// exactly these bytes) means CNS plane 1. Our reader follows ISO 2022. A
// redundant SO after each such designation gives the C library's decoder the
// same reading without changing the text.
#ifndef SO_AFTER_DESIGNATIONS_H
#define SO_AFTER_DESIGNATIONS_H

#include <string>

// SO, SI and ESC never occur among the code bytes of a double-byte character
// (0x21-0x7E), so the stream can be scanned byte by byte.
inline std::string so_after_designations(const std::string &b)
{
    std::string out;
    out.reserve(b.size() + b.size() / 8);
    bool in_so = false;
    for (size_t i = 0; i < b.size(); i++) {
        out += b[i];
        if (b[i] == 0x0E) {
            in_so = true;
        } else if (b[i] == 0x0F) {
            in_so = false;
        } else if (b[i] == 0x1B && i + 3 < b.size() && b[i + 1] == '$' && b[i + 2] == ')') {
            out.append(b, i + 1, 3);
            i += 3;
            if (in_so && !(i + 1 < b.size() && b[i + 1] == 0x0E))
                out += '\x0E';
        }
    }
    return out;
}

#endif
