/*
 * Opens local socket connections by name and carries out the hello handshake on them. The sending
 * side wraps its role in an envelope and writes it as one frame. The receiving side narrows what
 * it reads step by step, from frame to kind to payload to accepted peer, and stops at the first
 * step that fails.
 */
#include "wire/transport.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "wire/msg.hpp"

namespace transport {

using frame::Envelope;
using frame::IoKind;

Result<LocalListener, IoError> bind(std::string_view name) { return local_socket::listen(name); }

Result<LocalStream, IoError> connect(std::string_view name) { return local_socket::connect(name); }

Status<IoError> send_hello(codec::Writer& stream, Role role, std::optional<codec::Deadline> deadline) {
    Hello h = Hello::make(role);
    Envelope env(msg::kind::HELLO, jsonrec::to_json(h));
    return codec::write_frame(stream, env, deadline);
}

Result<Hello, IoError> recv_hello(codec::Reader& stream, Role expected, std::optional<codec::Deadline> deadline) {
    codec::FrameReader one(0);
    return recv_hello(one, stream, expected, deadline);
}

Result<Hello, IoError> recv_hello(codec::FrameReader& frames, codec::Reader& stream, Role expected,
                                  std::optional<codec::Deadline> deadline) {
    auto env = frames.read(stream, deadline);
    if (!env.ok()) return err(std::move(env).error());
    // Checked before the payload is parsed, so a wrong frame is reported by its kind and not as a
    // malformed hello.
    if (env->kind != msg::kind::HELLO)
        return err(IoError::make(IoKind::InvalidData,
                                 fmt::format("expected hello frame, got kind {}", text::debug_quote(env->kind))));
    auto hello = jsonrec::from_json<Hello>(env->payload);
    if (!hello.ok()) return err(IoError::make(IoKind::InvalidData, std::move(hello).error()));
    auto checked = Hello::check(*hello, expected);
    if (!checked.ok()) {
        IoError e = IoError::make(IoKind::InvalidData, checked.error().to_string());
        // The text alone would lose the cause; `inner` keeps the typed error for callers that must
        // tell a bad version from a wrong role.
        e.inner = std::make_shared<const frame::FrameError>(checked.error());
        return err(std::move(e));
    }
    return std::move(hello).value();
}

}  // namespace transport
