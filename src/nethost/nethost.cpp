// The network host as the broker sees it: `Host` implements `NetHost` over the shared host
// state, taking the tables' locks on the calling broker thread and entering the network thread
// only for what touches the endpoint or a loopback pipe; `use_store` and `make_host` set it up.
#include "nethost/nethost.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <asio.hpp>

#include "common/secret.hpp"
#include "common/threads.hpp"
#include "endpoint/endpoint.hpp"
#include "nethost/seedproof_exchange.hpp"
#include "nethost/shared.hpp"
#include "pairing/pairhost.hpp"
#include "store/subnet.hpp"

namespace nethost {

using namespace detail;

namespace {

class Host final : public NetHost {
public:
    explicit Host(std::shared_ptr<NetHostShared> s)
        : s_(std::move(s)), dial_ops_(s_->config.max_op_ids), stream_ops_(s_->config.max_op_ids) {}

    ~Host() override {
        s_->shutdown();
        // The rows go after the tables' locks: a stream's last holdings go back to the budget
        // as it goes, and the budget's lock is never taken under the table's.
        std::unordered_map<uint64_t, EntryPtr> streams;
        std::unordered_map<uint64_t, ConnEntry> conns;
        {
            ranked::Lock l(s_->streams_mu);
            streams.swap(s_->streams);
        }
        {
            ranked::Lock l(s_->conns_mu);
            conns.swap(s_->conns);
        }
        streams.clear();
        conns.clear();
        // The endpoint's last handle goes before the network thread's io_context, so that its
        // pending operations still have an executor to complete on.
        asio::post(s_->ioc, [s = s_] { s->ep.reset(); });
        s_->work.reset();
        s_->thread.join();
    }

    std::string node_id_hex() const override { return endpoint::endpoint_id_hex(*s_->ep); }
    Json addr_json() const override { return s_->own_addr_json(); }
    uint64_t conn_count() const override {
        ranked::Lock l(s_->conns_mu);
        return s_->conns.size();
    }

    Status<std::string> check_addr(const Json& addr) const override {
        auto a = endpoint::addr_from_json(addr);
        if (!a.ok()) return err(std::move(a).error());
        return Unit{};
    }
    Result<Dialed, IoError> dial(const Json& addr_form) override {
        auto read = endpoint::addr_from_json(addr_form);
        if (!read.ok()) return err(IoError::make(ioerr::Kind::InvalidInput, std::move(read).error()));
        Json own = s_->own_addr_json();
        auto s = s_;
        return s_->bounded<Dialed>(s_->config.op_bound,
                                   [s, addr = std::move(read).value(), own] { return s->dial_peer(addr, own); });
    }
    void record_dial_op(uint64_t op_id, uint64_t conn_id) override { dial_ops_.put(op_id, conn_id); }
    std::optional<uint64_t> dial_op_conn(uint64_t op_id) const override { return dial_ops_.get(op_id); }
    std::optional<std::string> conn_remote_id_hex(uint64_t conn_id) const override {
        ranked::Lock l(s_->conns_mu);
        auto it = s_->conns.find(conn_id);
        if (it == s_->conns.end()) return std::nullopt;
        return it->second.remote_id_hex;
    }
    Json conn_remote_addr(uint64_t conn_id) const override {
        std::optional<Connection> c;
        {
            ranked::Lock l(s_->conns_mu);
            auto it = s_->conns.find(conn_id);
            if (it == s_->conns.end() || !it->second.connection) return nullptr;
            c = it->second.connection;
        }
        auto a = endpoint::remote_addr(*c);
        if (a.addrs.empty()) return nullptr;
        return endpoint::addr_to_json(a);
    }
    Dialed dial_loopback() override {
        std::string hex = s_->own_key().to_hex();
        ranked::Lock l(loopback_mu_);
        if (loopback_) return {*loopback_, hex};
        uint64_t id = s_->next_conn_id.fetch_add(1, std::memory_order_relaxed);
        {
            ranked::Lock c(s_->conns_mu);
            s_->conns.emplace(id, ConnEntry{hex, std::nullopt, {}, std::make_shared<ConnLife>()});
        }
        loopback_ = id;
        return {id, hex};
    }

    Result<uint64_t, IoError> stream_open(uint64_t conn_id) override {
        std::optional<Connection> c;
        std::string remote;
        LifePtr life;
        {
            ranked::Lock l(s_->conns_mu);
            auto it = s_->conns.find(conn_id);
            if (it == s_->conns.end()) return err(no_such_conn_error(conn_id));
            c = it->second.connection;
            remote = it->second.remote_id_hex;
            life = it->second.life;
        }
        auto s = s_;
        if (!c) {
            return s_->run<Result<uint64_t, IoError>>(
                [s, conn_id, remote, life]() -> asio::awaitable<Result<uint64_t, IoError>> {
                    co_return s->open_loopback_stream_pair(conn_id, remote, life);
                });
        }
        const Ms bound = s_->config.op_bound;
        return s_->bounded<uint64_t>(
            bound, [s, c = *c, conn_id, remote, life] { return s->open_stream(c, conn_id, remote, life); },
            [bound, conn_id] { return stream_credit_expired_error(bound, conn_id); });
    }
    void record_stream_op(uint64_t op_id, uint64_t stream_id) override { stream_ops_.put(op_id, stream_id); }
    std::optional<uint64_t> stream_op_stream(uint64_t op_id) const override { return stream_ops_.get(op_id); }

