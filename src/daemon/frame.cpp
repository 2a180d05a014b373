/*
 * Turns system errors and handshake mismatches into typed values, each with a display text and a
 * debug text, and builds and checks the records peers exchange. An errno is first sorted into an
 * IoKind, then gets its message, and a context can be put in front afterwards. The jsonrec tables
 * at the end give the JSON names of the roles and record fields, and the envelope's text
 * conversions go through jsonrec.
 */
#include "daemon/frame.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/text.hpp"

namespace frame {

namespace {

std::string_view kind_debug(IoKind k) {
    switch (k) {
        case IoKind::NotFound: return "NotFound";
        case IoKind::PermissionDenied: return "PermissionDenied";
        case IoKind::ConnectionRefused: return "ConnectionRefused";
        case IoKind::ConnectionReset: return "ConnectionReset";
        case IoKind::BrokenPipe: return "BrokenPipe";
        case IoKind::AddrInUse: return "AddrInUse";
        case IoKind::AlreadyExists: return "AlreadyExists";
        case IoKind::WouldBlock: return "WouldBlock";
        case IoKind::InvalidInput: return "InvalidInput";
        case IoKind::InvalidData: return "InvalidData";
        case IoKind::TimedOut: return "TimedOut";
        case IoKind::WriteZero: return "WriteZero";
        case IoKind::Interrupted: return "Interrupted";
        case IoKind::UnexpectedEof: return "UnexpectedEof";
        case IoKind::Other: return "Other";
    }
    // Reached only by a value outside the listed enumerators. With no default label in the switch,
    // a compiler can warn when a new kind is left out.
    return "Other";
}

std::string strerror_text(int e) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in `buf`.
    const char* s = strerror_r(e, buf, sizeof buf);
    // Copied while `buf` is still alive, because `s` may point into it.
    return std::string(s);
}

}  // namespace

// The hyphenated spelling of a kind; debug() uses the CamelCase one from kind_debug, so a new kind
// needs an entry in both switches.
std::string_view kind_name(IoKind k) {
    switch (k) {
        case IoKind::NotFound: return "not-found";
        case IoKind::PermissionDenied: return "permission-denied";
        case IoKind::ConnectionRefused: return "connection-refused";
        case IoKind::ConnectionReset: return "connection-reset";
        case IoKind::BrokenPipe: return "broken-pipe";
        case IoKind::AddrInUse: return "addr-in-use";
        case IoKind::AlreadyExists: return "already-exists";
        case IoKind::WouldBlock: return "would-block";
        case IoKind::InvalidInput: return "invalid-input";
        case IoKind::InvalidData: return "invalid-data";
        case IoKind::TimedOut: return "timed-out";
        case IoKind::WriteZero: return "write-zero";
        case IoKind::Interrupted: return "interrupted";
        case IoKind::UnexpectedEof: return "unexpected-eof";
        case IoKind::Other: return "other";
    }
    return "other";
}

// Several codes share a kind: EACCES and EPERM both give PermissionDenied, EINVAL and ENAMETOOLONG
// both give InvalidInput. On Linux EWOULDBLOCK has the same value as EAGAIN, so a case of its own
// would be a duplicate label. No errno gives InvalidData, WriteZero or UnexpectedEof; those kinds
// can only be set directly, for instance through make.
IoKind kind_of_errno(int e) {
    switch (e) {
        case ENOENT: return IoKind::NotFound;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case ECONNREFUSED: return IoKind::ConnectionRefused;
        case ECONNRESET: return IoKind::ConnectionReset;
        case EPIPE: return IoKind::BrokenPipe;
        case EADDRINUSE: return IoKind::AddrInUse;
        case EEXIST: return IoKind::AlreadyExists;
        case EAGAIN: return IoKind::WouldBlock;
        case EINVAL:
        case ENAMETOOLONG: return IoKind::InvalidInput;
        case ETIMEDOUT: return IoKind::TimedOut;
        case EINTR: return IoKind::Interrupted;
        default: return IoKind::Other;
    }
}

