// Damaged copies of a built module, made by editing its bytes where a loader
// of modules looks: the dynamic symbol table above all. For 64-bit
// little-endian objects of this machine, as the build makes them.
#ifndef TESTS_ELF_EDIT_H
#define TESTS_ELF_EDIT_H

#include <elf.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

inline std::string read_whole_file(const std::string &path)
{
    std::ostringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
}

// The section header of the section named `name`, or null.
inline const Elf64_Shdr *elf_section(const std::string &f, const char *name)
{
    Elf64_Ehdr eh;
    if (f.size() < sizeof eh)
        return nullptr;
    memcpy(&eh, f.data(), sizeof eh);
    if (eh.e_shoff == 0 || eh.e_shstrndx >= eh.e_shnum ||
        eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > f.size())
        return nullptr;
    const Elf64_Shdr *sh = reinterpret_cast<const Elf64_Shdr *>(f.data() + eh.e_shoff);
    const char *names = f.data() + sh[eh.e_shstrndx].sh_offset;
    for (unsigned i = 0; i < eh.e_shnum; i++)
        if (strcmp(names + sh[i].sh_name, name) == 0)
            return &sh[i];
    return nullptr;
}

// Where in the file the dynamic symbol table entry of `symbol` lies, or 0.
inline size_t elf_dynsym_offset(const std::string &f, const char *symbol)
{
    const Elf64_Shdr *dynsym = elf_section(f, ".dynsym");
    const Elf64_Shdr *dynstr = elf_section(f, ".dynstr");
    if (dynsym == nullptr || dynstr == nullptr)
        return 0;
    for (size_t off = dynsym->sh_offset; off + sizeof(Elf64_Sym) <= dynsym->sh_offset + dynsym->sh_size;
         off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        memcpy(&sym, f.data() + off, sizeof sym);
        if (strcmp(f.data() + dynstr->sh_offset + sym.st_name, symbol) == 0)
            return off;
    }
    return 0;
}

// A copy of the object in which `symbol` stands at `value`: an absolute
// address (the loader hands out st_value unrelocated for SHN_ABS), or one
// relative to where the object is loaded. The empty string when the object
// has no such symbol.
inline std::string elf_with_symbol_at(const std::string &f, const char *symbol, uint64_t value,
                                      bool absolute = true)
{
    const size_t off = elf_dynsym_offset(f, symbol);
    if (off == 0)
        return "";
    std::string g = f;
    Elf64_Sym sym;
    memcpy(&sym, g.data() + off, sizeof sym);
    if (absolute)
        sym.st_shndx = SHN_ABS;
    sym.st_value = value;
    memcpy(g.data() + off, &sym, sizeof sym);
    return g;
}

#endif
