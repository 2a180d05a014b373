// Whole-line writes to standard error: one write(2) per line, so lines from two threads
// never interleave.
#pragma once

#include <string_view>

namespace errline {

// Writes `line` and a line feed with a single write to standard error.
void write_line(std::string_view line);

}  // namespace errline
