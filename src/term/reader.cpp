#include "term/reader.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "common/threads.hpp"

namespace reader {

uint64_t count_cursor_queries(unsigned& position, std::string_view chunk) {
    uint64_t count = 0;
    for (size_t i = 0; i < chunk.size();) {
        if (position == 0) {
            // Outside a match only an ESC can start one: skip to it at memchr's speed.
            const void* esc = std::memchr(chunk.data() + i, '\x1b', chunk.size() - i);
            if (!esc) break;
            i = static_cast<size_t>(static_cast<const char*>(esc) - chunk.data());
        }
        const char c = chunk[i++];
        if (c == kCursorQuery[position]) {
            if (++position == kCursorQuery.size()) {
                ++count;
                position = 0;
            }
        } else {
            // ESC appears in the query only as its first byte, so it always starts a new match.
            position = c == '\x1b' ? 1 : 0;
        }
    }
    return count;
}

namespace {

struct ReaderLoop {
    pty::PtyReader reader;
    pty::WriterHandle writer;
    Sink sink;
    Idle idle;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<uint64_t>> cursor_replies;
    std::shared_ptr<std::atomic<uint64_t>> bytes_read;

    void run() {
        // Named, so that the thread can be told apart in a profile or a listing of threads.
        (void)::pthread_setname_np(::pthread_self(), kThreadName);
        std::vector<char> buf(kChunkSize);
        unsigned position = 0;
        bool owed = false;  // chunks were handed over since idle was last called
        auto settle = [&] {
            if (owed) idle();
            owed = false;
        };
        bool looked = false;  // the last read found nothing ready
        while (!stop->load(std::memory_order_relaxed)) {
            Result<size_t, pty::IoError> n = size_t{0};
            if (owed) {
                auto ready = reader.read_now(buf.data(), buf.size());
                if (ready.ok() && !*ready) {
                    settle();  // nothing more yet: what was gathered goes out before the wait
                    looked = true;
                    continue;
                }
                if (ready.ok())
                    n = **ready;
                else
                    n = err(ready.error());
            } else if (looked) {
                n = reader.read_after_wait(buf.data(), buf.size());
            } else {
                n = reader.read(buf.data(), buf.size());
            }
            looked = false;
            if (!n.ok()) {
                if (n.error().kind == pty::IoKind::Interrupted) continue;
                break;
            }
            if (*n == 0) break;
            std::string_view chunk(buf.data(), *n);
            uint64_t k = count_cursor_queries(position, chunk);
            if (k > 0) {
                // Never waits: a reply the terminal has no room for is dropped, and while input
                // is being written the replies follow it. A child that asks without reading
                // must not stop this thread, or its output (and its end) would go unseen.
                writer->write_reply(kCursorReply, k);
                cursor_replies->fetch_add(k, std::memory_order_relaxed);
            }
            sink(chunk);
            bytes_read->fetch_add(*n, std::memory_order_relaxed);
            owed = static_cast<bool>(idle);
        }
        settle();
    }
};

}  // namespace

Result<ReaderHandle, pty::PtyError> spawn_pty_reader(pty::PtyReader reader, pty::WriterHandle writer, Sink sink, Idle idle) {
    ReaderHandle handle;
    handle.stop = std::make_shared<std::atomic<bool>>(false);
    handle.cursor_replies = std::make_shared<std::atomic<uint64_t>>(0);
    handle.bytes_read = std::make_shared<std::atomic<uint64_t>>(0);
    std::promise<void> done;
    handle.finished = done.get_future().share();

    auto loop = std::make_unique<ReaderLoop>(ReaderLoop{std::move(reader), std::move(writer), std::move(sink),
                                                        std::move(idle), handle.stop,
                                                        handle.cursor_replies, handle.bytes_read});
    auto started = threads::start_detached("output reader", [loop = std::move(loop), done = std::move(done)]() mutable {
        try {
            loop->run();
        } catch (const std::exception& e) {
            fatal(std::string("output reader: ") + e.what());
        } catch (...) {
            fatal("output reader: unknown exception");
        }
        // Release the reader, the writer handle and the sink (and what it holds) before
        // telling anyone the thread is done.
        loop.reset();
        done.set_value();
    });
    if (!started.ok()) return err(pty::PtyError::thread(std::move(started).error()));
    return handle;
}

Result<ReaderHandle, pty::PtyError> start_pty_reader(const std::shared_ptr<pty::PtySession>& session,
                                                     Sink sink, Idle idle) {
    auto r = session->take_reader();
    if (!r.ok()) return err(r.error());
    return spawn_pty_reader(std::move(*r), session->writer_handle(), std::move(sink), std::move(idle));
}

Result<ReaderHandle, pty::PtyError> start_pty_reader(const std::shared_ptr<pty::PtySession>& session, Sink sink) {
    return start_pty_reader(session, std::move(sink), Idle{});
}

Result<ReaderHandle, pty::PtyError> start_pty_reader(const std::shared_ptr<pty::PtySession>& session,
                                                     std::shared_ptr<HoldingSink> sink) {
    return start_pty_reader(
        session, [sink](std::string_view chunk) { sink->chunk(chunk); }, [sink] { sink->idle(); });
}

}  // namespace reader
