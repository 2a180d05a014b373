// A session's info record writer (`InfoPublisher`), and where info records go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/lockrank.hpp"
#include "common/ranked.hpp"
#include "common/tsa.hpp"

namespace broker {

// Writes a session's three info keys (driven_by, viewer_count, input_backpressure) on a
// thread of its own, so that no broker lock is ever held while the store waits for the
// record's lock file, which any outside process may hold. Callers, locks held or not, only
// record the newest value of a key; the writer thread, started when there is something to
// write and none runs, writes whatever is newest when it gets to it, one update at a time,
// and ends when nothing is left. Values superseded before they were written are never
// written. Failed writes are ignored.
class InfoPublisher : public std::enable_shared_from_this<InfoPublisher> {
public:
    // Null when `folder` is none: a session without an info folder publishes nothing.
    static std::shared_ptr<InfoPublisher> make(std::optional<std::filesystem::path> folder);
    explicit InfoPublisher(std::filesystem::path folder) : folder_(std::move(folder)) {}

    void driven_by(std::optional<std::string> by);
    void viewer_count(uint32_t count);
    void input_backpressure(bool on);

private:
    // Starts the writer thread unless it runs.
    void wake() REQUIRES(mu_);
    void run();

    const std::filesystem::path folder_;
    // A leaf lock: held only to record or take values, never during file work.
    ranked::Mutex<LockRank::Publisher> mu_;
    std::optional<std::optional<std::string>> driven_by_ GUARDED_BY(mu_);
    std::optional<uint32_t> viewer_count_ GUARDED_BY(mu_);
    std::optional<bool> backpressure_ GUARDED_BY(mu_);
    bool running_ GUARDED_BY(mu_) = false;
};
using PublisherPtr = std::shared_ptr<InfoPublisher>;

// The data home's "owlery" folder, none without a data home.
std::optional<std::filesystem::path> owlery_folder();
// The info folder of a session endpoint under `owlery`, none for an empty endpoint or a name
// that gives no folder.
std::optional<std::filesystem::path> session_folder(const std::optional<std::filesystem::path>& owlery,
                                                    std::string_view endpoint);

}  // namespace broker
