#include "broker/output_slabs.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "broker/lockrank.hpp"
#include "common/ranked.hpp"
#include "common/tsa.hpp"

namespace broker {

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and pages fault in as used
#endif

size_t page_size() {
    static const size_t size = [] {
        long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<size_t>(p) : size_t{4096};
    }();
    return size;
}

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// How far ahead of the chunks pages are made resident at most: one call for this many bytes
// in place of a fault for every page.
constexpr size_t kAheadMax = 64 * 1024;

}  // namespace

// One anonymous private mapping; `resident` bytes from its start were made resident.
struct OutputSlabs::Mapping {
    char* base = nullptr;
    size_t size = 0;
    size_t resident = 0;
    // The mappings of the OutputSlabs that fills this one; none while it waits in the pool.
    std::shared_ptr<std::atomic<size_t>> count;

    Mapping(size_t bytes, std::shared_ptr<std::atomic<size_t>> counter) : size(bytes) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base = static_cast<char*>(p);
        counted_by(std::move(counter));
    }
    ~Mapping() {
        ::munmap(base, size);
        counted_by(nullptr);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    void counted_by(std::shared_ptr<std::atomic<size_t>> counter) {
        if (count) count->fetch_sub(1, std::memory_order_relaxed);
        count = std::move(counter);
        if (count) count->fetch_add(1, std::memory_order_relaxed);
    }

    // Makes [0, end) resident, with a step ahead that grows with what was used: a session that
    // writes a little takes a little, one that streams takes many pages per call.
    void reach(size_t end) {
        if (end <= resident) return;
        const size_t ahead = std::min(resident, kAheadMax);
        const size_t to = std::min(size, round_up(end, page_size()) + ahead);
        // Only a way to take the pages at once: when the kernel refuses, they fault in as used.
        (void)::madvise(base + resident, to - resident, MADV_POPULATE_WRITE);
        resident = to;
    }
};

// The process's slabs of the usual size that no store needs now. Never destroyed: slabs are
// let go on any thread, a detached reader's among them, until the process ends.
struct OutputSlabs::Pool {
    ranked::Mutex<LockRank::SlabPool> mu;
    std::vector<std::unique_ptr<Mapping>> slabs GUARDED_BY(mu);

    static Pool& get() {
        static Pool* pool = new Pool;
        return *pool;
    }
    std::unique_ptr<Mapping> take() {
        ranked::Lock l(mu);
        if (slabs.empty()) return nullptr;
        auto m = std::move(slabs.back());
        slabs.pop_back();
        return m;
    }
    // Keeps `m` (of the usual size) unless the pool is full; unmapped then, outside the lock.
    void give(std::unique_ptr<Mapping> m) {
        m->counted_by(nullptr);
        {
            ranked::Lock l(mu);
            if (slabs.size() < kPoolSlabs) {
                slabs.push_back(std::move(m));
                return;
            }
        }
        m.reset();
    }
    size_t size() {
        ranked::Lock l(mu);
        return slabs.size();
    }
};

// The slot where a let-go slab's mapping waits to be filled again. Shared by the slabs, which
// may go after the OutputSlabs that made them; the last of them hands the spare to the pool.
struct OutputSlabs::Spare {
    ranked::Mutex<LockRank::SlabSpare> mu;
    std::unique_ptr<Mapping> mapping GUARDED_BY(mu);
    const std::shared_ptr<std::atomic<size_t>> mapped = std::make_shared<std::atomic<size_t>>(0);
    const size_t slab_bytes;

    explicit Spare(size_t bytes) : slab_bytes(bytes) {}
    ~Spare() {
        if (mapping) pool(std::move(mapping));
    }

    std::unique_ptr<Mapping> take(size_t at_least) {
        {
            ranked::Lock l(mu);
            if (mapping && mapping->size >= at_least) return std::move(mapping);
        }
        if (slab_bytes != kSlabBytes || at_least > kSlabBytes) return nullptr;
        auto m = Pool::get().take();
        if (m) m->counted_by(mapped);
        return m;
    }
    void give_back(std::unique_ptr<Mapping> m) {
        // Only slabs of the usual size are kept: an outsize one would hold more than it saves.
        if (m->size != slab_bytes) return;
        {
            ranked::Lock l(mu);
            if (!mapping) {
                mapping = std::move(m);
                return;
            }
        }
        pool(std::move(m));
    }
    void pool(std::unique_ptr<Mapping> m) {
        if (m->size == kSlabBytes) Pool::get().give(std::move(m));
    }
};

struct OutputSlabs::Slab {
    std::unique_ptr<Mapping> mapping;
    size_t used = 0;
};

OutputSlabs::OutputSlabs(size_t slab_bytes)
    : slab_bytes_(round_up(std::max<size_t>(slab_bytes, 1), page_size())),
      spare_(std::make_shared<Spare>(slab_bytes_)) {}

std::shared_ptr<OutputSlabs::Slab> OutputSlabs::fresh_slab(size_t at_least) {
    auto mapping = spare_->take(at_least);
    if (!mapping)
        mapping = std::make_unique<Mapping>(std::max(slab_bytes_, round_up(at_least, page_size())), spare_->mapped);
    auto* slab = new Slab{std::move(mapping), 0};
    return std::shared_ptr<Slab>(slab, [spare = spare_](Slab* s) {
        std::unique_ptr<Slab> owned(s);
        spare->give_back(std::move(owned->mapping));
    });
}

BytesPtr OutputSlabs::copy_of(std::string_view bytes) {
    // Each chunk is its view followed by its bytes, the next one aligned for a view.
    constexpr size_t kAlign = alignof(std::string_view);
    const size_t need = round_up(sizeof(std::string_view) + bytes.size(), kAlign);
    if (!current_ || current_->mapping->size - current_->used < need) current_ = fresh_slab(need);
    Mapping& m = *current_->mapping;
    char* at = m.base + current_->used;
    m.reach(current_->used + need);
    char* data = at + sizeof(std::string_view);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    const auto* view = new (at) std::string_view(data, bytes.size());
    current_->used += need;
    // Shares the slab's count: no allocation per chunk.
    return BytesPtr(current_, view);
}

size_t OutputSlabs::slabs_mapped() const { return spare_->mapped->load(std::memory_order_relaxed); }

size_t OutputSlabs::pooled() { return Pool::get().size(); }

bool OutputSlabs::has_spare() const {
    ranked::Lock l(spare_->mu);
    return spare_->mapping != nullptr;
}

}  // namespace broker
