// Where a brain and the broker meet: binding and connecting by socket name, and the two
// halves of the hello handshake. The brain connects, sends a hello with its role and may send
// requests right after it; the broker's first read on an accepted connection is the hello,
// and it answers nothing to it.
//
// The functions keep no state: any thread may call them, each on a stream of its own (a
// shared sending stream needs its writer lock around send_hello as around any frame).
#pragma once

#include <optional>
#include <string_view>

#include "wire/codec.hpp"
#include "wire/frame.hpp"
#include "wire/local_socket.hpp"

namespace transport {

using frame::Hello;
using frame::IoError;
using frame::Role;
using local_socket::LocalListener;
using local_socket::LocalStream;
using local_socket::RecvHalf;
using local_socket::SendHalf;

// Listens under `name` (local_socket::listen: the name is used unchanged).
// Errors: the local socket's, unchanged (AddrInUse when a live listener holds the name).
Result<LocalListener, IoError> bind(std::string_view name);

// One connect attempt to `name`; no retry, no wait.
// Errors: the local socket's, unchanged (at once when nobody listens).
Result<LocalStream, IoError> connect(std::string_view name);

// Writes the frame {"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,
// "role":...}}. Reads nothing back. Errors: those of codec::write_frame.
Status<IoError> send_hello(codec::Writer& stream, Role role,
                           std::optional<codec::Deadline> deadline = std::nullopt);

// Reads the first frame and checks it is a hello from a peer of role `expected`.
// Errors, each InvalidData unless the read failed:
// - the read error of codec::read_frame, unchanged (TimedOut past the deadline);
// - "expected hello frame, got kind {:?}" for another kind (case-sensitive);
// - the JSON reader's text when the payload is no Hello (null included);
// - a FrameError's display text, the FrameError in `inner`, for a version below 1 or
//   another role. The envelope's own protocol_version is not looked at.
Result<Hello, IoError> recv_hello(codec::Reader& stream, Role expected,
                                  std::optional<codec::Deadline> deadline = std::nullopt);
// As recv_hello, the frame read with `frames` (its budget, and the bytes it reads beyond the
// hello kept there for the frames after it).
Result<Hello, IoError> recv_hello(codec::FrameReader& frames, codec::Reader& stream, Role expected,
                                  std::optional<codec::Deadline> deadline = std::nullopt);

}  // namespace transport
