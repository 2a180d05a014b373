#include "wire/codec.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/encoding.hpp"
#include "common/text.hpp"

namespace codec {

namespace {

// Most body bytes read into the buffer at a time.
constexpr size_t kBodyStep = 64 * 1024;

constexpr size_t kLenBytes = 4;

IoError too_large(uint64_t n) { return IoError::make(IoKind::InvalidData, fmt::format("frame too large: {} bytes", n)); }

// The length field: unsigned 32-bit, most significant byte first.
std::array<uint8_t, kLenBytes> length_bytes(uint32_t n) {
    return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
}

uint32_t decode_length(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

using Json = frame::Json;

// ---- plain JSON ----
// Plain strings hold printable ASCII other than '"' and '\\': the general writer copies them
// unchanged and the general reader takes them as they are.

constexpr uint64_t kOnes = ~uint64_t{0} / 255;
constexpr uint64_t kHighs = kOnes * 0x80;

constexpr bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// Whether any of the 8 bytes of `w` is not plain (exact: the tests are for any byte at all).
constexpr bool word_has_special(uint64_t w) {
    auto zero_in = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    const bool below_space = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
    const bool above_tilde = (((w + kOnes * (127 - 0x7e)) | w) & kHighs) != 0;
    return below_space || above_tilde || zero_in(w ^ (kOnes * '"')) || zero_in(w ^ (kOnes * '\\'));
}

// The length of the plain run at the start of [p, end): 16 bytes a step where the processor
// has SSE2 (every x86-64 one), 8 a step otherwise.
size_t plain_run(const char* p, const char* end) {
    const char* q = p;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i del = _mm_set1_epi8(0x7f);
    while (end - q >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        // Signed: bytes from 0x80 up compare below the space too.
        __m128i bad = _mm_cmplt_epi8(v, space);
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, quote));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, backslash));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, del));
        if (_mm_movemask_epi8(bad) != 0) break;
        q += 16;
    }
#endif
    while (end - q >= 8) {
        uint64_t w;
        std::memcpy(&w, q, 8);
        if (word_has_special(w)) break;
        q += 8;
    }
    while (q < end && plain_byte(static_cast<unsigned char>(*q))) ++q;
    return static_cast<size_t>(q - p);
}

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

// A frame built in place: the length bytes are kept free at the front and filled in once the
// body is whole, so the frame is never copied to put them there.
class FrameBuilder {
public:
    explicit FrameBuilder(size_t body_hint = 64) {
        out_.reserve(kLenBytes + body_hint);
        out_.assign(kLenBytes, '\0');
    }
    std::string& body() { return out_; }
    Result<std::string, IoError> finish() {
        const size_t n = out_.size() - kLenBytes;
        if (n > MAX_FRAME_LEN) return err(too_large(n));
        const auto len = length_bytes(static_cast<uint32_t>(n));
        std::memcpy(out_.data(), len.data(), kLenBytes);
        return std::move(out_);
    }

private:
    std::string out_;
};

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

// ---- the direct reader ----

// Reads JSON texts as the general reader reads them, for the documents brains send: white
// space between tokens, strings with escapes (surrogate pairs too) and UTF-8, integers of
// either sign. It gives up (none) at anything else and leaves that to the general reader,
// which then decides what the text means and words any refusal: invalid JSON of any kind,
// numbers that are fractional, exponential, "-0" or beyond 64 bits, repeated keys, deep
// nesting or objects with many keys. What it takes it reads to the same values of the same
// types, keys in the same order.
class PlainReader {
public:
    explicit PlainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<Json> document() {
        skip_space();
        auto v = value(0);
        skip_space();
        if (!v || p_ != end_) return std::nullopt;
        return v;
    }

private:
    static constexpr size_t kDepth = 32;
    static constexpr size_t kKeys = 16;

    // JSON's four white-space characters.
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // The first character of the next token, white space skipped; NUL at the end.
    char peek() {
        skip_space();
        return p_ == end_ ? '\0' : *p_;
    }

