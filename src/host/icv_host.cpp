// The host side of the module interface. Modules are filed as
// <module_dir>/FROM%TO.so; a module names its interface version in the data
// word _lib_version and offers the entry points _icv_open, _icv_iconv and
// _icv_close, optionally _icv_open_attr, _icv_iconvstr and _icv_iconvctl.
#include "host/icv_host.h"
#include "host/module_checks.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

namespace {

// Spellings users type for the encodings, compared after upper-casing and
// dropping '-' and '_', so "iso-2022-cn", "ISO_2022_CN" and "ISO2022CN" all
// meet the same row; `shown` is the spelling listed for users.
struct name_alias {
    const char *key;
    const char *name;
    const char *shown;
};

constexpr name_alias NAME_ALIASES[] = {
    {"ISO2022CN", "ISO2022-CN", "ISO-2022-CN"},
    {"CSISO2022CN", "ISO2022-CN", "csISO2022CN"},
    // The module reads and writes the extension's planes too.
    {"ISO2022CNEXT", "ISO2022-CN", "ISO-2022-CN-EXT"},
    {"UCS2LE", "UCS-2LE", "UCS-2LE"},
    {"UNICODELITTLE", "UCS-2LE", "UNICODELITTLE"},
    // UTF-16LE has modules of its own, surrogate pairs and all.
    {"UTF16LE", "UTF-16LE", "UTF-16LE"},
    {"UCS2", "UCS-2LE", "UCS-2"},
    {"UTF8", "UTF-8", "UTF-8"},
};

bool is_name_char(unsigned char c)
{
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':';
}

// Shows a rejected name in a message without passing control characters or
// an unbounded amount of it to the user's terminal.
void quote_name(char *out, size_t outlen, const char *name)
{
    size_t n = 0;
    for (const char *p = name; *p != '\0' && n + 4 < outlen; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        out[n++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
        if (p - name >= ICV_HOST_NAME_MAX) {
            out[n++] = '.';
            out[n++] = '.';
            out[n++] = '.';
            break;
        }
    }
    out[n] = '\0';
}

__attribute__((format(printf, 3, 4))) void set_err(char *err, size_t errlen, const char *fmt, ...)
{
    if (err != nullptr && errlen > 0) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(err, errlen, fmt, ap);
        va_end(ap);
    }
}

template <typename Fn>
Fn find_entry(void *handle, const char *name)
{
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

// A module filed under the name of another pair would convert the wrong way
// round, or between other encodings, with no error: the module is asked which
// pair it converts. One that cannot say (of another maker, speaking only the
// framework's requests) is taken on its file's name.
int check_pair(const icv_module *m, const icv_module_file *file, const char *path, const char *from,
               const char *to, char *err, size_t errlen)
{
    char pair[ICV_PAIR_MAX + 1];
    auto ctl = reinterpret_cast<int (*)(void *, int, void *)>(m->iconvctl);
    if (icv_module_pair(file, m->handle, m->open, ctl, m->close, pair) != 0) {
        if (errno == ENOTSUP) {
            return 0;
        }
        if (errno == ENOEXEC) {
            set_err(err, errlen, "%s: refused: damaged (its pair is no string of the module)",
                    path);
        } else {
            set_err(err, errlen, "%s: cannot ask the module which pair it converts: %s", path,
                    strerror(errno));
        }
        return -1;
    }
    char expected[2 * ICV_HOST_NAME_MAX + 2];
    snprintf(expected, sizeof expected, "%s%%%s", from, to);
    if (strcmp(pair, expected) == 0) {
        return 0;
    }
    char shown[ICV_HOST_NAME_MAX + 8];
    const char *sep = strchr(pair, '%');
    if (sep != nullptr) {
        char said_from[ICV_PAIR_MAX + 1];
        memcpy(said_from, pair, static_cast<size_t>(sep - pair));
        said_from[sep - pair] = '\0';
        char shown_to[ICV_HOST_NAME_MAX + 8];
        quote_name(shown, sizeof shown, said_from);
        quote_name(shown_to, sizeof shown_to, sep + 1);
        set_err(err, errlen, "%s: refused: the module converts %s to %s, not %s to %s", path, shown,
                shown_to, from, to);
    } else {
        quote_name(shown, sizeof shown, pair);
        set_err(err, errlen, "%s: refused: the module names its pair \"%s\", not %s%%%s", path,
                shown, from, to);
    }
    errno = ENOEXEC;
    return -1;
}

// Loads and checks the module at `path`. `from` and `to` are the pair it was
// looked up for (null when loaded by path), so that a missing file reads as
// a missing conversion.
int load_file(icv_module *m, const char *path, const char *from, const char *to, char *err,
              size_t errlen)
{
    *m = icv_module{};
    struct stat sb;
    if (stat(path, &sb) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        if (from != nullptr) {
            set_err(err, errlen, "no conversion from %s to %s: %s not found", from, to, path);
        } else {
            set_err(err, errlen, "%s not found", path);
        }
        errno = ENOENT;
        return -1;
    }
    int fd = icv_module_file_open(path);
    if (fd < 0) {
        set_err(err, errlen, "cannot open %s: %s", path, strerror(errno));
        errno = ENOEXEC;
        return -1;
    }
    icv_module_file file;
    if (const char *why = icv_module_file_examine(&file, fd)) {
        set_err(err, errlen, "%s: refused: %s", path, why);
        close(fd);
        errno = ENOEXEC;
        return -1;
    }
    // Loaded by its path, not through the descriptor: the loader knows a
    // loaded object by the names it was opened under, and a /proc/self/fd
    // name, reused for another file later, would give back the first module
    // for the second. The descriptor stays open until the load, so the file
    // examined cannot go away before it.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    close(fd);
    if (handle == nullptr) {
        const char *why = dlerror();
        set_err(err, errlen, "cannot load %s: %s", path, why != nullptr ? why : "unknown error");
        errno = ENOEXEC;
        return -1;
    }
    const int *version = static_cast<const int *>(dlsym(handle, "_lib_version"));
    if (version == nullptr) {
        set_err(err, errlen, "%s: not a conversion module (no _lib_version)", path);
        dlclose(handle);
        errno = ENOEXEC;
        return -1;
    }
    // The symbol's address is the file's word: a damaged symbol table can
    // put it anywhere, where reading it would crash the host.
    if (!icv_object_holds(&file, handle, version, sizeof *version, ICV_SEGMENT_READ)) {
        set_err(err, errlen, "%s: refused: damaged (_lib_version lies outside the module)", path);
        dlclose(handle);
        errno = ENOEXEC;
        return -1;
    }
    // Copied out, not read in place: a damaged symbol may also stand at an
    // address no int may be read from.
    int lib_version;
    memcpy(&lib_version, version, sizeof lib_version);
    // A module of another interface version may give its entry points other
    // meanings, so the version is checked before any of them is looked at.
    if (lib_version != ICV_HOST_LIB_VERSION) {
        set_err(err, errlen, "%s: module interface version %d, this host speaks version %d", path,
                lib_version, ICV_HOST_LIB_VERSION);
        dlclose(handle);
        errno = ENOEXEC;
        return -1;
    }
    icv_module loaded{};
    loaded.handle = handle;
    loaded.lib_version = lib_version;
    loaded.open = find_entry<decltype(loaded.open)>(handle, "_icv_open");
    loaded.iconv = find_entry<decltype(loaded.iconv)>(handle, "_icv_iconv");
    loaded.close = find_entry<decltype(loaded.close)>(handle, "_icv_close");
    loaded.open_attr = find_entry<decltype(loaded.open_attr)>(handle, "_icv_open_attr");
    loaded.iconvstr = find_entry<decltype(loaded.iconvstr)>(handle, "_icv_iconvstr");
    loaded.iconvctl = find_entry<decltype(loaded.iconvctl)>(handle, "_icv_iconvctl");
    const char *missing = loaded.open == nullptr    ? "_icv_open"
                          : loaded.iconv == nullptr ? "_icv_iconv"
                          : loaded.close == nullptr ? "_icv_close"
                                                    : nullptr;
    if (missing != nullptr) {
        set_err(err, errlen, "%s: missing entry point %s", path, missing);
        dlclose(handle);
        errno = ENOEXEC;
        return -1;
    }
    const struct {
        const void *fn;
        const char *name;
    } entries[] = {
        {reinterpret_cast<const void *>(loaded.open), "_icv_open"},
        {reinterpret_cast<const void *>(loaded.iconv), "_icv_iconv"},
        {reinterpret_cast<const void *>(loaded.close), "_icv_close"},
        {reinterpret_cast<const void *>(loaded.open_attr), "_icv_open_attr"},
        {reinterpret_cast<const void *>(loaded.iconvstr), "_icv_iconvstr"},
        {reinterpret_cast<const void *>(loaded.iconvctl), "_icv_iconvctl"},
    };
    for (const auto &e : entries) {
        if (e.fn != nullptr && !icv_object_holds(&file, handle, e.fn, 1, ICV_SEGMENT_EXEC)) {
            set_err(err, errlen,
                    "%s: refused: damaged (entry point %s lies outside the module's code)", path,
                    e.name);
            dlclose(handle);
            errno = ENOEXEC;
            return -1;
        }
    }
    if (from != nullptr && check_pair(&loaded, &file, path, from, to, err, errlen) != 0) {
        const int e = errno;
        dlclose(handle);
        errno = e;
        return -1;
    }
    *m = loaded;
    return 0;
}

}  // namespace

extern "C" int icv_canonical_name(const char *name, char *out, size_t outlen, char *err,
                                  size_t errlen)
{
    char shown[ICV_HOST_NAME_MAX + 8];
    if (name == nullptr || name[0] == '\0') {
        set_err(err, errlen, "empty encoding name");
        errno = EINVAL;
        return -1;
    }
    size_t len = strlen(name);
    bool valid = len <= ICV_HOST_NAME_MAX && name[0] != '.';
    for (size_t i = 0; valid && i < len; ++i) {
        valid = is_name_char(static_cast<unsigned char>(name[i]));
    }
    if (!valid) {
        quote_name(shown, sizeof shown, name);
        set_err(err, errlen,
                "invalid encoding name \"%s\": use up to %d letters, digits and \"-_.:\", "
                "not starting with \".\"",
                shown, ICV_HOST_NAME_MAX);
        errno = EINVAL;
        return -1;
    }
    char key[ICV_HOST_NAME_MAX + 1];
    size_t k = 0;
    for (size_t i = 0; i < len; ++i) {
        if (name[i] != '-' && name[i] != '_') {
            key[k++] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
        }
    }
    key[k] = '\0';
    const char *result = name;
    for (const name_alias &a : NAME_ALIASES) {
        if (strcmp(key, a.key) == 0) {
            result = a.name;
            break;
        }
    }
    if (strlen(result) >= outlen) {
        set_err(err, errlen, "encoding name too long: %s", result);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, result, strlen(result) + 1);
    return 0;
}

extern "C" int icv_module_load(icv_module *m, const char *module_dir, const char *from,
                               const char *to, char *err, size_t errlen)
{
    *m = icv_module{};
    char from_name[ICV_HOST_NAME_MAX + 1];
    char to_name[ICV_HOST_NAME_MAX + 1];
    if (icv_canonical_name(from, from_name, sizeof from_name, err, errlen) != 0 ||
        icv_canonical_name(to, to_name, sizeof to_name, err, errlen) != 0) {
        return -1;
    }
    // An empty name would make the loader look in the working directory.
    if (module_dir == nullptr || module_dir[0] == '\0') {
        set_err(err, errlen, "no module directory given");
        errno = EINVAL;
        return -1;
    }
    // The path must hold '/' so that dlopen takes it as a file and never
    // searches the library path for it.
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s%%%s.so", module_dir, from_name, to_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        set_err(err, errlen, "module directory name too long: %s", module_dir);
        errno = ENAMETOOLONG;
        return -1;
    }
    return load_file(m, path, from_name, to_name, err, errlen);
}

