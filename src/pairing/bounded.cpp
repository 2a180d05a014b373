#include "pairing/bounded.hpp"

namespace bounded {

asio::thread_pool& blocking_pool() {
    // Never destroyed: a query still blocked when the process ends must not be joined then.
    static auto* pool = new asio::thread_pool(2);
    return *pool;
}

}  // namespace bounded
