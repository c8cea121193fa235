// The checks of a module file before and after its load (module_checks.h).
#include "host/module_checks.h"

#include "generic_iconv/iconv_common_impl.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Refuses module files the loader should not be handed, and refuses addresses and answers that do
// not lie inside the loaded object. The three steps share one icv_module_file: the examination
// fills it from the program headers on disk, and the checks after the load add the object's load
// address to those segments. The pair query reads the module's answer through the same address
// check, so it depends on an examination that returned null and on a live dlopen handle.
static_assert(ICV_CTL_GET_PAIR == CTL_GET_PAIR, "the request our modules answer");

namespace {

// The ELF identity of this program, which a module must share.
#if defined(__x86_64__)
constexpr int NATIVE_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr int NATIVE_MACHINE = EM_AARCH64;
#elif defined(__i386__)
constexpr int NATIVE_MACHINE = EM_386;
#else
constexpr int NATIVE_MACHINE = EM_NONE;  // not checked
#endif
constexpr unsigned char NATIVE_CLASS = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char NATIVE_DATA = ELFDATA2LSB;
#else
constexpr unsigned char NATIVE_DATA = ELFDATA2MSB;
#endif

// Reads by position, leaving the descriptor's offset alone; a short read counts as a failure just
// like an error.
bool read_at(int fd, void *buf, size_t n, off_t off)
{
    return pread(fd, buf, n, off) == static_cast<ssize_t>(n);
}

}  // namespace

extern "C" int icv_module_file_open(const char *path)
{
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

extern "C" const char *icv_module_file_examine(icv_module_file *f, int fd)
{
    // Emptied first, so a file refused early describes no segments and icv_object_holds then finds
    // nothing inside it.
    f->nsegments = 0;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        return "cannot be examined";
    }
    if (!S_ISREG(sb.st_mode)) {
        return "not a regular file";
    }
    ElfW(Ehdr) eh;
    if (sb.st_size < static_cast<off_t>(sizeof eh) || !read_at(fd, &eh, sizeof eh, 0)) {
        return "too short to be a loadable module";
    }
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
        return "not an ELF file";
    }
    // Class and byte order are tested before e_machine, which is wider than a byte and would be
    // misread in a foreign byte order.
    if (eh.e_ident[EI_CLASS] != NATIVE_CLASS || eh.e_ident[EI_DATA] != NATIVE_DATA ||
        (NATIVE_MACHINE != EM_NONE && eh.e_machine != NATIVE_MACHINE)) {
        return "built for another machine";
    }
    if (eh.e_type != ET_DYN) {
        return "not a shared object";
    }
    // The loop below steps by sizeof ph, so the file's own entry size has to be the same.
    if (eh.e_phentsize != sizeof(ElfW(Phdr)) || eh.e_phnum == 0) {
        return "damaged (program headers)";
    }
    const unsigned long long size = static_cast<unsigned long long>(sb.st_size);
    // The offset is compared first so that the subtraction cannot wrap. With a size of 1000 and
    // e_phoff 900, two 56-byte headers need 112 bytes where 100 are left, and the file is refused.
    if (eh.e_phoff > size || eh.e_phnum * sizeof(ElfW(Phdr)) > size - eh.e_phoff) {
        return "truncated (program headers beyond the end of the file)";
    }
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        ElfW(Phdr) ph;
        if (!read_at(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph))) {
            return "damaged (program headers)";
        }
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        if (ph.p_offset > size || ph.p_filesz > size - ph.p_offset) {
            return "truncated (a load segment beyond the end of the file)";
        }
        // One segment too many refuses the file instead of being dropped: icv_object_holds has to
        // know every segment to see which pages lack a permission.
        if (f->nsegments == ICV_LOAD_SEGMENTS_MAX) {
            return "damaged (too many load segments)";
        }
        f->segments[f->nsegments].vaddr = ph.p_vaddr;
        f->segments[f->nsegments].filesz = ph.p_filesz;
        f->segments[f->nsegments].memsz = ph.p_memsz;
        f->segments[f->nsegments].flags = ph.p_flags;
        f->nsegments++;
    }
    if (f->nsegments == 0) {
        return "damaged (no load segment)";
    }
    return nullptr;
}

