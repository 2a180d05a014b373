// Byte buffers that come back for reuse once the last holder lets them go. The output reader
// copies every chunk into the ring and encodes a frame of it; filling buffers it filled before
// costs a copy into memory already in use, where a fresh allocation costs the heap's growth
// and a page fault for every page it touches.
//
// A buffer is handed out for filling, then shared read-only; it returns only when its last
// share is gone, so a buffer that the ring, a backlog, a lane or a write still holds is never
// filled again under it.
//
// Lock: `mu_` is a leaf ranked after every other broker lock (a buffer is taken under the
// output lock, and its last share let go by whichever holder, with whatever lock it holds)
// and is held only to move one buffer in or out.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/lockrank.hpp"
#include "common/ranked.hpp"
#include "common/tsa.hpp"

namespace broker {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    // Keeps at most `keep` buffers waiting for reuse, none with more than `largest` bytes of
    // capacity (nor with less than 1 KiB); any other buffer let go is freed.
    static std::shared_ptr<BufferPool> make(size_t keep, size_t largest);
    BufferPool(size_t keep, size_t largest) : keep_(keep), largest_(largest) {}

    // An empty buffer with room for `want` bytes: one that came back with at least that
    // capacity and at most a quarter more (so that what a buffer holds is never much less than
    // the memory it takes), or a new one of exactly that capacity.
    std::unique_ptr<std::string> take(size_t want);
    // Shares the filled buffer read-only. It comes back when its last share goes.
    std::shared_ptr<const std::string> share(std::unique_ptr<std::string> buf);
    // Buffers waiting for reuse.
    size_t waiting() const;

private:
    void give_back(std::string* buf);

    const size_t keep_;
    const size_t largest_;
    mutable ranked::Mutex<LockRank::FrameBuffers> mu_;
    std::vector<std::unique_ptr<std::string>> free_ GUARDED_BY(mu_);
};
using BufferPoolPtr = std::shared_ptr<BufferPool>;

}  // namespace broker
