/*
 * Supplies the table that ties each attach intent to its word; it is built once, on first use, and
 * returned by reference, so callers share one copy.
 */
#include "wire/attach.hpp"

namespace attach {

std::string_view intent_name(AttachIntent i) { return jsonrec::enum_name(i); }

}  // namespace attach

const std::vector<std::pair<attach::AttachIntent, std::string_view>>&
jsonrec::EnumNames<attach::AttachIntent>::names() {
    static const std::vector<std::pair<attach::AttachIntent, std::string_view>> n{
        {attach::AttachIntent::Viewer, "viewer"},
        {attach::AttachIntent::Control, "control"},
        {attach::AttachIntent::Take, "take"},
    };
    return n;
}
