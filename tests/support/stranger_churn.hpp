// Members dialing a network host while strangers without a seed churn connections at it, for
// the churn tests and the churn benchmark alike: how many of twenty member dials the host
// admits under a given load.
//
// A stranger is a set of endpoints bound to loopback addresses of their own (Linux routes all
// of 127/8 to the loopback interface) that dial the host over and over, at a steady rate,
// from a few addresses or from many, closing each connection at once or holding it open.
//
// Failures are values: what went wrong in the set-up itself (an endpoint that could not be
// bound, a host that did not start) is listed apart from the member dials the host refused,
// and the callers turn both into their own reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "nethost/nethost.hpp"

namespace stranger_churn {

using Ms = std::chrono::milliseconds;
using namespace std::chrono_literals;

// One load: the strangers' shape and the slow members beside them.
struct Load {
    const char* name;
    // Endpoints spread over `prefixes` /24 prefixes of 127.0.0.0/8 (none of them 127.0.0.0/24,
    // where the members are), dialing the host `rate` times a second in turn; none: no churn.
    int sources;
    int prefixes;
    double rate;  // connections per second
    // Each connection held until the host closes it, or closed as soon as it is up.
    bool hold;
    // A rate past what the host takes in from these sources is slowed down by the timeout
    // scale (under a sanitizer the host's handshakes are slower too), one within it is not.
    bool scaled = true;
    // The slow members share the first two strangers' addresses (as behind one address
    // translator) rather than having their own. Only a stranger that stays within its
    // address's rate leaves such a member room to get in at all.
    bool member_at_stranger = false;
    // The slow members: late to begin their proof (longer than the host's newcomers take to
    // fill its room for unproven connections), or prompt to begin and slow to go on.
    Ms first = 2000ms;
    Ms step = 0ms;
};

inline std::ostream& operator<<(std::ostream& os, const Load& l) { return os << l.name; }

// The member dials of one run.
inline constexpr int kMemberDials = 20;

struct StrangerCounts {
    uint64_t dials = 0, connected = 0, failed = 0;
};

struct Outcome {
    int admitted = 0;            // of kMemberDials
    std::string refusals;        // a line for each member dial refused: its number and why
    std::vector<std::string> faults;  // the set-up's own failures; the figures mean nothing then
    StrangerCounts stranger;
};

// Twenty member dials while `load` churns: fourteen from member hosts at their own addresses,
// one after another, and beside them three from each of two slow members (see Load), each
// member's one after another. The dialed host and the member hosts start from `base` (its
// subnet source and hooks are the subnet the members prove); `scale` stretches every wait, as
// a sanitizer run needs.
Outcome members_dial_during(const Load& load, const nethost::HostConfig& base, double scale = 1.0);

}  // namespace stranger_churn
