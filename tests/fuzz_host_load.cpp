// Fuzzing of the host loading damaged module files. Each input is a list of
// edits to a small module (a truncation, bytes and words written where a
// loader looks: the ELF and program headers, the dynamic section and symbol
// tables, the module's data, anywhere at all), filed in a module directory of
// its own and loaded through the host as a program would load it; a module
// that loads is opened, converts and is closed.
//
// The loader and a damaged module's own code run before the host can look
// (constructors, relocations) and may crash on such files: that is out of
// the host's reach, since a module directory must be trusted. What must
// never happen is a fault in the host's own code. So each input is first
// loaded in a child process, which tells where it stopped: a fault, a hang or
// a sanitizer report in the host's code (built into a library of its own,
// so that its addresses are known) fails the fuzzing; one elsewhere only
// drops the input. The fuzzer's own process never loads a damaged file:
// the child hands back the coverage counters of the host's code for each
// input it survives, and the fuzzer sees them as its own.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/icv_host.h"

extern "C" void fuzz_host_counters(char **begin, char **end);

namespace {

char *counters_begin, *counters_end;  // the host's code's coverage

std::string seed;  // the module every input edits
struct region {
    size_t off, len;
};
std::vector<region> regions;  // where edits land
// What decides what the module's code does: its code, its links to the rest
// of the process (relocations, imports, the dynamic section and strings, the
// hash and version tables, the init and fini arrays) and its headers; and
// where the host enters it: the symbol table entries of its functions.
std::vector<region> link_regions, entry_regions;
// Whether the host has asked the loader for an entry point in this load: it
// calls none before it has them all.
bool entries_asked;
std::string base_dir;
unsigned long long serial;
uintptr_t host_base;  // load address of the host's code

const Elf64_Shdr *section_headers(Elf64_Ehdr *eh)
{
    memcpy(eh, seed.data(), sizeof *eh);
    return reinterpret_cast<const Elf64_Shdr *>(seed.data() + eh->e_shoff);
}

void find_code_regions()
{
    Elf64_Ehdr eh;
    const Elf64_Shdr *sh = section_headers(&eh);
    const char *names = seed.data() + sh[eh.e_shstrndx].sh_offset;
    link_regions.push_back({0, eh.e_phoff + eh.e_phnum * sizeof(Elf64_Phdr)});
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        const char *name = names + sh[i].sh_name;
        if (sh[i].sh_type == SHT_NOBITS || !(sh[i].sh_flags & SHF_ALLOC))
            continue;
        const bool data = strcmp(name, ".rodata") == 0 || strcmp(name, ".data") == 0 ||
                          strcmp(name, ".dynsym") == 0 || strncmp(name, ".eh_frame", 9) == 0 ||
                          strncmp(name, ".note", 5) == 0;
        if (!data)
            link_regions.push_back({sh[i].sh_offset, sh[i].sh_size});
        if (strcmp(name, ".dynsym") != 0)
            continue;
        for (size_t off = sh[i].sh_offset;
             off + sizeof(Elf64_Sym) <= sh[i].sh_offset + sh[i].sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            memcpy(&sym, seed.data() + off, sizeof sym);
            const unsigned type = ELF64_ST_TYPE(sym.st_info);
            // An import is named by its entry's first eight bytes (its value
            // and size are not looked at); a function of the module's own by
            // those and its value.
            if (type != STT_FUNC && type != STT_GNU_IFUNC && type != STT_NOTYPE)
                continue;
            if (sym.st_shndx == SHN_UNDEF)
                link_regions.push_back({off, offsetof(Elf64_Sym, st_value)});
            else
                entry_regions.push_back({off, offsetof(Elf64_Sym, st_size)});
        }
    }
}

// Whether the damage left these regions of the module as built.
bool intact(const std::string &f, const std::vector<region> &rs)
{
    for (const region &r : rs)
        if (r.off + r.len > f.size() || memcmp(f.data() + r.off, seed.data() + r.off, r.len) != 0)
            return false;
    return true;
}

const region *section(const char *name)
{
    static region r;
    Elf64_Ehdr eh;
    const Elf64_Shdr *sh = section_headers(&eh);
    const char *names = seed.data() + sh[eh.e_shstrndx].sh_offset;
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        if (strcmp(names + sh[i].sh_name, name) == 0 && sh[i].sh_type != SHT_NOBITS &&
            sh[i].sh_size > 0) {
            r = {sh[i].sh_offset, sh[i].sh_size};
            return &r;
        }
    }
    return nullptr;
}

