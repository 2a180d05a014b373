/*
 * Turns hellos and envelopes into text and back, and judges a peer's hello. The record tables at
 * the end describe the fields to jsonrec, which Envelope's to_text and from_text go through;
 * Hello::check yields a FrameError, whose two renderings choose their wording by the variant's
 * alternative.
 */
#include "wire/frame.hpp"

#include <fmt/format.h>

namespace frame {

std::string_view display_name(Role r) { return r == Role::Broker ? "Broker" : "Brain"; }

std::string FrameError::to_string() const {
    if (const auto* iv = std::get_if<IncompatibleVersion>(&v))
        return fmt::format("peer protocol version {} below minimum supported {}", iv->peer, iv->min_supported);
    // The variant has two alternatives, so failing the test above leaves only this one; a third
    // would need its own branch here and in debug.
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

Status<FrameError> Hello::check(const Hello& hello, Role expected) {
    // A hello announcing 0 is refused with peer 0 and minimum 1, while 2 passes, since no upper
    // bound is tested.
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

bool Envelope::operator==(const Envelope& o) const {
    // Payloads go through jsonrec's value_equal, not Json's own ==, so that function decides when
    // two envelopes are equal.
    return protocol_version == o.protocol_version && kind == o.kind && jsonrec::value_equal(payload, o.payload);
}

}  // namespace frame

const std::vector<std::pair<frame::Role, std::string_view>>& jsonrec::EnumNames<frame::Role>::names() {
    static const std::vector<std::pair<frame::Role, std::string_view>> n{
        {frame::Role::Broker, "broker"},
        {frame::Role::Brain, "brain"},
    };
    return n;
}

// Both Hello fields are listed without a presence mark, unlike the envelope's payload, whose
// Presence::Default lets the key be absent.
ORVO_RECORD_TABLE(frame::Hello, "Hello", field("protocol_version", &R::protocol_version), field("role", &R::role))
ORVO_RECORD_TABLE(frame::Envelope, "Envelope",
                  field("protocol_version", &R::protocol_version), field("kind", &R::kind),
                  field("payload", &R::payload, Presence::Default))
