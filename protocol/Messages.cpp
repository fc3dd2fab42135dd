#include "protocol/Messages.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace parla::protocol {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Looks up required keys; remembers whether any was missing.
class Required {
  public:
    explicit Required(const FieldBlock& block) : block_(block) {}
    Required& num(const char* key, std::int32_t& out) {
        if (const auto v = block_.findInt(key)) {
            out = *v;
        } else {
            missing_ = true;
        }
        return *this;
    }
    Required& text(const char* key, std::string& out, std::size_t limit = kMaxBody) {
        if (const auto v = block_.find(key)) {
            out.assign(v->substr(0, limit));
        } else {
            missing_ = true;
        }
        return *this;
    }
    Error result() const { return missing_ ? Error::kMissingKey : Error::kNone; }

  private:
    const FieldBlock& block_;
    bool missing_ = false;
};

template <class T>
Error parseFields(const FieldBlock& b, T& m) {
    Required r(b);
    if constexpr (std::is_same_v<T, Login>) {
        r.num("PROTOCOLVERSION", m.protocolVersion)
            .num("ROOMID", m.roomId)
            .text("ROOMPARA", m.roomPara)
            .num("GID", m.gid)
            .num("LEVEL", m.level);
        if (const auto ticket = b.find("TICKET")) {
            m.ticket.assign(ticket->substr(0, kMaxTicket));
        }
    } else if constexpr (std::is_same_v<T, LoginAck>) {
        r.num("LOGINACK", m.loginAck).num("REASON", m.reason);
    } else if constexpr (std::is_same_v<T, SessionInfo>) {
        r.num("GROUPID", m.groupId)
            .num("SESSIONID", m.sessionId)
            .num("STREAMPORT", m.streamPort)
            .num("VIDEOONTCP", m.videoOnTcp);
    } else if constexpr (std::is_same_v<T, Kick> || std::is_same_v<T, MemberLeave> ||
                         std::is_same_v<T, VideoGap>) {
        r.num("SESSIONID", m.sessionId);
    } else if constexpr (std::is_same_v<T, MemberJoin>) {
        r.num("SESSIONID", m.sessionId).num("LEVEL", m.level).num("GID", m.gid);
    } else if constexpr (std::is_same_v<T, MemberLevel>) {
        r.num("SESSIONID", m.sessionId).num("LEVEL", m.level);
    } else if constexpr (std::is_same_v<T, ChatEnable>) {
        r.num("SESSIONID", m.sessionId).num("CHATENABLE", m.chatEnable);
    } else if constexpr (std::is_same_v<T, MaxVideoFlux>) {
        r.num("MAXVIDEOFLUX", m.maxVideoFlux);
    } else if constexpr (std::is_same_v<T, VideoInfo>) {
        r.num("SESSIONID", m.sessionId)
            .num("HAVEVIDEO", m.haveVideo)
            .num("BITRATE", m.bitrate)
            .num("VIDEOSIZE", m.videoSize)
            .num("VIDEOFPS", m.videoFps)
            .num("VIDEOCODEC", m.videoCodec)
            .text("VIDEODEVICE", m.videoDevice, VideoInfo::kMaxDevice);
    } else if constexpr (std::is_same_v<T, VideoRoute>) {
        r.num("VIDEOSENDSESSIONID", m.sendSessionId)
            .num("VIDEORECVSESSIONID", m.recvSessionId)
            .num("VIDEOSENDOP", m.sendOp);
    } else if constexpr (std::is_same_v<T, VideoSend>) {
        r.num("VIDEOSENDSESSIONID", m.sendSessionId).num("VIDEOSENDOP", m.sendOp);
    } else if constexpr (std::is_same_v<T, TokenCount>) {
        r.num("TOKENNUMBER", m.tokenNumber);
    } else if constexpr (std::is_same_v<T, TokenStatus>) {
        r.num("TOKENID", m.tokenId)
            .num("SESSIONID", m.sessionId)
            .num("TOKENSTATUS", m.tokenStatus)
            .num("COMMANDSESSIONID", m.commandSessionId);
    } else if constexpr (std::is_same_v<T, TokenOp>) {
        r.num("SESSIONID", m.sessionId).num("TOKENOP", m.tokenOp);
    } else if constexpr (std::is_same_v<T, TokenOpEx>) {
        r.num("SESSIONID", m.sessionId)
            .num("TOKENOP", m.tokenOp)
            .num("TOKENOP_EX_P0", m.p0)
            .num("TOKENOP_EX_P1", m.p1);
    } else if constexpr (std::is_same_v<T, TokenConfig>) {
        r.num("TOKENID", m.tokenId)
            .num("TOKENENABLE", m.tokenEnable)
            .num("TOKENDURATION", m.tokenDuration);
    } else if constexpr (std::is_same_v<T, VideoRecvSwitch>) {
        r.num("SESSIONID", m.sessionId).num("VIDEORECVSWITCH", m.videoRecvSwitch);
    } else if constexpr (std::is_same_v<T, SessionPair>) {
        r.num("FIRST_SESSIONID", m.firstSessionId).num("SECOND_SESSIONID", m.secondSessionId);
    } else if constexpr (std::is_same_v<T, MemberStat>) {
        r.num("MEMBER_STAT", m.memberStat);
    } else {
        static_assert(!sizeof(T), "not a FieldBlock message");
    }
    return r.result();
}