// Words that make addresses and sizes go wrong in telling ways.
uint64_t interesting(unsigned k)
{
    const uint64_t size = seed.size();
    const uint64_t words[] = {0,
                              1,
                              0x10,
                              0x1000,
                              size,
                              size - 1,
                              size + 1,
                              0x100000000ull,
                              ~0ull,
                              ~0ull - 3,
                              0x7FFFFFFFFFFFFFFFull,
                              0x8000,
                              0x40,
                              0x38,
                              0x3E,
                              ET_EXEC};
    return words[k % (sizeof words / sizeof words[0])];
}

// Applies the edits an input describes: first a flags byte (bit 0: cut the
// file at the length in the next two bytes, a fraction of its size; bit 1:
// load by path instead of by pair), then records of five bytes: region,
// offset (two bytes), kind, value.
std::string damaged(const uint8_t *data, size_t size, bool *by_path)
{
    std::string f = seed;
    *by_path = false;
    if (size >= 3) {
        *by_path = (data[0] & 2) != 0;
        if (data[0] & 1)
            f.resize((static_cast<size_t>(data[1] | data[2] << 8) * seed.size()) >> 16);
        data += 3;
        size -= 3;
    }
    for (; size >= 5; data += 5, size -= 5) {
        const region &r = regions[data[0] % regions.size()];
        size_t at = r.off + (data[1] | data[2] << 8) % r.len;
        const unsigned value = data[4];
        switch (data[3] % 4) {
        case 0:
            if (at < f.size())
                f[at] = static_cast<char>(value);
            break;
        case 1:
            if (at < f.size())
                f[at] = static_cast<char>(f[at] ^ value);
            break;
        case 2:
        case 3: {
            // A whole word: one of the telling ones, or the word there moved
            // by a small amount.
            at &= ~size_t{7};
            if (at + 8 > f.size())
                break;
            uint64_t w;
            memcpy(&w, f.data() + at, 8);
            w = data[3] % 4 == 2 ? interesting(value) : w + static_cast<int8_t>(value);
            memcpy(f.data() + at, &w, 8);
            break;
        }
        }
    }
    return f;
}

bool in_child;

// How the child ended: a fault in the host's code before or after it asked
// for the module's entry points, or a stop elsewhere.
constexpr int CHILD_HOST_FAULT = 70;
constexpr int CHILD_ELSEWHERE = 71;
constexpr int CHILD_HOST_FAULT_LATE = 72;

int host_fault()
{
    return entries_asked ? CHILD_HOST_FAULT_LATE : CHILD_HOST_FAULT;
}

// What the driver itself finds wrong with the host's answer.
[[noreturn]] void host_failed(const char *what, const char *err)
{
    fprintf(stderr, "the host's load: %s (message: \"%.*s\")\n", what, ICV_HOST_ERR_MAX, err);
    if (in_child)
        _exit(host_fault());
    abort();
}

// Loads the module of `dir` as a program would and uses it when it loads.
void load_and_use(const std::string &dir, bool by_path)
{
    icv_module m;
    char err[ICV_HOST_ERR_MAX];
    err[0] = '\0';
    const std::string path = dir + "/UCS-2LE%FUZZ.so";
    const int r = by_path ? icv_module_load_path(&m, path.c_str(), err, sizeof err)
                          : icv_module_load(&m, dir.c_str(), "UCS-2LE", "FUZZ", err, sizeof err);
    if (r != 0) {
        // A refusal says why, within the buffer, and leaves nothing loaded.
        if (memchr(err, '\0', sizeof err) == nullptr)
            host_failed("a refusal with an unterminated message", "");
        if (err[0] == '\0' || m.handle != nullptr)
            host_failed("a refusal without a message or with the module left", err);
        return;
    }
    if (m.open == nullptr || m.iconv == nullptr || m.close == nullptr)
        host_failed("a module taken without its entry points", err);
    icv_conv c;
    if (icv_conv_open(&c, &m, 0, err, sizeof err) == 0) {
        const char in[2] = {'a', 0};
        char out[16];
        const char *ip = in;
        char *op = out;
        size_t inleft = sizeof in, outleft = sizeof out;
        icv_conv_convert(&c, &ip, &inleft, &op, &outleft);
        icv_conv_close(&c);
    }
    icv_module_unload(&m);
}

