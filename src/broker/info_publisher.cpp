// A session's info record writer.
#include "broker/info_publisher.hpp"

#include <utility>

#include "common/threads.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"

namespace broker {

PublisherPtr InfoPublisher::make(std::optional<std::filesystem::path> folder) {
    if (!folder) return nullptr;
    // Owned by a shared_ptr from the start, because wake() calls shared_from_this(), which throws
    // on an object no shared_ptr owns.
    return std::make_shared<InfoPublisher>(std::move(*folder));
}

void InfoPublisher::driven_by(std::optional<std::string> by) {
    ranked::Lock l(mu_);
    // The outer optional becomes engaged even when `by` is none, so "write that nobody drives"
    // stays distinct from "nothing to write".
    driven_by_ = std::move(by);
    wake();
}

void InfoPublisher::viewer_count(uint32_t count) {
    ranked::Lock l(mu_);
    viewer_count_ = count;
    wake();
}

void InfoPublisher::input_backpressure(bool on) {
    ranked::Lock l(mu_);
    backpressure_ = on;
    wake();
}

void InfoPublisher::wake() {
    if (running_) return;  // the running writer takes the new value before it ends
    // Without a thread the values stay pending for the next change to write.
    running_ = threads::start_detached("info publisher", [self = shared_from_this()] { self->run(); }).ok();
}

void InfoPublisher::run() {
    for (;;) {
        std::optional<std::optional<std::string>> by;
        std::optional<uint32_t> viewers;
        std::optional<bool> backpressure;
        {
            ranked::Lock l(mu_);
            by.swap(driven_by_);
            viewers.swap(viewer_count_);
            backpressure.swap(backpressure_);
            // Checked and cleared under one lock: a value recorded between the two would find
            // running_ still true, start no thread and stay unwritten.
            if (!by && !viewers && !backpressure) {
                running_ = false;
                return;
            }
        }
        // Counts 1, 2 and 3 arriving during one of these writes leave only 3 for the next round.
        if (by) (void)info::set_driven_by(folder_, std::move(*by));
        if (viewers) (void)info::set_viewer_count(folder_, *viewers);
        if (backpressure) (void)info::set_input_backpressure(folder_, *backpressure);
    }
}

std::optional<std::filesystem::path> owlery_folder() {
    auto home = perch::try_data_home();
    // A failed lookup becomes none, which session_folder() passes on and make() turns into a null
    // publisher.
    if (!home.ok()) return std::nullopt;
    return *home / "owlery";
}

std::optional<std::filesystem::path> session_folder(const std::optional<std::filesystem::path>& owlery,
                                                    std::string_view endpoint) {
    if (!owlery || endpoint.empty()) return std::nullopt;
    return perch::nested_path(*owlery, endpoint, std::nullopt);
}

}  // namespace broker
