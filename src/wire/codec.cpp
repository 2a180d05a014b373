#include "wire/codec.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "common/encoding.hpp"
#include "wire/frame_builder.hpp"
#include "wire/plain_reader.hpp"

namespace codec {

namespace {

using Json = frame::Json;

// ---- the direct writer ----

// About the bytes of `v`'s compact text, to reserve the room for it at once.
size_t text_size_hint(const Json& v, size_t depth = 0) {
    if (v.is_string()) return v.get_ref<const std::string&>().size() + 2;
    if (depth > 2 || !v.is_structured()) return 24;
    size_t n = 2;
    if (v.is_object())
        for (const auto& [k, e] : v.items()) n += k.size() + 4 + text_size_hint(e, depth + 1);
    else
        for (const auto& e : v) n += 1 + text_size_hint(e, depth + 1);
    return n;
}

// Plain strings (plain_reader.hpp) the general writer copies unchanged.
bool is_plain(std::string_view s) { return plain_run(s.data(), s.data() + s.size()) == s.size(); }

template <class N>
void append_number(std::string& out, N v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_plain_string(std::string& out, std::string_view s) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
}

// Appends the compact text of `v`; false for what only the general writer spells (floating
// point numbers, strings that need escapes or are not ASCII, binary values), `out` then
// holding a partial text.
bool append_plain(std::string& out, const Json& v, size_t depth) {
    if (depth > jsonrec::kMaxDepth) return false;
    switch (v.type()) {
        case Json::value_t::null: out.append("null"); return true;
        case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return true;
        case Json::value_t::number_unsigned: append_number(out, v.get<uint64_t>()); return true;
        case Json::value_t::number_integer: append_number(out, v.get<int64_t>()); return true;
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            if (!is_plain(s)) return false;
            append_plain_string(out, s);
            return true;
        }
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                if (!append_plain(out, e, depth + 1)) return false;
            }
            out.push_back(']');
            return true;
        }
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out.push_back(',');
                first = false;
                if (!is_plain(k)) return false;
                append_plain_string(out, k);
                out.push_back(':');
                if (!append_plain(out, e, depth + 1)) return false;
            }
            out.push_back('}');
            return true;
        }
        default: return false;
    }
}

// The envelope's body after `out`'s first `at` bytes, as Envelope::to_text spells it.
Status<IoError> append_body(std::string& out, const Envelope& env) {
    const size_t at = out.size();
    out.append("{\"protocol_version\":");
    append_number(out, env.protocol_version);
    bool plain = is_plain(env.kind);
    if (plain) {
        out.append(",\"kind\":");
        append_plain_string(out, env.kind);
        out.append(",\"payload\":");
        plain = append_plain(out, env.payload, 1);
        out.push_back('}');
    }
    if (!plain) {
        out.resize(at);
        try {
            out.append(env.to_text());
        } catch (const std::exception& e) {
            return err(IoError::make(IoKind::InvalidData, e.what()));
        }
    }
    return Unit{};
}

// A hot event's frame; its body is far below the limit by construction.
std::string finished(FrameBuilder& b) {
    auto r = b.finish();
    if (!r.ok()) fatal("event frame exceeds the frame limit: " + r.error().message);
    return std::move(r).value();
}

// Opens an event body: `{"protocol_version":1,"kind":"KIND","payload":{"session_id":ID`.
void open_event(std::string& out, std::string_view kind, uint64_t session_id) {
    out.append("{\"protocol_version\":");
    append_number(out, frame::PROTOCOL_VERSION);
    out.append(",\"kind\":\"");
    out.append(kind);
    out.append("\",\"payload\":{\"session_id\":");
    append_number(out, session_id);
}

// `,"NAME":VALUE` for a plain name and an unsigned value.
void number_field(std::string& out, std::string_view name, uint64_t v) {
    out.append(",\"");
    out.append(name);
    out.append("\":");
    append_number(out, v);
}

std::string with_length(std::string_view body) {
    auto len = length_bytes(static_cast<uint32_t>(body.size()));
    std::string out;
    out.reserve(kLenBytes + body.size());
    out.append(reinterpret_cast<const char*>(len.data()), len.size());
    out.append(body);
    return out;
}

}  // namespace

Result<Envelope, IoError> read_frame(Reader& r, std::optional<Deadline> deadline) {
    FrameReader one(0);
    return one.read(r, deadline);
}

Result<Envelope, IoError> read_frame_for(Reader& r, std::chrono::milliseconds timeout) {
    return read_frame(r, Clock::now() + timeout);
}

