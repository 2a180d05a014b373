// The sending half of a brain connection.
#include "broker/conn_writer.hpp"

#include <utility>

#include "common/result.hpp"
#include "wire/msg.hpp"

namespace broker {

ConnWriter::ConnWriter(std::unique_ptr<codec::Writer> sink, std::chrono::milliseconds write_timeout,
                       std::function<void()> on_fail)
    : sink_(std::move(sink)), write_timeout_(write_timeout), on_fail_(std::move(on_fail)) {}

void ConnWriter::set_on_fail(std::function<void()> on_fail) {
    ranked::Lock l(mu_);
    on_fail_ = std::move(on_fail);
}

Status<IoError> ConnWriter::send(const Envelope& env) {
    auto bytes = encode_frame(env);
    if (bytes.ok()) return send_encoded(*bytes);
    // A brain waiting for a reply that cannot be framed would wait forever: it is told why
    // instead, in an error that always fits.
    auto told = encode_frame(msg::to_envelope(msg::ErrorEvent{bytes.error().message}));
    if (told.ok()) ORVO_TRY(send_encoded(*told));
    return err(std::move(bytes).error());
}

Status<IoError> ConnWriter::send_encoded(std::string_view frame_bytes) {
    static const std::function<bool()> always = [] { return true; };
    auto r = send_encoded_if(frame_bytes, always);
    if (!r.ok()) return err(std::move(r).error());
    return Unit{};
}

Result<bool, IoError> ConnWriter::send_encoded_if(std::string_view frame_bytes,
                                                 const std::function<bool()>& still_wanted) {
    std::function<void()> on_fail;
    Status<IoError> r = Unit{};
    {
        ranked::Lock l(mu_);
        if (!still_wanted()) return false;
        r = write_locked(std::span<const std::string_view>(&frame_bytes, 1), nullptr);
        if (!r.ok()) on_fail = fail_locked();
    }
    // Outside the lock: the failure path takes the session table and output locks.
    if (on_fail) on_fail();
    if (!r.ok()) return err(std::move(r).error());
    return true;
}

Status<IoError> ConnWriter::send_encoded_all(std::span<const std::string_view> frames, size_t* whole) {
    std::function<void()> on_fail;
    Status<IoError> r = Unit{};
    {
        ranked::Lock l(mu_);
        r = write_locked(frames, whole);
        if (!r.ok()) on_fail = fail_locked();
    }
    if (on_fail) on_fail();
    return r;
}

ConnWriter::NowOutcome ConnWriter::send_encoded_now(std::span<const std::string_view> frames) {
    NowOutcome out;
    out.failed = failed();
    if (out.failed || !mu_.try_lock()) return out;
    Hold hold(this);
    std::function<void()> on_fail;
    if (!sink_) {
        out.failed = true;
        return out;
    }
    auto n = sink_->write_now(frames);
    Status<IoError> flushed = Unit{};
    if (n.ok()) {
        size_t put = *n;
        while (out.whole < frames.size() && put >= frames[out.whole].size()) put -= frames[out.whole++].size();
        out.begun = put;
        if (out.whole == frames.size()) flushed = sink_->flush();
    }
    if (!n.ok() || !flushed.ok()) {
        sink_->mark_desynchronised();
        on_fail = fail_locked();
        out = NowOutcome{};
        out.failed = true;
    } else if (out.begun > 0) {
        // Finished by whichever thread takes the frame up (finish_encoded), so this one stops
        // counting the lock as its own.
        ranked::hand_off(mu_);
        out.hold = std::move(hold);
    }
    hold = Hold();
    if (on_fail) on_fail();
    return out;
}

Status<IoError> ConnWriter::finish_encoded(Hold hold, std::string_view rest) {
    if (hold.w_ != this) fatal("ConnWriter::finish_encoded: a hold of another writer");
    ranked::take_up(mu_);
    auto r = write_locked(std::span<const std::string_view>(&rest, 1), nullptr);
    std::function<void()> on_fail;
    if (!r.ok()) on_fail = fail_locked();
    hold = Hold();
    if (on_fail) on_fail();
    return r;
}

std::function<void()> ConnWriter::fail_locked() {
    if (failed_.exchange(true, std::memory_order_acq_rel)) return {};
    // Wakes this brain's connection thread too: a brain that stopped reading is cut off, not
    // left holding a thread until it writes again.
    if (sink_) sink_->shutdown();
    sink_.reset();
    return std::move(on_fail_);
}

Status<IoError> ConnWriter::write_locked(std::span<const std::string_view> frames, size_t* whole) {
    if (whole) *whole = 0;
    if (failed_.load(std::memory_order_acquire) || !sink_)
        return err(IoError::make(frame::IoKind::BrokenPipe, "connection closed"));
    // Each frame within the time-out, as if written one by one.
    auto w = codec::write_all_vectored(*sink_, frames, write_timeout_, whole);
    if (!w.ok()) {
        sink_->mark_desynchronised();
        return w;
    }
    return sink_->flush();
}

void ConnWriter::close() {
    std::function<void()> on_fail;
    {
        ranked::Lock l(mu_);
        on_fail = fail_locked();
    }
    if (on_fail) on_fail();
}

Result<std::string, IoError> encode_frame(const Envelope& env) { return codec::encode_frame(env); }

FramePtr encode_shared(const Envelope& env) {
    auto r = encode_frame(env);
    if (!r.ok()) fatal("broker event exceeds the frame limit: " + r.error().message);
    return std::make_shared<const std::string>(std::move(r).value());
}

void send_envelope(ConnWriter& writer, const Envelope& env) { (void)writer.send(env); }

void send_error(ConnWriter& writer, std::string_view message) {
    send_envelope(writer, msg::to_envelope(msg::ErrorEvent{std::string(message)}));
}

}  // namespace broker
