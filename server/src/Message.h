// What the room logic sends: a control message as a type and its keys in
// order, independent of the bytes on the wire (Frames.h turns it into bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace roomd {

using Sid = std::int32_t;

// Control message types the server speaks.
enum MsgType : std::uint32_t {
    kHeartbeat = 1,
    kLogin = 110,
    kLoginAck = 111,
    kSessionInfo = 112,
    kLeave = 113,
    kKick = 114,
    kSignal = 115,
    kMemberJoin = 120,
    kMemberLeave = 121,
    kMemberLevel = 122,
    kChatEnable = 124,
    kMaxVideoFlux = 130,
    kVideoInfo = 131,
    kVideoRoute = 132,
    kVideoSend = 133,
    kTokenCount = 140,
    kTokenStatus = 141,
    kTokenOp = 142,
    kTokenOpEx = 143,
    kTokenConfig = 144,
    kData = 150,
    kVideoPacket = 160,
    kVideoRecvSwitch = 170,
    kSessionPair = 180,
    kVideoGap = 200,
    kMemberStat = 240,
};

using FieldValue = std::variant<std::int64_t, std::string>;

// A room data message (binary body of kData).
struct DataBody {
    Sid from = 0;
    Sid to = 0;
    std::uint8_t kind = 0;
    std::string text;
};

struct Msg {
    std::uint32_t type = 0;
    std::vector<std::pair<std::string, FieldValue>> fields;  // in wire order
    std::string tail;                                        // binary tail after the field block
    std::optional<DataBody> data;                            // kData only

    Msg() = default;
    explicit Msg(std::uint32_t t) : type(t) {}

    Msg& add(std::string key, std::int64_t value) {
        fields.emplace_back(std::move(key), value);
        return *this;
    }
    Msg& add(std::string key, std::string value) {
        fields.emplace_back(std::move(key), std::move(value));
        return *this;
    }

    // The integer value of a key (nothing when absent or a text).
    std::optional<std::int64_t> intField(std::string_view key) const {
        for (const auto& [k, v] : fields) {
            if (k == key) {
                if (const auto* i = std::get_if<std::int64_t>(&v)) {
                    return *i;
                }
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    std::optional<std::string> textField(std::string_view key) const {
        for (const auto& [k, v] : fields) {
            if (k == key) {
                if (const auto* s = std::get_if<std::string>(&v)) {
                    return *s;
                }
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
};

}  // namespace roomd
