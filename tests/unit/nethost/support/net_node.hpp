// Test side of the network host: a subnet held in memory (material plus the hook that takes
// a newer seed), a broker bound with a QUIC host on loopback, and brain requests that wait
// for their answer.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "endpoint/endpoint.hpp"
#include "nethost/nethost.hpp"
#include "nethost/seedproof_exchange.hpp"
#include "support/broker_brain.hpp"
#include "support/endpoint_support.hpp"

namespace nettest {

using namespace brokertest;

// The subnets of one machine, in memory: the material source and the hooks of a host. A
// newer seed a peer sends replaces the current one, which becomes the previous.
class MemSubnets : public std::enable_shared_from_this<MemSubnets> {
public:
    void add(std::string name, std::string seed, uint64_t epoch,
             std::optional<std::pair<std::string, uint64_t>> previous = std::nullopt) {
        std::lock_guard l(mu_);
        list_.emplace_back(std::move(name), std::move(seed), std::move(previous), epoch);
    }
    std::vector<seedproofx::SubnetMaterial> list() const {
        std::lock_guard l(mu_);
        return list_;
    }
    uint64_t epoch_of(const std::string& name) const {
        std::lock_guard l(mu_);
        for (const auto& m : list_)
            if (m.name == name) return m.epoch;
        return 0;
    }
    nethost::SubnetSource source() {
        return [self = shared_from_this()] { return self->list(); };
    }
    std::shared_ptr<seedproofx::MeshHooks> hooks() {
        auto h = std::make_shared<seedproofx::MeshHooks>();
        std::weak_ptr<MemSubnets> w = shared_from_this();
        h->roster_snapshot = [](const seedproofx::ProvenSet&, const Json&) { return seedproofx::RosterSnapshot{}; };
        h->roster_apply = [](seedproofx::RosterSnapshot) {};
        h->member_policy = [](const std::string&, const std::string&) { return seedproofx::MemberPolicy::AllowPrevious; };
        h->seed_update = [w](const std::string& subnet, const std::string& seed, uint64_t epoch) {
            auto self = w.lock();
            if (!self) return;
            std::lock_guard l(self->mu_);
            for (auto& m : self->list_)
                if (m.name == subnet && epoch > m.epoch) {
                    m.previous = std::make_pair(m.seed, m.epoch);
                    m.seed = seed;
                    m.epoch = epoch;
                }
        };
        return h;
    }

private:
    mutable std::mutex mu_;
    std::vector<seedproofx::SubnetMaterial> list_;
};

inline const std::string kSeed = std::string(20, '\x11');

// A host config on loopback holding `subnets` (none: no material, no incoming connections).
inline nethost::HostConfig host_config(const std::shared_ptr<MemSubnets>& subnets) {
    nethost::HostConfig c;
    c.op_bound = bound(5000ms);
    if (subnets) {
        c.subnet_source = subnets->source();
        c.hooks = subnets->hooks();
    }
    return c;
}

inline std::shared_ptr<MemSubnets> member_of(const std::string& name, const std::string& seed = kSeed,
                                             uint64_t epoch = 1) {
    auto s = std::make_shared<MemSubnets>();
    s->add(name, seed, epoch);
    return s;
}

inline std::shared_ptr<nethost::NetHost> start_host(nethost::HostConfig c) {
    auto h = nethost::make_host(std::move(c));
    if (!h.ok()) {
        ADD_FAILURE() << "host: " << h.error();
        return nullptr;
    }
    return *h;
}

// A broker served forever with a host, and a brain connected to it.
struct Node {
    std::shared_ptr<nethost::NetHost> host;
    std::unique_ptr<Running> running;
    std::unique_ptr<Brain> brain;

    explicit Node(nethost::HostConfig c, broker::BrokerOptions opt = {}) {
        host = start_host(std::move(c));
        running = std::make_unique<Running>(opt, host);
        brain = std::make_unique<Brain>(running->name);
    }
    Json addr() const { return host->addr_json(); }
    std::unique_ptr<Brain> another_brain() const { return std::make_unique<Brain>(running->name); }
};

// Sends a request and waits for the frame of `reply` kind or an "error"; other frames on the
// way are dropped, so stream data and presence are read on brains of their own.
inline Envelope ask(Brain& b, std::string_view kind, Json payload, std::string_view reply,
                    std::chrono::milliseconds within = 20000ms) {
    b.send(kind, std::move(payload));
    std::vector<Envelope> skipped;
    auto e = b.wait_for([&](const Envelope& e) { return e.kind == reply || e.kind == "error"; }, within, &skipped);
    if (!e) return Envelope("none", nullptr);
    return *e;
}

inline Json dial_payload(const Json& addr, std::optional<uint64_t> op_id = std::nullopt) {
    Json p = Json::object();
    p["addr"] = addr;
    if (op_id) p["op_id"] = *op_id;
    return p;
}

inline Json send_payload(uint64_t stream_id, std::string_view bytes, bool finish,
                         std::optional<uint64_t> op_id = std::nullopt) {
    Json p = Json::object();
    p["stream_id"] = stream_id;
    p["data_b64"] = encoding::base64_encode(bytes);
    if (op_id) p["op_id"] = *op_id;
    p["finish"] = finish;
    return p;
}

// Stream data read by a subscribed brain: the bytes, the seqs seen, and whether the end came.
struct Received {
    std::string bytes;
    std::vector<uint64_t> seqs;
    std::vector<size_t> sizes;  // of each chunk, as `seqs`
    std::optional<uint64_t> eof_next_seq;
    bool cut = false;  // the end said the stream was cut, not finished by its sender
    std::vector<std::string> errors;
};

// Reads stream frames of `stream_id` until the end, `want` bytes, or `within` passes.
inline Received read_stream(Brain& b, uint64_t stream_id, size_t want = SIZE_MAX,
                            std::chrono::milliseconds within = 20000ms) {
    Received r;
    auto deadline = std::chrono::steady_clock::now() + bound(within);
    while (!r.eof_next_seq && r.bytes.size() < want && std::chrono::steady_clock::now() < deadline) {
        auto e = b.next(100ms);
        if (!e) continue;
        if (e->kind == "error") r.errors.push_back(message_of(*e));
        if (e->payload.is_object() && e->payload.value("stream_id", uint64_t(0)) != stream_id) continue;
        if (e->kind == "net-stream-data") {
            r.seqs.push_back(e->payload["seq"].get<uint64_t>());
            auto bytes = encoding::base64_decode(e->payload["data_b64"].get<std::string>()).value_or("");
            r.sizes.push_back(bytes.size());
            r.bytes += bytes;
        } else if (e->kind == "net-stream-eof") {
            r.eof_next_seq = e->payload["next_seq"].get<uint64_t>();
            r.cut = e->payload.value("cut", false);
        }
    }
    return r;
}

// The rows of "net-streams".
inline std::vector<msg::NetStreamInfo> list_streams(Brain& b) {
    auto e = ask(b, "net-streams", nullptr, "net-streams-reply");
    std::vector<msg::NetStreamInfo> out;
    if (e.kind != "net-streams-reply") {
        ADD_FAILURE() << "net-streams: " << e.payload.dump();
        return out;
    }
    for (const auto& row : e.payload["streams"]) {
        auto r = msg::read<msg::NetStreamInfo>(row);
        if (r.ok()) out.push_back(*r);
    }
    return out;
}

// Bytes in which a lost, repeated or moved byte shows.
using endpoint_test::pattern;

}  // namespace nettest
