// What the host keeps per connection and per stream: the writer and reader halves, the ring of
// received chunks a stream holds for brains, the host-wide hold budget, the presence log, the
// op-id maps, and the errors the host's operations fail with.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <asio.hpp>

#include "common/gate.hpp"
#include "common/tsa.hpp"
#include "endpoint/endpoint.hpp"
#include "nethost/feed.hpp"
#include "nethost/pipe.hpp"

namespace nethost::detail {

using endpoint::Connection;
using endpoint::RecvStream;
using endpoint::SendStream;
using Ms = std::chrono::milliseconds;

IoError io_other(std::string m);
IoError no_such_conn_error(uint64_t id);
IoError no_such_stream_error(uint64_t id);
IoError seed_proof_failed_error();
IoError bound_expired_error(Ms bound);
// On an open connection a stream open waits for one thing only: the peer's credit for
// another stream, which comes back as the peer ends streams it holds.
IoError stream_credit_expired_error(Ms bound, uint64_t conn_id);
IoError stream_failed_error(uint64_t id);

struct StreamWriter {
    std::optional<SendStream> quic;
    PipePtr pipe;  // loopback: the direction this end writes
};
struct StreamReader {
    std::optional<RecvStream> quic;
    PipePtr pipe;  // loopback: the direction this end reads
};

struct StreamEntry;
struct ConnLife;
using LifePtr = std::shared_ptr<ConnLife>;
using EntryPtr = std::shared_ptr<StreamEntry>;
class HoldBudget;

// Bytes one holder has of the host-wide hold budget: the room set aside for a read under way,
// or the bytes of one received chunk in a ring. They go back to the budget when the holding
// goes or shrinks, and readers waiting for room are handed it then, so what the budget counts
// is always what the holdings hold.
class Hold {
public:
    Hold() = default;
    Hold(Hold&& o) noexcept;
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { shrink_to(0); }

    size_t size() const { return n_; }
    // Gives back all but `keep` bytes; nothing when it holds no more than that.
    void shrink_to(size_t keep);

private:
    friend class HoldBudget;
    Hold(std::shared_ptr<HoldBudget> b, LifePtr life, size_t n)
        : budget_(std::move(b)), life_(std::move(life)), n_(n) {}
    std::shared_ptr<HoldBudget> budget_;
    LifePtr life_;
    size_t n_ = 0;
};

// The bytes one read took, shared by the chunks cut from them, with the room they fill in the
// budget: it goes back when the last of those chunks goes, so the budget counts every byte
// still in memory (a read's worth or a few more than the ring's chunks).
struct ReadBlock {
    std::string bytes;
    Hold hold;
};

struct RingChunk {
    uint64_t seq = 0;
    std::shared_ptr<const ReadBlock> block;
    size_t at = 0;
    size_t len = 0;
    std::string_view bytes() const { return std::string_view(block->bytes).substr(at, len); }
};

// What all streams together hold for brains: the bytes in their rings and the room set aside
// for reads under way, in all and per connection. Each connection is entitled to an equal
// share of the limit among the connections holding data: one under its share reads on while
// the host holds up to twice the limit, so a peer whose streams nobody reads holds up only its
// own; one over its share reads only while all together hold less than the limit. Readers
// that found no room wait in line, and are handed room, oldest first, as it comes back; an
// entry whose stream no longer waits (its `budget_waits` was cleared) is passed over.
class HoldBudget : public std::enable_shared_from_this<HoldBudget> {
public:
    using Wake = std::function<void(const std::weak_ptr<asio::steady_timer>&)>;
    // `room`: what one read sets aside.
    HoldBudget(size_t limit, size_t room) : limit_(std::max<size_t>(1, limit)), room_(room) {}
    // Wakes a reader handed room (or one whose connection closed while it waited). Set once,
    // before any reader waits.
    void set_wake(Wake w) { wake_ = std::move(w); }

    // Room for one read of stream `e`: the room handed to it while it waited, or new room when
    // the budget admits it (always when `drained`: its subscribed brain took all it held, so
    // what other streams hold never stops it for good). Otherwise none, and `e` waits in line.
    std::optional<Hold> take(const EntryPtr& e, bool drained);
    // Widens `room`, which `take` gave `e`, by up to `most` more reads' worth, one at a time
    // while the budget admits each as it would the next read's `take` (a stream over its
    // connection's share gets none, whoever waits in line): the reader takes several chunks in
    // one read. Never waits; returns how many reads' worth it added. It stays one read under way.
    size_t widen(Hold& room, const EntryPtr& e, size_t most);
    // `e` no longer waits: room handed to it meanwhile goes back.
    void leave(const EntryPtr& e);
    // Bytes held now, all connections together.
    size_t used() const;
    // The read of a stream that took room (`take`) is over: what it got is in the ring, or
    // its room went back.
    void read_done();
    // At one moment: the bytes held, the reads under way (holding room), and the readers
    // waiting in line.
    struct Now {
        size_t used = 0;
        size_t reads = 0;
        size_t waiting = 0;
    };
    Now now() const;

private:
    friend class Hold;
    bool admits(const ConnLife& conn, size_t n) const REQUIRES(mu_);
    void add(ConnLife& conn, size_t n) REQUIRES(mu_);
    // `n` bytes held for `conn` go back; waiting readers that may read now get their room.
    void give(ConnLife& conn, size_t n) EXCLUDES(mu_);