    // At the first character of a value.
    std::optional<Json> value(size_t depth) {
        if (p_ == end_ || depth > kDepth) return std::nullopt;
        switch (*p_) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': {
                Json s(Json::value_t::string);
                if (!string(s.get_ref<std::string&>())) return std::nullopt;
                return s;
            }
            case 't': return literal("true", Json(true));
            case 'f': return literal("false", Json(false));
            case 'n': return literal("null", Json(nullptr));
            default: return number();
        }
    }

    // The string at the opening quote, decoded into `out` (empty). A string without escapes
    // is copied once into a buffer of its size; one with them gets room for its text at once.
    bool string(std::string& out) {
        ++p_;  // the opening quote
        const char* start = p_;
        p_ += plain_run(p_, end_);
        if (p_ != end_ && *p_ == '"') {
            out.assign(start, p_);
            ++p_;
            return true;
        }
        const char* close = closing_quote(p_);
        if (close == nullptr) return false;
        out.reserve(static_cast<size_t>(close - start));  // a decoded text is never longer
        out.assign(start, p_);
        for (;;) {
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
            } else if (c >= 0x80) {
                if (!utf8(out)) return false;
            } else if (c == 0x7f) {
                out.push_back(static_cast<char>(c));
                ++p_;
            } else {
                return false;  // a control character
            }
            const char* run = p_;
            p_ += plain_run(p_, end_);
            out.append(run, p_);
        }
    }

    // The quote that ends the string `from` is inside: the first one after an even number of
    // backslashes. Null when there is none.
    const char* closing_quote(const char* from) const {
        for (const char* q = from; q != end_; ++q) {
            q = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(end_ - q)));
            if (q == nullptr) return nullptr;
            size_t backslashes = 0;
            while (q - backslashes > from && q[-1 - static_cast<ptrdiff_t>(backslashes)] == '\\') ++backslashes;
            if (backslashes % 2 == 0) return q;
        }
        return nullptr;
    }

    // The escape at the backslash, appended to `out`.
    bool escape(std::string& out) {
        if (end_ - p_ < 2) return false;
        const char c = p_[1];
        p_ += 2;
        switch (c) {
            case '"': out.push_back('"'); return true;
            case '\\': out.push_back('\\'); return true;
            case '/': out.push_back('/'); return true;
            case 'b': out.push_back('\b'); return true;
            case 'f': out.push_back('\f'); return true;
            case 'n': out.push_back('\n'); return true;
            case 'r': out.push_back('\r'); return true;
            case 't': out.push_back('\t'); return true;
            case 'u': break;
            default: return false;
        }
        auto unit = hex4();
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;  // a low surrogate alone
        uint32_t code = *unit;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate stands only before a low one.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        text::append_utf8(out, code);
        return true;
    }

    std::optional<uint32_t> hex4() {
        if (end_ - p_ < 4) return std::nullopt;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            uint32_t d;
            if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
            else return std::nullopt;
            v = v << 4 | d;
        }
        return v;
    }

    // One well-formed UTF-8 sequence at a byte from 0x80 up, appended to `out`, checked as
    // the general reader checks it.
    bool utf8(std::string& out) {
        const size_t n = text::utf8_length(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        return true;
    }

    std::optional<Json> literal(std::string_view word, Json v) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return std::nullopt;
        p_ += word.size();
        return v;
    }

    std::optional<Json> number() {
        const bool negative = *p_ == '-';
        const char* digits = p_ + (negative ? 1 : 0);
        if (digits == end_ || *digits < '0' || *digits > '9') return std::nullopt;
        // Leading zeros are no JSON; "-0" is a floating point value to the general reader.
        if (*digits == '0' && (negative || (end_ - digits > 1 && digits[1] >= '0' && digits[1] <= '9')))
            return std::nullopt;
        // A fraction or exponent after the digits leaves the reader at a byte no value ends with.
        if (negative) {
            int64_t v = 0;
            auto r = std::from_chars(p_, end_, v);
            if (r.ec != std::errc()) return std::nullopt;
            p_ = r.ptr;
            return Json(v);
        }
        uint64_t v = 0;
        auto r = std::from_chars(p_, end_, v);
        if (r.ec != std::errc()) return std::nullopt;
        p_ = r.ptr;
        return Json(v);
    }

    std::optional<Json> array(size_t depth) {
        ++p_;
        Json a = Json::array();
        if (peek() == ']') {
            ++p_;
            return a;
        }
        for (;;) {
            auto v = value(depth + 1);
            if (!v) return std::nullopt;
            a.push_back(std::move(*v));
            const char c = peek();
            if (c == ']') {
                ++p_;
                return a;
            }
            if (c != ',') return std::nullopt;
            ++p_;
            skip_space();
        }
    }

    std::optional<Json> object(size_t depth) {
        ++p_;
        // The members are gathered first and moved in at the end: the object's own growth
        // would copy every value it holds, long strings and all (its keys are const).
        std::vector<std::pair<std::string, Json>> members;
        if (peek() == '}') {
            ++p_;
            return Json::object();
        }
        for (;;) {
            if (peek() != '"' || members.size() >= kKeys) return std::nullopt;
            std::string k;
            if (!string(k)) return std::nullopt;
            for (const auto& m : members)
                if (m.first == k) return std::nullopt;  // the general reader keeps repeats apart
            if (peek() != ':') return std::nullopt;
            ++p_;
            skip_space();
            auto v = value(depth + 1);
            if (!v) return std::nullopt;
            members.emplace_back(std::move(k), std::move(*v));
            const char c = peek();
            if (c == '}') {
                ++p_;
                break;
            }
            if (c != ',') return std::nullopt;
            ++p_;
        }
        Json o = Json::object();
        auto& entries = *o.get_ptr<Json::object_t*>();
        entries.reserve(members.size());
        for (auto& [k, v] : members) entries.emplace_back(std::move(k), std::move(v));
        return o;
    }

    const char* p_;
    const char* end_;
};

