/*
 * Closes an owned descriptor at most once, leaving -1 wherever ownership has ended.
 */
#include "common/fd.hpp"

#include <unistd.h>

namespace fd {

Owned& Owned::operator=(Owned&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void Owned::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace fd