    Status<IoError> stream_send(uint64_t stream_id, std::string bytes, bool finish) override {
        EntryPtr e;
        {
            ranked::Lock l(s_->streams_mu);
            auto it = s_->streams.find(stream_id);
            if (it == s_->streams.end()) return err(no_such_stream_error(stream_id));
            e = it->second;
        }
        const Ms bound = s_->config.op_bound;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        ranked::UniqueLock release(e->writer_mu, std::defer_lock);
        if (!release.try_lock_until(deadline)) return err(bound_expired_error(bound));
        if (e->failed.load()) return err(stream_failed_error(stream_id));
        if (bytes.empty() && !finish) return Unit{};
        auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
        // The wait for the lock took the whole bound: nothing was written, nothing fails.
        if (left.count() <= 0) return err(bound_expired_error(bound));
        const bool writes = !bytes.empty();
        auto r = s_->bounded<Unit>(
            left,
            [s = s_, e, bytes = std::move(bytes), finish]() mutable { return s->write_stream(e, std::move(bytes), finish); },
            [s = s_, e, writes, bound] {
                // Part of the bytes may have reached the peer: a retry must not write them
                // again, and the stream is never finished, so what the peer holds never looks
                // like a whole message. The bytes handed over before, those of earlier sends
                // included, still reach the peer; then the stream is reset, so that the
                // peer's reader gets its end, marked cut.
                if (writes) {
                    e->failed.store(true);
                    s->send_side_ended(e);
                    s->end_cut_stream(e);
                }
                return bound_expired_error(bound);
            });
        if (!r.ok()) return err(r.error());
        return Unit{};
    }

    std::vector<msg::NetStreamInfo> streams() const override {
        std::vector<msg::NetStreamInfo> out;
        ranked::Lock l(s_->streams_mu);
        for (auto& [id, e] : s_->streams) {
            ranked::Lock b(e->buffer->mu);
            out.push_back({id, e->conn_id, e->remote_id_hex, e->buffer->next_seq, e->buffer->finished,
                           e->initiated_locally, e->buffer->cut});
        }
        return out;
    }

    Status<IoError> stream_subscribe(uint64_t stream_id, WriterPtr writer, uint64_t from_seq) override {
        EntryPtr e;
        {
            ranked::Lock l(s_->streams_mu);
            auto it = s_->streams.find(stream_id);
            if (it == s_->streams.end()) return err(no_such_stream_error(stream_id));
            e = it->second;
        }
        auto started = s_->feed_for(writer);
        if (!started.ok()) return err(std::move(started).error());
        auto feed = std::move(started).value();
        const BufferPtr& b = e->buffer;
        std::deque<RingChunk> had;  // their bytes go back to the budget after the lock
        {
            ranked::Lock l(b->mu);
            b->subscriber = feed;
            // Chunks below `from_seq` the brain says it has: they leave the hold. The reader
            // is woken either way: a subscribed stream whose ring is empty may read.
            if (from_seq > 0) had = b->drop_through(from_seq - 1);
            for (const auto& c : b->ring) {
                if (!b->subscriber) break;
                s_->buffer_deliver_chunk(b, e, c);
            }
            if (b->finished && b->subscriber) s_->buffer_deliver_eof(b);
        }
        had.clear();
        s_->wake(e->wakeup);
        s_->retire_if_ended(e);
        return Unit{};
    }
    bool still_subscribed(uint64_t stream_id, const WriterPtr& writer) const override {
        EntryPtr e;
        {
            ranked::Lock l(s_->streams_mu);
            auto it = s_->streams.find(stream_id);
            if (it == s_->streams.end()) return false;
            e = it->second;
        }
        ranked::Lock l(e->buffer->mu);
        return e->buffer->subscriber && e->buffer->subscriber->writer() == writer;
    }
    void stream_unsubscribe(uint64_t stream_id, const WriterPtr& writer) override {
        // Only a brain connection that goes unsubscribes: its forwarder need not linger.
        s_->drop_feed(writer);
        EntryPtr e;
        {
            ranked::Lock l(s_->streams_mu);
            auto it = s_->streams.find(stream_id);
            if (it == s_->streams.end()) return;
            e = it->second;
        }
        ranked::Lock l(e->buffer->mu);
        if (e->buffer->subscriber && e->buffer->subscriber->writer() == writer) e->buffer->subscriber.reset();
    }
    Status<IoError> presence_subscribe(WriterPtr writer, uint64_t from_seq) override {
        auto started = s_->feed_for(writer);
        if (!started.ok()) return err(std::move(started).error());
        auto feed = std::move(started).value();
        ranked::Lock l(s_->presence_mu);
        s_->presence.subscriber = feed;
        for (const auto& ev : s_->presence.ring) {
            if (!s_->presence.subscriber) break;
            if (ev.seq >= from_seq) s_->presence_deliver(ev);
        }
        return Unit{};
    }
    void presence_unsubscribe(const WriterPtr& writer) override {
        s_->drop_feed(writer);
        ranked::Lock l(s_->presence_mu);
        if (s_->presence.subscriber && s_->presence.subscriber->writer() == writer) s_->presence.subscriber.reset();
    }

