// A session's output as its reader's sink.
#include "broker/output_feed.hpp"

namespace broker {

void on_pty_output(const OutputPtr& output, std::string_view bytes) {
    DirectWrites direct;
    on_pty_output(output, bytes, direct);
    // `direct` lives only for this call, so frames the chunk claimed must go out here; no later
    // pause would deliver them.
    direct.idle();
}

void on_pty_output(const OutputPtr& output, std::string_view bytes, DirectWrites& direct) {
    direct.next_chunk();
    SessionOutput::Published p;
    {
        ranked::Lock l(output->mu);
        p = output->publish(bytes, direct);
    }
    // The lock was let go after publishing, so the generation seen then goes along.
    if (p.drop_wanted) {
        ranked::Lock l(output->mu);
        output->drop_controller_if_generation(p.generation);
    }
}

}  // namespace broker