extern "C" int icv_object_holds(const icv_module_file *f, void *handle, const void *addr,
                                size_t len, unsigned flags)
{
    struct link_map *lm = nullptr;
    // l_addr, read below, is what the loader added to the file's addresses; without the link map
    // no segment can be placed.
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr) {
        return 0;
    }
    const uintptr_t begin = reinterpret_cast<uintptr_t>(addr);
    uintptr_t end;
    if (__builtin_add_overflow(begin, len, &end)) {
        return 0;
    }
    // A fitting segment does not end the loop, because a later one without the permissions may
    // still share the range's pages and veto it.
    bool inside = false;
    for (unsigned i = 0; i < f->nsegments; ++i) {
        const bool fits = (f->segments[i].flags & flags) == flags;
        // The segment as the loader maps it: its memory, or whole pages of
        // it when it lacks the permissions (they win over any segment the
        // same pages belong to), with the arithmetic checked, since the
        // numbers are the file's.
        const unsigned long long size = fits || f->segments[i].filesz < f->segments[i].memsz
                                            ? f->segments[i].memsz
                                            : f->segments[i].filesz;
        uintptr_t start, stop;
        if (__builtin_add_overflow(static_cast<uintptr_t>(lm->l_addr), f->segments[i].vaddr,
                                   &start) ||
            __builtin_add_overflow(start, size, &stop)) {
            // A segment whose end cannot be computed proves nothing if it has the permissions, but
            // might cover the range if it lacks them, hence the refusal.
            if (!fits) {
                return 0;
            }
            continue;
        }
        if (fits) {
            inside = inside || (begin >= start && end <= stop);
            continue;
        }
        const uintptr_t page = 4096;
        // Rounds outward to whole pages: a segment from 0x1ff0 to 0x2001 vetoes 0x1000 up to
        // 0x3000. The ends are half-open, so a range starting at 0x3000 passes.
        const uintptr_t first = start & ~(page - 1);
        const uintptr_t last =
            stop > UINTPTR_MAX - (page - 1) ? UINTPTR_MAX : (stop + page - 1) & ~(page - 1);
        if (begin < last && end > first) {
            return 0;
        }
    }
    return inside;
}

extern "C" int icv_module_pair(const icv_module_file *f, void *handle, void *(*open_fn)(void),
                               int (*ctl)(void *, int, void *), void (*close_fn)(void *),
                               char *pair)
{
    pair[0] = '\0';
    if (ctl == nullptr) {
        errno = ENOTSUP;
        return -1;
    }
    void *cd = open_fn();
    if (cd == reinterpret_cast<void *>(-1) || cd == nullptr) {
        // A null conversion is reported as ENOMEM whatever errno holds; for -1 the module's own
        // errno is kept unless it is 0.
        if (cd == nullptr || errno == 0) {
            errno = ENOMEM;
        }
        return -1;
    }
    // Starts null, so a module that reports success without storing an answer ends in ENOEXEC.
    const char *answer = nullptr;
    const int r = ctl(cd, ICV_CTL_GET_PAIR, &answer);
    close_fn(cd);
    if (r != 0) {
        errno = ENOTSUP;
        return -1;
    }
    // The answer is read only as far as the module's readable segments
    // reach, one byte checked at a time: it may end right at a segment end.
    const uintptr_t at = reinterpret_cast<uintptr_t>(answer);
    // Index ICV_PAIR_MAX is included for the NUL: 129 characters and their terminator fill the 130
    // bytes of `pair`, while a longer answer runs out of the loop. The last condition stops at a
    // wrap of the address.
    for (size_t i = 0; i <= ICV_PAIR_MAX && at != 0 && at + i >= at; ++i) {
        const char *c = reinterpret_cast<const char *>(at + i);
        if (!icv_object_holds(f, handle, c, 1, ICV_SEGMENT_READ)) {
            break;
        }
        pair[i] = *c;
        if (*c == '\0') {
            return 0;
        }
    }
    // Clears what was copied before the failure, so the caller never sees part of an answer.
    pair[0] = '\0';
    errno = ENOEXEC;
    return -1;
}
