// The broker's end-to-end tests: each binds a broker of its own on a fresh socket name,
// drives it as a brain over the local socket and checks what the hosted programs receive and
// emit. The tests are kept in name order, the order they are listed and run in.
//
// The hosted programs: `grep --line-buffered .` prints back every non-empty line it reads
// (the echoing session), `sh -c ...` runs one command line. The terminal echoes what is
// typed, so a line delivered once shows up twice in the output: the echo and the program's
// copy (see kCopiesPerLine).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "brain.hpp"
#include "broker/effect.hpp"
#include "common/encoding.hpp"
#include "common/text.hpp"
#include "runtime/harnesshost.hpp"
#include "runtime/manifest.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// ---- ack_false_input_suppresses_applied_frame ----

struct AckReport {
    std::optional<uint64_t> first_applied;
    bool noack_echoed = false;
    bool ack_echoed = false;
};

Result<AckReport, std::string> ack_gate_brain_thread(const std::string& name) {
    E2E_BIND(auto stream, connect_brain(name));
    Bytes out;
    E2E_BIND(uint64_t session, spawn_and_wait(stream, out));
    ORVO_TRY(send_input(stream, session, 100, "NOACK-LINE\r", false));
    ORVO_TRY(send_input(stream, session, 200, "ACK-LINE\r", true));

    AckReport report;
    // Shorter than the test's watchdog, so a broker that never acks is judged by the checks.
    const auto until = Deadline::in(10s);
    for (int round = 0; round < 4000; ++round) {
        // The first "applied" decides the verdict; later ones change nothing, so there is
        // nothing left to wait for once it and both echoes are in.
        if (report.first_applied && report.noack_echoed && report.ack_echoed) break;
        auto f = stream.read_frame(until);
        if (!f.ok()) break;
        if (f->kind == msg::kind::APPLIED) {
            E2E_BIND(auto ev, parse_payload<msg::AppliedEvent>(*f));
            if (!report.first_applied) report.first_applied = ev.op_id;
        } else if (f->kind == msg::kind::OUTPUT) {
            ORVO_TRY(append_output(*f, out));
            auto t = output_text(out);
            report.noack_echoed = contains_bytes(t, "NOACK-LINE");
            report.ack_echoed = has_own_ack_line(t);
        }
    }
    stream.close();
    return report;
}

TEST(broker, ack_false_input_suppresses_applied_frame) {
    auto name = test_socket_name();
    E2E_ASSIGN(auto b, bind_broker(name));
    serve_broker_thread(b);

    auto rx = start_brain_thread<AckReport>([name] { return ack_gate_brain_thread(name); });
    E2E_ASSIGN(auto report,
               await_report(rx, "ack-gate exchange must resolve within the watchdog, never hang"));

    ASSERT_EQ(report.first_applied, std::optional<uint64_t>(200))
        << "the acked op (ack=true) must receive a KIND_APPLIED frame, and it must be the FIRST applied "
           "seen — a no-ack op's applied (the bug) would precede it. first_applied="
        << text::debug_option(report.first_applied);
    ASSERT_TRUE(report.noack_echoed)
        << "the ack=false input must still be DELIVERED to the PTY (only the ack frame is suppressed)";
    ASSERT_TRUE(report.ack_echoed) << "the ack=true input must also reach the PTY";
}

// ---- broker_hosts_pty_child_streams_output_and_accepts_input ----

TEST(broker, broker_hosts_pty_child_streams_output_and_accepts_input) {
    auto name = test_socket_name();
    E2E_ASSIGN(auto b, bind_broker(name));
    auto server = AcceptOneThread::start(b);
    E2E_ASSIGN(auto stream, connect_brain(name));

    Bytes out;
    E2E_ASSIGN(uint64_t session, spawn_and_wait(stream, out));
    E2E_STEP(send_input(stream, session, std::nullopt, "INJECT-ALPHA\r", true));

    bool echo = false;
    {
        const auto until = Deadline::in(kReadTimeout);
        for (;;) {
            if (contains_bytes(output_text(out), "INJECT-ALPHA")) {
                echo = true;
                break;
            }
            auto f = stream.read_frame(until);
            if (!f.ok()) break;
            if (f->kind == msg::kind::OUTPUT) E2E_STEP(append_output(*f, out));
        }
    }

    msg::KillReq kill;
    kill.session_id = session;
    E2E_STEP(send_record(stream, msg::kind::KILL, kill));

    std::optional<msg::ExitEvent> exit_event;
    {
        const auto until = Deadline::in(kReadTimeout);
        for (;;) {
            auto f = stream.read_frame(until);
            if (!f.ok()) break;
            if (f->kind == msg::kind::EXIT) {
                E2E_ASSIGN(exit_event, parse_payload<msg::ExitEvent>(*f));
                break;
            }
            if (f->kind == msg::kind::OUTPUT) E2E_STEP(append_output(*f, out));
        }
    }

    stream.close();
    E2E_STEP(server.join());

    ASSERT_TRUE(echo) << "injected input must round-trip through the PTY: " << quoted_output(out);
    ASSERT_TRUE(exit_event.has_value()) << "exit event after kill";
    ASSERT_EQ(exit_event->session_id, session);
    ASSERT_TRUE(wait_session_count_zero(*b)) << "session torn down on disconnect";
}

