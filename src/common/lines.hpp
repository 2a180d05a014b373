// Splitting a byte stream into lines with a bound on what is held: a line longer than the bound
// is reported once and skipped up to its line feed, so a peer or a damaged file that never
// sends a line feed cannot grow memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lines {

class BoundedSplitter {
public:
    explicit BoundedSplitter(size_t max_bytes) : max_(max_bytes) {}

    // Feeds the next bytes of the stream. For each line ended by a line feed (without it),
    // calls `on_line(std::string_view)`; for a line that grows past the bound, calls
    // `on_overlong(std::string_view start)` once with what it held, and drops the rest of that
    // line. A callback answering false stops the feed; feed then answers false.
    template <class OnLine, class OnOverlong>
    bool feed(std::string_view chunk, OnLine&& on_line, OnOverlong&& on_overlong) {
        while (!chunk.empty()) {
            size_t lf = chunk.find('\n');
            std::string_view part = chunk.substr(0, lf);
            if (!overlong_) {
                if (line_.size() + part.size() > max_) {
                    line_.append(part.substr(0, max_ - line_.size()));
                    overlong_ = true;
                    bool go_on = on_overlong(std::string_view(line_));
                    line_.clear();
                    if (!go_on) return false;
                } else {
                    line_.append(part);
                }
            }
            if (lf == std::string_view::npos) {
                open_ = true;
                return true;
            }
            bool skip = overlong_;
            overlong_ = false;
            open_ = false;
            if (!skip && !on_line(std::string_view(line_))) {
                line_.clear();
                return false;
            }
            line_.clear();
            chunk.remove_prefix(lf + 1);
        }
        return true;
    }

    // Whether the bytes fed so far end inside a line (no line feed after the last bytes).
    bool in_line() const { return open_; }
    // The unterminated last line, when it is within the bound (empty otherwise).
    std::string_view partial() const { return overlong_ ? std::string_view() : std::string_view(line_); }

private:
    size_t max_;
    std::string line_;
    bool overlong_ = false;  // the current line passed the bound and is being skipped
    bool open_ = false;
};

}  // namespace lines
