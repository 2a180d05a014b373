// The broker under churn: one broker serves many brains at once while its sessions stream
// output, are killed and end by themselves, and brains send malformed frames, give up
// control and vanish in the middle of a frame. Afterwards the broker must still serve a new
// brain end to end, have reported every ended session to a subscriber and removed its row,
// and hold no more threads or descriptors than it did before the churn.
//
// The workload is a table of scenarios, each one session with its spawning brain (the
// owner, controller from the spawn), a viewer and, for a hand-over, a second controller.
// Worker threads run the scenarios side by side; beside them a garbage brain sends every
// kind of malformed input on connections of its own and a lister keeps asking for the
// session list. Counts shrink with ORVO_TEST_TIMEOUT_SCALE so slow builds do the same kinds
// of work in about the same time; every wait is bounded and scaled.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "brain.hpp"
#include "broker/broker.hpp"
#include "common/encoding.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "soak_brain.hpp"
#include "timing.hpp"
#include "wire/msg.hpp"

namespace soak {
namespace {

using namespace std::chrono_literals;
using msg::SubscribeOutcome;

// ---- the workload ----

constexpr size_t kStreamLines = 2000;
constexpr std::string_view kStreamLine = "line\r\n";  // the terminal turns "\n" into "\r\n"
constexpr int32_t kQuickExitCode = 7;
constexpr int32_t kKilledCode = 128 + 9;  // SIGKILL, in the shell's convention

constexpr size_t kWorkers = 6;
// Scenarios per worker at scale 1; divided by the square root of the scale (slow builds do
// fewer, in not much more time than a plain build), never below one pass of the table.
constexpr double kRoundsAtScale1 = 32;
// Bounds, before scaling.
constexpr auto kScenarioLimit = 20s;  // one scenario, all its brains
constexpr auto kChurnLimit = 200s;    // every worker and side brain
constexpr auto kCountLimit = 10s;     // rows removed after the last exit
constexpr auto kSettleLimit = 15s;    // threads and descriptors let go

enum class Program { Stream, Cat, QuickExit };
enum class OwnerPlay {
    ReadToExit,       // reads everything up to the exit
    EchoKill,         // types a line, sees it come back, kills, reads the exit
    EchoEof,          // types a line, sees it come back, ends the input: the program exits 0
    AnsweredGarbage,  // sends a request the broker refuses with "error", then reads to the exit
    ClosingGarbage,   // sends a frame that ends the connection, then waits for the broker to close it
    VanishMidFrame,   // sends part of a frame and disconnects
    VanishAtOnce,     // disconnects without reading
    HandOver,         // another brain takes control by name and drives the session to its end
};

struct Scenario {
    const char* name;
    Program program;
    OwnerPlay owner;
};

const Scenario kScenarios[] = {
    {"stream read to exit", Program::Stream, OwnerPlay::ReadToExit},
    {"stream owner vanishes", Program::Stream, OwnerPlay::VanishAtOnce},
    {"stream owner vanishes mid-frame", Program::Stream, OwnerPlay::VanishMidFrame},
    {"stream owner sends a frame that closes", Program::Stream, OwnerPlay::ClosingGarbage},
    {"cat echo then kill", Program::Cat, OwnerPlay::EchoKill},
    {"cat echo then end of input", Program::Cat, OwnerPlay::EchoEof},
    {"cat owner vanishes, viewer kills", Program::Cat, OwnerPlay::VanishAtOnce},
    {"cat owner vanishes mid-frame, viewer kills", Program::Cat, OwnerPlay::VanishMidFrame},
    {"cat control handed over", Program::Cat, OwnerPlay::HandOver},
    {"cat owner sends a frame that closes, viewer kills", Program::Cat, OwnerPlay::ClosingGarbage},
    {"quick exit after answered garbage", Program::QuickExit, OwnerPlay::AnsweredGarbage},
    {"quick exit read to exit", Program::QuickExit, OwnerPlay::ReadToExit},
};
constexpr size_t kScenarioCount = sizeof kScenarios / sizeof kScenarios[0];

int32_t expected_code(const Scenario& sc) {
    switch (sc.program) {
        case Program::Stream: return 0;
        case Program::QuickExit: return kQuickExitCode;
        case Program::Cat: return sc.owner == OwnerPlay::EchoEof ? 0 : kKilledCode;
    }
    return -1;
}

msg::SpawnReq spawn_req(Program p, uint64_t tag) {
    msg::SpawnReq req;
    req.rows = 24;
    req.cols = 80;
    // An endpoint makes the broker publish info records for the session as well.
    req.endpoint = fmt::format("soak-{}", tag);
    switch (p) {
        case Program::Stream:
            req.program = "sh";
            // Every other stream starts after a pause, so that viewers attach to it live; the
            // others mostly end before the viewer asks.
            req.args = {"-c", fmt::format("{}yes line | head -n {}", tag % 2 ? "" : "sleep 0.1; ", kStreamLines)};
            break;
        case Program::Cat: req.program = "cat"; break;
        case Program::QuickExit:
            req.program = "sh";
            req.args = {"-c", fmt::format("exit {}", kQuickExitCode)};
            break;
    }
    return req;
}

// ---- malformed input ----

// Requests the broker refuses with an "error" and then goes on serving the connection.
struct Answered {
    const char* name;
    std::string frame;
    std::string reply_prefix;
};

std::vector<Answered> answered_cases() {
    return {
        {"unknown kind", envelope_frame("soak-bogus", nullptr), "unknown command kind soak-bogus"},
        {"spawn without a program", envelope_frame("spawn", Json{{"rows", 24}, {"cols", 80}}), "bad spawn payload: "},
        {"input payload not an object", envelope_frame("input", Json("text")), "bad input payload: "},
        {"input with bad base64", envelope_frame("input", Json{{"session_id", 1}, {"data_b64", "@@@"}}),
         "bad input base64: "},
        {"rows beyond 16 bits", envelope_frame("resize", Json{{"session_id", 1}, {"rows", 70000}, {"cols", 80}}),
         "bad resize payload: "},
        {"kill of an unknown session", envelope_frame("kill", Json{{"session_id", 999999999}}),
         "no such session 999999999"},
        {"subscribe to an unknown session", envelope_frame("subscribe", Json{{"session_id", 999999998}, {"from_seq", 0}}),
         "no such session 999999998"},
    };
}

// Bytes after which the broker must close the connection: the framing is lost.
struct Closing {
    const char* name;
    std::string bytes;
};

std::vector<Closing> closing_cases() {
    return {
        {"body is not JSON", frame_bytes("{not json")},
        {"empty body", frame_bytes("")},
        {"envelope without a kind", frame_bytes(R"({"protocol_version":1})")},
        {"envelope is a number", frame_bytes("42")},
        {"length one above the frame limit", std::string("\x01\x00\x00\x01", 4) + "{}"},
        {"length of 4 GiB", std::string("\xff\xff\xff\xff", 4)},
        {"nesting far beyond the depth limit", frame_bytes(std::string(100000, '['))},
    };
}

// Openings the broker must refuse by closing the connection before serving it.
std::vector<Closing> bad_openings() {
    return {
        {"hello of the broker role", envelope_frame("hello", Json{{"protocol_version", 1}, {"role", "broker"}})},
        {"hello of version 0", envelope_frame("hello", Json{{"protocol_version", 0}, {"role", "brain"}})},
        {"request before the hello", envelope_frame("sessions", nullptr)},
        {"hello that is not JSON", frame_bytes("hello")},
    };
}

// The first part of a valid input frame: its length announces more than follows.
std::string half_frame(uint64_t session_id) {
    msg::InputReq req;
    req.session_id = session_id;
    req.data_b64 = encoding::base64_encode("never-delivered\r");
    std::string f = envelope_frame(msg::kind::INPUT, jsonrec::to_json(req));
    return f.substr(0, f.size() / 2);
}

// ---- bookkeeping shared by the brains ----

struct Registry {
    struct Row {
        std::string scenario;
        int32_t expected = 0;
        std::vector<std::optional<int32_t>> exits_seen;
        bool unverifiable = false;  // every subscriber was evicted or gone before the exit
    };
    std::mutex mu;
    std::map<uint64_t, Row> rows;