    mutable ranked::Mutex<LockRank::Budget> mu_;
    const size_t limit_;
    const size_t room_;
    size_t used_ GUARDED_BY(mu_) = 0;
    size_t holders_ GUARDED_BY(mu_) = 0;  // connections whose `held` is not 0
    size_t reads_ GUARDED_BY(mu_) = 0;    // rooms taken or handed out, their reads not done
    std::deque<std::weak_ptr<StreamEntry>> waiting_ GUARDED_BY(mu_);
    Wake wake_;  // set once, before any reader waits
};

// The received side of one stream. Chunks stay in the ring until they have been written to a
// brain; the reader takes no more from the peer while `limit` chunks or `hold_bytes` bytes are
// held, so flow-control credit goes back to the peer only as brains take the data.
struct StreamBuffer {
    ranked::Mutex<LockRank::Buffer> mu;
    // Set before the buffer is shared, then only read.
    uint64_t stream_id = 0;
    size_t capacity = 0;
    size_t limit = 0;
    size_t hold_bytes = 0;

    std::deque<RingChunk> ring GUARDED_BY(mu);
    uint64_t next_seq GUARDED_BY(mu) = 0;
    FeedPtr subscriber GUARDED_BY(mu);
    size_t held_bytes GUARDED_BY(mu) = 0;
    bool finished GUARDED_BY(mu) = false;
    // It ended without its sender's finish (a reset, or the connection was lost): what the
    // sender sent may not all be here.
    bool cut GUARDED_BY(mu) = false;
    // The reader found no room (in the ring or the budget) and parks, or is about to: only then
    // does a brain taking chunks wake it, so a brain that keeps up costs the network thread no
    // wake-up per chunk. Set in the same hold of `mu` as the look that found no room.
    bool reader_waits GUARDED_BY(mu) = false;

    bool full() const REQUIRES(mu) { return limit != 0 && (ring.size() >= limit || held_bytes >= hold_bytes); }
    // Takes the chunks up to `seq`, which a brain has, out of the ring. The caller lets them
    // go (and their bytes back to the budget) once it has released the buffer's lock.
    std::deque<RingChunk> drop_through(uint64_t seq) REQUIRES(mu);
};
using BufferPtr = std::shared_ptr<StreamBuffer>;

// Per connection: whether it has closed, how many of the streams this host opened on it are
// still open (one whose two directions have ended and whose bytes brains have taken no longer
// counts), what its streams hold of the host-wide budget, and its streams that ended so.
struct ConnLife {
    std::atomic<bool> closed{false};
    std::atomic<size_t> local_open{0};
    size_t held = 0;                   // under the budget's lock
    std::deque<uint64_t> ended_rows;   // oldest first; under the stream table's lock
};

struct StreamEntry {
    std::string remote_id_hex;
    BufferPtr buffer;
    std::shared_ptr<asio::steady_timer> wakeup;
    uint64_t conn_id = 0;
    ranked::Handoff<LockRank::Send, gate::Gate> writer_mu;  // one send at a time
    // Written through on the network thread while the sending broker thread holds
    // `writer_mu` for it, a hold the analysis cannot follow from thread to thread; which kind
    // it is (QUIC or pipe) is set before the entry is shared.
    StreamWriter writer;
    bool initiated_locally = false;
    LifePtr life;
    // Set when a send was cut off after it began writing; later sends refuse.
    std::atomic<bool> failed{false};
    std::atomic<bool> buried{false};
    // The sending side has ended: finished, failed, or cut off.
    std::atomic<bool> send_ended{false};
    // Both directions ended and the brains took every byte: the stream no longer counts as open.
    std::atomic<bool> retired{false};
    bool budget_waits = false;  // in the budget's line of readers waiting for room; under its lock
    Hold granted;               // room for one read handed to it while it waited; same lock
};

struct ConnEntry {
    std::string remote_id_hex;
    std::optional<Connection> connection;
    std::set<std::string> proven_subnets;
    LifePtr life;
};

struct PresenceLog {
    std::deque<msg::NetPresenceEvent> ring;
    uint64_t next_seq = 0;
    size_t capacity = 0;
    FeedPtr subscriber;
};

// A map from op id to result whose oldest entries go first beyond its cap.
class OpMap {
public:
    explicit OpMap(size_t cap) : cap_(cap) {}
    void put(uint64_t op, uint64_t v);
    std::optional<uint64_t> get(uint64_t op) const;

private:
    mutable ranked::Mutex<LockRank::Ops> mu_;
    size_t cap_;
    std::unordered_map<uint64_t, uint64_t> map_ GUARDED_BY(mu_);
    std::deque<uint64_t> order_ GUARDED_BY(mu_);
};

}  // namespace nethost::detail