std::string with_length(std::string_view body) {
    auto len = length_bytes(static_cast<uint32_t>(body.size()));
    std::string out;
    out.reserve(kLenBytes + body.size());
    out.append(reinterpret_cast<const char*>(len.data()), len.size());
    out.append(body);
    return out;
}

}  // namespace

IoError desync_error() {
    return IoError::make(IoKind::BrokenPipe, "stream unusable: an earlier frame write failed part-way");
}

Status<IoError> read_exact(Reader& r, std::span<uint8_t> buf, std::optional<Deadline> deadline) {
    size_t got = 0;
    while (got < buf.size()) {
        auto n = r.read_some(buf.subspan(got), deadline);
        if (!n.ok()) {
            if (n.error().kind == IoKind::Interrupted) continue;
            return err(std::move(n).error());
        }
        if (*n == 0) return err(IoError::make(IoKind::UnexpectedEof, "failed to fill whole buffer"));
        got += *n;
    }
    return Unit{};
}

Status<IoError> write_all(Writer& w, std::span<const uint8_t> buf, std::optional<Deadline> deadline) {
    size_t put = 0;
    while (put < buf.size()) {
        auto n = w.write_some(buf.subspan(put), deadline);
        if (!n.ok()) {
            if (n.error().kind == IoKind::Interrupted) continue;
            return err(std::move(n).error());
        }
        if (*n == 0) return err(IoError::make(IoKind::WriteZero, "failed to write whole buffer"));
        put += *n;
    }
    return Unit{};
}

// ---- Reader ----

namespace {

int poll_ms(std::optional<Deadline> until) {
    if (!until) return -1;
    auto left = *until - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Waits until `fd` is readable or `until` passes (`fd` -1: until then).
void wait_readable(int fd, std::optional<Deadline> until) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, poll_ms(until));
        if (r > 0) return;
        if (r < 0 && errno != EINTR) return;
        if (r == 0 && (!until || Clock::now() >= *until)) return;
    }
}

}  // namespace

bool Reader::wait_gone(int wake, size_t, std::optional<Deadline> until) {
    wait_readable(wake, until);
    return false;
}

Reader::Ready Reader::wait_ready(int, std::optional<Deadline>) { return Ready::Readable; }

// ---- FrameBudget ----

