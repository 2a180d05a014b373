/*
 * Refuses store text that is not valid UTF-8 before any record is read.
 */
#include "store/storefile.hpp"

#include "common/text.hpp"

namespace storefile {

Status<std::string> require_utf8(std::string_view text) {
    if (!text::is_utf8(text)) return err(std::string("stream did not contain valid UTF-8"));
    return Unit{};
}

}  // namespace storefile