template <class T>
Error parseFieldMessage(std::span<const std::uint8_t> body, Message& out) {
    FieldBlock block;
    if (!block.parse(body)) {
        return Error::kMalformedFields;
    }
    T m;
    if (const Error e = parseFields(block, m); e != Error::kNone) {
        return e;
    }
    if constexpr (std::is_same_v<T, Login> || std::is_same_v<T, MemberJoin>) {
        if (block.tail().size() < kMemberTailSize) {
            return Error::kShortMemberTail;
        }
        m.tail = MemberTail::decode(block.tail().data());
    }
    out = std::move(m);
    return Error::kNone;
}

std::string fieldText(const Message& message) {
    FieldWriter w;
    std::visit(
        Overloaded{
            [&](const Login& m) {
                w.add("PROTOCOLVERSION", m.protocolVersion)
                    .add("ROOMID", m.roomId)
                    .addText("ROOMPARA", m.roomPara)
                    .add("GID", m.gid)
                    .add("LEVEL", m.level);
                if (!m.ticket.empty()) {
                    w.addText("TICKET", m.ticket);
                }
            },
            [&](const LoginAck& m) { w.add("LOGINACK", m.loginAck).add("REASON", m.reason); },
            [&](const SessionInfo& m) {
                w.add("GROUPID", m.groupId)
                    .add("SESSIONID", m.sessionId)
                    .add("STREAMPORT", m.streamPort)
                    .add("VIDEOONTCP", m.videoOnTcp);
            },
            [&](const Kick& m) { w.add("SESSIONID", m.sessionId); },
            [&](const MemberJoin& m) {
                w.add("SESSIONID", m.sessionId).add("LEVEL", m.level).add("GID", m.gid);
            },
            [&](const MemberLeave& m) { w.add("SESSIONID", m.sessionId); },
            [&](const MemberLevel& m) { w.add("SESSIONID", m.sessionId).add("LEVEL", m.level); },
            [&](const ChatEnable& m) {
                w.add("SESSIONID", m.sessionId).add("CHATENABLE", m.chatEnable);
            },
            [&](const MaxVideoFlux& m) { w.add("MAXVIDEOFLUX", m.maxVideoFlux); },
            [&](const VideoInfo& m) {
                w.add("SESSIONID", m.sessionId)
                    .add("HAVEVIDEO", m.haveVideo)
                    .add("BITRATE", m.bitrate)
                    .add("VIDEOSIZE", m.videoSize)
                    .add("VIDEOFPS", m.videoFps)
                    .add("VIDEOCODEC", m.videoCodec)
                    .addText("VIDEODEVICE",
                             std::string_view(m.videoDevice).substr(0, VideoInfo::kMaxDevice));
            },
            [&](const VideoRoute& m) {
                w.add("VIDEOSENDSESSIONID", m.sendSessionId)
                    .add("VIDEORECVSESSIONID", m.recvSessionId)
                    .add("VIDEOSENDOP", m.sendOp);
            },
            [&](const VideoSend& m) {
                w.add("VIDEOSENDSESSIONID", m.sendSessionId).add("VIDEOSENDOP", m.sendOp);
            },
            [&](const TokenCount& m) { w.add("TOKENNUMBER", m.tokenNumber); },
            [&](const TokenStatus& m) {
                w.add("TOKENID", m.tokenId)
                    .add("SESSIONID", m.sessionId)
                    .add("TOKENSTATUS", m.tokenStatus)
                    .add("COMMANDSESSIONID", m.commandSessionId);
            },
            [&](const TokenOp& m) { w.add("SESSIONID", m.sessionId).add("TOKENOP", m.tokenOp); },
            [&](const TokenOpEx& m) {
                w.add("SESSIONID", m.sessionId)
                    .add("TOKENOP", m.tokenOp)
                    .add("TOKENOP_EX_P0", m.p0)
                    .add("TOKENOP_EX_P1", m.p1);
            },
            [&](const TokenConfig& m) {
                w.add("TOKENID", m.tokenId)
                    .add("TOKENENABLE", m.tokenEnable)
                    .add("TOKENDURATION", m.tokenDuration);
            },
            [&](const VideoRecvSwitch& m) {
                w.add("SESSIONID", m.sessionId).add("VIDEORECVSWITCH", m.videoRecvSwitch);
            },
            [&](const SessionPair& m) {
                w.add("FIRST_SESSIONID", m.firstSessionId)
                    .add("SECOND_SESSIONID", m.secondSessionId);
            },
            [&](const VideoGap& m) { w.add("SESSIONID", m.sessionId); },
            [&](const MemberStat& m) { w.add("MEMBER_STAT", m.memberStat); },
            [&](const auto&) {},
        },
        message);
    return w.finish();
}

}  // namespace

