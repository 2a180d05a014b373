// The last known address of each peer, keyed by a text naming the peer, the address a
// free-form JSON value; kept in identity/peer-addrs.json under the data home.
//
// Every operation that touches the file takes its path from the caller and reports plain
// I/O errors. No lock guards the file; the last whole save wins. Loading is forgiving (a
// missing, unreadable or malformed file gives an empty store); a file that exists but does
// not read is moved aside by the next save ("peer-addrs.json.unreadable-<unix seconds>")
// instead of being overwritten.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/ioerr.hpp"
#include "common/jsonrec.hpp"
#include "common/result.hpp"
#include "store/perch.hpp"

namespace peeraddrs {

using Path = std::filesystem::path;
using Json = jsonrec::Json;
using IoError = ioerr::IoError;

// data_home/identity/peer-addrs.json. Fatal without a data home.
Path peer_addrs_path(const env::Source& src = env::process());

struct PeerAddrStore {
    // Sorted by the keys' bytes; objects inside the values keep their member order.
    std::map<std::string, Json> addrs;

    // The store read from `path`; empty when the file is missing or does not read, or lies in
    // a folder that someone else can change (storefile::load_or_empty).
    static PeerAddrStore load(const Path& path);
    // Reads the file's text; the error is the reader's message.
    static Result<PeerAddrStore, std::string> parse(std::string_view text);

    // Creates the missing parent folders (0700), sets an unreadable file aside, and replaces
    // the file with the pretty form. Errors: atomic::save_identity_file's.
    Status<IoError> save(const Path& path) const;
    // The pretty file form.
    std::string to_text() const;

    // Stores the value under the key unless an equal value is there (by jsonrec::value_equal:
    // 1 is not 1.0, object member order does not matter). Whether the map changed.
    bool upsert(std::string key, Json value);

    // Load, upsert, and save only when the upsert changed the map: recording an unchanged
    // address writes nothing. Errors: save's.
    static Status<IoError> record(const Path& path, std::string_view key, Json value);
};

}  // namespace peeraddrs
