// The installed header as a C++ program sees it, compiled with -pedantic in
// every build: its names in the global namespace, its entry points with C
// linkage.
#include <iconv-cn/iconv_cn.h>

#include <type_traits>

static_assert(std::is_same_v<decltype(&_icv_open), icv_open_fn>);
static_assert(std::is_same_v<decltype(&_icv_open_attr), icv_open_attr_fn>);
static_assert(std::is_same_v<decltype(&_icv_iconv), icv_iconv_fn>);
static_assert(std::is_same_v<decltype(&_icv_close), icv_close_fn>);
static_assert(std::is_same_v<decltype(&_icv_iconvstr), icv_iconvstr_fn>);
static_assert(std::is_same_v<decltype(&_icv_iconvctl), icv_iconvctl_fn>);
static_assert(std::is_same_v<decltype(icv_module::iconv), icv_iconv_fn>);
static_assert(std::is_same_v<decltype(icv_module::iconvstr), icv_iconvstr_fn>);
static_assert(CB_NON_ID_TRANSLITERATE == 0x4000 && CTL_GET_TRIVIAL == 7);
