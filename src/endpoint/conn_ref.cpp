// Dropping the last user handle of a connection.
#include "endpoint/conn_ref.hpp"

#include "endpoint/conn.hpp"
#include "endpoint/core.hpp"

namespace quic {

ConnRef::~ConnRef() {
    // The last user handle is gone: close with code 0 (on the endpoint thread).
    auto c = std::move(conn);
    core->post([c] {
        if (c->state == Conn::State::Open || c->state == Conn::State::Handshaking)
            c->close_app(0, "", ConnectionError::Kind::LocallyClosed);
    });
}

}  // namespace quic
