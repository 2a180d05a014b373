// Where a session's ring keeps its chunks (`OutputSlabs`): one after another in large
// mappings, so that a chunk costs a copy and no allocation.
//
// Memory taken fresh from the system costs a page fault for every page on first touch, and
// the allocator's heap grows by a system call for almost every chunk while the ring fills;
// both cost more than the copy itself, on the output reader's thread. A slab is mapped once
// and made resident ahead of its use with one call for many pages, and a slab the ring let go
// of is kept (one) and filled again.
//
// Slabs of the usual size that a store no longer needs (its spare slot was taken, or the
// store and its chunks are gone, as when a session ends) wait, resident, in one pool for the
// whole process, for the next store to fill: a session's first megabytes of output then cost
// no fresh pages either. The pool keeps at most `kPoolSlabs` slabs (32 MiB); beyond that a
// let-go slab is unmapped.
//
// A chunk's share holds its slab: a slab goes (or waits to be filled again) when the last
// chunk in it is let go. The ring lets go of its oldest chunks first, so the slabs in use are
// those that hold what the ring and the backlogs being written hold, plus the slab being
// filled: at most two slabs more than those bytes. Pages are made resident only as far as the
// chunks reach (and a step ahead), so a session that writes little holds little.
//
// Threads: `copy_of` is called by one thread at a time (under the session's output lock);
// shares may be let go on any thread, under any broker lock. The spare slot's lock and the
// pool's are leaves ranked after every other broker lock, never held together.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "broker/lane.hpp"

namespace broker {

class OutputSlabs {
public:
    // Slabs of `slab_bytes` (a chunk larger than that gets a slab of its own size).
    explicit OutputSlabs(size_t slab_bytes = kSlabBytes);

    // A share of a copy of `bytes`, valid as long as the share. Throws std::bad_alloc when the
    // system maps no memory.
    BytesPtr copy_of(std::string_view bytes);

    // Slabs mapped now: in use (by this or by chunks still shared) or waiting as the spare.
    size_t slabs_mapped() const;
    // Whether a let-go slab waits to be filled again.
    bool has_spare() const;

    // Slabs waiting in the process's pool (none of them counts as mapped by any store).
    static size_t pooled();

    static constexpr size_t kSlabBytes = 512 * 1024;
    static constexpr size_t kPoolSlabs = 64;

private:
    struct Mapping;
    struct Pool;
    struct Spare;
    struct Slab;

    std::shared_ptr<Slab> fresh_slab(size_t at_least);

    const size_t slab_bytes_;
    std::shared_ptr<Spare> spare_;
    std::shared_ptr<Slab> current_;
};

}  // namespace broker
