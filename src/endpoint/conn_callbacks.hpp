// The ngtcp2 callbacks of a connection, and how the crypto helpers find its ngtcp2 state.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace quic {

struct Conn;

// Names `c` as the connection whose packet the library reads on this thread, for as long as
// it lives: the decrypt callback, which is given no user data, finds the peer's STOP_SENDING
// codes in the plaintext for it.
class ReadingPacket {
public:
    explicit ReadingPacket(Conn* c);
    ~ReadingPacket();
    ReadingPacket(const ReadingPacket&) = delete;
    ReadingPacket& operator=(const ReadingPacket&) = delete;

private:
    Conn* outer_;
};

// The callbacks of a connection of either side; their user_data is the Conn.
ngtcp2_callbacks callbacks(bool client);
// A connection's ngtcp2 state from its crypto reference (whose user_data is its PeerCheck).
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

}  // namespace quic
