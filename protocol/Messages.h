// The control message catalogue as typed records, their parser (receiver side,
// every listed key required) and one builder for both directions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/FieldBlock.h"
#include "protocol/Wire.h"

namespace parla::protocol {

struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
};
// Longest login ticket kept (a ticket is 64 hex digits).
inline constexpr std::size_t kMaxTicket = 128;
struct Login {  // 110, C->S
    std::int32_t protocolVersion = kProtocolVersion;
    std::int32_t roomId = 0;
    std::string roomPara;
    std::int32_t gid = 0;
    std::int32_t level = 0;
    // The one-time login ticket of the room check, written after LEVEL when set; a receiver
    // that does not know the key skips it.
    std::string ticket;
    MemberTail tail;
    bool operator==(const Login&) const = default;
};
struct LoginAck {               // 111
    std::int32_t loginAck = 0;  // 0 = refused
    std::int32_t reason = 0;
    bool operator==(const LoginAck&) const = default;
};
struct SessionInfo {  // 112
    std::int32_t groupId = 0;
    std::int32_t sessionId = 0;
    std::int32_t streamPort = 0;
    std::int32_t videoOnTcp = 0;
    bool operator==(const SessionInfo&) const = default;
};
struct Leave {  // 113
    bool operator==(const Leave&) const = default;
};
struct Kick {  // 114
    std::int32_t sessionId = 0;
    bool operator==(const Kick&) const = default;
};
struct Signal {  // 115
    bool operator==(const Signal&) const = default;
};
struct MemberJoin {  // 120
    std::int32_t sessionId = 0;
    std::int32_t level = 0;
    std::int32_t gid = 0;
    MemberTail tail;
    bool operator==(const MemberJoin&) const = default;
};
struct MemberLeave {  // 121
    std::int32_t sessionId = 0;
    bool operator==(const MemberLeave&) const = default;
};
struct MemberLevel {  // 122
    std::int32_t sessionId = 0;
    std::int32_t level = 0;
    bool operator==(const MemberLevel&) const = default;
};
struct ChatEnable {  // 124
    std::int32_t sessionId = 0;
    std::int32_t chatEnable = 0;
    bool operator==(const ChatEnable&) const = default;
};
struct MaxVideoFlux {  // 130
    std::int32_t maxVideoFlux = 0;
    bool operator==(const MaxVideoFlux&) const = default;
};
struct VideoInfo {  // 131
    static constexpr std::size_t kMaxDevice = 127;
    std::int32_t sessionId = 0;
    std::int32_t haveVideo = 0;
    std::int32_t bitrate = 0;
    std::int32_t videoSize = 0;  // (width << 16) | height
    std::int32_t videoFps = 0;
    std::int32_t videoCodec = 0;
    std::string videoDevice;  // at most 127 bytes are kept
    bool operator==(const VideoInfo&) const = default;
};
struct VideoRoute {  // 132
    std::int32_t sendSessionId = 0;
    std::int32_t recvSessionId = 0;
    std::int32_t sendOp = 0;
    bool operator==(const VideoRoute&) const = default;
};
struct VideoSend {  // 133
    std::int32_t sendSessionId = 0;
    std::int32_t sendOp = 0;
    bool operator==(const VideoSend&) const = default;
};
struct TokenCount {  // 140
    std::int32_t tokenNumber = 0;
    bool operator==(const TokenCount&) const = default;
};
struct TokenStatus {  // 141
    std::int32_t tokenId = 0;
    std::int32_t sessionId = 0;
    std::int32_t tokenStatus = 0;  // 1 = the member holds the slot
    std::int32_t commandSessionId = 0;
    bool operator==(const TokenStatus&) const = default;
};
struct TokenOp {  // 142
    std::int32_t sessionId = 0;
    std::int32_t tokenOp = 0;
    bool operator==(const TokenOp&) const = default;
};
struct TokenOpEx {  // 143
    std::int32_t sessionId = 0;
    std::int32_t tokenOp = 0;
    std::int32_t p0 = 0;
    std::int32_t p1 = 0;
    bool operator==(const TokenOpEx&) const = default;
};
struct TokenConfig {  // 144
    std::int32_t tokenId = 0;
    std::int32_t tokenEnable = 0;
    std::int32_t tokenDuration = 0;
    bool operator==(const TokenConfig&) const = default;
};
struct Data {  // 150, binary body
    std::int32_t from = 0;
    std::int32_t to = 0;  // -1 or 0: everybody
    std::uint8_t kind = 0;
    std::string text;  // no terminator, at most 1090 bytes
    bool operator==(const Data&) const = default;
};
struct VideoPacket {  // 160: one complete stream packet
    std::vector<std::uint8_t> packet;
    bool operator==(const VideoPacket&) const = default;
};
struct VideoRecvSwitch {  // 170
    std::int32_t sessionId = 0;
    std::int32_t videoRecvSwitch = 0;
    bool operator==(const VideoRecvSwitch&) const = default;
};
struct SessionPair {  // 180
    std::int32_t firstSessionId = 0;
    std::int32_t secondSessionId = 0;
    bool operator==(const SessionPair&) const = default;
};
struct VideoGap {  // 200
    std::int32_t sessionId = 0;
    bool operator==(const VideoGap&) const = default;
};
struct MemberStat {  // 240
    std::int32_t memberStat = 0;
    bool operator==(const MemberStat&) const = default;
};
// Any type outside the catalogue (and 123): read completely, not interpreted.
struct Unknown {
    std::uint32_t type = 0;
    bool operator==(const Unknown&) const = default;
};

using Message =
    std::variant<Heartbeat, Login, LoginAck, SessionInfo, Leave, Kick, Signal, MemberJoin,
                 MemberLeave, MemberLevel, ChatEnable, MaxVideoFlux, VideoInfo, VideoRoute,
                 VideoSend, TokenCount, TokenStatus, TokenOp, TokenOpEx, TokenConfig, Data,
                 VideoPacket, VideoRecvSwitch, SessionPair, VideoGap, MemberStat, Unknown>;

// The frame type a message is sent as.
std::uint32_t messageType(const Message& message);

// Parses a body of the given type. Errors: kMalformedFields, kMissingKey,
// kShortMemberTail, kDataTooShort, kDataTooLong, kBodyTooLong.
Error parseMessage(std::uint32_t type, std::span<const std::uint8_t> body, Message& out);

// The MSG_DATA body alone.
Error parseData(std::span<const std::uint8_t> body, Data& out);

// Builds the complete frame. Keys are written in catalogue order; texts are
// cut as FieldWriter does, MSG_DATA text to 1090 bytes. kTooLarge when a
// video packet does not fit. Unknown builds a frame with an empty body.
Error buildFrame(const Message& message, Frame& out);

// A parsed frame: header plus message.
struct ParsedFrame {
    PacketHeader header;
    Message message;
};

// Splits a byte stream into frames (for readers that get arbitrary chunks).
// After an error the reader stays failed: a control channel is never resynchronised.
class FrameReader {
  public:
    enum class Status { kNeedMore, kFrame, kError };

    // Appends received bytes.
    void append(std::span<const std::uint8_t> bytes);
    // Takes the next complete frame and parses it.
    Status next(ParsedFrame& out);
    Error error() const { return error_; }
    // Bytes waiting for a complete frame.
    std::size_t buffered() const { return buffer_.size() - start_; }

  private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    Error error_ = Error::kNone;
};

}  // namespace parla::protocol
