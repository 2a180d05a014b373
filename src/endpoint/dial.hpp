// One dial of a peer (`Dial`): its attempts at each address, the first to connect winning.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "endpoint/core.hpp"
#include "endpoint/op.hpp"
#include "endpoint/quic_tls.hpp"
#include "endpoint/quic_transport.hpp"

namespace quic {

// One dial of a peer with several addresses, on the endpoint thread: attempts start one
// after another, each `attempt_delay` after the one before or at once when one fails; the
// first to complete its handshake is the dial's connection and the others are closed.
struct Dial : std::enable_shared_from_this<Dial> {
    Core* core;
    OpPtr<ConnectResult> op;
    tls::Key32 expected;
    std::string alpn;
    std::vector<udp::endpoint> targets;
    // Per address (the tried ones first, in order): why it failed, empty while it runs.
    std::vector<std::string> causes;
    std::vector<std::string> skipped;  // addresses of the other family, with why
    std::vector<OpPtr<ConnectResult>> attempts;
    size_t failed = 0;
    bool done = false;
    asio::steady_timer next_timer;

    Dial(Core* c, OpPtr<ConnectResult> o) : core(c), op(std::move(o)), next_timer(c->ioc) {}

    // Routes an attempt's outcome back to the dial, outside whatever connection code ends the
    // attempt (a new attempt or a close may not run inside another connection's callback).
    struct Sink final : Op<ConnectResult>::Sink {
        std::shared_ptr<Dial> dial;
        size_t index;
        Sink(std::shared_ptr<Dial> d, size_t i) : dial(std::move(d)), index(i) {}
        void deliver(ConnectResult r) override {
            asio::post(dial->core->ioc, [d = dial, i = index, r = std::move(r)]() mutable { d->settled(i, std::move(r)); });
        }
    };

    void start_next() {
        next_timer.cancel();
        if (done || attempts.size() >= targets.size()) return;
        const size_t i = attempts.size();
        auto a = std::make_shared<Op<ConnectResult>>();
        a->cancelled = [] { return ConnectResult(err(EndpointError::connect("cancelled"))); };
        a->sink = std::make_unique<Sink>(shared_from_this(), i);
        attempts.push_back(a);
        core->attempt(a, targets[i], expected, alpn);
        if (done) return;
        if (attempts.size() < targets.size()) {
            next_timer.expires_after(core->opts.attempt_delay);
            next_timer.async_wait([w = weak_from_this()](const asio::error_code& ec) {
                if (auto d = w.lock(); d && !ec) d->start_next();
            });
        }
    }

    void settled(size_t i, ConnectResult r) {
        if (done) return;  // a late winner is dropped here, which closes it
        if (r.ok()) {
            finish(std::move(r));
            return;
        }
        causes[i] = r.error().text;
        failed++;
        if (core->torn_down) {
            finish(std::move(r));
            return;
        }
        if (failed == targets.size()) {
            finish(err(EndpointError::connect(all_failed())));
            return;
        }
        start_next();  // a failed attempt does not wait out the delay
    }

    // With one address its own cause; with several, the cause of each, each naming its address.
    std::string all_failed() const {
        if (targets.size() == 1 && skipped.empty()) return causes[0];
        std::string out = "every address failed:";
        const char* sep = " ";
        for (size_t i = 0; i < targets.size(); ++i) {
            const std::string a = format_sock_addr(to_sock_addr(targets[i]));
            out += sep;
            if (causes[i].rfind(a, 0) != 0) out += a + ": ";
            out += causes[i];
            sep = "; ";
        }
        for (const auto& s : skipped) {
            out += sep;
            out += s;
        }
        return out;
    }

    // Ends the dial: no attempt starts any more, and every one still running is cancelled
    // (which drops its half-made connection).
    void stop() {
        done = true;
        next_timer.cancel();
        for (auto& a : attempts) a->cancel();
        attempts.clear();
    }

    void finish(ConnectResult r) {
        stop();
        op->complete(std::move(r));
    }
};

}  // namespace quic
