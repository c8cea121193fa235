// UCS-2: the encoding's per-conversion state, and its packing into the few
// bits that the C library's converter framework keeps between two calls.
#ifndef UCS_2_STATE_H
#define UCS_2_STATE_H

#include <stdint.h>

struct unicode_udata {
    unsigned _endian_set : 4;     // byte order decided
    unsigned _little_endian : 4;  // the order is little-endian
    unsigned _bom_written : 4;    // no byte-order mark is to be written
};

// The only place the byte order is chosen; it is always little-endian, and
// no mark is ever to be written.
inline void assign_endianness(unicode_udata *u)
{
    u->_endian_set = 1;
    u->_little_endian = 1;
    u->_bom_written = 1;
}

// The fields that matter between two characters, in 3 bits; unpacking puts
// them back into a block that init_udata has just initialised.
inline uint32_t pack_unicode_udata(const void *udata)
{
    const unicode_udata *u = static_cast<const unicode_udata *>(udata);
    return (u->_endian_set & 1u) | (u->_little_endian & 1u) << 1 | (u->_bom_written & 1u) << 2;
}

inline void unpack_unicode_udata(void *udata, uint32_t bits)
{
    unicode_udata *u = static_cast<unicode_udata *>(udata);
    u->_endian_set = bits & 1;
    u->_little_endian = bits >> 1 & 1;
    u->_bom_written = bits >> 2 & 1;
}

#endif
