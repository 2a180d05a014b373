#include "endpoint/frame_scan.hpp"

namespace quic {

namespace {

// A cursor over the payload; every read fails once it would go past the end.
struct Cursor {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;

    uint64_t varint() {
        if (!ok || p == end) return fail();
        const size_t len = size_t{1} << (*p >> 6);
        if (static_cast<size_t>(end - p) < len) return fail();
        uint64_t v = *p++ & 0x3f;
        for (size_t i = 1; i < len; ++i) v = (v << 8) | *p++;
        return v;
    }
    void skip(uint64_t k) {
        if (!ok || static_cast<uint64_t>(end - p) < k) {
            fail();
            return;
        }
        p += k;
    }
    uint64_t fail() {
        ok = false;
        return 0;
    }
};

}  // namespace

void scan_stop_sending(const uint8_t* p, size_t n, void (*found)(void* ctx, const StopSendingFrame&), void* ctx) {
    Cursor c{p, p + n};
    while (c.ok && c.p != c.end) {
        const uint64_t type = c.varint();
        if (!c.ok) return;
        switch (type) {
            case 0x00:  // PADDING
            case 0x01:  // PING
            case 0x1e:  // HANDSHAKE_DONE
                break;
            case 0x02:  // ACK
            case 0x03: {
                c.varint();  // largest acknowledged
                c.varint();  // delay
                const uint64_t ranges = c.varint();
                c.varint();  // first range
                for (uint64_t i = 0; i < ranges && c.ok; ++i) {
                    c.varint();  // gap
                    c.varint();  // length
                }
                if (type == 0x03)
                    for (int i = 0; i < 3; ++i) c.varint();  // ECN counts
                break;
            }
            case 0x04:  // RESET_STREAM: id, code, final size
                for (int i = 0; i < 3; ++i) c.varint();
                break;
            case 0x05: {  // STOP_SENDING
                StopSendingFrame f;
                f.stream_id = c.varint();
                f.code = c.varint();
                if (c.ok) found(ctx, f);
                break;
            }
            case 0x06:  // CRYPTO: offset, length, data
                c.varint();
                c.skip(c.varint());
                break;
            case 0x07:  // NEW_TOKEN
                c.skip(c.varint());
                break;
            case 0x10:  // MAX_DATA
            case 0x12:  // MAX_STREAMS
            case 0x13:
            case 0x14:  // DATA_BLOCKED
            case 0x16:  // STREAMS_BLOCKED
            case 0x17:
            case 0x19:  // RETIRE_CONNECTION_ID
                c.varint();
                break;
            case 0x11:  // MAX_STREAM_DATA
            case 0x15:  // STREAM_DATA_BLOCKED
                c.varint();
                c.varint();
                break;
            case 0x18: {  // NEW_CONNECTION_ID: sequence, retire prior to, id, reset token
                c.varint();
                c.varint();
                if (c.p == c.end) return;
                const uint8_t len = *c.p++;
                c.skip(uint64_t{len} + 16);
                break;
            }
            case 0x1a:  // PATH_CHALLENGE
            case 0x1b:  // PATH_RESPONSE
                c.skip(8);
                break;
            case 0x1c:  // CONNECTION_CLOSE: code, frame type, reason
                c.varint();
                c.varint();
                c.skip(c.varint());
                break;
            case 0x1d:  // CONNECTION_CLOSE (application): code, reason
                c.varint();
                c.skip(c.varint());
                break;
            case 0x30:  // DATAGRAM to the end of the packet
                return;
            case 0x31:  // DATAGRAM with a length
                c.skip(c.varint());
                break;
            default:
                if (type >= 0x08 && type <= 0x0f) {  // STREAM: id, [offset], [length], data
                    c.varint();
                    if (type & 0x04) c.varint();
                    if (!(type & 0x02)) return;  // its data runs to the end of the packet
                    c.skip(c.varint());
                    break;
                }
                return;  // a frame this walk does not know: the library refuses the packet
        }
    }
}

}  // namespace quic
