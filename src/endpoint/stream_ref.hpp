// What a user's handles of a stream hold (`StreamRef`): the stream, and its connection's
// handle, which keeps the connection open while a stream handle lives.
#pragma once

#include <memory>

#include "endpoint/conn_ref.hpp"

namespace quic {

struct Stream;

struct StreamRef {
    std::shared_ptr<ConnRef> conn;
    std::shared_ptr<Stream> s;
};

}  // namespace quic
