// The output reader's own writes to free subscriber lanes, against a connection that takes
// any part of a write at any moment: frames begun by the reader and finished by a forwarder,
// shared with other sessions' forwarders and the connection's replies, must still reach the
// brain whole, once each and in order, with "exit" after them.
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "broker/output_feed.hpp"
#include "broker/session_output.hpp"
#include "support/broker_brain.hpp"

namespace {

using namespace brokertest;
using broker::ConnWriter;
using broker::ConnWriterPtr;
using broker::SessionOutput;

// A brain connection in memory that takes a random part of each write: a write that may not
// wait is sometimes refused outright, sometimes cut short inside a frame.
struct ChoppyConn {
    std::mutex mu;
    std::string bytes;
    std::mt19937 rng{12345};

    struct Sink : codec::Writer {
        std::shared_ptr<ChoppyConn> c;
        Result<size_t, frame::IoError> write_some(std::span<const uint8_t> buf,
                                                  std::optional<codec::Deadline> deadline) override {
            const bool now = deadline && *deadline <= codec::Clock::now();
            std::unique_lock l(c->mu);
            // A write that may wait is slow now and then, so that frames queue up behind it.
            if (!now && c->rng() % 32 == 0) {
                l.unlock();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                l.lock();
            }
            // A write that may not wait: half of them go out whole, the rest are refused or cut.
            size_t n = now && c->rng() % 2 ? buf.size()
                                          : std::uniform_int_distribution<size_t>(now ? 0 : 1, buf.size())(c->rng);
            if (n == 0) return err(frame::IoError::make(frame::IoKind::TimedOut, "no room"));
            c->bytes.append(reinterpret_cast<const char*>(buf.data()), n);
            return n;
        }
        Status<frame::IoError> flush() override { return Unit{}; }
    };

    static std::pair<std::shared_ptr<ChoppyConn>, ConnWriterPtr> make() {
        auto c = std::make_shared<ChoppyConn>();
        auto sink = std::make_unique<Sink>();
        sink->c = c;
        return {c, std::make_shared<ConnWriter>(std::move(sink), 60000ms)};
    }