bool in_host(uintptr_t pc)
{
    Dl_info info;
    return pc != 0 && dladdr(reinterpret_cast<void *>(pc), &info) != 0 &&
           reinterpret_cast<uintptr_t>(info.dli_fbase) == host_base;
}

void on_fault(int sig, siginfo_t *, void *uc_v)
{
    const ucontext_t *uc = static_cast<const ucontext_t *>(uc_v);
#if defined(__x86_64__)
    const uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    const uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    const uintptr_t pc = 0;
    (void)uc;
#endif
    if (in_host(pc)) {
        char line[96];
        const int n = snprintf(line, sizeof line, "signal %d in the host's code at +%#lx\n", sig,
                               static_cast<unsigned long>(pc - host_base));
        if (write(2, line, static_cast<size_t>(n)) < 0)
            _exit(host_fault());
        _exit(host_fault());
    }
    _exit(CHILD_ELSEWHERE);
}

bool ubsan_reported;

// The sanitizers' way out of the child. ASan's report names the code that
// made the bad access; only the host's code and this program's are built
// with UBSan, so any report of it counts. Anything else that ends there
// came by another road (a damaged module's destructor can run every exit
// handler of the process, the fuzzer's own included).
void on_report()
{
    const uintptr_t pc = reinterpret_cast<uintptr_t>(__asan_get_report_pc());
    if (ubsan_reported || in_host(pc)) {
        fprintf(stderr, "the sanitizer report above is the host's\n");
        _exit(host_fault());
    }
    _exit(CHILD_ELSEWHERE);
}

// The child is a server, forked once while the fuzzer is small and again
// after each stop: forking the grown, sanitized fuzzer for every input
// would cost far more than the load. It takes requests (a flags byte, the
// directory's name and a NUL) and answers each it survives with the
// coverage counters of the host's code for that load.
struct server {
    pid_t pid = -1;
    int to = -1, from = -1;
    unsigned served = 0;
};
server child;

// Exit handlers run in the child only when something other than the host
// led there (a damaged module's destructor can run them all): this one,
// registered last, runs first and keeps the fuzzer's own from running.
void on_exit_in_child()
{
    _exit(CHILD_ELSEWHERE);
}

[[noreturn]] void serve(int in, int out)
{
    in_child = true;
    atexit(on_exit_in_child);
    static char alt[1 << 16];
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = sizeof alt;
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // SIGABRT too: the C library aborts when a damaged module's code smashes
    // its stack, and the fuzzer's own handler would take that for a failure.
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGALRM, SIGABRT})
        sigaction(sig, &sa, nullptr);
    __sanitizer_set_death_callback(on_report);
    std::string req;
    char c;
    while (read(in, &c, 1) == 1) {
        if (c != '\0') {
            req += c;
            continue;
        }
        memset(counters_begin, 0, static_cast<size_t>(counters_end - counters_begin));
        entries_asked = false;
        // A hang: where it hangs decides, as for a fault. Long enough for a
        // load on a busy machine, which must not be taken for one.
        alarm(20);
        load_and_use(req.substr(1), req[0] == 'p');
        alarm(0);
        req.clear();
        const ssize_t n = counters_end - counters_begin;
        if (write(out, counters_begin, static_cast<size_t>(n)) != n)
            break;
    }
    _exit(0);
}

void start_server()
{
    int req[2], resp[2];
    if (pipe2(req, O_CLOEXEC) != 0 || pipe2(resp, O_CLOEXEC) != 0)
        abort();
    const pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0) {
        close(req[1]);
        close(resp[0]);
        serve(req[0], resp[1]);
    }
    close(req[0]);
    close(resp[1]);
    child = {pid, req[1], resp[0], 0};
}

// How the server stopped: its exit status, or CHILD_ELSEWHERE when a signal
// not its own ended it.
int stop_server()
{
    close(child.to);
    close(child.from);
    int ws = 0;
    if (waitpid(child.pid, &ws, 0) != child.pid)
        abort();
    child = {};
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : CHILD_ELSEWHERE;
}