namespace {

// The descriptor a waiter is woken on; -1 when the system gives none.
int make_wake() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
void signal_wake(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}
void drain_wake(int fd) {
    if (fd < 0) return;
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
}

}  // namespace

FrameBudget::FrameBudget(size_t limit) : limit_(limit < kLeast ? kLeast : limit), reclaim_(make_wake()) {}

FrameBudget::~FrameBudget() {
    if (reclaim_ >= 0) ::close(reclaim_);
}

void FrameBudget::grant_locked() {
    size_t free = limit_ - used_;
    // The least a waiter ahead of the one looked at may still be passed by.
    size_t ahead = std::numeric_limits<size_t>::max();
    for (size_t i = 0; i < queue_.size() && free > 0;) {
        Waiter& w = *queue_[i];
        if (w.n > free || w.n > ahead) {
            ahead = std::min(ahead, w.allowance);
            ++i;
            continue;
        }
        for (size_t j = 0; j < i; ++j) queue_[j]->allowance -= w.n;
        if (i > 0) ahead -= w.n;
        used_ += w.n;
        free -= w.n;
        peak_ = std::max(peak_, used_);
        w.granted = true;
        signal_wake(w.wake);
        queue_.erase(queue_.begin() + static_cast<ptrdiff_t>(i));
    }
    waiting_.store(queue_.size(), std::memory_order_release);
    // Readable while anyone waits: readers that keep room between frames give it back.
    if (queue_.empty() == reclaim_set_) {
        if (reclaim_set_)
            drain_wake(reclaim_);
        else
            signal_wake(reclaim_);
        reclaim_set_ = !reclaim_set_;
    }
}

void FrameBudget::withdraw_locked(Waiter& w) {
    if (w.granted) {
        used_ -= std::min(w.n, used_);
    } else {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &w));
    }
    // Its room, or the allowance it kept others to, may let the next ones in.
    grant_locked();
}

FrameBudget::Outcome FrameBudget::acquire(size_t n, const Watch& watch, std::optional<Deadline> deadline) {
    if (n > limit_) return Outcome::TooLarge;
    if (try_acquire(n)) return Outcome::Taken;
    Waiter me{n, n, make_wake()};
    struct CloseWake {
        int fd;
        ~CloseWake() {
            if (fd >= 0) ::close(fd);
        }
    } close_wake{me.wake};
    {
        std::lock_guard l(mu_);
        queue_.push_back(&me);
        grant_locked();
    }
    for (;;) {
        {
            std::lock_guard l(mu_);
            if (me.granted) return Outcome::Taken;
            if (deadline && Clock::now() >= *deadline) {
                withdraw_locked(me);
                return Outcome::TimedOut;
            }
        }
        std::optional<Deadline> until = deadline;
        if (me.wake < 0) {
            const auto recheck = Clock::now() + kRecheck;
            until = until ? std::min(*until, recheck) : recheck;
        }
        bool gone = false;
        if (watch)
            gone = watch(me.wake, until);
        else
            wait_readable(me.wake, until);
        drain_wake(me.wake);
        if (gone) {
            std::lock_guard l(mu_);
            withdraw_locked(me);
            return Outcome::Gone;
        }
    }
}

bool FrameBudget::try_acquire(size_t n) {
    std::lock_guard l(mu_);
    if (!queue_.empty() || limit_ - used_ < n) return false;
    used_ += n;
    peak_ = std::max(peak_, used_);
    return true;
}

void FrameBudget::release(size_t n) {
    if (n == 0) return;
    std::lock_guard l(mu_);
    used_ -= std::min(n, used_);
    grant_locked();
}

size_t FrameBudget::in_use() const {
    std::lock_guard l(mu_);
    return used_;
}

size_t FrameBudget::peak() const {
    std::lock_guard l(mu_);
    return peak_;
}

// ---- FrameReader ----

namespace {

// A buffer up to this size stays between frames whatever comes.
constexpr size_t kSmallBuffer = 2 * kBodyStep;

}  // namespace

