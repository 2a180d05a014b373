// A connection's remembered subscriptions and its clean-up.
#include "broker/conn_state.hpp"

#include <iterator>
#include <utility>

#include "broker/netport.hpp"
#include "broker/session_table.hpp"

namespace broker {

// Empties the remembered sets under the connection's lock, then detaches with that lock released,
// since the table lock must not be taken while it is held. A subscription still being made
// meanwhile finds `cleaned` set and is undone by its own remember call.
void clean_up(const Broker::Ptr& broker, const ConnWriterPtr& writer, ConnState& state) {
    std::set<uint64_t> sessions, streams;
    bool presence;
    {
        ranked::Lock l(state.mu);
        if (state.cleaned) return;
        state.cleaned = true;
        sessions = std::move(state.session_ids);
        streams = std::move(state.stream_ids);
        presence = state.presence;
    }
    {
        auto& table = broker->sessions();
        ranked::Lock tl(table.mu);
        for (uint64_t id : sessions) {
            // A session that has ended yields no output here, so there is nothing to detach from.
            auto out = table.subscribed_output(id);
            if (!out) continue;
            ranked::Lock ol(out->mu);
            out->detach(writer.get());
        }
    }
    if (const auto& net = broker->net()) {
        for (uint64_t sid : streams) net->stream_unsubscribe(sid, writer);
        if (presence) net->presence_unsubscribe(writer);
    }
}

void Conn::remember_session(uint64_t id) {
    bool prune, late;
    {
        ranked::Lock l(state.mu);
        late = state.cleaned;
        if (!late) state.session_ids.insert(id);
        // With 4096 ids no pruning happens; the 4097th distinct one triggers it.
        prune = state.session_ids.size() > kPruneSessionIds;
    }
    if (late) {
        // The connection was cleaned up while this request ran (its writes failed): undo the
        // subscription the request just made.
        auto& table = broker->sessions();
        ranked::Lock tl(table.mu);
        if (auto out = table.subscribed_output(id)) {
            ranked::Lock ol(out->mu);
            out->detach(writer.get());
        }
        return;
    }
    if (!prune) return;
    // Table before the connection's own lock, as everywhere else.
    auto& table = broker->sessions();
    ranked::Lock tl(table.mu);
    ranked::Lock l(state.mu);
    // Drops just the ids without a subscribed output, so the set stays above the threshold while
    // all its sessions live.
    for (auto it = state.session_ids.begin(); it != state.session_ids.end();)
        it = table.subscribed_output(*it) ? std::next(it) : state.session_ids.erase(it);
}

bool Conn::can_remember_stream(uint64_t id) {
    ranked::Lock l(state.mu);
    // At 4096 ids a stream already held still passes, while a new one is refused.
    // `remember_stream` does not check the limit itself.
    return state.stream_ids.count(id) || state.stream_ids.size() < kMaxStreamSubscriptions;
}

void Conn::remember_stream(uint64_t id) {
    bool late;
    {
        ranked::Lock l(state.mu);
        late = state.cleaned;
        if (!late) state.stream_ids.insert(id);
    }
    // `clean_up` has already taken the set and will not run again, so this id must be unsubscribed
    // here.
    if (late) {
        if (const auto& net = broker->net()) net->stream_unsubscribe(id, writer);
    }
}

void Conn::remember_presence() {
    bool late;
    {
        ranked::Lock l(state.mu);
        late = state.cleaned;
        // Harmless when late: `clean_up` returns before reading it once `cleaned` is set.
        state.presence = true;
    }
    if (late) {
        if (const auto& net = broker->net()) net->presence_unsubscribe(writer);
    }
}

}  // namespace broker
