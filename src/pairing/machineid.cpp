/*
 * Produces the digest that stands for this machine, from a raw id that is looked up anew on each
 * call. The system's files are tried first; failing those, a file under the data home is read, or
 * filled with a random id. Whichever raw value is found is hashed behind a fixed prefix, and the
 * buffers that held it here are zeroed afterwards.
 */
#include "pairing/machineid.hpp"

#include <sodium.h>

#include "common/text.hpp"
#include "pairing/release.hpp"
#include "store/atomic.hpp"
#include "store/perch.hpp"
#include "wire/identity.hpp"

namespace machineid {

std::vector<Path> system_machine_id_files() { return {"/etc/machine-id", "/var/lib/dbus/machine-id"}; }

std::optional<std::string> registry_machine_guid(const std::vector<Path>& files) {
    for (const auto& f : files) {
        auto body = atomic::read_file(f);
        if (!body.ok()) continue;
        std::string_view all = body.value();
        // Without a newline, find gives npos and substr takes the whole text. The trimmed view
        // points into line, so the result is returned as a copy.
        const std::string line = text::lossy_utf8(all.substr(0, all.find('\n')));
        const std::string_view id = text::trim(line);
        if (id.empty() || id == "uninitialized") continue;
        return std::string(id);
    }
    return std::nullopt;
}

std::optional<std::string> machine_id_from_path(const Path& path) {
    // The content is not checked for being hex: whatever non-blank text the file holds is the id.
    if (auto body = atomic::read_file(path); body.ok() && text::is_utf8(body.value())) {
        const std::string_view id = text::trim(body.value());
        if (!id.empty()) return std::string(id);
    }
    // Missing, unreadable, not UTF-8 or blank: a new random id replaces it. Only the public
    // half of the fresh key is used; the secret goes with the key object.
    const std::string id = identity::IdentitySecretKey::generate().public_key().to_hex();
    // Never made, nor written, in a folder that someone else can change.
    (void)atomic::create_store_dirs(path.parent_path());
    atomic::WriteOptions opts;
    opts.access = atomic::Access::Private;
    // An id that could not be stored is withheld, since the next call would make a different one
    // and the machine would seem to change.
    if (!atomic::atomic_write(path, id, opts).ok()) return std::nullopt;
    return id;
}

std::optional<std::string> machine_id_from_file(const env::Source& src) {
    auto home = perch::try_data_home(src);
    if (!home.ok()) return std::nullopt;
    return machine_id_from_path(home.value() / "identity" / "machine-id");
}

// Trimming makes "abc" and "abc\n" give the same digest.
std::string hashed_machine_id(std::string_view raw) {
    std::string in(kMachineIdPrefix);
    in.append(text::trim(raw));
    std::string out = release::sha256_hex(in);
    sodium_memzero(in.data(), in.size());
    return out;
}

std::optional<std::string> machine_id(const env::Source& src, const std::vector<Path>& system_files) {
    auto raw = registry_machine_guid(system_files);
    // The order is part of the result: a machine whose system id becomes readable later switches
    // from the file's id to that one, and its digest changes.
    if (!raw) raw = machine_id_from_file(src);
    if (!raw) return std::nullopt;
    std::string out = hashed_machine_id(*raw);
    sodium_memzero(raw->data(), raw->size());
    return out;
}

}  // namespace machineid
