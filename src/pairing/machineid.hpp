// The machine id: a stable identifier of this machine, of which only a digest (the
// published id) ever leaves it. The raw value comes from the system's machine id files,
// else from the `machine-id` file in the identity folder, created once with a random value.
//
// No state in memory: every call reads the sources again. Nothing is reported: a source
// that fails falls through to the next, and the end result is then no machine id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"

namespace machineid {

using Path = std::filesystem::path;

// Opens the published id's digest input; the same on every machine of a subnet.
inline constexpr std::string_view kMachineIdPrefix = "orvo-machine-id";
static_assert(kMachineIdPrefix.size() == 15);

// Where the system keeps its machine id, read in this order.
std::vector<Path> system_machine_id_files();

// The system's machine id, standing where the registry's machine GUID stands on other
// systems: the trimmed first line of the first of `files` that gives one; an empty line or
// "uninitialized" (a system that has not set it yet) counts as absent. Ill-formed UTF-8 is
// replaced, not refused.
std::optional<std::string> registry_machine_guid(const std::vector<Path>& files = system_machine_id_files());

// The raw id kept in `path`: its trimmed text when the file reads as UTF-8 and is not
// blank; otherwise a new one (the 64 hex characters of a fresh Ed25519 public key) is
// written there atomically (mode 0600, the missing folders 0700) and given; none when that
// write fails (the next call tries again).
std::optional<std::string> machine_id_from_path(const Path& path);

// machine_id_from_path(identity folder / "machine-id"); none without a data home.
std::optional<std::string> machine_id_from_file(const env::Source& src = env::process());

// The published id of a raw id: 64 lowercase hex characters of SHA-256 over the prefix and
// the raw id trimmed again.
std::string hashed_machine_id(std::string_view raw);

// The published id: from the system's id, else from the identity folder's file.
std::optional<std::string> machine_id(const env::Source& src = env::process(),
                                      const std::vector<Path>& system_files = system_machine_id_files());

}  // namespace machineid
