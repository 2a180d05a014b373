// The subnets this machine belongs to, each with its name, its secret 20-byte seed and the
// seed's epoch, kept in identity/subnet.json under the data home.
//
// A SubnetStore is a plain value: load it, change it, save it. No lock guards the file;
// the last whole save wins. Because the file holds the seeds, it is always written with
// mode 0600 (a file found with wider access is still read and replaced by a private one).
//
// Loading is forgiving: a missing, unreadable or malformed file gives an empty store. A
// file that exists but does not read is moved aside by the next save
// ("subnet.json.unreadable-<unix seconds>", mode 0600) instead of being overwritten, so
// the seeds it held are not lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "store/perch.hpp"

namespace subnet {

using Path = std::filesystem::path;

struct SubnetRecord {
    std::string name;
    std::string seed_hex;  // 40 lowercase hex characters
    uint64_t epoch = 0;
    std::optional<std::string> prev_seed_hex;
    std::optional<std::string> user;
    std::string created;   // decimal Unix seconds
    bool hide_new_endpoints = false;
    bool operator==(const SubnetRecord&) const = default;

    SubnetRecord() = default;
    SubnetRecord(const SubnetRecord&) = default;
    SubnetRecord(SubnetRecord&&) noexcept = default;
    SubnetRecord& operator=(const SubnetRecord&) = default;
    SubnetRecord& operator=(SubnetRecord&&) noexcept = default;
    // The seeds are secrets: a record that goes leaves no copy of them in freed memory.
    ~SubnetRecord();
};

// "subnet already exists: {}", "subnet not found: {}", "subnet store io: {}".
struct SubnetError {
    enum class Kind { AlreadyExists, NotFound, Io };
    Kind kind = Kind::Io;
    std::string text;  // the name, or the I/O error's text

    static SubnetError AlreadyExists(std::string name) { return {Kind::AlreadyExists, std::move(name)}; }
    static SubnetError NotFound(std::string name) { return {Kind::NotFound, std::move(name)}; }
    static SubnetError Io(std::string text) { return {Kind::Io, std::move(text)}; }
    std::string to_string() const;
};

inline constexpr size_t kSeedLen = 20;

struct SubnetStore {
    std::vector<SubnetRecord> subnets;

    // load_from(perch::subnet_path()). Never fails.
    static SubnetStore load(const env::Source& src = env::process());
    // The store read from `path`; empty when the file is missing or does not read, or lies in
    // a folder that someone else can change (storefile::load_or_empty).
    static SubnetStore load_from(const Path& path);
    // Reads the file's text; the error is the reader's message.
    static Result<SubnetStore, std::string> parse(std::string_view text);

    // save_to(perch::subnet_path()); its errors.
    Status<SubnetError> save(const env::Source& src = env::process()) const;
    // Creates the missing parent folders (0700), sets an unreadable file aside, and replaces
    // the file (0600) with the pretty form. Fails only with Io.
    Status<SubnetError> save_to(const Path& path) const;
    // The pretty file form.
    std::string to_text() const;

    // The first record with exactly this name, or null.
    const SubnetRecord* find(std::string_view name) const;

    // Appends a record (created now, no previous seed, no user, endpoints not hidden) and
    // gives it; AlreadyExists with the name when one of that name is held (nothing changes).
    // The pointer stays valid until the list is next changed.
    Result<const SubnetRecord*, SubnetError> create(std::string name,
                                                    std::span<const uint8_t, kSeedLen> seed,
                                                    uint64_t epoch);
};

// Lowercase hex, two characters per byte.
std::string seed_hex(std::span<const uint8_t> bytes);

// The wall clock as decimal Unix seconds; "0" before 1970.
std::string now_unix_secs_text();
std::string unix_secs_text(std::chrono::system_clock::time_point t);

}  // namespace subnet
