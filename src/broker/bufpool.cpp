#include "broker/bufpool.hpp"

#include <cstddef>

namespace broker {

namespace {
constexpr size_t kSmallest = 1024;
}  // namespace

std::shared_ptr<BufferPool> BufferPool::make(size_t keep, size_t largest) {
    return std::make_shared<BufferPool>(keep, largest);
}

std::unique_ptr<std::string> BufferPool::take(size_t want) {
    {
        ranked::Lock l(mu_);
        // The newest first: the buffer let go last is the likeliest still in the cache.
        for (size_t i = free_.size(); i-- > 0;) {
            const size_t cap = free_[i]->capacity();
            if (cap < want || cap - want > want / 4) continue;
            auto buf = std::move(free_[i]);
            free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
            buf->clear();
            return buf;
        }
    }
    auto buf = std::make_unique<std::string>();
    buf->reserve(want);
    return buf;
}

std::shared_ptr<const std::string> BufferPool::share(std::unique_ptr<std::string> buf) {
    // The share holds the pool, so a buffer let go after its session's output state has its
    // pool to come back to (the pool then goes with the last such buffer).
    return std::shared_ptr<const std::string>(buf.release(), [pool = shared_from_this()](const std::string* s) {
        pool->give_back(const_cast<std::string*>(s));
    });
}

size_t BufferPool::waiting() const {
    ranked::Lock l(mu_);
    return free_.size();
}

void BufferPool::give_back(std::string* raw) {
    std::unique_ptr<std::string> buf(raw);
    // Small buffers cost the allocator little; large ones would keep too much memory.
    if (buf->capacity() < kSmallest || buf->capacity() > largest_) return;
    ranked::Lock l(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(buf));
}

}  // namespace broker
