// What a user's handles of a connection hold (`ConnRef`).
#pragma once

#include <memory>

namespace quic {

struct Conn;
struct Core;

// What user handles hold: dropping the last one of a connection closes it.
struct ConnRef {
    std::shared_ptr<Core> core;
    std::shared_ptr<Conn> conn;
    ~ConnRef();
};

}  // namespace quic
