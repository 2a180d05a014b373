// The session table (`SessionTable`): its rows, the outputs of sessions ending, and the places
// reserved for spawns (`SessionSlot`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "broker/lockrank.hpp"
#include "broker/pty_input.hpp"
#include "broker/session_output.hpp"
#include "common/ranked.hpp"
#include "common/tsa.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"

namespace effect {
class EffectJournal;
}
namespace translation {
class Translation;
}

namespace broker {

// A session's input op ids in the effects journal, forgotten when this goes.
struct SessionOpIds {
    SessionOpIds(std::shared_ptr<effect::EffectJournal> j, uint64_t id) : journal(std::move(j)), session_id(id) {}
    SessionOpIds(const SessionOpIds&) = delete;
    SessionOpIds& operator=(const SessionOpIds&) = delete;
    ~SessionOpIds();

    const std::shared_ptr<effect::EffectJournal> journal;
    const uint64_t session_id;
};

// One row of the session table.
struct HostedSession {
    std::shared_ptr<pty::PtySession> pty;
    InputPtr input;
    reader::ReaderHandle reader;
    OutputPtr output;
    std::string endpoint;
    std::shared_ptr<translation::Translation> translation;
    // Shared by the row and every copy a request works on: the session's op ids go once it
    // has left the table and no request for it is still running, so none is recorded after.
    std::shared_ptr<const SessionOpIds> op_ids;
};

// Every field is under `mu`.
struct SessionTable {
    ranked::Mutex<LockRank::Sessions> mu;
    std::map<uint64_t, HostedSession> rows GUARDED_BY(mu);
    // The output of sessions whose program has ended and whose row is gone, until their
    // subscribers have been handed "exit": unsubscribing and a connection's clean-up still
    // detach from them, so a brain that leaves meanwhile is not told of an exit it left.
    std::map<uint64_t, OutputPtr> ending GUARDED_BY(mu);

    // The output of a listed or ending session, null for neither.
    OutputPtr subscribed_output(uint64_t id) const REQUIRES(mu);
    // Places held for spawns in progress. Rows plus reserved places never pass the session
    // limit: a spawn reserves its place before it starts a child, and gives it back when it
    // fails or turns it into its row.
    size_t reserved GUARDED_BY(mu) = 0;
    // Sessions whose program has ended and whose row is gone, while their terminal and output
    // reader are still held (at most for the drain bound): they count against the limit too.
    size_t lingering GUARDED_BY(mu) = 0;
};

// A reserved place in the session table, given back when dropped unless taken by `enter`.
class SessionSlot {
public:
    // None when the rows and reserved places already reach `limit`.
    static std::optional<SessionSlot> reserve(std::shared_ptr<SessionTable> table, size_t limit);
    SessionSlot(SessionSlot&& o) noexcept : table_(std::move(o.table_)) {}
    SessionSlot& operator=(SessionSlot&&) = delete;
    ~SessionSlot();
    // Enters the row in the place of the reservation, under one hold of the table lock.
    void enter(uint64_t id, HostedSession row);

private:
    explicit SessionSlot(std::shared_ptr<SessionTable> table) : table_(std::move(table)) {}
    std::shared_ptr<SessionTable> table_;
};

}  // namespace broker