FrameReader::FrameReader(FrameReader&& o) noexcept
    : read_ahead_(o.read_ahead_),
      budget_(o.budget_),
      pace_(o.pace_),
      started_(o.started_),
      held_(std::exchange(o.held_, 0)),
      spent_held_(std::exchange(o.spent_held_, 0)),
      kept_(std::exchange(o.kept_, 0)),
      spent_(std::exchange(o.spent_, false)),
      buf_(std::move(o.buf_)),
      cap_(std::exchange(o.cap_, 0)),
      begin_(std::exchange(o.begin_, 0)),
      end_(std::exchange(o.end_, 0)),
      error_(std::move(o.error_)) {}

FrameReader& FrameReader::operator=(FrameReader&& o) noexcept {
    if (this == &o) return *this;
    give_back(held_);
    give_back(spent_held_);
    give_back(kept_);
    read_ahead_ = o.read_ahead_;
    budget_ = o.budget_;
    pace_ = o.pace_;
    started_ = o.started_;
    held_ = std::exchange(o.held_, 0);
    spent_held_ = std::exchange(o.spent_held_, 0);
    kept_ = std::exchange(o.kept_, 0);
    spent_ = std::exchange(o.spent_, false);
    buf_ = std::move(o.buf_);
    cap_ = std::exchange(o.cap_, 0);
    begin_ = std::exchange(o.begin_, 0);
    end_ = std::exchange(o.end_, 0);
    error_ = std::move(o.error_);
    return *this;
}

FrameReader::~FrameReader() {
    give_back(held_);
    give_back(spent_held_);
    give_back(kept_);
}

void FrameReader::use_budget(FrameBudget& budget) { budget_ = &budget; }

void FrameReader::give_back(size_t& room) {
    if (budget_ && room > 0) budget_->release(room);
    room = 0;
}

std::optional<Deadline> FrameReader::due() const {
    if (!pace_ || !started_ || pace_->least_rate == 0) return std::nullopt;
    const auto need = std::chrono::duration<double>(double(buffered() + 1) / double(pace_->least_rate));
    return *started_ + pace_->grace + std::chrono::duration_cast<Clock::duration>(need);
}

void FrameReader::settle_spent() {
    // Once per frame handed out, and only once the caller is done with it (it may have wiped
    // it). Its room now stands for the buffer it grew, which is kept for the frames after it,
    // unless that room is wanted elsewhere or the buffer is no larger than usual.
    if (!std::exchange(spent_, false)) return;
    kept_ += std::exchange(spent_held_, 0);
    const size_t small = std::max(kSmallBuffer, 2 * read_ahead_);
    if (cap_ <= small) {
        give_back(kept_);
        return;
    }
    if (budget_ && (kept_ == 0 || budget_->waiting() > 0)) let_go();
}

void FrameReader::let_go() {
    give_back(kept_);
    const size_t small = std::max(kSmallBuffer, 2 * read_ahead_);
    if (cap_ > small) reallocate(std::max(buffered(), read_ahead_));
}

