// The unit of the local protocol and the greeting that opens a connection.
//
// `Envelope` is what every frame carries: the writer's protocol version, the kind naming the
// record, and the record itself as a free-form JSON value. `Hello` is the payload of the first
// frame a brain sends; `Hello::check` is the broker's test of it.
//
// `IoError` is the error of everything that moves bytes (frame codec, local sockets, the
// handshake), the one I/O error type of common/ioerr.hpp: a kind plus a readable message,
// optionally carrying the handshake's `FrameError` as its inner error.
//
// Everything here is a plain value: copy it, move it, use it from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/ioerr.hpp"
#include "common/jsonrec.hpp"
#include "common/result.hpp"

namespace frame {

using Json = jsonrec::Json;

// Version written into every envelope and hello this program builds.
inline constexpr uint32_t PROTOCOL_VERSION = 1;
// Lowest version a peer's hello may announce; there is no highest.
inline constexpr uint32_t MIN_PROTOCOL_VERSION = 1;

// ---- I/O errors ----

// The I/O error of every layer (common/ioerr.hpp), under the names this module's callers use.
using IoError = ioerr::IoError;
using IoKind = ioerr::Kind;
using ioerr::kind_name;
using ioerr::kind_of_errno;

struct FrameError;

// ---- Roles and the hello ----

enum class Role { Broker, Brain };

// "Broker" or "Brain": the name used in messages.
std::string_view display_name(Role r);

// Why a hello was refused. Display text via `to_string`, debug form via `debug`.
struct FrameError {
    struct IncompatibleVersion {
        uint32_t peer;
        uint32_t min_supported;
        bool operator==(const IncompatibleVersion&) const = default;
    };
    struct UnexpectedRole {
        Role expected;
        Role got;
        bool operator==(const UnexpectedRole&) const = default;
    };
    std::variant<IncompatibleVersion, UnexpectedRole> v;

    // "peer protocol version {} below minimum supported {}" /
    // "expected peer role {:?}, got {:?}" (Brain/Broker).
    std::string to_string() const;
    // "IncompatibleVersion { peer: 0, min_supported: 1 }" /
    // "UnexpectedRole { expected: Brain, got: Broker }".
    std::string debug() const;
    bool operator==(const FrameError&) const = default;
};

struct Hello {
    uint32_t protocol_version = PROTOCOL_VERSION;
    Role role = Role::Brain;

    // protocol version 1 and `role`.
    static Hello make(Role role);

    // Version below the minimum: IncompatibleVersion; else a role other than `expected`:
    // UnexpectedRole. The version is tested first.
    static Status<FrameError> check(const Hello& hello, Role expected);

    bool operator==(const Hello&) const = default;
};

// ---- Envelope ----

struct Envelope {
    uint32_t protocol_version = PROTOCOL_VERSION;
    std::string kind;
    Json payload;  // null when there is none

    Envelope() = default;
    // Protocol version 1, the kind copied, the payload moved in.
    Envelope(std::string_view kind, Json payload);
    static Envelope make(std::string_view kind, Json payload) { return Envelope(kind, std::move(payload)); }

    // An independent copy of all three fields.
    Envelope clone() const { return *this; }

    // Compact JSON text: {"protocol_version":..,"kind":..,"payload":..} in that order.
    std::string to_text() const;
    // Reads the JSON text of one envelope: "protocol_version" (u32) and "kind" required,
    // "payload" null when absent, unknown keys ignored, a repeated envelope key refused; or an
    // array of two or three values. Error: the JSON reader's text.
    static Result<Envelope, std::string> from_text(std::string_view text);

    bool operator==(const Envelope& o) const;
};

}  // namespace frame

template <>
struct jsonrec::EnumNames<frame::Role> {
    static const std::vector<std::pair<frame::Role, std::string_view>>& names();
};
ORVO_RECORD(frame::Hello)
ORVO_RECORD(frame::Envelope)
