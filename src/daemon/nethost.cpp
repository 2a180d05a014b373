// The endpoint address record and the texts of a failed subnet join.
#include "daemon/nethost.hpp"

#include <fmt/format.h>

namespace nethost {

std::string_view PairJoinError::class_name() const {
    switch (kind_) {
        case Kind::NoSeedHolder: return "no-seed-holder";
        case Kind::WrongCode: return "wrong-code";
        case Kind::RateLimited: return "rate-limited";
        case Kind::UnknownSubnet: return "unknown-subnet";
        case Kind::ClockSkew: return "clock-skew";
        case Kind::Other: return "other";
    }
    return "other";
}

// What text_ holds depends on the kind: a detail for NoSeedHolder, the subnet's name for
// UnknownSubnet, the whole message for Other.
std::string PairJoinError::to_string() const {
    switch (kind_) {
        case Kind::NoSeedHolder: return fmt::format("no seed-holder found: {}", text_);
        case Kind::WrongCode: return "pairing confirmation failed (wrong code?)";
        case Kind::RateLimited:
            // Tests whether a wait was given, not its size: 30 yields "retry in 30s" and 0 still
            // yields "retry in 0s", while an empty optional gives the busy text.
            return secs_ ? fmt::format("rate-limited \u2014 retry in {}s", *secs_)
                         : std::string("responder busy with another ceremony");
        case Kind::UnknownSubnet: return fmt::format("responder holds no subnet '{}'", text_);
        case Kind::ClockSkew: return "TOTP step rejected \u2014 check this machine's clock";
        case Kind::Other: return text_;
    }
    // Only a value outside the enumerators gets here, since each case returns.
    return text_;
}

std::string joined_text(std::string_view subnet) { return fmt::format("joined subnet '{}'", subnet); }

}  // namespace nethost
