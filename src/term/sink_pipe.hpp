// The way from the output reader to its sink (`SinkPipe`): while output streams, chunks are
// handed to a thread of their own, so that the terminal is read on while earlier chunks are
// numbered, encoded and written; after a pause the sink is called on the reader's thread, so
// that a program's answer to input costs no thread switch.
//
// Order: the sink and the idle hook see exactly the sequence the reader handed over, one call
// at a time, never two at once, whichever thread makes the call (the lock that hands a chunk
// over orders one call after the other).
//
// Bound: at most `slots` chunks wait, each in a buffer of the reader's chunk size made when
// the sink thread starts. With all of them waiting, the reader waits for one before it reads
// on, so a slow sink slows the reading as it did when the reader called it itself: nothing is
// buffered past the slots, and the program's own writes wait in the terminal.
//
// End: `finish` (also the destructor) hands over the rest, waits until the sink thread has
// made every call, and ends it. The sink thread is started at the first chunk that must wait;
// when the system starts no thread, every chunk is handed to the sink on the reader's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "term/reader.hpp"

namespace reader {

// The name of the sink thread (as the system lists threads).
inline constexpr const char* kSinkThreadName = "output sink";

class SinkPipe {
public:
    // Calls `sink` and `idle` (which may be empty), both of which must outlive the pipe.
    SinkPipe(Sink& sink, Idle& idle, size_t slots = kSlots);
    ~SinkPipe();
    SinkPipe(const SinkPipe&) = delete;
    SinkPipe& operator=(const SinkPipe&) = delete;

    // Hands `chunk` over: to the sink at once when `at_once` and nothing waits or is being
    // handed over; otherwise copied into a slot for the sink thread, after waiting for a free
    // one when all are taken.
    void chunk(std::string_view chunk, bool at_once);
    // Calls the idle hook after the chunks handed over before it (at once when none waits).
    void idle();
    // Every chunk and idle handed over has reached the sink, and the sink thread has ended.
    // Later calls hand over on the calling thread.
    void finish();

    // Whether the sink thread was started.
    bool threaded() const;

    static constexpr size_t kSlots = 16;
    // A sleeping sink thread is woken once this many chunks wait, or at the next pause.
    static constexpr size_t kWakeAt = 4;

private:
    struct Item {
        std::optional<size_t> slot;  // none: the idle hook
        size_t size = 0;
    };

    // Starts the sink thread and makes its slots; false when the system starts no thread.
    bool start();
    void run();
    void call(const Item& item);
    // Wakes the sink thread when it sleeps and `now` says the items should go.
    void wake_if(bool now, std::unique_lock<std::mutex>& l);

    Sink& sink_;
    Idle& idle_;
    const size_t slots_;

    mutable std::mutex mu_;
    std::condition_variable items_cv_;  // the sink thread waits for items
    std::condition_variable room_cv_;   // the reader waits for a free slot or the end of the calls
    std::vector<std::vector<char>> buffers_;
    std::vector<size_t> free_;
    std::deque<Item> queue_;
    bool busy_ = false;            // a call is being made (on either thread)
    bool sink_waiting_ = false;    // the sink thread sleeps for items
    bool closed_ = false;          // finish was called: the sink thread ends once the queue is empty
    bool no_thread_ = false;       // the system would not start one: everything goes at once
    std::thread thread_;
};

}  // namespace reader