std::uint32_t messageType(const Message& message) {
    return std::visit(
        Overloaded{
            [](const Heartbeat&) -> std::uint32_t { return MSG_HEARTBEAT; },
            [](const Login&) -> std::uint32_t { return MSG_LOGIN; },
            [](const LoginAck&) -> std::uint32_t { return MSG_LOGIN_ACK; },
            [](const SessionInfo&) -> std::uint32_t { return MSG_SESSION_INFO; },
            [](const Leave&) -> std::uint32_t { return MSG_LEAVE; },
            [](const Kick&) -> std::uint32_t { return MSG_KICK; },
            [](const Signal&) -> std::uint32_t { return MSG_SIGNAL; },
            [](const MemberJoin&) -> std::uint32_t { return MSG_MEMBER_JOIN; },
            [](const MemberLeave&) -> std::uint32_t { return MSG_MEMBER_LEAVE; },
            [](const MemberLevel&) -> std::uint32_t { return MSG_MEMBER_LEVEL; },
            [](const ChatEnable&) -> std::uint32_t { return MSG_CHAT_ENABLE; },
            [](const MaxVideoFlux&) -> std::uint32_t { return MSG_MAX_VIDEO_FLUX; },
            [](const VideoInfo&) -> std::uint32_t { return MSG_VIDEO_INFO; },
            [](const VideoRoute&) -> std::uint32_t { return MSG_VIDEO_ROUTE; },
            [](const VideoSend&) -> std::uint32_t { return MSG_VIDEO_SEND; },
            [](const TokenCount&) -> std::uint32_t { return MSG_TOKEN_COUNT; },
            [](const TokenStatus&) -> std::uint32_t { return MSG_TOKEN_STATUS; },
            [](const TokenOp&) -> std::uint32_t { return MSG_TOKEN_OP; },
            [](const TokenOpEx&) -> std::uint32_t { return MSG_TOKEN_OP_EX; },
            [](const TokenConfig&) -> std::uint32_t { return MSG_TOKEN_CONFIG; },
            [](const Data&) -> std::uint32_t { return MSG_DATA; },
            [](const VideoPacket&) -> std::uint32_t { return MSG_VIDEO_PACKET; },
            [](const VideoRecvSwitch&) -> std::uint32_t { return MSG_VIDEO_RECV_SWITCH; },
            [](const SessionPair&) -> std::uint32_t { return MSG_SESSION_PAIR; },
            [](const VideoGap&) -> std::uint32_t { return MSG_VIDEO_GAP; },
            [](const MemberStat&) -> std::uint32_t { return MSG_MEMBER_STAT; },
            [](const Unknown& m) -> std::uint32_t { return m.type; },
        },
        message);
}

Error parseData(std::span<const std::uint8_t> body, Data& out) {
    if (body.size() < kDataFixedSize) {
        return Error::kDataTooShort;
    }
    if (body.size() > kMaxDataBody) {
        return Error::kDataTooLong;
    }
    out.from = static_cast<std::int32_t>(readBe32(body.data()));
    out.to = static_cast<std::int32_t>(readBe32(body.data() + 4));
    out.kind = body[8];
    out.text.assign(reinterpret_cast<const char*>(body.data()) + kDataFixedSize,
                    body.size() - kDataFixedSize);
    return Error::kNone;
}