extern "C" int icv_module_load_path(icv_module *m, const char *path, char *err, size_t errlen)
{
    return load_file(m, path, nullptr, nullptr, err, errlen);
}

extern "C" void icv_module_unload(icv_module *m)
{
    if (m->handle != nullptr) {
        dlclose(m->handle);
    }
    *m = icv_module{};
}

extern "C" int icv_conv_open(icv_conv *c, const icv_module *m, int behavior, char *err,
                             size_t errlen)
{
    *c = icv_conv{};
    void *cd;
    if (behavior == 0) {
        cd = m->open();
    } else if (m->open_attr != nullptr) {
        cd = m->open_attr(behavior, nullptr);
    } else {
        set_err(err, errlen, "the module takes no behaviour settings");
        errno = ENOTSUP;
        return -1;
    }
    // Modules report a failed open as the all-ones pointer, never as null.
    if (cd == reinterpret_cast<void *>(-1) || cd == nullptr) {
        int e = cd == nullptr ? ENOMEM : errno;
        set_err(err, errlen, "cannot open the conversion: %s", strerror(e));
        errno = e;
        return -1;
    }
    c->module = m;
    c->cd = cd;
    return 0;
}

extern "C" size_t icv_conv_convert(icv_conv *c, const char **inbuf, size_t *inbytesleft,
                                   char **outbuf, size_t *outbytesleft)
{
    return c->module->iconv(c->cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

extern "C" size_t icv_conv_reset(icv_conv *c, char **outbuf, size_t *outbytesleft)
{
    // The module takes a null input pointer as the end of the text.
    return c->module->iconv(c->cd, nullptr, nullptr, outbuf, outbytesleft);
}

extern "C" int icv_conv_ctl(icv_conv *c, int request, int *arg)
{
    if (c->module->iconvctl == nullptr) {
        errno = ENOTSUP;
        return -1;
    }
    return c->module->iconvctl(c->cd, request, arg);
}

extern "C" void icv_conv_close(icv_conv *c)
{
    if (c->cd != nullptr) {
        c->module->close(c->cd);
    }
    *c = icv_conv{};
}

extern "C" size_t icv_name_spellings(const char *name, const char **out, size_t n)
{
    size_t found = 0;
    for (const name_alias &a : NAME_ALIASES) {
        if (strcmp(a.name, name) == 0) {
            if (found < n) {
                out[found] = a.shown;
            }
            ++found;
        }
    }
    return found;
}