    // Every frame so far; false when the bytes do not parse as whole frames.
    bool frames(std::vector<Envelope>& out) {
        std::lock_guard l(mu);
        out.clear();
        size_t i = 0;
        while (i + 4 <= bytes.size()) {
            uint32_t n = (uint8_t(bytes[i]) << 24) | (uint8_t(bytes[i + 1]) << 16) | (uint8_t(bytes[i + 2]) << 8) |
                         uint8_t(bytes[i + 3]);
            if (i + 4 + n > bytes.size()) break;
            auto e = Envelope::from_text(std::string_view(bytes).substr(i + 4, n));
            if (!e.ok()) return false;
            out.push_back(*e);
            i += 4 + n;
        }
        return true;
    }
};

// Two sessions write to one brain that controls both and also views the first: the
// connection's replies, two readers and three forwarders share its writer, and the viewer
// is resized all along.
TEST(BrokerDirect, FramesBegunByTheReaderArriveWholeAndInOrderBesideOtherWriters) {
    // Plain variables, not structured bindings: clang 14 cannot capture those in a lambda.
    auto made = ChoppyConn::make();
    auto conn = made.first;
    auto w = made.second;
    auto made2 = ChoppyConn::make();  // a viewer of the first session alone
    auto conn2 = made2.first;
    auto w2 = made2.second;
    constexpr uint64_t kChunks = 300;
    std::vector<std::shared_ptr<SessionOutput>> outs;
    for (uint64_t s : {1, 2}) {
        broker::OutputConfig cfg;
        cfg.owlery = test_home() / "owlery";
        cfg.controller_queue = 100000;
        cfg.viewer_queue = 100000;
        outs.push_back(std::make_shared<SessionOutput>(s, "", 24, 80, cfg));
        ranked::Lock l(outs.back()->mu);
        EXPECT_TRUE(outs.back()->become_controller(w, std::nullopt, 0).ok());
        if (s == 1) {
            EXPECT_TRUE(outs.back()->attach_viewer(w, 0).ok());
            EXPECT_TRUE(outs.back()->attach_viewer(w2, 0).ok());
        }
    }
    const std::map<uint64_t, size_t> lanes{{1, 2}, {2, 1}};
    std::atomic<bool> stop{false};
    std::thread replies([&] {
        auto reply = broker::encode_shared(msg::to_envelope(msg::ErrorEvent{"reply"}));
        while (!stop.load()) {
            (void)w->send_encoded(*reply);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    // Resizes queue "size" frames for the viewers from another thread, also while the reader
    // holds their lanes; each size is told apart by its rows and columns, and kept with the
    // number of chunks published before it.
    std::vector<std::pair<std::pair<uint16_t, uint16_t>, uint64_t>> sizes;
    std::thread resizes([&] {
        for (uint16_t i = 0; !stop.load() && i < 20000; ++i) {
            {
                const uint16_t rows = 1 + i % 250, cols = 1 + i / 250;
                ranked::Lock l(outs[0]->mu);
                if (outs[0]->finished()) break;
                sizes.push_back({{rows, cols}, outs[0]->next_seq()});
                outs[0]->set_size(rows, cols);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::vector<std::thread> readers;
    for (auto& out : outs) {
        readers.emplace_back([out] {
            broker::DirectWrites direct;
            std::mt19937 rng(static_cast<unsigned>(out->session_id()));
            for (uint64_t i = 0; i < kChunks; ++i) {
                broker::on_pty_output(out, std::string(1 + rng() % 300, static_cast<char>('a' + i % 26)), direct);
                // Output paced like a program's: now and then a pause, sometimes one the reader
                // sees (idle), sometimes one that falls between two reads.
                if (rng() % 4 == 0) direct.idle();
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
            }
            direct.idle();  // as the reader thread does when it ends
        });
    }
    for (auto& t : readers) t.join();
    for (auto& out : outs) {
        auto exit = broker::encode_shared(msg::to_envelope(msg::ExitEvent{out->session_id(), 0}));
        ranked::Lock l(out->mu);
        out->finish(exit);
    }
    std::vector<Envelope> fs;
    bool whole = true;
    std::vector<Envelope> fs2;
    bool whole2 = true;
    EXPECT_TRUE(eventually([&] {
        whole = conn->frames(fs);
        whole2 = conn2->frames(fs2);
        size_t exits = 0;
        for (const auto& f : fs) exits += f.kind == "exit";
        return !whole || !whole2 || (exits == 3 && !fs2.empty() && fs2.back().kind == "exit");
    })) << "not every exit arrived";
    stop.store(true);
    replies.join();
    resizes.join();
    ASSERT_TRUE(whole && whole2) << "bytes of two frames were interleaved";
    // The lone viewer: its size first, then every chunk in order, each resize between the
    // chunks it came between, and "exit" last.
    {
        SCOPED_TRACE("the lone viewer");
        uint64_t outputs = 0;
        size_t next_size = 0;
        ASSERT_FALSE(fs2.empty());
        EXPECT_EQ(fs2.front().kind, "size");
        for (size_t i = 1; i + 1 < fs2.size(); ++i) {
            if (fs2[i].kind == "output") {
                ASSERT_EQ(fs2[i].payload["seq"].get<uint64_t>(), outputs++);
            } else {
                ASSERT_EQ(fs2[i].kind, "size");
                ASSERT_LT(next_size, sizes.size());
                std::pair<uint16_t, uint16_t> rc{fs2[i].payload["rows"].get<uint16_t>(),
                                                 fs2[i].payload["cols"].get<uint16_t>()};
                ASSERT_EQ(rc, sizes[next_size].first) << "a resize lost or out of order";
                ASSERT_EQ(outputs, sizes[next_size].second) << "a resize passed by a chunk, or a chunk by it";
                ++next_size;
            }
        }
        EXPECT_EQ(outputs, kChunks);
        EXPECT_EQ(next_size, sizes.size());
    }
    // Where each seq of each session arrived: once per lane, and in every lane after the seq
    // before it; every exit after the whole output of its lane.
    std::map<uint64_t, std::vector<std::vector<size_t>>> at;
    std::map<uint64_t, std::vector<size_t>> exits;
    for (auto& [s, n] : lanes) at[s].resize(kChunks);
    for (size_t i = 0; i < fs.size(); ++i) {
        if (fs[i].kind != "output" && fs[i].kind != "exit") continue;
        uint64_t s = fs[i].payload["session_id"].get<uint64_t>();
        if (fs[i].kind == "exit") {
            exits[s].push_back(i);
            continue;
        }
        uint64_t seq = fs[i].payload["seq"].get<uint64_t>();
        ASSERT_LT(seq, kChunks);
        at[s][seq].push_back(i);
    }
    for (auto& [s, n] : lanes) {
        SCOPED_TRACE(s);
        ASSERT_EQ(exits[s].size(), n);
        for (uint64_t seq = 0; seq < kChunks; ++seq) {
            ASSERT_EQ(at[s][seq].size(), n) << "seq " << seq << " lost or duplicated";
            for (size_t k = 0; k < n; ++k) {
                if (seq > 0) {
                    ASSERT_GT(at[s][seq][k], at[s][seq - 1][k]) << "seq " << seq << " out of order";
                }
                ASSERT_LT(at[s][seq][k], exits[s][k]) << "seq " << seq << " after exit";
            }
        }
    }
    for (auto& out : outs) EXPECT_EQ(out->resume_seq(), kChunks) << "the resume mark missed a frame";
    EXPECT_TRUE(eventually([&] { return w.use_count() == 2 && w2.use_count() == 2; })) << "a forwarder did not end";
}

// The program ends while its reader is still publishing (a process left holding the
// terminal): "exit" comes after every chunk claimed before it, and nothing comes after it.
TEST(BrokerDirect, ExitFollowsEveryChunkTheReaderHeldBackWhenTheEndComesMidStream) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto c1 = ChoppyConn::make();
        auto c2 = ChoppyConn::make();
        broker::OutputConfig cfg;
        cfg.owlery = test_home() / "owlery";
        auto out = std::make_shared<SessionOutput>(1, "", 24, 80, cfg);
        {
            ranked::Lock l(out->mu);
            EXPECT_TRUE(out->become_controller(c1.second, std::nullopt, 0).ok());
            EXPECT_TRUE(out->attach_viewer(c2.second, 0).ok());
        }
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            broker::DirectWrites direct;
            std::mt19937 rng(static_cast<unsigned>(round));
            while (!stop.load()) {
                broker::on_pty_output(out, std::string(1 + rng() % 100, 'x'), direct);
                if (rng() % 4 == 0) direct.idle();
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
            }
            direct.idle();
        });
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 500 * round));
        {
            auto exit = broker::encode_shared(msg::to_envelope(msg::ExitEvent{1, 0}));
            ranked::Lock l(out->mu);
            out->finish(exit);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop.store(true);
        reader.join();
        for (auto* c : {c1.first.get(), c2.first.get()}) {
            std::vector<Envelope> fs;
            bool whole = true;
            ASSERT_TRUE(eventually([&] {
                whole = c->frames(fs);
                return !whole || (!fs.empty() && fs.back().kind == "exit");
            })) << "exit did not come last";
            ASSERT_TRUE(whole);
            uint64_t next = 0;
            for (size_t i = 0; i + 1 < fs.size(); ++i) {
                ASSERT_NE(fs[i].kind, "exit") << "something after exit";
                if (fs[i].kind == "output") {
                    ASSERT_EQ(fs[i].payload["seq"].get<uint64_t>(), next++);
                }
            }
            uint64_t published;
            {
                ranked::Lock l(out->mu);
                published = out->next_seq();
            }
            EXPECT_LE(next, published);
        }
    }
}

}  // namespace
