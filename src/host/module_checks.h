// The checks that every loader of our modules makes, the host's and the
// bridge's alike: before the load, that the file is one the dynamic loader
// can take without crashing or blocking; after it, that what the host is
// about to read or call lies inside the object that was loaded, and that the
// module converts the pair its file is named after.
//
// They stop accidents (a file cut short by a full disk, a copy filed under
// the wrong name, a FIFO in the module's place), not hostile files: the
// loader itself runs code of the file before any of these can look, so a
// module directory must be trusted.
//
// Only the C library and the loader are used, so that the bridge, a module
// of the C library's own converter framework, can link them.
#ifndef ICV_MODULE_CHECKS_H
#define ICV_MODULE_CHECKS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens the file at `path` for examination, never blocking (a FIFO would
// block the open itself), close-on-exec. Returns the descriptor or -1 with
// errno set. Keep it open until the load, so the file examined is the one
// loaded.
int icv_module_file_open(const char *path);

// Segment permissions asked of an address range (the ELF PF_* bits).
#define ICV_SEGMENT_READ 4u
#define ICV_SEGMENT_EXEC 1u
#define ICV_LOAD_SEGMENTS_MAX 16

// What the examination learnt of a file: its load segments, as the loader
// maps them relative to the object's load address. The checks after the
// load use these, read from the file, not the loader's copy of the program
// headers, which a damaged file can make point anywhere.
struct icv_module_file {
    unsigned nsegments;
    struct {
        unsigned long long vaddr, filesz, memsz;
        unsigned flags;
    } segments[ICV_LOAD_SEGMENTS_MAX];
};

// What makes the file open on `fd` one the loader must not be handed: not a
// regular file (a FIFO blocks the loader for ever), not a shared object of
// this machine, or a load segment reaching beyond the end of the file (the
// loader maps it, and touching the missing pages is SIGBUS). Null when none;
// then *f describes the file.
const char *icv_module_file_examine(struct icv_module_file *f, int fd);

// Whether [addr, addr + len) lies wholly inside one load segment, with
// permissions that include `flags`, of the object `handle` (from dlopen of
// the file `f` describes), and in no page that a segment without them maps
// over it. A symbol's address comes from the file's own
// tables, which a damaged file can make point anywhere in the process.
int icv_object_holds(const struct icv_module_file *f, void *handle, const void *addr, size_t len,
                     unsigned flags);

// The control request of our modules that tells which pair a module converts:
// `arg` points to a `const char *`, which receives the module's pair as its
// file is named, "FROM%TO" (a string of the module's own). Beyond the
// framework's requests 1 to 7.
#define ICV_CTL_GET_PAIR 0x100
// Longest pair answer taken, NUL excluded.
#define ICV_PAIR_MAX 129

// Asks the loaded module `handle` which pair it converts, through a
// conversion opened and closed with its entry points for the purpose. Returns
// 0 with the answer copied into `pair` (ICV_PAIR_MAX + 1 bytes); -1 with
// errno ENOTSUP when the module does not say (it has no control entry or does
// not know the request), ENOMEM (or what the module's open set) when no
// conversion could be opened, ENOEXEC when the answer is no string inside
// the module.
int icv_module_pair(const struct icv_module_file *f, void *handle, void *(*open)(void),
                    int (*ctl)(void *, int, void *), void (*close)(void *), char *pair);

#ifdef __cplusplus
}
#endif

#endif