// ---- controller_writer_reorder_consumer_view_stays_monotonic_and_session_live ----

Status<std::string> accept_output(const Envelope& env, ConsumerView& view, Bytes& buffer) {
    E2E_BIND(auto chunk, brainclient::decode_output(env));
    return view.accept(chunk.seq, chunk.bytes, buffer);
}

Status<std::string> send_line(BrainStream& s, uint64_t session, std::string_view marker) {
    return send_input(s, session, std::nullopt, std::string(marker) + "\r", false);
}

TEST(broker, controller_writer_reorder_consumer_view_stays_monotonic_and_session_live) {
    auto name = test_socket_name();
    E2E_ASSIGN(auto b, bind_broker(name));
    auto server = AcceptOneThread::start(b);
    E2E_ASSIGN(auto stream, connect_brain(name));

    // Output before "spawned" is dropped here: the view starts from the replay.
    Bytes dropped;
    E2E_ASSIGN(uint64_t session, spawn_and_wait(stream, dropped));

    ConsumerView view;
    Bytes pre;
    for (std::string_view marker : {"P1C_ONE", "P1C_TWO"}) {
        E2E_STEP(send_line(stream, session, marker));
        const auto until = Deadline::in(kReadTimeout);
        while (!contains_bytes(pre, marker)) {
            auto f = stream.read_frame(until);
            if (!f.ok()) GTEST_FAIL() << "live output before re-subscribe: " << f.error();
            if (f->kind == msg::kind::OUTPUT) E2E_STEP(accept_output(*f, view, pre));
        }
    }

    ASSERT_FALSE(view.accepted.empty()) << "at least one chunk accepted";
    uint64_t highest = view.accepted.back();
    ASSERT_GE(highest, 1u) << fmt::format(
        "the ring must hold at least seqs 0 and 1 before the double-subscribe (got highest accepted seq {})",
        highest);

    // Back to back, nothing read in between: the controller is installed twice, each time
    // with a replay that overlaps what the consumer already has.
    for (uint64_t from : {uint64_t(1), uint64_t(0)}) {
        msg::SubscribeReq sub;
        sub.session_id = session;
        sub.from_seq = from;
        sub.intent = msg::AttachIntent::Control;
        E2E_STEP(send_record(stream, msg::kind::SUBSCRIBE, sub));
    }
    E2E_STEP(send_line(stream, session, "P1C_LIVE"));

    Bytes live;
    const auto until = Deadline::in(20s);
    for (;;) {
        if (contains_bytes(live, "P1C_LIVE")) break;
        if (until.passed())
            GTEST_FAIL() << fmt::format(
                "liveness marker P1C_LIVE must arrive through the re-served controller within the watchdog — a "
                "serve thread that died on a gap (the reorder HANG face) never re-pumps it. accepted=[{}]",
                fmt::join(view.accepted, ", "));
        auto f = stream.read_frame(until);
        if (!f.ok()) {
            // Silence is judged by the deadline check above, with its own message.
            if (stream.timed_out()) continue;
            GTEST_FAIL() << "output after re-subscribe: " << f.error();
        }
        if (f->kind == msg::kind::OUTPUT) E2E_STEP(accept_output(*f, view, live));
    }

    // Presence alone holds by the reads above. A line sent after the markers settles the
    // stream: once it is back, every copy of them that the consumer accepted is in, and each
    // must show as often as a line delivered once — a chunk lost at the join of replay and
    // live output, or a replay taken for new output, changes the count.
    constexpr std::string_view kSettle = "P1C_SETTLE";
    E2E_STEP(settle_with_sentinel(stream, live, session, kSettle, Deadline::in(20s),
                                  [&](const Envelope& f) { return accept_output(f, view, live); }));
    Bytes all = pre + live;
    const size_t once = count_occurrences(all, kSettle);
    for (std::string_view marker : {"P1C_ONE", "P1C_TWO", "P1C_LIVE"}) {
        ASSERT_EQ(count_occurrences(all, marker), once) << fmt::format(
            "every marker must be present exactly once in the accepted consumer stream — a dropped lower seq "
            "(snap-above byte loss) would lose one: {} shows {} times where a line delivered once shows {}; "
            "accepted=[{}]; stream {}",
            marker, count_occurrences(all, marker), once, fmt::join(view.accepted, ", "), quoted_output(all));
    }

    msg::KillReq kill;
    kill.session_id = session;
    E2E_STEP(send_record(stream, msg::kind::KILL, kill));
    {
        const auto exit_until = Deadline::in(kReadTimeout);
        for (;;) {
            auto f = stream.read_frame(exit_until);
            if (!f.ok() || f->kind == msg::kind::EXIT) break;
        }
    }

    stream.close();
    E2E_STEP(server.join());
    ASSERT_TRUE(wait_session_count_zero(*b)) << "session torn down on disconnect";
}

