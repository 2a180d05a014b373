// A session's output as its reader thread's sink (`OutputFeed`).
#pragma once

#include <string_view>

#include "broker/direct_writes.hpp"
#include "broker/session_output.hpp"
#include "term/reader.hpp"

namespace broker {

// The output sink of the reader thread: frames claimed for the chunk before are passed on to
// the forwarders, then publish, then the deferred controller drop. Frames claimed for this
// chunk are left in `direct`, which the reader delivers when no more output is ready (or as
// it ends).
void on_pty_output(const OutputPtr& output, std::string_view bytes, DirectWrites& direct);
// As above, delivering at once.
void on_pty_output(const OutputPtr& output, std::string_view bytes);

// A session's output as the reader thread's sink: each chunk is published, and the frames it
// claims are written at the reader's next pause (or with the chunks after it).
class OutputFeed final : public reader::HoldingSink {
public:
    explicit OutputFeed(OutputPtr output) : output_(std::move(output)) {}
    void chunk(std::string_view bytes) override { on_pty_output(output_, bytes, direct_); }
    void idle() override { direct_.idle(); }

private:
    const OutputPtr output_;
    DirectWrites direct_;
};

}  // namespace broker
