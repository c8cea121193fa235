// The installed header declares what the project's own headers do: the
// behaviour bits, the control requests, the host's limits and the layout of
// its records, as a C compiler reads them (kit_header.c).
#include <gtest/gtest.h>

#include <stddef.h>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/iconv_common_impl.h"
#include "host/icv_host.h"

extern "C" const long kit_header_values[];
extern "C" const size_t kit_header_count;

TEST(KitHeader, SameValuesAndLayoutAsTheProjectHeaders)
{
    const long expected[] = {
        CB_IGNORE_NUL,
        CB_REPLACE_INVALID,
        CB_ILLEGAL_DISCARD,
        CB_ILLEGAL_REPLACE_HEX,
        CB_ILLEGAL_RESTORE_HEX,
        CB_NON_ID_DISCARD,
        CB_NON_ID_REPLACE_HEX,
        CB_NON_ID_RESTORE_HEX,
        CB_NON_ID_TRANSLITERATE,
        CTL_GET_BEHAVIOR,
        CTL_GET_DISCARD,
        CTL_GET_TRANSLIT,
        CTL_SET_BEHAVIOR,
        CTL_SET_DISCARD,
        CTL_SET_TRANSLIT,
        CTL_GET_TRIVIAL,
        ICV_HOST_LIB_VERSION,
        ICV_HOST_NAME_MAX,
        ICV_HOST_ERR_MAX,
        sizeof(icv_module),
        offsetof(icv_module, handle),
        offsetof(icv_module, lib_version),
        offsetof(icv_module, open),
        offsetof(icv_module, iconv),
        offsetof(icv_module, close),
        offsetof(icv_module, open_attr),
        offsetof(icv_module, iconvstr),
        offsetof(icv_module, iconvctl),
        sizeof(icv_conv),
        offsetof(icv_conv, module),
        offsetof(icv_conv, cd),
        CB_LENIENT_READING,
        CTL_SET_LENIENT_READING,
        CTL_GET_LENIENT_READING,
    };
    ASSERT_EQ(kit_header_count, sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < kit_header_count; ++i) {
        EXPECT_EQ(kit_header_values[i], expected[i]) << "value " << i;
    }
}