// ---- dead_session_subscribe_does_not_hang ----

TEST(broker, dead_session_subscribe_does_not_hang) {
    auto name = test_socket_name();
    E2E_ASSIGN(auto b, bind_broker(name));
    serve_broker_thread(b);
    E2E_ASSIGN(auto stream, connect_brain(name));

    msg::SpawnReq dead;
    dead.program = "sh";
    dead.args = {"-c", "exit 0"};
    dead.rows = 24;
    dead.cols = 80;
    dead.endpoint = "dead-ep";
    E2E_STEP(send_record(stream, msg::kind::SPAWN, dead));

    std::optional<uint64_t> session;
    {
        const auto until = Deadline::in(kReadTimeout);
        for (int i = 0; i < 200; ++i) {
            auto f = stream.read_frame(until);
            if (!f.ok()) break;
            if (f->kind == msg::kind::SPAWNED) {
                E2E_ASSIGN(auto spawned, parse_payload<msg::Spawned>(*f));
                session = spawned.session_id;
                break;
            }
            if (f->kind == msg::kind::ERROR) {
                E2E_ASSIGN(auto e, parse_payload<msg::ErrorEvent>(*f));
                GTEST_FAIL() << "spawn failed: " << e.message;
            }
            // "output", and an "exit" that may come before "spawned", are not looked at.
        }
    }
    ASSERT_TRUE(session.has_value()) << "spawned";
    // Dead for good: the program has ended and the broker has let go of the session.
    ASSERT_TRUE(wait_session_count_zero(*b)) << "the session of a program that ended is removed";

    // The subscription comes from a brain of its own. The spawner is the session's controller
    // and is sent the exit whatever becomes of a subscription, so only on another connection
    // is an "exit" the answer to the subscription itself. The answer is "no such session" (or,
    // from a broker that still knew the session, "subscribed" and then the exit); it is asked
    // for once, since a second subscription would cover a first one left unanswered.
    E2E_ASSIGN(auto late, connect_brain(name));
    msg::SubscribeReq sub;
    sub.session_id = *session;
    sub.from_seq = 0;
    sub.intent = msg::AttachIntent::Control;
    E2E_STEP(send_record(late, msg::kind::SUBSCRIBE, sub));

    std::optional<std::string> answer;  // "error: ..." or "subscribed"
    bool exit_seen = false;
    const auto until = Deadline::in(10s);
    // The exit may come before "subscribed" when the session ends while it is being subscribed to.
    auto answered = [&] { return answer && (exit_seen || answer->rfind("error", 0) == 0); };
    for (int i = 0; i < 400 && !answered(); ++i) {
        auto f = late.read_frame(until);
        if (!f.ok()) break;
        if (f->kind == msg::kind::ERROR) {
            E2E_ASSIGN(auto e, parse_payload<msg::ErrorEvent>(*f));
            answer = "error: " + e.message;
        } else if (f->kind == msg::kind::SUBSCRIBED) {
            answer = "subscribed";
        } else if (f->kind == msg::kind::EXIT) {
            E2E_ASSIGN(auto ev, parse_payload<msg::ExitEvent>(*f));
            exit_seen = exit_seen || ev.session_id == *session;
        }
    }
    late.close();
    stream.close();

    ASSERT_TRUE(answer.has_value()) << "subscribe to a dead session must surface Exit/error promptly, never hang";
    if (*answer == "subscribed") {
        ASSERT_TRUE(exit_seen) << "subscribe to a dead session must surface Exit/error promptly, never hang: "
                                  "\"subscribed\" came without the exit";
    } else {
        ASSERT_EQ(*answer, fmt::format("error: no such session {}", *session))
            << "a subscription to a session that is gone is refused as such";
    }
}

