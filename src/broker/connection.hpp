// One brain connection, run by its own thread to its end (`run_connection`).
#pragma once

#include "broker/broker.hpp"
#include "broker/connection_bound.hpp"
#include "common/result.hpp"
#include "wire/local_socket.hpp"

namespace broker {

// Runs the connection of `stream` to its end: the whole hello by `hello_by`, then requests in
// arrival order, each dispatched to its handler, then the clean-up that detaches its
// subscriptions. `live` is what the connection bound sees of it. Error: only a failed hello
// (nothing is written).
Status<IoError> run_connection(const Broker::Ptr& broker, local_socket::LocalStream stream, LiveConn& live,
                               Clock::time_point hello_by);

}  // namespace broker
