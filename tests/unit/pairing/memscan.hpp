// Looks through this process's writable memory for a byte string, the way a core dump of it
// would show a secret: every private writable mapping is read through /proc/self/mem, freed
// heap blocks and idle thread stacks included. The string is held masked, so the search does
// not find its own needle; the pages it reads into are its own mapping, which it skips.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace memscan {

inline constexpr uint8_t kMask = 0xa5;

// `bytes` masked, for find(): build it from parts so the plain string never sits whole in
// the test's own memory.
struct Masked {
    std::vector<uint8_t> bytes;
    void append(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) bytes.push_back(b[i] ^ kMask);
    }
};

// Where each string was seen: for each needle, for each copy, the line of /proc/self/maps
// of the mapping that holds it and the copy's offset in it; empty when nowhere. Mappings
// larger than `max_region` (a sanitizer's shadow memory) are left out. One pass for all.
inline std::vector<std::vector<std::string>> find_all(const std::vector<Masked>& needles,
                                                      size_t max_region = size_t(1) << 30) {
    std::vector<std::vector<std::string>> found(needles.size());
    size_t longest = 0;
    for (const auto& n : needles) longest = std::max(longest, n.bytes.size());
    if (longest == 0) return found;
    constexpr size_t kChunk = size_t(1) << 20;
    const size_t overlap = longest - 1;
    const size_t own_len = (kChunk + overlap + 4095) & ~size_t(4095);
    void* raw = ::mmap(nullptr, own_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        for (auto& f : found) f.push_back("<mmap failed>");
        return found;
    }
    auto* buf = static_cast<uint8_t*>(raw);
    // Its own pages are left out: the kernel may have merged them into a neighbour's mapping.
    const uintptr_t own = reinterpret_cast<uintptr_t>(raw), own_end = own + own_len;
    int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);

    // Looks through [from, to) of the mapping that starts at `lo` and is described by `line`.
    auto scan = [&](uintptr_t from, uintptr_t to, uintptr_t lo, const std::string& line) {
        size_t carried = 0;  // bytes of the previous chunk kept in front
        for (uintptr_t at = from; at < to;) {
            const size_t want = std::min<size_t>(kChunk, to - at);
            ssize_t n = ::pread(fd, buf + carried, want, static_cast<off_t>(at));
            if (n <= 0) break;
            const size_t len = carried + static_cast<size_t>(n);
            for (size_t k = 0; k < needles.size(); ++k) {
                const auto& needle = needles[k].bytes;
                if (needle.empty()) continue;
                // Anchored on the last byte, which is seldom a zero like the first ones may be.
                const size_t last = needle.size() - 1;
                const int anchor = needle[last] ^ kMask;
                // A copy that ends in the carried bytes was seen with the previous chunk.
                for (size_t i = std::max(last, carried); i < len;) {
                    auto* hit = static_cast<uint8_t*>(std::memchr(buf + i, anchor, len - i));
                    if (!hit) break;
                    const size_t start = static_cast<size_t>(hit - buf) - last;
                    size_t j = 0;
                    while (j < last && (buf[start + j] ^ kMask) == needle[j]) ++j;
                    if (j == last) {
                        char where[32];
                        std::snprintf(where, sizeof where, " (+0x%lx)",
                                      static_cast<unsigned long>(at - carried + start - lo));
                        found[k].push_back(line + where);
                    }
                    i = static_cast<size_t>(hit - buf) + 1;
                }
            }
            carried = std::min(overlap, len);
            std::memmove(buf, buf + len - carried, carried);
            at += static_cast<size_t>(n);
        }
    };

    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (fd >= 0 && std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
        if (perms[0] != 'r' || perms[1] != 'w') continue;
        if (hi - lo > max_region + own_len) continue;
        if (own_end <= lo || own >= hi) {
            scan(lo, hi, lo, line);
        } else {
            scan(lo, own, lo, line);
            scan(own_end, hi, lo, line);
        }
    }
    if (fd >= 0) ::close(fd);
    // The pages held what they read: clear them before they go.
    std::memset(buf, 0, own_len);
    ::munmap(raw, own_len);
    return found;
}

// Where one string was seen (see find_all).
inline std::vector<std::string> find(const Masked& needle, size_t max_region = size_t(1) << 30) {
    return find_all({needle}, max_region)[0];
}

}  // namespace memscan
