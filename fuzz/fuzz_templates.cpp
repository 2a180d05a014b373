// Command templates: splitting and filling any text with a few values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/runtime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    runtime::Values values{{"id", "wall-b"}, {"cwd", "/tmp/a b"}, {"q", "\"x\""}};
    auto words = runtime::render_command(text, values);
    auto one = runtime::expand_template(text, values);
    (void)words;
    (void)one;
    return 0;
}