Result<std::string, IoError> encode_frame(const Envelope& env) {
    FrameBuilder b(64 + env.kind.size() + text_size_hint(env.payload));
    ORVO_TRY(append_body(b.body(), env));
    return b.finish();
}

std::string frame_of_body(std::string_view body) { return with_length(body); }

std::string output_frame(uint64_t session_id, uint64_t seq, std::string_view bytes) {
    std::string out;
    output_frame_into(out, session_id, seq, bytes);
    return out;
}

size_t output_frame_room(size_t n) {
    // The length, the envelope around the payload, two numbers of up to 20 digits and the names.
    return kLenBytes + 160 + encoding::base64_encoded_size(n);
}

void output_frame_into(std::string& out, uint64_t session_id, uint64_t seq, std::string_view bytes) {
    const size_t b64 = encoding::base64_encoded_size(bytes.size());
    out.reserve(output_frame_room(bytes.size()));
    out.assign(kLenBytes, '\0');
    open_event(out, "output", session_id);
    number_field(out, "seq", seq);
    out.append(",\"data_b64\":\"");
    // Encoded in place: in a buffer kept from frame to frame this touches no fresh memory.
    const size_t at = out.size();
    out.resize(at + b64);
    encoding::base64_encode_to(bytes, out.data() + at);
    out.append("\"}}");
    const size_t n = out.size() - kLenBytes;
    if (n > MAX_FRAME_LEN) fatal("event frame exceeds the frame limit: " + too_large(n).message);
    const auto len = length_bytes(static_cast<uint32_t>(n));
    std::memcpy(out.data(), len.data(), kLenBytes);
}

std::string size_frame(uint64_t session_id, uint16_t rows, uint16_t cols) {
    FrameBuilder b;
    std::string& out = b.body();
    open_event(out, "size", session_id);
    number_field(out, "rows", rows);
    number_field(out, "cols", cols);
    out.append("}}");
    return finished(b);
}

std::string viewer_evicted_frame(uint64_t session_id) {
    FrameBuilder b;
    open_event(b.body(), "viewer_evicted", session_id);
    b.body().append("}}");
    return finished(b);
}

std::string applied_frame(uint64_t session_id, uint64_t op_id, bool applied_now) {
    FrameBuilder b;
    std::string& out = b.body();
    open_event(out, "applied", session_id);
    number_field(out, "op_id", op_id);
    out.append(applied_now ? ",\"applied_now\":true}}" : ",\"applied_now\":false}}");
    return finished(b);
}

std::optional<Envelope> decode_plain_body(std::string_view body) {
    auto doc = PlainReader(body).document();
    if (!doc || !doc->is_object()) return std::nullopt;
    // The envelope's own fields as the general reader takes them; anything it would refuse or
    // read otherwise is left to it, so its error text stays the one reported.
    const Json* version = nullptr;
    Json* kind = nullptr;
    Json* payload = nullptr;
    for (auto& [k, v] : doc->items()) {
        if (k == "protocol_version") version = &v;
        else if (k == "kind") kind = &v;
        else if (k == "payload") payload = &v;
    }
    if (!version || !version->is_number_unsigned() ||
        version->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    if (!kind || !kind->is_string()) return std::nullopt;
    Envelope env;
    env.protocol_version = static_cast<uint32_t>(version->get<uint64_t>());
    env.kind = std::move(kind->get_ref<std::string&>());
    if (payload) env.payload = std::move(*payload);
    return env;
}

Result<Envelope, std::string> decode_body(std::string_view body) {
    if (auto env = decode_plain_body(body)) return std::move(*env);
    return Envelope::from_text(body);
}

Status<IoError> write_frame(Writer& w, const Envelope& env, std::optional<Deadline> deadline) {
    if (w.desynchronised()) return err(desync_error());
    auto frame = encode_frame(env);
    if (!frame.ok()) return err(std::move(frame).error());
    // One write for the length and the body together.
    auto st = write_all(w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame->data()), frame->size()),
                        deadline);
    if (st.ok()) st = w.flush();
    if (!st.ok()) {
        // The peer may now hold part of a frame; anything written after it would be read
        // as the rest of that frame.
        w.mark_desynchronised();
        return st;
    }
    return Unit{};
}

Status<IoError> write_frame_for(Writer& w, const Envelope& env, std::chrono::milliseconds timeout) {
    return write_frame(w, env, Clock::now() + timeout);
}

}  // namespace codec
