/*
 * Keeps a map from peer key to JSON address and moves it between memory and a pretty-printed file.
 * One call to record runs the whole path: load, upsert, then save if the map changed. Loading and
 * saving use the same parse, so both judge a file's text by one reader.
 */
#include "store/peeraddrs.hpp"

#include "store/atomic.hpp"
#include "store/storefile.hpp"

ORVO_RECORD(peeraddrs::PeerAddrStore)
ORVO_RECORD_TABLE(peeraddrs::PeerAddrStore, "PeerAddrStore", field("addrs", &R::addrs, Presence::Default))

namespace peeraddrs {

Path peer_addrs_path(const env::Source& src) { return perch::identity_dir(src) / "peer-addrs.json"; }

Result<PeerAddrStore, std::string> PeerAddrStore::parse(std::string_view text) { return storefile::parse<PeerAddrStore>(text); }

PeerAddrStore PeerAddrStore::load(const Path& path) { return storefile::load_or_empty<PeerAddrStore>(path, &PeerAddrStore::parse); }

std::string PeerAddrStore::to_text() const { return jsonrec::dump_pretty(jsonrec::to_json(*this)); }

Status<IoError> PeerAddrStore::save(const Path& path) const {
    return atomic::save_identity_file(path, to_text(), atomic::Access::Shared,
                                      atomic::read_back_by(&PeerAddrStore::parse));
}

bool PeerAddrStore::upsert(std::string key, Json value) {
    auto it = addrs.find(key);
    // A new key and a changed value both fall through to the insert. With 1 stored, a given 1.0
    // counts as changed and replaces it.
    if (it != addrs.end() && jsonrec::value_equal(it->second, value)) return false;
    addrs.insert_or_assign(std::move(key), std::move(value));
    return true;
}

Status<IoError> PeerAddrStore::record(const Path& path, std::string_view key, Json value) {
    PeerAddrStore store = load(path);
    // An unchanged entry is reported as success although no file was written.
    if (!store.upsert(std::string(key), std::move(value))) return Unit{};
    return store.save(path);
}

}  // namespace peeraddrs