// ---- endpoint_keyed_inject_reaches_hosted_pty ----

Status<std::string> send_endpoint_input(BrainStream& s, std::string_view endpoint, std::string_view bytes) {
    msg::EndpointInputReq req;
    req.endpoint = std::string(endpoint);
    req.data_b64 = encoding::base64_encode(bytes);
    return send_record(s, msg::kind::ENDPOINT_INPUT, req);
}

TEST(broker, endpoint_keyed_inject_reaches_hosted_pty) {
    auto name = test_socket_name();
    E2E_ASSIGN(auto b, bind_broker(name));
    auto server = AcceptOneThread::start(b);
    E2E_ASSIGN(auto stream, connect_brain(name));

    Bytes out;
    auto req = findstr_spawn_req();
    req.endpoint = "wall-b";
    E2E_ASSIGN(uint64_t session, spawn_and_wait(stream, out, req));

    E2E_STEP(send_endpoint_input(stream, "wall-b", "ENDPOINT-INJECT-BETA\r"));
    std::optional<bool> first;
    bool echo = false;
    {
        const auto until = Deadline::in(kReadTimeout);
        for (;;) {
            if (contains_bytes(output_text(out), "ENDPOINT-INJECT-BETA")) echo = true;
            if (echo && first) break;
            auto f = stream.read_frame(until);
            if (!f.ok()) break;
            if (f->kind == msg::kind::OUTPUT) {
                E2E_STEP(append_output(*f, out));
            } else if (f->kind == msg::kind::ENDPOINT_INJECTED) {
                E2E_ASSIGN(auto r, parse_payload<msg::EndpointInjected>(*f));
                first = r.delivered;
            }
        }
    }
    ASSERT_EQ(first, std::optional<bool>(true)) << "ack delivered=true for the hosted endpoint";
    ASSERT_TRUE(echo) << "endpoint-keyed inject must round-trip through the PTY: " << quoted_output(out);

    E2E_STEP(send_endpoint_input(stream, "no-such-endpoint", "SHOULD-NOT-APPEAR\r"));
    std::optional<bool> second;
    {
        const auto until = Deadline::in(kReadTimeout);
        while (!second) {
            auto f = stream.read_frame(until);
            if (!f.ok()) break;
            if (f->kind == msg::kind::ENDPOINT_INJECTED) {
                E2E_ASSIGN(auto r, parse_payload<msg::EndpointInjected>(*f));
                second = r.delivered;
            } else if (f->kind == msg::kind::OUTPUT) {
                E2E_STEP(append_output(*f, out));
            }
        }
    }
    ASSERT_EQ(second, std::optional<bool>(false)) << "unknown endpoint acks delivered=false";

    // Anything the miss had wrongly queued for this session is written before a line sent
    // now: once that line is back, the output is complete for the miss.
    E2E_STEP(settle_with_sentinel(stream, out, session, "ENDPOINT-MISS-SENTINEL", Deadline::in(kReadTimeout)));
    ASSERT_FALSE(contains_bytes(output_text(out), "SHOULD-NOT-APPEAR")) << "a miss writes nothing to any PTY";

    stream.close();
    E2E_STEP(server.join());
}

// ---- exactly_once_preserved_on_no_ack_path ----

struct OnceReport {
    uint64_t session_id = 0;
    size_t echo_count = 0;
    size_t sentinel_count = 0;  // copies of a line delivered once, for comparison
};

constexpr std::string_view kOnceSentinel = "EXACTLY-ONCE-SENTINEL";

