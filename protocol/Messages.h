// The control message catalogue as typed records. Each record describes itself
// once: its frame type, its body kind and, for field-block bodies, its keys in
// wire order. The parser (receiver side, every listed key required) and the one
// builder for both directions follow from that description.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "protocol/FieldBlock.h"
#include "protocol/Wire.h"

namespace parla::protocol {

// How a message body is laid out.
enum class BodyKind {
    kEmpty,   // no body; whatever a peer sends is ignored
    kFields,  // a FieldBlock, with the 144-byte member tail after it when kMemberTail
    kData,    // the binary MSG_DATA layout
    kPacket,  // one stream packet, verbatim
};

// Field descriptions of a FieldBlock body, in the order they are written.
// "KEY: %d", required.
template <class T>
struct IntField {
    const char* key;
    std::int32_t T::*member;
};
// "KEY: %s", required; at most `limit` bytes are kept on both sides.
template <class T>
struct TextField {
    const char* key;
    std::string T::*member;
    std::size_t limit = kMaxBody;
};
// "KEY: %s" written only when not empty; absent reads as empty.
template <class T>
struct OptionalTextField {
    const char* key;
    std::string T::*member;
    std::size_t limit = kMaxBody;
};

// Deduction guides (not every compiler deduces aggregates yet).
template <class T>
IntField(const char*, std::int32_t T::*) -> IntField<T>;
template <class T>
TextField(const char*, std::string T::*) -> TextField<T>;
template <class T>
TextField(const char*, std::string T::*, std::size_t) -> TextField<T>;
template <class T>
OptionalTextField(const char*, std::string T::*, std::size_t) -> OptionalTextField<T>;

struct Heartbeat {
    static constexpr std::uint32_t kType = MSG_HEARTBEAT;
    static constexpr BodyKind kBody = BodyKind::kEmpty;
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
    static constexpr std::uint32_t kType = MSG_LOGIN;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr bool kMemberTail = true;
    static constexpr auto fields() {
        return std::tuple{IntField{"PROTOCOLVERSION", &Login::protocolVersion},
                          IntField{"ROOMID", &Login::roomId},
                          TextField{"ROOMPARA", &Login::roomPara},
                          IntField{"GID", &Login::gid},
                          IntField{"LEVEL", &Login::level},
                          OptionalTextField{"TICKET", &Login::ticket, kMaxTicket}};
    }
    bool operator==(const Login&) const = default;
};
struct LoginAck {               // 111
    std::int32_t loginAck = 0;  // 0 = refused
    std::int32_t reason = 0;
    static constexpr std::uint32_t kType = MSG_LOGIN_ACK;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"LOGINACK", &LoginAck::loginAck},
                          IntField{"REASON", &LoginAck::reason}};
    }
    bool operator==(const LoginAck&) const = default;
};
struct SessionInfo {  // 112
    std::int32_t groupId = 0;
    std::int32_t sessionId = 0;
    std::int32_t streamPort = 0;
    std::int32_t videoOnTcp = 0;
    static constexpr std::uint32_t kType = MSG_SESSION_INFO;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"GROUPID", &SessionInfo::groupId},
                          IntField{"SESSIONID", &SessionInfo::sessionId},
                          IntField{"STREAMPORT", &SessionInfo::streamPort},
                          IntField{"VIDEOONTCP", &SessionInfo::videoOnTcp}};
    }
    bool operator==(const SessionInfo&) const = default;
};
struct Leave {  // 113
    static constexpr std::uint32_t kType = MSG_LEAVE;
    static constexpr BodyKind kBody = BodyKind::kEmpty;
    bool operator==(const Leave&) const = default;
};
struct Kick {  // 114
    std::int32_t sessionId = 0;
    static constexpr std::uint32_t kType = MSG_KICK;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() { return std::tuple{IntField{"SESSIONID", &Kick::sessionId}}; }
    bool operator==(const Kick&) const = default;
};
struct Signal {  // 115
    static constexpr std::uint32_t kType = MSG_SIGNAL;
    static constexpr BodyKind kBody = BodyKind::kEmpty;
    bool operator==(const Signal&) const = default;
};
struct MemberJoin {  // 120
    std::int32_t sessionId = 0;
    std::int32_t level = 0;
    std::int32_t gid = 0;
    MemberTail tail;
    static constexpr std::uint32_t kType = MSG_MEMBER_JOIN;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr bool kMemberTail = true;
    static constexpr auto fields() {
        return std::tuple{IntField{"SESSIONID", &MemberJoin::sessionId},
                          IntField{"LEVEL", &MemberJoin::level}, IntField{"GID", &MemberJoin::gid}};
    }
    bool operator==(const MemberJoin&) const = default;
};
struct MemberLeave {  // 121
    std::int32_t sessionId = 0;
    static constexpr std::uint32_t kType = MSG_MEMBER_LEAVE;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"SESSIONID", &MemberLeave::sessionId}};
    }
    bool operator==(const MemberLeave&) const = default;
};
struct MemberLevel {  // 122
    std::int32_t sessionId = 0;
    std::int32_t level = 0;
    static constexpr std::uint32_t kType = MSG_MEMBER_LEVEL;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"SESSIONID", &MemberLevel::sessionId},
                          IntField{"LEVEL", &MemberLevel::level}};
    }
    bool operator==(const MemberLevel&) const = default;
};
struct ChatEnable {  // 124
    std::int32_t sessionId = 0;
    std::int32_t chatEnable = 0;
    static constexpr std::uint32_t kType = MSG_CHAT_ENABLE;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"SESSIONID", &ChatEnable::sessionId},
                          IntField{"CHATENABLE", &ChatEnable::chatEnable}};
    }
    bool operator==(const ChatEnable&) const = default;
};
struct MaxVideoFlux {  // 130
    std::int32_t maxVideoFlux = 0;
    static constexpr std::uint32_t kType = MSG_MAX_VIDEO_FLUX;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"MAXVIDEOFLUX", &MaxVideoFlux::maxVideoFlux}};
    }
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
    static constexpr std::uint32_t kType = MSG_VIDEO_INFO;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"SESSIONID", &VideoInfo::sessionId},
                          IntField{"HAVEVIDEO", &VideoInfo::haveVideo},
                          IntField{"BITRATE", &VideoInfo::bitrate},
                          IntField{"VIDEOSIZE", &VideoInfo::videoSize},
                          IntField{"VIDEOFPS", &VideoInfo::videoFps},
                          IntField{"VIDEOCODEC", &VideoInfo::videoCodec},
                          TextField{"VIDEODEVICE", &VideoInfo::videoDevice, kMaxDevice}};
    }
    bool operator==(const VideoInfo&) const = default;
};
struct VideoRoute {  // 132
    std::int32_t sendSessionId = 0;
    std::int32_t recvSessionId = 0;
    std::int32_t sendOp = 0;
    static constexpr std::uint32_t kType = MSG_VIDEO_ROUTE;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"VIDEOSENDSESSIONID", &VideoRoute::sendSessionId},
                          IntField{"VIDEORECVSESSIONID", &VideoRoute::recvSessionId},
                          IntField{"VIDEOSENDOP", &VideoRoute::sendOp}};
    }
    bool operator==(const VideoRoute&) const = default;
};
struct VideoSend {  // 133
    std::int32_t sendSessionId = 0;
    std::int32_t sendOp = 0;
    static constexpr std::uint32_t kType = MSG_VIDEO_SEND;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"VIDEOSENDSESSIONID", &VideoSend::sendSessionId},
                          IntField{"VIDEOSENDOP", &VideoSend::sendOp}};
    }
    bool operator==(const VideoSend&) const = default;
};
struct TokenCount {  // 140
    std::int32_t tokenNumber = 0;
    static constexpr std::uint32_t kType = MSG_TOKEN_COUNT;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"TOKENNUMBER", &TokenCount::tokenNumber}};
    }
    bool operator==(const TokenCount&) const = default;
};
struct TokenStatus {  // 141
    std::int32_t tokenId = 0;
    std::int32_t sessionId = 0;
    std::int32_t tokenStatus = 0;  // 1 = the member holds the slot
    std::int32_t commandSessionId = 0;
    static constexpr std::uint32_t kType = MSG_TOKEN_STATUS;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"TOKENID", &TokenStatus::tokenId},
                          IntField{"SESSIONID", &TokenStatus::sessionId},
                          IntField{"TOKENSTATUS", &TokenStatus::tokenStatus},
                          IntField{"COMMANDSESSIONID", &TokenStatus::commandSessionId}};
    }
    bool operator==(const TokenStatus&) const = default;
};
struct TokenOp {  // 142
    std::int32_t sessionId = 0;
    std::int32_t tokenOp = 0;
    static constexpr std::uint32_t kType = MSG_TOKEN_OP;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"SESSIONID", &TokenOp::sessionId},
                          IntField{"TOKENOP", &TokenOp::tokenOp}};
    }
    bool operator==(const TokenOp&) const = default;
};
struct TokenOpEx {  // 143
    std::int32_t sessionId = 0;
    std::int32_t tokenOp = 0;
    std::int32_t p0 = 0;
    std::int32_t p1 = 0;
    static constexpr std::uint32_t kType = MSG_TOKEN_OP_EX;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{
            IntField{"SESSIONID", &TokenOpEx::sessionId}, IntField{"TOKENOP", &TokenOpEx::tokenOp},
            IntField{"TOKENOP_EX_P0", &TokenOpEx::p0}, IntField{"TOKENOP_EX_P1", &TokenOpEx::p1}};
    }
    bool operator==(const TokenOpEx&) const = default;
};
struct TokenConfig {  // 144
    std::int32_t tokenId = 0;
    std::int32_t tokenEnable = 0;
    std::int32_t tokenDuration = 0;
    static constexpr std::uint32_t kType = MSG_TOKEN_CONFIG;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"TOKENID", &TokenConfig::tokenId},
                          IntField{"TOKENENABLE", &TokenConfig::tokenEnable},
                          IntField{"TOKENDURATION", &TokenConfig::tokenDuration}};
    }
    bool operator==(const TokenConfig&) const = default;
};
struct Data {  // 150, binary body
    std::int32_t from = 0;
    std::int32_t to = 0;  // -1 or 0: everybody
    std::uint8_t kind = 0;
    std::string text;  // no terminator, at most 1090 bytes
    static constexpr std::uint32_t kType = MSG_DATA;
    static constexpr BodyKind kBody = BodyKind::kData;
    bool operator==(const Data&) const = default;
};
struct VideoPacket {  // 160: one complete stream packet
    std::vector<std::uint8_t> packet;
    static constexpr std::uint32_t kType = MSG_VIDEO_PACKET;
    static constexpr BodyKind kBody = BodyKind::kPacket;
    bool operator==(const VideoPacket&) const = default;
};
struct VideoRecvSwitch {  // 170
    std::int32_t sessionId = 0;
    std::int32_t videoRecvSwitch = 0;
    static constexpr std::uint32_t kType = MSG_VIDEO_RECV_SWITCH;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"SESSIONID", &VideoRecvSwitch::sessionId},
                          IntField{"VIDEORECVSWITCH", &VideoRecvSwitch::videoRecvSwitch}};
    }
    bool operator==(const VideoRecvSwitch&) const = default;
};
struct SessionPair {  // 180
    std::int32_t firstSessionId = 0;
    std::int32_t secondSessionId = 0;
    static constexpr std::uint32_t kType = MSG_SESSION_PAIR;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"FIRST_SESSIONID", &SessionPair::firstSessionId},
                          IntField{"SECOND_SESSIONID", &SessionPair::secondSessionId}};
    }
    bool operator==(const SessionPair&) const = default;
};
struct VideoGap {  // 200
    std::int32_t sessionId = 0;
    static constexpr std::uint32_t kType = MSG_VIDEO_GAP;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"SESSIONID", &VideoGap::sessionId}};
    }
    bool operator==(const VideoGap&) const = default;
};
struct MemberStat {  // 240
    std::int32_t memberStat = 0;
    static constexpr std::uint32_t kType = MSG_MEMBER_STAT;
    static constexpr BodyKind kBody = BodyKind::kFields;
    static constexpr auto fields() {
        return std::tuple{IntField{"MEMBER_STAT", &MemberStat::memberStat}};
    }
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
