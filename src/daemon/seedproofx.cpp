/*
 * Wipes seed bytes when the objects holding them are destroyed, and indexes subnet material by
 * name.
 */
#include "daemon/seedproofx.hpp"

#include <sodium.h>

#include "store/subnet.hpp"

namespace seedproofx {

// sodium_memzero is used because a compiler may drop a plain memset on memory about to die. The
// previous seed is wiped only when there is one.
SubnetMaterial::~SubnetMaterial() {
    sodium_memzero(seed.data(), seed.size());
    if (previous) sodium_memzero(previous->first.data(), previous->first.size());
}

SeedCatchUp::~SeedCatchUp() { sodium_memzero(seed.data(), seed.size()); }

// The map points into `material`, which must outlive it and not be resized. If two entries share a
// name, the later one wins.
NameMap subnet_name_map(const std::vector<SubnetMaterial>& material) {
    NameMap m;
    for (const auto& s : material) m[s.name] = &s;
    return m;
}

std::string ExchangeError::to_string() const { return "seed-proof exchange failed"; }

asio::awaitable<Outcome> seedproof_exchange(endpoint::Connection&, const IdentityPublicKey&, Role,
                                            std::vector<SubnetMaterial>, std::optional<MeshHooks>, Json) {
    co_return err(ExchangeError{ExchangeError::Kind::NotMember});
}

std::vector<SubnetMaterial> material_from_store(const subnet::SubnetStore&) { return {}; }

MemberPolicy roster_member_policy(const roster::RosterStore&, std::string_view, std::string_view) {
    return MemberPolicy::AllowPrevious;
}

MeshHooks store_hooks(const env::Source&) { return {}; }

}  // namespace seedproofx