Result<OnceReport, std::string> exactly_once_brain_thread(const std::string& name) {
    E2E_BIND(auto stream, connect_brain(name));
    Bytes out;
    E2E_BIND(uint64_t session, spawn_and_wait(stream, out));
    for (int i = 0; i < 3; ++i) {
        ORVO_TRY(send_input(stream, session, 77, "ONCE-ONLY-LINE\r", false));
        std::this_thread::sleep_for(40ms);
    }
    // The replays were queued before the sentinel: once it is back, every copy the broker
    // wrote of them is in the output too, and their count can be judged.
    ORVO_TRY(settle_with_sentinel(stream, out, session, kOnceSentinel, Deadline::in(10s)));

    OnceReport report;
    report.session_id = session;
    report.echo_count = count_occurrences(out, "ONCE-ONLY-LINE");
    report.sentinel_count = count_occurrences(out, kOnceSentinel);
    stream.close();
    return report;
}

TEST(broker, exactly_once_preserved_on_no_ack_path) {
    auto name = test_socket_name();
    E2E_ASSIGN(auto dir, TempDir::make());
    E2E_ASSIGN(auto b, bind_broker_with_effects(name, dir.path() / "effects.log"));
    serve_broker_thread(b);

    auto rx = start_brain_thread<OnceReport>([name] { return exactly_once_brain_thread(name); });
    E2E_ASSIGN(auto report,
               await_report(rx, "exactly-once exchange must resolve within the watchdog, never hang"));

    auto journal = b->effects();
    ASSERT_TRUE(journal->is_applied(report.session_id, 77))
        << "the no-ack op must be recorded in the applied-set (exactly-once anchor)";
    ASSERT_EQ(journal->applied_count(), 1u)
        << "three replays of the same (session, op_id) with ack=false must apply EXACTLY ONCE — dedup at the "
           "broker's applied-set is unaffected by the ack flag";
    ASSERT_GE(report.echo_count, 1u) << fmt::format(
        "the deduped no-ack write must still reach the PTY at least once (echo_count={})", report.echo_count);
    ASSERT_EQ(report.echo_count, report.sentinel_count) << fmt::format(
        "three replays of the same (session, op_id) with ack=false must reach the PTY exactly once: the line "
        "shows {} times where a line delivered once shows {} times",
        report.echo_count, report.sentinel_count);
}

// ---- spawn_env_reaches_child ----

