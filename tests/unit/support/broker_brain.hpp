// Test side of the broker: a running broker on a fresh socket name and a scratch folder, and a
// brain client that speaks the framed protocol with a deadline on every wait.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brainclient.hpp"
#include "broker/broker.hpp"
#include "broker/dispatch.hpp"
#include "broker/effect.hpp"
#include "common/encoding.hpp"
#include "common/env.hpp"
#include "store/info.hpp"
#include "support/private_dirs.hpp"
#include "support/timeout_scale.hpp"
#include "wire/codec.hpp"
#include "wire/msg.hpp"
#include "wire/transport.hpp"

namespace brokertest {

using frame::Envelope;
using Json = jsonrec::Json;
using namespace std::chrono_literals;

inline double timeout_scale() { return test_timeout::scale(); }

// A test bound stretched for slow (sanitizer) runs.
inline std::chrono::milliseconds bound(std::chrono::milliseconds ms) {
    return test_timeout::scaled(ms);
}

// Polls `cond` until it holds or the bound passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + bound(within);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

inline std::string unique_name() {
    static std::atomic<int> n{0};
    return fmt::format("orvo-broker-unit-{}-{}.sock", ::getpid(), n++);
}

// A scratch folder removed at the end; ORVO_HOME points into it so info records land here.
struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        static std::atomic<int> n{0};
        dir = std::filesystem::temp_directory_path() / fmt::format("orvo-broker-unit-{}-{}", ::getpid(), n++);
        std::filesystem::remove_all(dir);
        testdirs::create_private_dirs(dir);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path journal() const { return dir / "effects.log"; }
};

// The data home every broker test uses: one per process, so tests never race on ORVO_HOME.
inline const std::filesystem::path& test_home() {
    static const std::filesystem::path home = [] {
        auto p = std::filesystem::temp_directory_path() / fmt::format("orvo-broker-unit-home-{}", ::getpid());
        std::filesystem::remove_all(p);
        testdirs::create_private_dirs(p / "owlery");
        env::set("ORVO_HOME", p.string());
        return p;
    }();
    return home;
}

// Creates the info record of a session endpoint so the broker's updates have a file to change.
inline std::filesystem::path make_info(const std::string& endpoint) {
    auto dir = test_home() / "owlery" / endpoint;
    testdirs::create_private_dirs(dir);
    info::InfoJson rec;
    rec.id = endpoint;
    rec.started = "now";
    rec.pid = info::PidValue::Number(1);
    rec.session_id = endpoint;
    rec.state = "running";
    EXPECT_TRUE(info::write_info(dir, rec).ok());
    return dir;
}

// A broker served forever on a detached thread.
struct Running {
    Scratch scratch;
    std::string name = unique_name();
    broker::Broker::Ptr broker;

    explicit Running(broker::BrokerOptions opt = {}, std::shared_ptr<broker::NetPort> net = nullptr) {
        test_home();
        auto b = broker::Broker::bind_with_options(name, scratch.journal(), std::move(net), std::move(opt));
        if (!b.ok()) {
            ADD_FAILURE() << "bind: " << b.error().message;
            return;
        }
        broker = *b;
        std::thread([br = broker] { (void)broker::Broker::serve(br); }).detach();
    }

    // Ends the sessions and waits for the connection threads (the brains of a test are gone
    // by now), so no broker thread is still at work while the process exits.
    ~Running() {
        if (!broker) return;
        {
            auto& table = broker->sessions();
            ranked::Lock l(table.mu);
            for (auto& [id, row] : table.rows) row.pty->kill();
        }
        eventually([&] { return broker->session_count() == 0 && broker->connection_count().load() == 0; }, 5000ms);
        std::this_thread::sleep_for(20ms);  // forwarders end once their queues close
    }
};

// The shared brain client with the unit tests' way of failing: a wait that ends without its
// frame fails the test, and every bound is stretched for slow runs.
class Brain {
public:
    explicit Brain(const std::string& name, bool hello = true) {
        auto s = brainclient::connect_stream(name, brainclient::Retry{1000, 10ms, {}});
        if (!s.ok()) {
            ADD_FAILURE() << "could not connect to " << name;
            return;
        }
        client_.emplace(std::move(s).value());
        if (hello) {
            EXPECT_TRUE(client_->send_hello(std::nullopt).ok());
        }
    }

