// Adapter manifests come from outside: any text must load or be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = manifest::Manifest::from_toml_str(text);
    (void)m;
    return 0;
}