TEST(broker, spawn_env_reaches_child) {
    auto name = test_socket_name();
    E2E_ASSIGN(auto b, bind_broker(name));
    auto server = AcceptOneThread::start(b);
    E2E_ASSIGN(auto stream, connect_brain(name));

    msg::SpawnReq req;
    req.program = "sh";
    req.args = {"-c", "echo ENVCHECK=$ORVO_ENDPOINT_ID"};
    req.rows = 24;
    req.cols = 80;
    req.endpoint = "wall-b";
    req.env = {{"ORVO_ENDPOINT_ID", "wall-b"}};
    E2E_STEP(send_record(stream, msg::kind::SPAWN, req));

    Bytes out;
    const auto until = Deadline::in(10s);
    bool exit_seen = false;
    int32_t failed_after_exit = 0;
    bool found = false;
    for (;;) {
        if (until.passed()) break;
        if (contains_bytes(output_text(out), "ENVCHECK=wall-b")) {
            found = true;
            break;
        }
        // Short reads, so the deadline is looked at between them even when nothing comes.
        auto f = stream.read_frame(Deadline::in(250ms).min(until));
        if (!f.ok()) {
            if (exit_seen && ++failed_after_exit >= 5) break;
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (f->kind == msg::kind::OUTPUT) {
            E2E_STEP(append_output(*f, out));
        } else if (f->kind == msg::kind::EXIT) {
            exit_seen = true;
        } else if (f->kind == msg::kind::ERROR) {
            E2E_ASSIGN(auto e, parse_payload<msg::ErrorEvent>(*f));
            GTEST_FAIL() << "spawn failed: " << e.message;
        }
    }

    stream.close();
    E2E_STEP(server.join());
    ASSERT_TRUE(found) << "injected SpawnReq.env must reach the child: " << quoted_output(out);
}

// ---- wall_b_endpoint_run_env_then_send_reaches_pty ----

// An adapter whose harness prints the endpoint id it was given, then echoes lines.
constexpr std::string_view kWallBManifest =
    "[adapter]\n"
    "name = \"mock\"\n"
    "kind = \"harness\"\n"
    "version = \"1\"\n"
    "min_orvo_core_version = \"0\"\n"
    "\n"
    "[session.self]\n"
    "command = 'sh -c \"echo EID=$ORVO_ENDPOINT_ID; exec grep --line-buffered .\"'\n"
    "\n"
    "[env.ORVO_ENDPOINT_ID]\n"
    "direction = \"inject\"\n"
    "value = \"{id}\"\n";

// Reads frames on `s` for at most 400 rounds until `marker` is in the output; a failed read
// ends the reading and leaves the verdict to the caller's check. Errors: "spawn failed: ..."
// for an "error" frame (the only request on `s` is the spawn), a bad output payload.
Status<std::string> read_until_marker(BrainStream& s, Bytes& out, std::string_view marker) {
    const auto until = Deadline::in(kReadTimeout);
    for (int round = 0; round < 400; ++round) {
        if (contains_bytes(output_text(out), marker)) break;
        auto f = s.read_frame(until);
        if (!f.ok()) break;
        if (f->kind == msg::kind::OUTPUT) {
            ORVO_TRY(append_output(*f, out));
        } else if (f->kind == msg::kind::ERROR) {
            E2E_BIND(auto e, parse_payload<msg::ErrorEvent>(*f));
            return err("spawn failed: " + e.message);
        }
    }
    return Unit{};
}

// The next frame on `s` as "kind payload", or the read's failure.
std::string describe_next_frame(BrainStream& s) {
    auto f = s.read_frame(Deadline::in(1s));
    if (!f.ok()) return f.error();
    return f->kind + " " + jsonrec::dump(f->payload);
}

TEST(broker, wall_b_endpoint_run_env_then_send_reaches_pty) {
    auto name = test_socket_name();
    E2E_ASSIGN(auto b, bind_broker(name));
    serve_broker_thread(b);

    auto manifest = manifest::Manifest::from_toml_str(kWallBManifest);
    ASSERT_TRUE(manifest.ok()) << manifest.error().debug();
    auto prepared = harnesshost::prepare_harness_spawn("wall-b", "mock", "sid-1", *manifest, false);
    ASSERT_TRUE(prepared.ok()) << "prepare: " << prepared.error();

    auto eid = prepared->env.find("ORVO_ENDPOINT_ID");
    ASSERT_TRUE(eid != prepared->env.end() && eid->second == "wall-b")
        << "prepare_harness_spawn fills [env] ORVO_ENDPOINT_ID = {id}";

    E2E_ASSIGN(auto first, connect_brain(name));
    ASSERT_FALSE(prepared->argv.empty()) << "non-empty command";

    msg::SpawnReq req;
    req.program = prepared->argv.front();
    req.args.assign(prepared->argv.begin() + 1, prepared->argv.end());
    req.rows = 24;
    req.cols = 80;
    req.endpoint = "wall-b";
    req.env = prepared->env;
    E2E_STEP(send_record(first, msg::kind::SPAWN, req));

    Bytes out;
    E2E_STEP(read_until_marker(first, out, "EID=wall-b"));
    ASSERT_TRUE(contains_bytes(output_text(out), "EID=wall-b"))
        << "the spawned harness must see ORVO_ENDPOINT_ID=wall-b (F-013): " << quoted_output(out);

    // A second brain, neither controller nor viewer, addresses the session by endpoint; the
    // output reaches the controller. The reply on this connection is never read.
    E2E_ASSIGN(auto second, connect_brain(name));
    E2E_STEP(send_endpoint_input(second, "wall-b", "<EVENT type=\"msg\" from=\"wall-a\">wallb-live-send</EVENT>\r"));

    E2E_STEP(read_until_marker(first, out, "wallb-live-send"));
    first.close();
    bool reached = contains_bytes(output_text(out), "wallb-live-send");
    // Only when the line is missing: what the broker told the sender helps tell a refused
    // request from a lost write.
    std::string answer;
    if (!reached) answer = " (the sending connection got: " + describe_next_frame(second) + ")";
    second.close();
    ASSERT_TRUE(reached) << "an inbound `orvo send` EVENT must reach the orvo-hosted PTY: " << quoted_output(out)
                         << answer;
}

}  // namespace
}  // namespace e2e
