#include "platform/os/prefetch.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace platform::os {

namespace {

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// A stretch small enough that the address-space lock each call holds never keeps the frame's own
// mappings (a large allocation, a freed block) waiting for long.
constexpr std::uintptr_t kStretch = 64u << 10;

struct Search {
    std::uintptr_t address = 0;
    std::size_t bytes = 0;
};

// The reads land wherever a page begins, in the middle of a global's guard bytes too: the address
// sanitizer has nothing to check here.
__attribute__((no_sanitize("address"))) void read_each_page(std::uintptr_t begin, std::uintptr_t end,
                                                           std::uintptr_t page) {
    for (std::uintptr_t p = begin; p < end; p += page) (void)*reinterpret_cast<const volatile unsigned char*>(p);
}

void populate(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t page) {
    for (std::uintptr_t at = begin; at < end; at += kStretch) {
        const std::uintptr_t stop = std::min(end, at + kStretch);
        // The advice reads the pages in and maps them (a kernel without it: the reads below map
        // them one by one). The reads also count where the advice alone is not enough: in a
        // virtual machine whose host shadows the guest's page tables, a page the advice mapped
        // still costs the first code that touches it a trip to the host, and a read from this
        // thread makes that trip for every thread of the process (it halved the session's first
        // tick there).
        (void)::madvise(reinterpret_cast<void*>(at), stop - at, MADV_POPULATE_READ);
        read_each_page(at, stop, page);
    }
}

int visit(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    bool holds = false;
    for (int i = 0; i < info->dlpi_phnum && !holds; ++i) {
        const auto& segment = info->dlpi_phdr[i];
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        holds = segment.p_type == PT_LOAD && search.address >= start && search.address < start + segment.p_memsz;
    }
    if (!holds) return 0;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& segment = info->dlpi_phdr[i];
        // Writable segments are left alone: mapping them for reading would only be undone by the
        // first write.
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
        const std::uintptr_t begin = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
        const std::uintptr_t end = (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + page - 1) & ~(page - 1);
        populate(begin, end, page);
        search.bytes += end - begin;
    }
    return 1;
}

}  // namespace

std::size_t prefetch_module_image(const void* address) {
    Search search{reinterpret_cast<std::uintptr_t>(address), 0};
    ::dl_iterate_phdr(visit, &search);
    return search.bytes;
}

std::size_t prefault_writable(const void* address, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t begin = (start + page - 1) / page * page;
    const std::uintptr_t end = (start + bytes) / page * page;
    std::size_t mapped = 0;
    for (std::uintptr_t at = begin; at < end; at += kStretch) {
        const std::uintptr_t stop = std::min(end, at + kStretch);
        // Populating never writes: the pages keep what they hold, whoever holds them by now.
        if (::madvise(reinterpret_cast<void*>(at), stop - at, MADV_POPULATE_WRITE) != 0) break;
        mapped += stop - at;
    }
    return mapped;
}

}  // namespace platform::os