    Result<std::string, JoinFailure> pair_join(const std::string& subnet, std::string& code,
                                               const Json* responder) override {
        std::optional<endpoint::EndpointAddr> holder;
        if (responder) {
            auto a = endpoint::addr_from_json(*responder);
            if (!a.ok()) return err(join_failure(pairhost::PairJoinError::other(std::move(a).error())));
            holder = std::move(a).value();
        }
        pairhost::JoinRequest req{subnet, pairhost::secret_copy(code), std::move(holder)};
        secret::wipe(code);
        auto s = s_;
        auto joined = s_->run<Result<std::string, pairhost::PairJoinError>>(
            [s, req = std::move(req)]() mutable {
                return pairhost::join(*s->ep, pairhost::StorePaths::from_env(), std::move(req));
            });
        if (!joined.ok()) return err(join_failure(joined.error()));
        return std::move(joined).value();
    }

    size_t held_bytes() const { return s_->budget->used(); }
    Taking taking() const {
        // The ring waits first: a reader that stops waiting for its ring then takes room,
        // which the budget's figures taken after show.
        const size_t ring = s_->ring_waits.load();
        auto n = s_->budget->now();
        return {n.used, n.reads, n.waiting + ring};
    }

private:
    std::shared_ptr<NetHostShared> s_;
    OpMap dial_ops_;
    OpMap stream_ops_;
    ranked::Mutex<LockRank::Loopback> loopback_mu_;
    std::optional<uint64_t> loopback_ GUARDED_BY(loopback_mu_);
};

}  // namespace

size_t held_bytes(const NetHost& host) {
    auto* h = dynamic_cast<const Host*>(&host);
    return h ? h->held_bytes() : 0;
}

Taking taking(const NetHost& host) {
    auto* h = dynamic_cast<const Host*>(&host);
    return h ? h->taking() : Taking{};
}

JoinFailure join_failure(const pairhost::PairJoinError& e) {
    return JoinFailure{std::string(e.class_name()), e.to_string(), e.retry_after_secs()};
}

void use_store(HostConfig& config, const env::Source& src) {
    const env::Source* s = &src;
    config.subnet_source = [s] { return seedproofx::material_from_store(subnet::SubnetStore::load(*s)); };
    config.hooks = std::make_shared<seedproofx::MeshHooks>(seedproofx::store_hooks(src));
}

Result<std::shared_ptr<NetHost>, std::string> make_host(HostConfig config) {
    identity::IdentitySecretKey key = identity::IdentitySecretKey::generate();
    if (!config.secret_key.empty()) {
        if (config.secret_key.size() != 32) return err(std::string("endpoint bind failed: the secret key is not 32 bytes"));
        identity::Bytes32 b{};
        std::copy(config.secret_key.begin(), config.secret_key.end(), b.begin());
        key = identity::IdentitySecretKey::from_secret_bytes(b);
    }
    endpoint::Options opt;
    opt.idle_timeout = config.idle_timeout;
    opt.keep_alive = config.keep_alive;
    // The peer may hold as many streams open at once as this host opens on a connection;
    // its credit comes back only as its streams retire here, so every stream the peer may
    // open is one this host registers and lists.
    opt.max_streams = std::max<size_t>(1, config.max_streams_per_conn);
    opt.streams_granted_by_app = {std::string(endpoint::kNetAlpn)};
    auto ep = endpoint::Endpoint::bind(config.bind, key, opt);
    if (!ep.ok()) return err(ep.error().to_string());
    auto s = std::make_shared<NetHostShared>(std::move(config));
    s->budget->set_wake([w = std::weak_ptr<NetHostShared>(s)](const std::weak_ptr<asio::steady_timer>& t) {
        if (auto s = w.lock()) s->wake(t);
    });
    s->own_key_store = key.public_key();
    s->ep.emplace(std::move(ep).value());
    s->ep->listen(std::string(endpoint::kNetAlpn));
    s->work.emplace(s->ioc.get_executor());
    auto thread = threads::start("network host", [raw = s.get()] { raw->ioc.run(); });
    if (!thread.ok()) {
        s->work.reset();
        return err(thread.error().message);
    }
    s->thread = std::move(thread).value();
    auto host = std::make_shared<Host>(s);
    s->tasks.fetch_add(1);
    asio::co_spawn(s->ioc, NetHostShared::counted(s, [raw = s.get()] { return raw->accept_conns_task(); }),
                   asio::bind_cancellation_slot(s->accept_cancel.slot(), asio::detached));
    return std::shared_ptr<NetHost>(host);
}

}  // namespace nethost
