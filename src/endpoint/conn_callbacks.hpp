// The ngtcp2 callbacks of a connection, and how the crypto helpers find its ngtcp2 state.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace quic {

// The callbacks of a connection of either side; their user_data is the Conn.
ngtcp2_callbacks callbacks(bool client);
// A connection's ngtcp2 state from its crypto reference (whose user_data is its PeerCheck).
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

}  // namespace quic
