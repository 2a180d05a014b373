// An owned file descriptor: closed when the owner is dropped or reset, on every path out of
// a scope, so that an early return cannot leak one (closing also drops a flock it holds).
#pragma once

#include <utility>

namespace fd {

class Owned {
public:
    Owned() = default;
    // Takes `fd`; a negative one is held as none.
    explicit Owned(int fd) : fd_(fd) {}
    Owned(Owned&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Owned& operator=(Owned&& o) noexcept;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor now, if one is held.
    void reset();
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

}  // namespace fd