    bool ok() const { return client_.has_value() && client_->is_open(); }
    local_socket::LocalStream& stream() { return client_->stream(); }

    void send(std::string_view kind, Json payload = nullptr) {
        ASSERT_TRUE(ok());
        auto r = client_->send(kind, std::move(payload), codec::Clock::now() + bound(30000ms));
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    template <class T>
    void send_rec(const T& rec) {
        send(msg::KindOf<T>::value, msg::to_value(rec));
    }

    // The next frame within `within`, none at the deadline or when the broker closed the stream.
    std::optional<Envelope> next(std::chrono::milliseconds within = 5000ms, bool* closed = nullptr) {
        if (!ok()) return std::nullopt;
        auto r = client_->read(codec::Clock::now() + bound(within));
        if (!r.ok()) {
            if (closed) *closed = r.error().kind != brainclient::ReadFail::TimedOut;
            return std::nullopt;
        }
        return std::move(r).value();
    }

    // Reads until a frame satisfies `pred`; frames read before it go to `skipped`. Fails the test
    // at the deadline.
    std::optional<Envelope> wait_for(const std::function<bool(const Envelope&)>& pred,
                                     std::chrono::milliseconds within = 10000ms,
                                     std::vector<Envelope>* skipped = nullptr) {
        if (!ok()) return std::nullopt;
        auto r = client_->wait_for(pred, codec::Clock::now() + bound(within), [&](Envelope&& e) {
            if (skipped) skipped->push_back(std::move(e));
        });
        if (!r.ok()) {
            ADD_FAILURE() << "no matching frame: " << r.error().text;
            return std::nullopt;
        }
        return std::move(r).value();
    }
    std::optional<Envelope> wait_kind(std::string_view kind, std::chrono::milliseconds within = 10000ms,
                                      std::vector<Envelope>* skipped = nullptr) {
        return wait_for([&](const Envelope& e) { return e.kind == kind; }, within, skipped);
    }

    // Spawns and waits for "spawned"; frames read on the way go to `skipped`, or are kept for
    // the next reads when it is null (output may come before "spawned").
    uint64_t spawn(msg::SpawnReq req, std::vector<Envelope>* skipped = nullptr) {
        if (!ok()) return 0;
        std::vector<Envelope> early;
        auto id = brainclient::spawn(*client_, req, codec::Clock::now() + bound(10000ms),
                                     [&](Envelope&& e) -> Status<std::string> {
                                         (skipped ? skipped : &early)->push_back(std::move(e));
                                         return Unit{};
                                     });
        for (auto& f : early) client_->put_back(std::move(f));
        if (id.ok()) return *id;
        const auto& e = id.error();
        if (e.kind == brainclient::SpawnFail::Kind::Refused) {
            ADD_FAILURE() << "spawn refused: " << e.refusal->payload.dump();
        } else if (e.kind == brainclient::SpawnFail::Kind::Read) {
            ADD_FAILURE() << "no matching frame: " << e.text;
        } else {
            ADD_FAILURE() << "spawn: " << e.text;
        }
        return 0;
    }

    // Collects decoded output of a session until `marker` appears.
    std::string read_output_until(uint64_t session, std::string_view marker, std::chrono::milliseconds within = 10000ms) {
        std::string out;
        if (!ok()) return out;
        auto r = brainclient::collect_output(
            *client_, session, out, [&](std::string_view got) { return got.find(marker) != std::string_view::npos; },
            codec::Clock::now() + bound(within));
        if (!r.ok()) ADD_FAILURE() << "marker " << marker << " not seen (" << r.error() << "); output so far: " << out;
        return out;
    }

    void input(uint64_t session, std::string_view bytes, std::optional<uint64_t> op_id = std::nullopt,
               bool ack = true) {
        send_rec(msg::InputReq{session, encoding::base64_encode(bytes), op_id, ack});
    }

    // Closes the brain's end.
    void close() {
        if (client_) client_->close();
    }

private:
    std::optional<brainclient::Client> client_;
};

inline msg::SpawnReq sh(std::string script, std::string endpoint = "") {
    msg::SpawnReq r;
    r.program = "sh";
    r.args = {"-c", std::move(script)};
    r.rows = 24;
    r.cols = 80;
    r.endpoint = std::move(endpoint);
    return r;
}

inline std::string message_of(const Envelope& e) { return e.payload.value("message", std::string()); }

}  // namespace brokertest