    void spawned(uint64_t id, const Scenario& sc) {
        std::lock_guard l(mu);
        rows[id] = Row{sc.name, expected_code(sc), {}, false};
    }
    void exit_seen(uint64_t id, std::optional<int32_t> code) {
        std::lock_guard l(mu);
        rows[id].exits_seen.push_back(code);
    }
    void mark_unverifiable(uint64_t id) {
        std::lock_guard l(mu);
        rows[id].unverifiable = true;
    }
};

struct Shared {
    std::string path;
    Registry registry;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> next_tag{1};
    std::atomic<uint64_t> unverifiable{0};
    std::atomic<uint64_t> garbage_sent{0};
    std::atomic<uint64_t> listings{0};
};

std::string error_text(const Envelope& f) {
    auto e = msg::read<msg::ErrorEvent>(f.payload);
    return e.ok() ? e->message : "(unreadable error payload)";
}

// Reads frames into `view` until `done` holds. "size", "subscribed" and "applied" pass; an
// "error" fails. `applied` counts "applied" frames when given.
template <class Done>
Status<std::string> read_until(Link& link, StreamView& view, Deadline until, const char* who, Done done,
                               size_t* applied = nullptr) {
    while (!done()) {
        auto f = link.read(until);
        if (!f.ok())
            return err(fmt::format("{}: {} (seen {} bytes of output, exited: {})", who, f.error(), view.bytes.size(),
                                   view.exited));
        E2E_BIND(bool taken, view.take(*f));
        if (taken) continue;
        if (f->kind == msg::kind::ERROR) return err(fmt::format("{}: unexpected error {:?}", who, error_text(*f)));
        if (f->kind == msg::kind::APPLIED && applied) ++*applied;
    }
    return Unit{};
}

// Up to the exit, then, for the streaming program, until every line is in: output still
// queued for the brain may follow the exit event.
Status<std::string> read_to_end(Link& link, StreamView& view, Program p, Deadline until, const char* who) {
    ORVO_TRY(read_until(link, view, until, who, [&] { return view.exited || view.evicted; }));
    if (view.evicted || p != Program::Stream) return Unit{};
    return read_until(link, view, until, who,
                      [&] { return e2e::count_occurrences(view.bytes, kStreamLine) >= kStreamLines; });
}

Status<std::string> send_input(Link& link, uint64_t sid, std::string_view bytes, std::optional<uint64_t> op_id) {
    auto w = brainclient::send_input(link.client(), sid, bytes, op_id, true, Deadline::in(std::chrono::seconds(10)).at());
    if (!w.ok()) return err("send: " + w.error().to_string());
    return Unit{};
}

// Types `marker` and waits for the terminal's echo and the program's copy (and the
// "applied" of the operation).
Status<std::string> echo(Link& link, StreamView& view, uint64_t sid, const std::string& marker, Deadline until,
                         const char* who) {
    ORVO_TRY(send_input(link, sid, marker + "\r", 1));
    size_t applied = 0;
    return read_until(
        link, view, until, who,
        [&] { return applied >= 1 && e2e::count_occurrences(view.bytes, marker) >= e2e::kCopiesPerLine; }, &applied);
}

// Subscribes and reads up to the "subscribed" answer (output and the exit may come first).
// None when the session is gone already ("no such session").
Result<std::optional<SubscribeOutcome>, std::string> subscribe(Link& link, StreamView& view, msg::SubscribeReq req,
                                                               Deadline until, const char* who) {
    ORVO_TRY(link.send_record(msg::kind::SUBSCRIBE, req));
    for (;;) {
        auto f = link.read(until);
        if (!f.ok()) return err(fmt::format("{}: subscribe: {}", who, f.error()));
        E2E_BIND(bool taken, view.take(*f));
        if (taken) continue;
        if (f->kind == msg::kind::SUBSCRIBED) {
            E2E_BIND(auto r, e2e::parse_payload<msg::SubscribedReply>(*f));
            return std::optional<SubscribeOutcome>(r.outcome);
        }
        if (f->kind == msg::kind::ERROR) {
            auto text = error_text(*f);
            if (text == fmt::format("no such session {}", req.session_id)) return std::optional<SubscribeOutcome>();
            return err(fmt::format("{}: subscribe refused: {:?}", who, text));
        }
    }
}

// Each view that saw the exit reports it; its code and its order are checked.
Status<std::string> check_view(Shared& sh, const StreamView& v, int32_t expected, const char* who) {
    if (!v.fault.empty()) return err(fmt::format("{}: {}", who, v.fault));
    if (!v.exited) return Unit{};
    sh.registry.exit_seen(v.session_id, v.exit_code);
    if (v.exit_code != std::optional<int32_t>(expected))
        return err(fmt::format("{}: exit code {}, expected {}", who,
                               v.exit_code ? std::to_string(*v.exit_code) : "null", expected));
    return Unit{};
}

Status<std::string> check_lines(const StreamView& v, const char* who) {
    size_t n = e2e::count_occurrences(v.bytes, kStreamLine);
    if (n != kStreamLines) return err(fmt::format("{}: {} of {} lines arrived", who, n, kStreamLines));
    return Unit{};
}

// One scenario from spawn to the session's end. `sid` is set as soon as it is known, so a
// failed scenario's session can still be killed.
Status<std::string> run_scenario(Shared& sh, const Scenario& sc, uint64_t tag, uint64_t& sid) {
    const auto until = Deadline::in(kScenarioLimit);
    const int32_t expected = expected_code(sc);

    E2E_BIND(auto owner, Link::open(sh.path));
    ORVO_TRY(owner.send_record(msg::kind::SPAWN, spawn_req(sc.program, tag)));
    // Output and even the exit may come before "spawned"; they are kept and taken after.
    std::vector<Envelope> early;
    for (;;) {
        auto f = owner.read(until);
        if (!f.ok()) return err("owner: frame before spawned: " + f.error());
        if (f->kind == msg::kind::SPAWNED) {
            E2E_BIND(auto s, e2e::parse_payload<msg::Spawned>(*f));
            sid = s.session_id;
            break;
        }
        if (f->kind == msg::kind::ERROR) return err("owner: spawn failed: " + error_text(*f));
        early.push_back(std::move(f).value());
    }
    sh.registry.spawned(sid, sc);
    StreamView ov;
    ov.session_id = sid;
    for (const auto& f : early) ORVO_TRY(ov.take(f));

    // The viewer, attached before the owner plays, sees the session to its end.
    E2E_BIND(auto viewer, Link::open(sh.path));
    StreamView vv;
    vv.session_id = sid;
    E2E_BIND(auto vrole, subscribe(viewer, vv, msg::SubscribeReq{sid, 0, msg::AttachIntent::Viewer, std::nullopt},
                                   until, "viewer"));
    if (vrole && vrole->role != SubscribeOutcome::Role::Viewer)
        return err(fmt::format("viewer: subscribed as {:?}", msg::role_name(vrole->role)));
    // Only a program that ends by itself may be gone before the viewer asked; the owner was
    // its only subscriber then and must have been told, whatever it plays next.
    if (!vrole && sc.program == Program::Cat) return err("viewer: cat session gone before anyone ended it");
    if (!vrole) {
        ORVO_TRY(read_to_end(owner, ov, sc.program, until, "owner (session gone before the viewer asked)"));
        if (!ov.exited) return err("owner: evicted as a controller");
    }

    bool viewer_kills = false;
    const bool owner_stays = sc.owner == OwnerPlay::ReadToExit || sc.owner == OwnerPlay::EchoKill ||
                             sc.owner == OwnerPlay::EchoEof || sc.owner == OwnerPlay::AnsweredGarbage;
    std::optional<StreamView> taker_view;
    const std::string marker = fmt::format("soak-echo-{}", tag);

    switch (sc.owner) {
        case OwnerPlay::ReadToExit: break;
        case OwnerPlay::EchoKill:
            ORVO_TRY(echo(owner, ov, sid, marker, until, "owner"));
            ORVO_TRY(owner.send_record(msg::kind::KILL, msg::KillReq{sid}));
            break;
        case OwnerPlay::EchoEof:
            ORVO_TRY(echo(owner, ov, sid, marker, until, "owner"));
            ORVO_TRY(send_input(owner, sid, "\x04", std::nullopt));
            break;
        case OwnerPlay::AnsweredGarbage: {
            auto cases = answered_cases();
            const auto& g = cases[tag % cases.size()];
            ORVO_TRY(owner.send_raw(g.frame));
            sh.garbage_sent.fetch_add(1, std::memory_order_relaxed);
            for (;;) {
                auto f = owner.read(until);
                if (!f.ok()) return err(fmt::format("owner: no answer to {:?}: {}", g.name, f.error()));
                E2E_BIND(bool taken, ov.take(*f));
                if (taken) continue;
                if (f->kind != msg::kind::ERROR) continue;
                auto text = error_text(*f);
                if (text.rfind(g.reply_prefix, 0) != 0)
                    return err(fmt::format("owner: {:?} answered {:?}, expected {:?}...", g.name, text, g.reply_prefix));
                break;
            }
            break;
        }
        case OwnerPlay::ClosingGarbage: {
            auto cases = closing_cases();
            const auto& g = cases[tag % cases.size()];
            ORVO_TRY(owner.send_raw(g.bytes));
            sh.garbage_sent.fetch_add(1, std::memory_order_relaxed);
            auto closed = owner.expect_closed(until, [&](const Envelope& f) {
                auto t = ov.take(f);
                return (t.ok() && *t) || f.kind == msg::kind::SIZE;
            });
            if (!closed.ok()) return err(fmt::format("owner after {:?}: {}", g.name, closed.error()));
            viewer_kills = sc.program == Program::Cat;
            break;
        }
        case OwnerPlay::VanishMidFrame:
            ORVO_TRY(owner.send_raw(half_frame(sid)));
            owner.close();
            viewer_kills = sc.program == Program::Cat;
            break;
        case OwnerPlay::VanishAtOnce:
            owner.close();
            viewer_kills = sc.program == Program::Cat;
            break;
        case OwnerPlay::HandOver: {
            E2E_BIND(auto taker, Link::open(sh.path));
            taker_view.emplace();
            taker_view->session_id = sid;
            auto by = fmt::format("soak-taker-{}", tag);
            E2E_BIND(auto trole, subscribe(taker, *taker_view,
                                           msg::SubscribeReq{sid, 0, msg::AttachIntent::Control, by}, until, "taker"));
            // The owner spawned without a name: a named controller takes its place.
            if (!trole || trole->role != SubscribeOutcome::Role::Controller)
                return err(fmt::format("taker: subscribed as {:?}, expected \"controller\"",
                                       trole ? msg::role_name(trole->role) : "no such session"));
            owner.close();
            ORVO_TRY(echo(taker, *taker_view, sid, marker, until, "taker"));
            ORVO_TRY(taker.send_record(msg::kind::KILL, msg::KillReq{sid}));
            ORVO_TRY(read_to_end(taker, *taker_view, sc.program, until, "taker"));
            ORVO_TRY(check_view(sh, *taker_view, expected, "taker"));
            if (!taker_view->exited) return err("taker: evicted as a controller");
            break;
        }
    }

    if (viewer_kills) ORVO_TRY(viewer.send_record(msg::kind::KILL, msg::KillReq{sid}));

    if (owner_stays) {
        ORVO_TRY(read_to_end(owner, ov, sc.program, until, "owner"));
        if (!ov.exited) return err("owner: evicted as a controller");
        if (sc.program == Program::Stream) ORVO_TRY(check_lines(ov, "owner"));
    }
    ORVO_TRY(check_view(sh, ov, expected, "owner"));

    bool viewer_whole = false;  // stayed attached (or attached again) up to the last line
    if (vrole) {
        for (;;) {
            ORVO_TRY(read_to_end(viewer, vv, sc.program, until, "viewer"));
            if (!vv.evicted) {
                viewer_whole = true;
                break;
            }
            // A viewer that fell behind is let go; it attaches again where it stopped.
            vv.evicted = false;
            E2E_BIND(auto again,
                     subscribe(viewer, vv, msg::SubscribeReq{sid, vv.next_seq, msg::AttachIntent::Viewer, std::nullopt},
                               until, "viewer (again)"));
            if (!again) break;
        }
        if (viewer_whole && sc.program == Program::Stream) ORVO_TRY(check_lines(vv, "viewer"));
    }
    ORVO_TRY(check_view(sh, vv, expected, "viewer"));

    bool any = ov.exited || vv.exited || (taker_view && taker_view->exited);
    if (!any) {
        // Everyone who could have been told was evicted or gone; the session still must end.
        if (owner_stays || !vrole) return err("nobody who stayed subscribed was told of the exit");
        sh.registry.mark_unverifiable(sid);
        sh.unverifiable.fetch_add(1, std::memory_order_relaxed);
    }
    return Unit{};
}

struct WorkerReport {
    size_t scenarios = 0;
    std::vector<std::string> failures;
};

WorkerReport run_worker(std::shared_ptr<Shared> sh, size_t worker, size_t rounds) {
    WorkerReport rep;
    for (size_t round = 0; round < rounds && !sh->stop.load(); ++round) {
        const Scenario& sc = kScenarios[(worker + round * kWorkers) % kScenarioCount];
        const uint64_t tag = sh->next_tag.fetch_add(1);
        uint64_t sid = 0;
        auto r = run_scenario(*sh, sc, tag, sid);
        ++rep.scenarios;
        if (r.ok()) continue;
        rep.failures.push_back(
            fmt::format("worker {}, round {}, {:?} (session {}): {}", worker, round, sc.name, sid, r.error()));
        // Best effort: a session the scenario could not end must not outlive the churn.
        if (sid != 0) {
            if (auto l = Link::open(sh->path); l.ok()) (void)l->send_record(msg::kind::KILL, msg::KillReq{sid});
        }
    }
    return rep;
}

// Malformed input on connections that hold no session: every refusal as the broker words it,
// every closing frame and bad opening answered by the end of the connection, and brains that
// vanish before, inside and right after the hello.
WorkerReport run_garbage_brain(std::shared_ptr<Shared> sh, size_t rounds) {
    WorkerReport rep;
    auto fail = [&](std::string s) { rep.failures.push_back("garbage brain: " + std::move(s)); };
    const auto answered = answered_cases();
    const auto closing = closing_cases();
    const auto openings = bad_openings();
    auto no_frames = [](const Envelope&) { return false; };
    for (size_t round = 0; round < rounds && !sh->stop.load() && rep.failures.empty(); ++round) {
        const auto until = Deadline::in(kScenarioLimit);
        // Refused requests, all on one connection that must stay usable.
        {
            auto l = Link::open(sh->path);
            if (!l.ok()) return fail(l.error()), rep;
            for (const auto& g : answered) {
                ++rep.scenarios;
                if (auto s = l->send_raw(g.frame); !s.ok()) return fail(s.error()), rep;
                sh->garbage_sent.fetch_add(1, std::memory_order_relaxed);
                auto f = l->read(until);
                if (!f.ok()) return fail(fmt::format("{:?}: {}", g.name, f.error())), rep;
                auto text = f->kind == msg::kind::ERROR ? error_text(*f) : "a \"" + f->kind + "\" frame";
                if (text.rfind(g.reply_prefix, 0) != 0)
                    return fail(fmt::format("{:?} answered {:?}, expected {:?}...", g.name, text, g.reply_prefix)), rep;
            }
            if (auto s = l->send(msg::kind::SESSIONS, nullptr); !s.ok()) return fail(s.error()), rep;
            auto f = l->read(until);
            if (!f.ok() || f->kind != msg::kind::SESSIONS_REPLY)
                return fail("no sessions-reply after the refused requests: " + (f.ok() ? f->kind : f.error())), rep;
        }
        for (const auto& g : closing) {
            ++rep.scenarios;
            auto l = Link::open(sh->path);
            if (!l.ok()) return fail(l.error()), rep;
            if (auto s = l->send_raw(g.bytes); !s.ok()) return fail(fmt::format("{:?}: {}", g.name, s.error())), rep;
            sh->garbage_sent.fetch_add(1, std::memory_order_relaxed);
            if (auto c = l->expect_closed(until, no_frames); !c.ok()) return fail(fmt::format("{:?}: {}", g.name, c.error())), rep;
        }
        for (const auto& g : openings) {
            ++rep.scenarios;
            auto l = Link::open(sh->path, false);
            if (!l.ok()) return fail(l.error()), rep;
            if (auto s = l->send_raw(g.bytes); !s.ok()) return fail(fmt::format("{:?}: {}", g.name, s.error())), rep;
            if (auto c = l->expect_closed(until, no_frames); !c.ok()) return fail(fmt::format("{:?}: {}", g.name, c.error())), rep;
        }
        // Vanishing: before the hello, inside it, inside the first request.
        {
            auto a = Link::open(sh->path, false);
            if (!a.ok()) return fail(a.error()), rep;
            a->close();
            auto b = Link::open(sh->path, false);
            if (!b.ok()) return fail(b.error()), rep;
            auto hello = envelope_frame("hello", Json{{"protocol_version", 1}, {"role", "brain"}});
            (void)b->send_raw(hello.substr(0, 7));
            b->close();
            auto c = Link::open(sh->path);
            if (!c.ok()) return fail(c.error()), rep;
            (void)c->send_raw(half_frame(1));
            c->close();
            rep.scenarios += 3;
        }
    }
    return rep;
}

// Keeps asking for the session list on one connection while the table changes under it.
WorkerReport run_lister(std::shared_ptr<Shared> sh) {
    WorkerReport rep;
    auto l = Link::open(sh->path);
    if (!l.ok()) return rep.failures.push_back("lister: " + l.error()), rep;
    while (!sh->stop.load()) {
        const auto until = Deadline::in(kScenarioLimit);
        if (auto s = l->send(msg::kind::SESSIONS, nullptr); !s.ok())
            return rep.failures.push_back("lister: " + s.error()), rep;
        auto f = l->read(until);
        if (!f.ok()) return rep.failures.push_back("lister: " + f.error()), rep;
        if (f->kind != msg::kind::SESSIONS_REPLY)
            return rep.failures.push_back("lister: got \"" + f->kind + "\" for \"sessions\""), rep;
        if (auto r = msg::read<msg::SessionsReply>(f->payload); !r.ok())
            return rep.failures.push_back("lister: bad sessions-reply: " + r.error()), rep;
        ++rep.scenarios;
        sh->listings.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(20ms);
    }
    return rep;
}

// A new brain after the churn: spawn, input, the echo, the program's own exit.
Status<std::string> final_brain(const std::string& path) {
    const auto until = Deadline::in(kScenarioLimit);
    E2E_BIND(auto l, Link::open(path));
    msg::SpawnReq req;
    req.program = "cat";
    req.rows = 24;
    req.cols = 80;
    req.endpoint = "soak-final";
    ORVO_TRY(l.send_record(msg::kind::SPAWN, req));
    std::vector<Envelope> early;
    uint64_t sid = 0;
    for (;;) {
        auto f = l.read(until);
        if (!f.ok()) return err("final brain: frame before spawned: " + f.error());
        if (f->kind == msg::kind::SPAWNED) {
            E2E_BIND(auto s, e2e::parse_payload<msg::Spawned>(*f));
            sid = s.session_id;
            break;
        }
        if (f->kind == msg::kind::ERROR) return err("final brain: spawn failed: " + error_text(*f));
        early.push_back(std::move(f).value());
    }
    StreamView v;
    v.session_id = sid;
    for (const auto& f : early) ORVO_TRY(v.take(f));
    ORVO_TRY(echo(l, v, sid, "soak-final-line", until, "final brain"));
    ORVO_TRY(send_input(l, sid, "\x04", std::nullopt));
    ORVO_TRY(read_until(l, v, until, "final brain", [&] { return v.exited; }));
    if (!v.fault.empty()) return err("final brain: " + v.fault);
    if (v.exit_code != std::optional<int32_t>(0))
        return err(fmt::format("final brain: exit code {}, expected 0",
                               v.exit_code ? std::to_string(*v.exit_code) : "null"));
    return Unit{};
}

size_t scaled_rounds() {
    const double s = e2e::timeout_scale();
    const size_t per_worker_pass = (kScenarioCount + kWorkers - 1) / kWorkers;
    return std::max(per_worker_pass, static_cast<size_t>(std::lround(kRoundsAtScale1 / std::sqrt(std::max(1.0, s)))));
}

// Polls until `ok` holds or `limit` (scaled) has passed; the last result.
template <class Ok>
bool poll_for(std::chrono::nanoseconds limit, Ok ok) {
    const auto until = Deadline::in(limit);
    for (;;) {
        if (ok()) return true;
        if (until.passed()) return false;
        std::this_thread::sleep_for(20ms);
    }
}

TEST(soak, broker_survives_brain_and_session_churn) {
    auto home = env::get("ORVO_HOME");
    ASSERT_TRUE(home.ok() && !home->empty()) << "the soak's main sets ORVO_HOME";
    auto sh = std::make_shared<Shared>();
    sh->path = (std::filesystem::path(*home) / "soak.sock").string();

    auto bound = broker::Broker::bind(sh->path);
    ASSERT_TRUE(bound.ok()) << "bind broker: " << bound.error().to_string();
    broker::Broker::Ptr b = std::move(bound).value();
    e2e::serve_broker_thread(b);
    // The broker's own long-lived threads and descriptors (the accepting thread, the
    // listener, the effects journal) are part of the baseline.
    const auto baseline = ProcessSnapshot::take();
    const auto baseline_waits = ProcessSnapshot::thread_waits();

    const size_t rounds = scaled_rounds();
    std::vector<channel::Receiver<Result<WorkerReport, std::string>>> workers;
    for (size_t w = 0; w < kWorkers; ++w)
        workers.push_back(e2e::start_brain_thread<WorkerReport>(
            [sh, w, rounds]() -> Result<WorkerReport, std::string> { return run_worker(sh, w, rounds); }));
    auto garbage = e2e::start_brain_thread<WorkerReport>(
        [sh, rounds]() -> Result<WorkerReport, std::string> { return run_garbage_brain(sh, std::max<size_t>(1, rounds / 4)); });
    auto lister = e2e::start_brain_thread<WorkerReport>(
        [sh]() -> Result<WorkerReport, std::string> { return run_lister(sh); });

    // ---- the churn ----
    std::vector<std::string> failures;
    size_t scenarios = 0;
    const auto churn_until = Deadline::in(kChurnLimit);
    auto collect = [&](channel::Receiver<Result<WorkerReport, std::string>>& rx, const std::string& who) {
        auto got = rx.recv_timeout(std::max(churn_until.left(), std::chrono::nanoseconds(1ms)));
        if (!got.ok()) {
            failures.push_back(who + (got.error() == channel::RecvError::Timeout
                                          ? ": still running when the churn's time was up (hung?)"
                                          : ": thread ended without a report"));
            return;
        }
        auto rep = std::move(got).value();
        if (!rep.ok()) return failures.push_back(who + ": " + rep.error());
        scenarios += rep->scenarios;
        for (auto& f : rep->failures) failures.push_back(std::move(f));
    };
    for (size_t w = 0; w < kWorkers; ++w) collect(workers[w], fmt::format("worker {}", w));
    collect(garbage, "garbage brain");
    sh->stop.store(true);
    collect(lister, "lister");

    EXPECT_TRUE(failures.empty()) << failures.size() << " failure(s) during the churn:\n"
                                  << fmt::format("{}", fmt::join(failures, "\n"));
    std::cout << fmt::format("[ soak     ] {} scenario steps, {} malformed frames, {} listings, {} exits "
                             "unverifiable (all subscribers evicted)\n",
                             scenarios, sh->garbage_sent.load(), sh->listings.load(), sh->unverifiable.load());

    // ---- the broker still serves ----
    auto fin = final_brain(sh->path);
    EXPECT_TRUE(fin.ok()) << (fin.ok() ? "" : fin.error());

    // ---- every ended session reported and removed ----
    bool drained = poll_for(kCountLimit, [&] { return b->session_count() == 0; });
    EXPECT_TRUE(drained) << b->session_count() << " session row(s) left after every session ended";
    {
        std::lock_guard l(sh->registry.mu);
        std::vector<std::string> unreported;
        for (const auto& [id, row] : sh->registry.rows) {
            if (row.exits_seen.empty() && !row.unverifiable)
                unreported.push_back(fmt::format("session {} ({:?})", id, row.scenario));
        }
        EXPECT_TRUE(unreported.empty()) << unreported.size() << " session(s) never reported \"exit\" to a subscriber: "
                                        << fmt::format("{}", fmt::join(unreported, ", "));
        EXPECT_GE(sh->registry.rows.size(), kScenarioCount) << "fewer sessions than one pass of the scenario table";
    }

    // ---- nothing held beyond the baseline ----
    ProcessSnapshot now;
    bool settled = poll_for(kSettleLimit, [&] {
        now = ProcessSnapshot::take();
        return now.threads <= baseline.threads && now.fds.size() <= baseline.fds.size();
    });
    EXPECT_TRUE(settled) << "after the churn the process holds " << now.threads << " threads (baseline "
                         << baseline.threads << ") and " << now.fds.size() << " descriptors (baseline "
                         << baseline.fds.size() << "); descriptors not in the baseline:\n"
                         << ProcessSnapshot::new_fds(baseline, now) << "threads by wait channel at the baseline:\n"
                         << baseline_waits << "and now:\n"
                         << ProcessSnapshot::thread_waits();
}

}  // namespace
}  // namespace soak
