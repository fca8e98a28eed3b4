// Tokyo Cabinet's race-test yields skipped in its file databases (see
// tcyield.h).
#include "tcyield.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The code of the hash database and the B+ tree, as [from, to) addresses;
// both zero until found. Written once before other threads start, read by
// every yield after.
uintptr_t code_from, code_to;

bool inside(uintptr_t a, uintptr_t from, uintptr_t to)
{
    return a >= from && a < to;
}

bool file_db(const char *name)
{
    return strncmp(name, "tchdb", 5) == 0 || strncmp(name, "tcbdb", 5) == 0;
}

// The library's file holds the databases' functions one after another,
// their exported ones among their own static ones: the span from the end
// of the function before the first of them to the start of the one after
// the last, as offsets in the file's address space; false when the file
// is not laid out so (a function of another part in between).
bool find_span(const unsigned char *f, size_t size, uintptr_t *from, uintptr_t *to)
{
    if (size < sizeof(ElfW(Ehdr)) || memcmp(f, ELFMAG, SELFMAG) != 0)
        return false;
    const auto *eh = (const ElfW(Ehdr) *)f;
    if (eh->e_shoff == 0 || eh->e_shoff + (size_t)eh->e_shnum * sizeof(ElfW(Shdr)) > size)
        return false;
    const auto *sh = (const ElfW(Shdr) *)(f + eh->e_shoff);
    const ElfW(Shdr) *dynsym = nullptr;
    for (int i = 0; i < eh->e_shnum; i++)
        if (sh[i].sh_type == SHT_DYNSYM)
            dynsym = &sh[i];
    if (!dynsym || dynsym->sh_link >= eh->e_shnum || dynsym->sh_offset + dynsym->sh_size > size)
        return false;
    const ElfW(Shdr) &strs = sh[dynsym->sh_link];
    if (strs.sh_offset + strs.sh_size > size)
        return false;
    const auto *syms = (const ElfW(Sym) *)(f + dynsym->sh_offset);
    const size_t n = dynsym->sh_size / sizeof(ElfW(Sym));
    const char *names = (const char *)(f + strs.sh_offset);
    // the name of a function the file defines, nullptr for any other symbol
    auto function = [&](const ElfW(Sym) &s) -> const char * {
        return ELF64_ST_TYPE(s.st_info) == STT_FUNC && s.st_shndx != SHN_UNDEF &&
                       s.st_name < strs.sh_size
                   ? names + s.st_name
                   : nullptr;
    };
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (size_t i = 0; i < n; i++) {
        const char *name = function(syms[i]);
        if (!name || !file_db(name))
            continue;
        lo = std::min<uintptr_t>(lo, syms[i].st_value);
        hi = std::max<uintptr_t>(hi, syms[i].st_value + syms[i].st_size);
    }
    if (lo >= hi)
        return false;
    uintptr_t before = 0, after = UINTPTR_MAX;
    for (size_t i = 0; i < n; i++) {
        const char *name = function(syms[i]);
        if (!name || file_db(name))
            continue;
        const uintptr_t start = syms[i].st_value, end = start + syms[i].st_size;
        if (end > lo && start < hi)
            return false;
        if (end <= lo)
            before = std::max(before, end);
        else
            after = std::min(after, start);
    }
    if (after == UINTPTR_MAX)
        return false;
    *from = before;
    *to = after;
    return true;
}

} // namespace

extern "C" {

int tc_quiet_test_yields(void)
{
    // the library's own address (not an executable's stub for it): its
    // file and where it is loaded
    void *open = dlsym(RTLD_DEFAULT, "tchdbopen");
    Dl_info info{};
    if (!open || !dladdr(open, &info) || !info.dli_fname)
        return -1;
    int fd = ::open(info.dli_fname, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st{};
    void *map = fstat(fd, &st) == 0 && st.st_size > 0
                    ? mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0)
                    : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED)
        return -1;
    uintptr_t from = 0, to = 0;
    bool found = find_span((const unsigned char *)map, (size_t)st.st_size, &from, &to);
    munmap(map, (size_t)st.st_size);
    // a shared library's addresses are its file's moved by its load base
    const auto base = (uintptr_t)info.dli_fbase;
    if (!found || !inside((uintptr_t)open, base + from, base + to))
        return -1;
    code_from = base + from;
    code_to = base + to;
    return 0;
}

int tc_test_yield_skipped(const void *addr)
{
    return inside((uintptr_t)addr, code_from, code_to) ? 1 : 0;
}

// Every module's and library's sched_yield resolves here (the executable's
// definition comes first); the C library's is the system call alone.
int sched_yield(void) noexcept
{
    if (tc_test_yield_skipped(__builtin_return_address(0)))
        return 0;
    return (int)syscall(SYS_sched_yield);
}

} // extern "C"
