// The broker's network port (`NetPort`): the operations its network and pairing handlers and
// its connection clean-up call on a network host, which the broker holds in a set-once slot
// filled at binding. The QUIC host that implements them is the network host's own; this
// interface names no record of the endpoint or the pairing flow, so the broker's library
// links neither.
//
// Every operation may be called from any broker connection thread at the same time, and each
// blocks its caller until it has finished. Stream and presence subscribers are broker
// connection writers, compared by identity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/conn_writer.hpp"
#include "common/jsonrec.hpp"
#include "common/result.hpp"
#include "wire/frame.hpp"
#include "wire/msg.hpp"

namespace broker {

using frame::IoError;
using Json = jsonrec::Json;

// Endpoint addresses pass through here in the JSON form brains send them in
// ({"id": "<64 hex>", "addrs": [...]}): the broker holds no network record of its own, and
// the host reads the form into its endpoint's.

// How a join failed, as a "pair-joined" reply shows it: the class ("no-seed-holder",
// "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other"), the text, and the
// seconds a rate-limited refusal asks to wait when it says.
struct JoinFailure {
    std::string class_;
    std::string detail;
    std::optional<uint64_t> retry_after_secs;
};

struct Dialed {
    uint64_t conn_id = 0;
    std::string remote_id_hex;
};

class NetPort {
public:
    virtual ~NetPort() = default;

    // The host's own endpoint id, 64 lowercase hex characters.
    virtual std::string node_id_hex() const = 0;
    // The host's own endpoint address; null when it cannot be expressed.
    virtual Json addr_json() const = 0;
    // Entries of the connection table, the loopback entry included.
    virtual uint64_t conn_count() const = 0;

    // The reader's message when `addr` is no endpoint address this host can read; the broker
    // checks a brain's address with it before it dials or journals anything.
    virtual Status<std::string> check_addr(const Json& addr) const = 0;
    // Connects (with the seed-proof exchange when the host holds subnet material) and
    // registers the connection, all under the host's operation time bound. Errors whose text
    // the broker shows: "connect failed: {}", "seed-proof failed: peer is not a subnet
    // member", "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an
    // ordinary per-peer error" (the bound written as "5s", "1.5s", "250ms").
    // An address check_addr refuses fails with the reader's message.
    virtual Result<Dialed, IoError> dial(const Json& addr) = 0;
    // In memory only: the connection a dial operation produced (a later record replaces it).
    virtual void record_dial_op(uint64_t op_id, uint64_t conn_id) = 0;
    virtual std::optional<uint64_t> dial_op_conn(uint64_t op_id) const = 0;
    // None when the connection is not (or no longer) in the table.
    virtual std::optional<std::string> conn_remote_id_hex(uint64_t conn_id) const = 0;
    // Null when unknown, for the loopback entry, or when the address is not known.
    virtual Json conn_remote_addr(uint64_t conn_id) const = 0;
    // The first call enters a loopback entry (remote id = own key); later calls return it.
    virtual Dialed dial_loopback() = 0;

    // "no such conn {}" for an unknown connection; "conn {} has reached its limit of {}
    // streams" at once past the host's cap; "broker QUIC op exceeded the {} bound waiting for
    // stream credit: the peer allows no more open streams on conn {} — failing as an ordinary
    // per-peer error" when the peer keeps that many of this side's streams open all the bound.
    virtual Result<uint64_t, IoError> stream_open(uint64_t conn_id) = 0;
    virtual void record_stream_op(uint64_t op_id, uint64_t stream_id) = 0;
    virtual std::optional<uint64_t> stream_op_stream(uint64_t op_id) const = 0;
    // "no such stream {}" for an unknown stream; the bound's text or the stream's write error.
    // Success means the bytes were handed to the stream, not that the peer has them: they
    // reach the peer's brain unless the connection is lost first, and a reader can tell that
    // from its stream's end, which is then marked cut.
    // A send cut off by the bound after it began writing leaves the stream failed: the peer
    // may hold part of the bytes, so every later send on it (a retry of the same operation
    // included) fails with "stream {} failed: a send was cut off part-way by the time bound"
    // rather than write bytes twice, and the stream is never finished. The bytes handed over
    // before the cut (of earlier sends, and the part of the cut one that made it) still reach
    // the peer's brain while the connection lives; once the peer has them all the stream is
    // reset, so the peer's stream ends, marked cut, rather than staying open.
    // The bytes are handed over: a caller that is done with them moves them in.
    virtual Status<IoError> stream_send(uint64_t stream_id, std::string bytes, bool finish) = 0;
    // One row per stream, in no particular order. A finished row is `cut` when the stream
    // ended without its sender's finish.
    virtual std::vector<msg::NetStreamInfo> streams() const = 0;

    // "no such stream {}" for an unknown stream; otherwise `writer` becomes the stream's only
    // subscriber and receives buffered data from `from_seq` on, then live data, then the end
    // ("net-stream-eof", with `cut` set when the stream ended without its sender's finish),
    // which ends the subscription. Also the start error of the writer's forwarder thread,
    // subscribing nothing.
    virtual Status<IoError> stream_subscribe(uint64_t stream_id, ConnWriterPtr writer, uint64_t from_seq) = 0;
    // Clears the subscriber when it is that same writer object.
    virtual void stream_unsubscribe(uint64_t stream_id, const ConnWriterPtr& writer) = 0;
    // Whether `writer` still follows the stream: the host knows the stream, and has neither
    // sent that writer the stream's end nor dropped the subscription. A subscription that no
    // longer follows needs no unsubscribe.
    virtual bool still_subscribed(uint64_t stream_id, const ConnWriterPtr& writer) const = 0;
    // `writer` becomes the only presence subscriber; kept events from `from_seq` on, then live.
    // Error: as for stream_subscribe, the forwarder thread's start error.
    virtual Status<IoError> presence_subscribe(ConnWriterPtr writer, uint64_t from_seq) = 0;
    virtual void presence_unsubscribe(const ConnWriterPtr& writer) = 0;

    // Runs the joining side of the pairing ceremony to its end (no operation time bound):
    // "joined subnet '{}'" with the subnet's name, or how it failed. `responder` is an
    // address check_addr accepts, or null (the holder is found by rendezvous instead). The
    // host takes `code`: it wipes the caller's copy once it holds its own.
    virtual Result<std::string, JoinFailure> pair_join(const std::string& subnet, std::string& code,
                                                       const Json* responder) = 0;
};

}  // namespace broker
