/* The installed header as a C program sees it: compiled as C11 with
   -pedantic in every build, it also records the values and the layout it
   declares, which test_kit_header compares with the project's own headers. */
#include <stddef.h>

#include <iconv-cn/iconv_cn.h>

const long kit_header_values[] = {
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
    sizeof(struct icv_module),
    offsetof(struct icv_module, handle),
    offsetof(struct icv_module, lib_version),
    offsetof(struct icv_module, open),
    offsetof(struct icv_module, iconv),
    offsetof(struct icv_module, close),
    offsetof(struct icv_module, open_attr),
    offsetof(struct icv_module, iconvstr),
    offsetof(struct icv_module, iconvctl),
    sizeof(struct icv_conv),
    offsetof(struct icv_conv, module),
    offsetof(struct icv_conv, cd),
    CB_LENIENT_READING,
    CTL_SET_LENIENT_READING,
    CTL_GET_LENIENT_READING,
};
const size_t kit_header_count = sizeof kit_header_values / sizeof kit_header_values[0];

/* The entry points' types are those of the host's records. */
static void kit_types(struct icv_module *m)
{
    icv_open_fn o = m->open;
    icv_open_attr_fn oa = m->open_attr;
    icv_iconv_fn i = m->iconv;
    icv_close_fn c = m->close;
    icv_iconvstr_fn s = m->iconvstr;
    icv_iconvctl_fn ctl = m->iconvctl;
    (void)o, (void)oa, (void)i, (void)c, (void)s, (void)ctl;
}
void (*const kit_types_ref)(struct icv_module *) = kit_types;
