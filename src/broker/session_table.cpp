// The session table and its reserved places.
#include "broker/session_table.hpp"

#include <utility>

#include "broker/effect.hpp"

namespace broker {

// A session no longer in `rows` can still be found through `ending`; null means that neither has
// the id.
OutputPtr SessionTable::subscribed_output(uint64_t id) const {
    if (auto it = rows.find(id); it != rows.end()) return it->second.output;
    if (auto it = ending.find(id); it != ending.end()) return it->second;
    return nullptr;
}

SessionOpIds::~SessionOpIds() {
    if (journal) journal->forget_scope(session_id);
}

// Check and count share one lock. With a limit of 8, 5 rows, 2 reserved and 1 lingering refuse the
// next.
std::optional<SessionSlot> SessionSlot::reserve(std::shared_ptr<SessionTable> table, size_t limit) {
    {
        ranked::Lock l(table->mu);
        if (table->rows.size() + table->reserved + table->lingering >= limit) return std::nullopt;
        ++table->reserved;
    }
    return SessionSlot(std::move(table));
}

// `enter` leaves `table_` null, so a used place is not given back twice.
SessionSlot::~SessionSlot() {
    if (!table_) return;
    ranked::Lock l(table_->mu);
    --table_->reserved;
}

void SessionSlot::enter(uint64_t id, HostedSession row) {
    ranked::Lock l(table_->mu);
    table_->rows.emplace(id, std::move(row));
    --table_->reserved;
    table_.reset();
}

}  // namespace broker
