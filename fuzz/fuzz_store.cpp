// The info record and the identity files are read from disk, where anything may be found.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/info.hpp"
#include "store/peeraddrs.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)info::parse_info(text);
    (void)roster::RosterStore::parse(text);
    (void)subnet::SubnetStore::parse(text);
    (void)peeraddrs::PeerAddrStore::parse(text);
    return 0;
}
