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
#include <vector>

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
    for (size_t off = dynsym->sh_offset;
         off + sizeof(Elf64_Sym) <= dynsym->sh_offset + dynsym->sh_size; off += sizeof(Elf64_Sym)) {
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

// A copy of the object with one more load segment, without any permission,
// over the page at `vaddr` (which must lie inside the object's segments): the
// loader maps that page inaccessible over what the other segments say. It
// takes the place of the PT_NOTE header and goes in the table right after
// the load segment that holds the page, so that the load segments stay in
// order. The empty string when the object has no PT_NOTE header.
inline std::string elf_with_unreadable_page(const std::string &f, uint64_t vaddr)
{
    Elf64_Ehdr eh;
    memcpy(&eh, f.data(), sizeof eh);
    std::vector<Elf64_Phdr> ph(eh.e_phnum);
    memcpy(ph.data(), f.data() + eh.e_phoff, ph.size() * sizeof(Elf64_Phdr));
    std::vector<Elf64_Phdr> out;
    bool replaced = false;
    for (const Elf64_Phdr &p : ph)
        if (p.p_type == PT_NOTE && !replaced)
            replaced = true;
        else
            out.push_back(p);
    if (!replaced)
        return "";
    Elf64_Phdr none{};
    none.p_type = PT_LOAD;
    none.p_flags = 0;
    none.p_vaddr = none.p_paddr = vaddr & ~uint64_t{0xFFF};
    none.p_filesz = none.p_memsz = 0x1000;
    none.p_align = 0x1000;
    for (size_t i = 0; i < out.size(); i++) {
        const Elf64_Phdr &p = out[i];
        if (p.p_type == PT_LOAD && p.p_vaddr <= vaddr && vaddr < p.p_vaddr + p.p_memsz) {
            // The file bytes of the page, as its own segment maps them.
            none.p_offset = p.p_offset + (none.p_vaddr - p.p_vaddr);
            out.insert(out.begin() + static_cast<long>(i) + 1, none);
            std::string g = f;
            memcpy(g.data() + eh.e_phoff, out.data(), out.size() * sizeof(Elf64_Phdr));
            return g;
        }
    }
    return "";
}

#endif