Error parseMessage(std::uint32_t type, std::span<const std::uint8_t> body, Message& out) {
    if (body.size() > kMaxBody) {
        return Error::kBodyTooLong;
    }
    switch (type) {
        case MSG_HEARTBEAT:
            out = Heartbeat{};
            return Error::kNone;
        case MSG_LEAVE:
            out = Leave{};
            return Error::kNone;
        case MSG_SIGNAL:
            out = Signal{};
            return Error::kNone;
        case MSG_VIDEO_PACKET:
            out = VideoPacket{std::vector<std::uint8_t>(body.begin(), body.end())};
            return Error::kNone;
        case MSG_DATA: {
            Data d;
            if (const Error e = parseData(body, d); e != Error::kNone) {
                return e;
            }
            out = std::move(d);
            return Error::kNone;
        }
        case MSG_LOGIN:
            return parseFieldMessage<Login>(body, out);
        case MSG_LOGIN_ACK:
            return parseFieldMessage<LoginAck>(body, out);
        case MSG_SESSION_INFO:
            return parseFieldMessage<SessionInfo>(body, out);
        case MSG_KICK:
            return parseFieldMessage<Kick>(body, out);
        case MSG_MEMBER_JOIN:
            return parseFieldMessage<MemberJoin>(body, out);
        case MSG_MEMBER_LEAVE:
            return parseFieldMessage<MemberLeave>(body, out);
        case MSG_MEMBER_LEVEL:
            return parseFieldMessage<MemberLevel>(body, out);
        case MSG_CHAT_ENABLE:
            return parseFieldMessage<ChatEnable>(body, out);
        case MSG_MAX_VIDEO_FLUX:
            return parseFieldMessage<MaxVideoFlux>(body, out);
        case MSG_VIDEO_INFO:
            return parseFieldMessage<VideoInfo>(body, out);
        case MSG_VIDEO_ROUTE:
            return parseFieldMessage<VideoRoute>(body, out);
        case MSG_VIDEO_SEND:
            return parseFieldMessage<VideoSend>(body, out);
        case MSG_TOKEN_COUNT:
            return parseFieldMessage<TokenCount>(body, out);
        case MSG_TOKEN_STATUS:
            return parseFieldMessage<TokenStatus>(body, out);
        case MSG_TOKEN_OP:
            return parseFieldMessage<TokenOp>(body, out);
        case MSG_TOKEN_OP_EX:
            return parseFieldMessage<TokenOpEx>(body, out);
        case MSG_TOKEN_CONFIG:
            return parseFieldMessage<TokenConfig>(body, out);
        case MSG_VIDEO_RECV_SWITCH:
            return parseFieldMessage<VideoRecvSwitch>(body, out);
        case MSG_SESSION_PAIR:
            return parseFieldMessage<SessionPair>(body, out);
        case MSG_VIDEO_GAP:
            return parseFieldMessage<VideoGap>(body, out);
        case MSG_MEMBER_STAT:
            return parseFieldMessage<MemberStat>(body, out);
        default:
            out = Unknown{type};
            return Error::kNone;
    }
}

Error buildFrame(const Message& message, Frame& out) {
    const std::uint32_t type = messageType(message);
    return std::visit(
        Overloaded{
            [&](const Heartbeat&) { return makeFrame(type, {}, out); },
            [&](const Leave&) { return makeFrame(type, {}, out); },
            [&](const Signal&) { return makeFrame(type, {}, out); },
            [&](const Unknown&) { return makeFrame(type, {}, out); },
            [&](const VideoPacket& m) { return makeFrame(type, m.packet, out); },
            [&](const Data& m) {
                std::array<std::uint8_t, kMaxDataBody> body{};
                const std::size_t n = std::min(m.text.size(), kMaxDataText);
                writeBe32(body.data(), static_cast<std::uint32_t>(m.from));
                writeBe32(body.data() + 4, static_cast<std::uint32_t>(m.to));
                body[8] = m.kind;
                std::memcpy(body.data() + kDataFixedSize, m.text.data(), n);
                return makeFrame(type, {body.data(), kDataFixedSize + n}, out);
            },
            [&](const auto& m) {
                std::string text = fieldText(message);
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, Login> || std::is_same_v<T, MemberJoin>) {
                    const std::size_t at = text.size();
                    text.resize(at + kMemberTailSize);
                    m.tail.encode(reinterpret_cast<std::uint8_t*>(text.data()) + at);
                }
                return makeFrame(
                    type, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
            },
        },
        message);
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    if (error_ != Error::kNone) {
        return;
    }
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 64 * 1024) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

FrameReader::Status FrameReader::next(ParsedFrame& out) {
    if (error_ != Error::kNone) {
        return Status::kError;
    }
    const std::span<const std::uint8_t> pending(buffer_.data() + start_, buffer_.size() - start_);
    if (pending.size() < kHeaderSize) {
        return Status::kNeedMore;
    }
    PacketHeader header;
    if (const Error e = decodeHeader(pending, header); e != Error::kNone) {
        error_ = e;
        return Status::kError;
    }
    if (pending.size() < kHeaderSize + header.length) {
        return Status::kNeedMore;
    }
    const auto body = pending.subspan(kHeaderSize, header.length);
    if (const Error e = parseMessage(header.type, body, out.message); e != Error::kNone) {
        error_ = e;
        return Status::kError;
    }
    out.header = header;
    start_ += kHeaderSize + header.length;
    return Status::kFrame;
}

}  // namespace parla::protocol
