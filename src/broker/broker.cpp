// Binding a broker, its options and the brain-restart slot.
#include "broker/broker.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "broker/effect.hpp"
#include "broker/handlers.hpp"
#include "broker/session_table.hpp"
#include "common/text.hpp"
#include "store/perch.hpp"
#include "term/posix_child.hpp"
#include "wire/transport.hpp"

namespace broker {

// Only joins the path; nothing is created or opened until bind_with_options hands it to the
// journal. A missing data home passes its error text straight through to bind.
Result<std::filesystem::path, std::string> default_effects_path() {
    auto home = perch::try_data_home();
    if (!home.ok()) return err(std::move(home).error());
    return *home / "daemon-effects.log";
}

// Falls back silently: a value of "100" gives 100, while an unset variable, "abc" and "0" all give
// 4096, so a typing mistake shows only as the default depth.
size_t input_queue_depth(const env::Source& src) {
    auto v = src.get("ORVO_INPUT_QUEUE_DEPTH");
    if (!v.ok()) return kDefaultInputQueueDepth;
    auto n = text::parse_u64(*v);
    if (!n || *n == 0) return kDefaultInputQueueDepth;
    return static_cast<size_t>(*n);
}

// Members are initialised in the order the class declares them, not the order listed here.
// options_ is declared before frame_budget_, and the budget must read options_, since the
// parameter has been moved from by then.
Broker::Broker(local_socket::LocalListener listener, std::shared_ptr<effect::EffectJournal> effects,
               std::shared_ptr<NetPort> net, BrokerOptions options)
    : listener_(std::move(listener)),
      sessions_(std::make_shared<SessionTable>()),
      effects_(std::move(effects)),
      net_(std::move(net)),
      options_(std::move(options)),
      frame_budget_(std::make_unique<codec::FrameBudget>(options_.frame_budget)) {}

Broker::~Broker() = default;

// The data home is looked up first, so without one the call fails before the name is bound.
Result<Broker::Ptr, IoError> Broker::bind(std::string_view name) {
    auto path = default_effects_path();
    if (!path.ok()) return err(IoError::make(frame::IoKind::NotFound, path.error()));
    BrokerOptions o;
    // Only this path asks for the stricter folder rule; callers that name their own journal path
    // keep the AsGiven default.
    o.journal_folder = effect::JournalFolder::UsersAlone;
    return bind_with_options(name, *path, nullptr, std::move(o));
}

Result<Broker::Ptr, IoError> Broker::bind_with_effects(std::string_view name, const std::filesystem::path& effects_path) {
    return bind_with_net(name, effects_path, nullptr);
}

Result<Broker::Ptr, IoError> Broker::bind_with_net(std::string_view name, const std::filesystem::path& effects_path,
                                                   std::shared_ptr<NetPort> net) {
    return bind_full(name, effects_path, std::move(net), kRingCapacity);
}

// The ring size is not checked here: a 0 travels on to bind_with_options, which refuses it as
// InvalidInput.
Result<Broker::Ptr, IoError> Broker::bind_full(std::string_view name, const std::filesystem::path& effects_path,
                                               std::shared_ptr<NetPort> net, size_t ring_capacity) {
    BrokerOptions o;
    o.ring_capacity = ring_capacity;
    return bind_with_options(name, effects_path, std::move(net), std::move(o));
}

Result<Broker::Ptr, IoError> Broker::bind_with_options(std::string_view name, const std::filesystem::path& effects_path,
                                                       std::shared_ptr<NetPort> net, BrokerOptions options) {
    // Every option is checked before the first side effect, so refused options leave no socket, no
    // journal and an unchanged descriptor limit.
    if (options.ring_capacity == 0 || options.controller_queue == 0 || options.viewer_queue == 0)
        return err(IoError::make(frame::IoKind::InvalidInput, "ring and queue sizes must be above 0"));
    if (options.max_sessions > max_listed_sessions())
        return err(IoError::make(frame::IoKind::InvalidInput,
                                 fmt::format("a session limit above {} could make a listing exceed the frame limit",
                                             max_listed_sessions())));
    // A long frame is read only once room for all of it is free, so with a smaller budget the
    // largest frame would wait for room that can never come.
    if (options.frame_budget < codec::FrameBudget::kLeast)
        return err(IoError::make(frame::IoKind::InvalidInput,
                                 fmt::format("the frame budget must hold a frame of the largest size: {} bytes",
                                             codec::FrameBudget::kLeast)));
    // At a rate of 0 no frame could fall behind the pace, and a stalled one would keep its room.
    if (options.frame_least_rate == 0)
        return err(IoError::make(frame::IoKind::InvalidInput, "the least rate of a frame must be above 0"));
    posix_child::raise_descriptor_limit();
    // The name is taken before the journal is opened, so a second broker started under a name in
    // use stops here and leaves the running one's journal alone.
    auto listener = transport::bind(name);
    if (!listener.ok()) return err(std::move(listener).error());
    auto journal = effect::EffectJournal::open(effects_path, {}, options.journal_folder);
    if (!journal.ok()) return err(std::move(journal).error());  // the listener closes here
    return std::make_shared<Broker>(std::move(listener).value(), std::move(journal).value(), std::move(net),
                                    std::move(options));
}

// A snapshot: sessions may come or go as soon as the lock is released.
size_t Broker::session_count() const {
    ranked::Lock l(sessions_->mu);
    return sessions_->rows.size();
}

// The check and the store share one hold of the lock, so of two racing callers exactly one gets
// true.
bool Broker::install_brain_restart_flag(std::shared_ptr<std::atomic<bool>> flag) {
    ranked::Lock l(restart_mu_);
    if (restart_flag_) return false;
    restart_flag_ = std::move(flag);
    return true;
}

std::shared_ptr<std::atomic<bool>> Broker::brain_restart_flag() const {
    ranked::Lock l(restart_mu_);
    return restart_flag_;
}

// Measured by encoding real replies, once, on the first call. In the worst row the two texts alone
// take (1024 + 256) * 6 = 7680 bytes, so a 16 MiB frame holds fewer than 2185 rows, well above the
// default limit of 1024. New fields in SessionInfo must be filled with their longest values here
// too, or the bound comes out too high.
size_t max_listed_sessions() {
    static const size_t most = [] {
        msg::SessionsReply reply;
        const size_t empty = encode_frame(msg::to_envelope(reply)).value().size();
        constexpr uint64_t big = std::numeric_limits<uint64_t>::max();
        reply.sessions.push_back(
            msg::SessionInfo{big, std::string(kMaxEndpointBytes, '\x01'), big, std::string(kMaxByBytes, '\x01')});
        // The single row measured has no comma before it; counting one for each row errs by a byte
        // on the safe side.
        const size_t row = encode_frame(msg::to_envelope(reply)).value().size() - empty + 1;  // with its comma
        return (codec::MAX_FRAME_LEN - empty) / row;
    }();
    return most;
}

HandlerResult handle_brain_restart(Conn& conn) {
    bool honored = false;
    if (auto flag = conn.broker->brain_restart_flag()) {
        // Set before the reply is written, so a brain that reads `honored` true knows the request
        // is already recorded. With no flag installed the reply still goes out, with false.
        flag->store(true, std::memory_order_seq_cst);
        honored = true;
    }
    send_envelope(*conn.writer, msg::to_envelope(msg::BrainRestarted{honored}));
    return Unit{};
}

}  // namespace broker