void FrameReader::reallocate(size_t cap) {
    // Left uninitialised: every byte is written by a read or a copy before it is looked at.
    std::unique_ptr<uint8_t[]> fresh(cap > 0 ? new uint8_t[cap] : nullptr);
    if (buffered() > 0) std::memcpy(fresh.get(), buf_.get() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
    buf_ = std::move(fresh);
    cap_ = cap;
}

void FrameReader::feed(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    make_room(bytes.size());
    std::memcpy(buf_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void FrameReader::feed(std::string_view bytes) {
    feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::optional<Envelope>, IoError> FrameReader::refuse(IoError e) {
    error_ = e;
    started_.reset();
    give_back(held_);
    return err(std::move(e));
}

Result<std::optional<Envelope>, IoError> FrameReader::next() {
    settle_spent();
    if (error_) return err(*error_);
    if (buffered() < kLenBytes) return std::optional<Envelope>{};
    uint32_t n = decode_length(buf_.get() + begin_);
    // Refused before the body is read, so one frame can never claim more than the limit.
    if (n > MAX_FRAME_LEN) return refuse(too_large(n));
    if (buffered() - kLenBytes < n) return std::optional<Envelope>{};
    auto env = decode_body(std::string_view(reinterpret_cast<const char*>(buf_.get()) + begin_ + kLenBytes, n));
    begin_ += kLenBytes + n;
    if (begin_ == end_) begin_ = end_ = 0;
    spent_held_ = std::exchange(held_, 0);
    spent_ = true;
    started_.reset();
    if (!env.ok()) return refuse(IoError::make(IoKind::InvalidData, std::move(env).error()));
    return std::optional<Envelope>(std::move(env).value());
}

void FrameReader::wipe_spent() {
    if (begin_ > 0) sodium_memzero(buf_.get(), begin_);
    if (cap_ > end_) sodium_memzero(buf_.get() + end_, cap_ - end_);
}

size_t FrameReader::missing() const {
    size_t have = buffered();
    if (have < kLenBytes) return kLenBytes - have;
    return kLenBytes + decode_length(buf_.get() + begin_) - have;
}

void FrameReader::make_room(size_t n) {
    if (cap_ - end_ >= n) return;
    if (cap_ - buffered() >= n) {
        std::memmove(buf_.get(), buf_.get() + begin_, buffered());
        end_ -= begin_;
        begin_ = 0;
        return;
    }
    // Grows geometrically for a long body, but never past the end of the frame under way: an
    // announced length alone claims no memory, so a peer holds only about what it really sent.
    const size_t want = buffered() + n;
    size_t limit = want;
    if (buffered() >= kLenBytes) limit = std::max(want, kLenBytes + size_t(decode_length(buf_.get() + begin_)));
    reallocate(std::max(want, std::min(cap_ * 2, limit)));
}

Status<IoError> FrameReader::take_room(Reader& r, std::optional<Deadline> deadline) {
    const size_t whole = kLenBytes + size_t(decode_length(buf_.get() + begin_));
    if (whole <= FrameBudget::kUnbudgetedFrame) return Unit{};
    // The buffer kept from the frames before holds room enough: the frame reads into it.
    if (kept_ >= whole) {
        held_ = std::exchange(kept_, 0);
        return Unit{};
    }
    // A reader waits holding nothing.
    let_go();
    const auto watch = [&](int wake, std::optional<Deadline> until) { return r.wait_gone(wake, missing(), until); };
    switch (budget_->acquire(whole, watch, deadline)) {
        case FrameBudget::Outcome::Taken:
            held_ = whole;
            // Its time for the pace starts now, not while it waited.
            if (started_) started_ = Clock::now();
            return Unit{};
        case FrameBudget::Outcome::Gone:
            return err(IoError::make(
                IoKind::UnexpectedEof,
                fmt::format("gave up waiting for room to read a frame of {} bytes: the peer hung up", whole)));
        case FrameBudget::Outcome::TimedOut:
            return err(IoError::make(IoKind::TimedOut,
                                     fmt::format("no room to read a frame of {} bytes came by the deadline", whole)));
        case FrameBudget::Outcome::TooLarge:
            break;
    }
    return err(IoError::make(IoKind::Other, fmt::format("a frame of {} bytes can never fit the budget", whole)));
}

Result<Envelope, IoError> FrameReader::read(Reader& r, std::optional<Deadline> deadline) {
    const size_t small = std::max(kSmallBuffer, 2 * read_ahead_);
    for (;;) {
        auto f = next();
        if (!f.ok()) return err(std::move(f).error());
        if (*f) return std::move(**f);
        if (pace_ && !started_ && buffered() > 0) started_ = Clock::now();
        if (budget_ && held_ == 0 && buffered() >= kLenBytes) ORVO_TRY(take_room(r, deadline));
        // Without read-ahead nothing beyond this frame is taken from the stream, and the body
        // comes in steps so its buffer grows only with the bytes that arrived.
        size_t step = std::min(missing(), kBodyStep);
        make_room(step);
        if (read_ahead_ > 0 && cap_ < read_ahead_) reallocate(read_ahead_);
        // A read takes what room the buffer has, up to the end of the frame and the read-ahead,
        // rather than moving or growing the buffer for more.
        step = std::max(step, std::min(missing() + read_ahead_, cap_ - end_));

        // The earliest of the caller's deadline, the pace's and, between frames with a long
        // buffer kept, the time it is kept idle.
        enum class Bound { Caller, Pace, Idle } bound = Bound::Caller;
        std::optional<Deadline> until = deadline;
        if (auto d = due(); d && (!until || *d < *until)) {
            until = d;
            bound = Bound::Pace;
        }
        if (buffered() == 0 && (kept_ > 0 || cap_ > small)) {
            // Between frames with a long buffer kept: it goes when another reader waits for
            // room, or when the stream stays idle.
            const auto idle = Clock::now() + kKeepIdle;
            const bool idle_first = !until || idle < *until;
            const auto ready = r.wait_ready(budget_ ? budget_->reclaim_fd() : -1, idle_first ? idle : until);
            if (ready == Reader::Ready::Woken || (ready == Reader::Ready::TimedOut && idle_first)) {
                let_go();
                continue;
            }
            if (ready == Reader::Ready::TimedOut)
                return err(IoError::make(IoKind::TimedOut, "read timed out"));
            if (idle_first) {
                until = idle;
                bound = Bound::Idle;
            }
        }
        auto n = r.read_some(std::span<uint8_t>(buf_.get() + end_, step), until);
        if (!n.ok()) {
            const auto kind = n.error().kind;
            if (kind == IoKind::Interrupted) continue;
            if (kind == IoKind::TimedOut && bound == Bound::Idle) {
                let_go();
                continue;
            }
            if (kind == IoKind::TimedOut && bound == Bound::Pace) {
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *started_);
                const std::string whole =
                    buffered() >= kLenBytes ? std::to_string(kLenBytes + size_t(decode_length(buf_.get() + begin_)))
                                            : std::string("?");
                return err(IoError::make(
                    IoKind::TimedOut,
                    fmt::format("frame arriving too slowly: {} of {} bytes in {} ms, below {} bytes per second after {} ms",
                                buffered(), whole, took.count(), pace_->least_rate, pace_->grace.count())));
            }
            return err(std::move(n).error());
        }
        if (*n == 0) return err(IoError::make(IoKind::UnexpectedEof, "failed to fill whole buffer"));
        end_ += *n;
    }
}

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

Result<size_t, IoError> Writer::write_some_vectored(std::span<const std::string_view> pieces,
                                                    std::optional<Deadline> deadline) {
    for (auto p : pieces)
        if (!p.empty())
            return write_some(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()),
                              deadline);
    return size_t{0};
}

Result<size_t, IoError> Writer::write_now(std::span<const std::string_view> pieces) {
    // A deadline that has already come: the sink tries once and reports no room as TimedOut.
    for (;;) {
        auto n = write_some_vectored(pieces, Clock::now());
        if (n.ok()) return n;
        if (n.error().kind == IoKind::Interrupted) continue;
        if (n.error().kind == IoKind::TimedOut) return size_t{0};
        return n;
    }
}

Status<IoError> write_all_vectored(Writer& w, std::span<const std::string_view> pieces,
                                   std::optional<Clock::duration> each_within, size_t* whole) {
    size_t unused = 0;
    size_t& done = whole ? *whole : unused;
    done = 0;
    std::vector<std::string_view> left(pieces.begin(), pieces.end());
    auto next_deadline = [&]() -> std::optional<Deadline> {
        if (!each_within) return std::nullopt;
        return Clock::now() + *each_within;
    };
    std::optional<Deadline> deadline = next_deadline();
    while (done < left.size()) {
        if (left[done].empty()) {
            ++done;
            deadline = next_deadline();
            continue;
        }
        auto n = w.write_some_vectored(std::span<const std::string_view>(left).subspan(done), deadline);
        if (!n.ok()) {
            if (n.error().kind == IoKind::Interrupted) continue;
            return err(std::move(n).error());
        }
        if (*n == 0) return err(IoError::make(IoKind::WriteZero, "failed to write whole buffer"));
        for (size_t put = *n, i = done; put > 0 && i < left.size(); ++i) {
            const size_t take = std::min(put, left[i].size());
            left[i].remove_prefix(take);
            put -= take;
        }
    }
    return Unit{};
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
