// How a subscriber attaches to a session: as a viewer, as the controller, or by taking
// control from the current controller. Written and read as the JSON strings "viewer",
// "control" and "take" (exactly; other letter case is refused). A plain value.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "common/jsonrec.hpp"

namespace attach {

enum class AttachIntent { Viewer = 0, Control = 1, Take = 2 };

// "viewer", "control" or "take".
std::string_view intent_name(AttachIntent i);

}  // namespace attach

template <>
struct jsonrec::EnumNames<attach::AttachIntent> {
    static const std::vector<std::pair<attach::AttachIntent, std::string_view>>& names();
};
