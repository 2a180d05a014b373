/*
 * Writes lines to standard error straight through write(2), and ends the process on a fatal
 * message.
 */
#include "common/errline.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "common/result.hpp"

namespace errline {

void write_line(std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            // Interrupted before any byte went out, so the same bytes are retried; other errors
            // silently drop the rest.
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace errline

namespace result {

void fatal(std::string_view message) {
    errline::write_line(std::string("fatal: ").append(message));
    // No destructors run from here.
    std::abort();
}

}  // namespace result