// 0: the child loaded the input whole; CHILD_HOST_FAULT(_LATE); or anything
// else for a stop outside the host.
int probe(const std::string &dir, bool by_path)
{
    // A fresh server now and then bounds what stays loaded in it.
    if (child.pid > 0 && child.served >= 1000)
        stop_server();
    if (child.pid < 0)
        start_server();
    const std::string req = (by_path ? "p" : "n") + dir + '\0';
    if (write(child.to, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        // The answer, the counters, straight into the fuzzer's own.
        char *at = counters_begin;
        while (at < counters_end) {
            const ssize_t n = read(child.from, at, static_cast<size_t>(counters_end - at));
            if (n <= 0)
                break;
            at += n;
        }
        if (at == counters_end) {
            child.served++;
            return 0;
        }
        memset(counters_begin, 0, static_cast<size_t>(counters_end - counters_begin));
    }
    const int status = stop_server();
    return status == 0 ? CHILD_ELSEWHERE : status;
}

void remove_base_dir()
{
    rmdir(base_dir.c_str());
}

}  // namespace

// The host's dlsym calls come here first: the host looks up every entry
// point before it calls any.
extern "C" void *dlsym(void *__restrict handle, const char *__restrict name) noexcept
{
    static const auto real =
        reinterpret_cast<void *(*)(void *, const char *)>(dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34"));
    if (strncmp(name, "_icv_", 5) == 0)
        entries_asked = true;
    return real(handle, name);
}

// Called by UBSan for each report it makes.
extern "C" void __ubsan_on_report()
{
    ubsan_reported = true;
}

// The child server is forked again after every stop, and a fork costs what
// the fuzzer has mapped: a small quarantine of freed blocks keeps that low.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=8";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::ostringstream s;
    s << std::ifstream(FUZZ_SEED_MODULE, std::ios::binary).rdbuf();
    seed = s.str();
    if (seed.size() < sizeof(Elf64_Ehdr)) {
        fprintf(stderr, "cannot read the seed module %s\n", FUZZ_SEED_MODULE);
        abort();
    }
    Elf64_Ehdr eh;
    memcpy(&eh, seed.data(), sizeof eh);
    regions.push_back({0, sizeof eh});
    regions.push_back({eh.e_phoff, eh.e_phnum * sizeof(Elf64_Phdr)});
    for (const char *name :
         {".dynamic", ".dynsym", ".dynstr", ".gnu.hash", ".hash", ".gnu.version", ".gnu.version_d",
          ".rodata", ".data", ".rela.dyn", ".init_array", ".got"}) {
        if (const region *r = section(name))
            regions.push_back(*r);
    }
    regions.push_back({0, seed.size()});
    find_code_regions();
    char tmpl[] = "/tmp/fuzz-host-load.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    base_dir = tmpl;
    atexit(remove_base_dir);
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&icv_module_load), &info) == 0)
        abort();
    host_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    fuzz_host_counters(&counters_begin, &counters_end);
    if (counters_begin == nullptr || counters_end <= counters_begin)
        abort();
    // A write to a server that has just died must fail, not kill us.
    signal(SIGPIPE, SIG_IGN);
    start_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bool by_path;
    const std::string bytes = damaged(data, size, &by_path);
    // A directory of its own for every input: the loader knows a loaded
    // object by its path, and one that stays loaded must not stand for the
    // next input's file.
    const std::string dir = base_dir + "/" + std::to_string(serial++);
    const std::string path = dir + "/UCS-2LE%FUZZ.so";
    if (mkdir(dir.c_str(), 0700) != 0)
        abort();
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    const int verdict = probe(dir, by_path);
    // Once the host has called into the module, a damaged module's code may
    // have run from a wrong entry, or with wrong links, and returned into the
    // host with its registers or stack wrecked, which no host can guard
    // against: a fault after that is the host's only if the module's code
    // and entries are as built.
    const bool hosts = (verdict == CHILD_HOST_FAULT || verdict == CHILD_HOST_FAULT_LATE) &&
                       intact(bytes, link_regions) &&
                       (verdict == CHILD_HOST_FAULT || intact(bytes, entry_regions));
    if (hosts) {
        fprintf(stderr, "the host's own code failed on this input\n");
        abort();
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
    return verdict == 0 ? 0 : -1;
}
