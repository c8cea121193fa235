// A small host for loadable conversion modules: finds the module for a pair of
// encodings as <module_dir>/FROM%TO.so, loads it with dlopen, resolves its
// entry points, checks its interface version, and drives conversions.
//
// Plain C interface: records with fixed fields and functions over them, no
// global state. Every function that can fail for a reason a user should see
// writes a one-line message into the caller's buffer (err, errlen bytes).
#ifndef ICV_HOST_H
#define ICV_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ICV_HOST_LIB_VERSION 1  // the module interface version this host speaks
#define ICV_HOST_NAME_MAX 64    // longest encoding name accepted, NUL excluded
// A message buffer of ICV_HOST_ERR_MAX bytes never truncates for module
// directories of ordinary length.
#define ICV_HOST_ERR_MAX 512

struct icv_module {
    void *handle;
    int lib_version;
    // Required: a module without them is refused.
    void *(*open)(void);
    size_t (*iconv)(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                    size_t *outbytesleft);
    void (*close)(void *cd);
    // Extensions: null when the module does not offer them.
    void *(*open_attr)(int flags, void *reserved);
    size_t (*iconvstr)(const char *instr, size_t *inleft, char *outstr, size_t *outleft, int flag);
    int (*iconvctl)(void *cd, int request, void *arg);
};

// Checks a user-given encoding name and maps the usual spellings to the name
// the modules are filed under ("iso-2022-cn" and "iso-2022-cn-ext" ->
// "ISO2022-CN", "ucs2le" -> "UCS-2LE", "utf8" -> "UTF-8"); other valid names
// are kept as given. A valid
// name is 1 to ICV_HOST_NAME_MAX characters of letters, digits and "-_.:",
// not starting with ".", so it can never lead out of the module directory.
// Returns 0 with the name in out (outlen bytes), or -1 with a message.
int icv_canonical_name(const char *name, char *out, size_t outlen, char *err, size_t errlen);

// The spellings of a name the modules are filed under that icv_canonical_name
// takes, as they are shown to users (the first is the usual one): stores up
// to n of them in out and returns how many there are.
size_t icv_name_spellings(const char *name, const char **out, size_t n);

// Loads the module converting `from` to `to` out of `module_dir` (not empty).
// The names go through icv_canonical_name first. A file that is not a shared
// object of this machine, complete up to its last load segment, is refused
// before the loader sees it. Returns 0 on success; otherwise -1
// with a message in err (errlen bytes) and *m cleared.
int icv_module_load(struct icv_module *m, const char *module_dir, const char *from, const char *to,
                    char *err, size_t errlen);
// Loads a module by its full path.
int icv_module_load_path(struct icv_module *m, const char *path, char *err, size_t errlen);
void icv_module_unload(struct icv_module *m);

// One open conversion of a loaded module. The module must stay loaded until
// the conversion is closed.
struct icv_conv {
    const struct icv_module *module;
    void *cd;
};

// Opens a conversion. A behaviour word of 0 uses the module's plain open;
// any other needs the module's open with attributes. Returns 0, or -1 with
// errno set (ENOTSUP when the module cannot take a behaviour word) and a
// message.
int icv_conv_open(struct icv_conv *c, const struct icv_module *m, int behavior, char *err,
                  size_t errlen);
// Converts as the module's iconv entry does: the count of non-identical
// conversions, or (size_t)-1 with errno E2BIG, EILSEQ or EINVAL.
size_t icv_conv_convert(struct icv_conv *c, const char **inbuf, size_t *inbytesleft, char **outbuf,
                        size_t *outbytesleft);
// Ends a text: writes what returns the output to its initial shift state and
// puts the conversion back to its initial state. With a null outbuf only the
// state is reset. Returns 0, or (size_t)-1 with errno E2BIG when the closing
// bytes do not fit (repeat with more room).
size_t icv_conv_reset(struct icv_conv *c, char **outbuf, size_t *outbytesleft);
// Control request on the behaviour word (the module's request codes). Returns
// 0, or -1 with errno set; ENOTSUP when the module has no control entry.
int icv_conv_ctl(struct icv_conv *c, int request, int *arg);
void icv_conv_close(struct icv_conv *c);

#ifdef __cplusplus
}
#endif

#endif