// For errors with no errno behind them: os_code is not set here, and debug() chooses its form by
// that field.
IoError IoError::make(IoKind kind, std::string message) {
    IoError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

// On Linux, 2 (ENOENT) gives kind NotFound, os_code 2 and the message "No such file or directory
// (os error 2)".
IoError IoError::from_errno(int e) {
    IoError out;
    out.kind = kind_of_errno(e);
    out.os_code = e;
    out.message = fmt::format("{} (os error {})", strerror_text(e), e);
    return out;
}

// Only the message changes, to "context: message"; the kind and os_code stay those of `e`, so
// callers can still branch on them.
IoError IoError::from_errno(int e, std::string_view context) {
    IoError out = from_errno(e);
    out.message = fmt::format("{}: {}", context, out.message);
    return out;
}

// A nonzero os_code selects the "Os" form with the code; zero selects "Custom". Doubled braces are
// how fmt writes one literal brace.
std::string IoError::debug() const {
    if (os_code != 0)
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code, kind_debug(kind),
                           text::debug_quote(message));
    return fmt::format("Custom {{ kind: {}, error: {} }}", kind_debug(kind), text::debug_quote(message));
}

// Every role but Broker reads as "Brain", so a further role would need its own branch here. These
// are display names; the JSON ones are in EnumNames below.
std::string_view display_name(Role r) { return r == Role::Broker ? "Broker" : "Brain"; }

std::string FrameError::to_string() const {
    if (const auto* iv = std::get_if<IncompatibleVersion>(&v))
        return fmt::format("peer protocol version {} below minimum supported {}", iv->peer, iv->min_supported);
    // std::get throws std::bad_variant_access if `v` holds anything else, so a third alternative
    // needs its own branch before this line, and likewise in debug().
    const auto& ur = std::get<UnexpectedRole>(v);
    return fmt::format("expected peer role {}, got {}", display_name(ur.expected), display_name(ur.got));
}

std::string FrameError::debug() const {
    if (const auto* iv = std::get_if<IncompatibleVersion>(&v))
        return fmt::format("IncompatibleVersion {{ peer: {}, min_supported: {} }}", iv->peer, iv->min_supported);
    const auto& ur = std::get<UnexpectedRole>(v);
    return fmt::format("UnexpectedRole {{ expected: {}, got: {} }}", display_name(ur.expected),
                       display_name(ur.got));
}

Hello Hello::make(Role role) { return Hello{PROTOCOL_VERSION, role}; }

// The version is tested before the role, so a peer wrong in both is reported as
// IncompatibleVersion. There is only a lower bound: a peer announcing a version above
// PROTOCOL_VERSION passes this test.
Status<FrameError> Hello::check(const Hello& hello, Role expected) {
    if (hello.protocol_version < MIN_PROTOCOL_VERSION)
        return err(FrameError{FrameError::IncompatibleVersion{hello.protocol_version, MIN_PROTOCOL_VERSION}});
    if (hello.role != expected) return err(FrameError{FrameError::UnexpectedRole{expected, hello.role}});
    return Unit{};
}

Envelope::Envelope(std::string_view k, Json p)
    : protocol_version(PROTOCOL_VERSION), kind(k), payload(std::move(p)) {}

std::string Envelope::to_text() const { return jsonrec::dump(jsonrec::to_json(*this)); }

Result<Envelope, std::string> Envelope::from_text(std::string_view text) {
    return jsonrec::from_text<Envelope>(text);
}

// The payloads are compared last, and only when version and kind already agree.
bool Envelope::operator==(const Envelope& o) const {
    return protocol_version == o.protocol_version && kind == o.kind && jsonrec::value_equal(payload, o.payload);
}

}  // namespace frame

// These strings stand for the roles in JSON, so changing one breaks the exchange with peers that
// use the old spelling.
const std::vector<std::pair<frame::Role, std::string_view>>& jsonrec::EnumNames<frame::Role>::names() {
    // Built once, on the first call, and thread-safe under C++11 rules; the returned reference
    // stays valid until the program exits.
    static const std::vector<std::pair<frame::Role, std::string_view>> n{
        {frame::Role::Broker, "broker"},
        {frame::Role::Brain, "brain"},
    };
    return n;
}

const jsonrec::Table<frame::Hello>& jsonrec::Record<frame::Hello>::table() {
    using frame::Hello;
    static const Table<Hello> t{"Hello",
                                {field("protocol_version", &Hello::protocol_version),
                                 field("role", &Hello::role)}};
    return t;
}

const jsonrec::Table<frame::Envelope>& jsonrec::Record<frame::Envelope>::table() {
    using frame::Envelope;
    // Only the payload is marked Presence::Default; the other two fields name no presence.
    static const Table<Envelope> t{"Envelope",
                                   {field("protocol_version", &Envelope::protocol_version),
                                    field("kind", &Envelope::kind),
                                    field("payload", &Envelope::payload, Presence::Default)}};
    return t;
}
