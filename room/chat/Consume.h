// Paid actions and recorded user actions: the request bodies posted to the consume and
// persist services, their answers, and the logic of the gift and horn dialogs without
// their widgets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Log.h"
#include "protocol/Codes.h"
#include "room/chat/RoomDataChannel.h"

namespace parla::room::chat {

// The user-action types (TYPE) and consume types (CONSUMETYPE) are in protocol/Codes.h.

// p={"TYPE":t,"GID":..,"TOKEN":"..","TOGID":0,"OBJ":{"ID":roomId}} for types 1 and 65535.
std::string userActionBody(int type, std::int32_t roomId, std::int32_t gid, std::string_view token);
// The same with TOGID = the member's GID, for types 2 to 5.
std::string userActionBody(int type, std::int32_t roomId, std::int32_t memberGid, std::int32_t gid,
                           std::string_view token);

// p={"CONSUMETYPE":30,"GID":..,"TOKEN":"..","TOGID":..,"OBJ":{"ID":..,"ROOMID":..,"SUM":n},
// "REQID":".."}: SUM is a JSON number. The request id is left out when empty.
std::string giftBody(std::int32_t gid, std::string_view token, std::int32_t toGid,
                     std::int32_t giftId, std::int32_t roomId, std::int32_t count,
                     std::string_view requestId);
// p={"CONSUMETYPE":10,"GID":..,"TOKEN":"..","TOGID":0,"OBJ":{"MSG":"<Base64>","ROOMID":..},
// "REQID":".."}.
std::string hornBody(std::int32_t gid, std::string_view token, std::string_view messageBase64,
                     std::int32_t roomId, std::string_view requestId);
// A new request id for one consume (random, 32 hex digits).
std::string newRequestId();

// The consume service's answer; texts decoded to UTF-8.
struct ConsumeResponsePara {
    std::int32_t res = 0;
    std::string hint, param0, param1, param2;
};
// Nothing when the text is not a JSON object with "RES" (integer) and the four texts
// (Base64 strings).
std::optional<ConsumeResponsePara> Json2ConsumeResponsePara(std::string_view text);

// A gift item of the gift shop page ("json::" link); NAME decoded to UTF-8.
struct GiftItem {
    std::int32_t giftId = 0;
    std::string name;
    std::int32_t price = 0;
    std::int32_t level = 0;
};
std::optional<GiftItem> parseGiftItem(std::string_view text);

// The posts the dialogs make: the answer text, or nothing with the poster's error text.
struct PostResult {
    std::optional<std::string> answer;
    std::string error;
};
using Poster = std::function<PostResult(const std::string& url, const std::string& body)>;

// Where the dialogs' outcomes go: the room (room data), the private info queue, the log.
struct ConsumeContext {
    RoomDataChannel* roomData = nullptr;
    std::function<void(std::string)> privateInfo;  // queue a line (UTF-8)
    Poster post;
    platform::Log* log = nullptr;
    std::string consumeUrl;
    std::int32_t gid = 0;
    std::string token;
    std::int32_t roomId = 0;
};

// Texts of the dialogs.
inline constexpr const char* kGiftFailedFormat =
    "<font color=#FF0000>赠送礼物没成功！『%s』</font>";
inline constexpr const char* kHornFailedFormat =
    "<font color=#FF0000>小喇叭发布没成功！『%s』</font>";
inline constexpr const char* kJsonErrorText = "Json2ConsumeResponsePara Error.";
// Broadcast texts of this many bytes or more are not sent into the room.
inline constexpr std::size_t kMaxBroadcastBytes = 256;
// Characters a horn message may have.
inline constexpr int kHornMaxChars = 160;

// What a send or publish came to; the dialog closes on kDone and kRefused.
enum class ConsumeOutcome { kNothing, kPostFailed, kBadAnswer, kDone, kRefused };

// The gift dialog without its widgets: the chosen gift, the target, the send.
class GiftDialogLogic {
  public:
    explicit GiftDialogLogic(ConsumeContext& ctx) : ctx_(ctx) {}

    // The chat panel's target (0, 0: none).
    void setTarget(std::int32_t gid, std::int32_t sessionId) {
        targetGid_ = gid;
        targetSid_ = sessionId;
    }
    std::int32_t targetGid() const { return targetGid_; }
    std::int32_t targetSessionId() const { return targetSid_; }

    // A gift item from the shop page: false (ERROR logged) when it cannot be read. On success
    // the name, price and a count of "1" are what the boxes show.
    bool chooseGift(std::string_view itemText);
    std::int32_t giftId() const { return giftId_; }
    std::int32_t giftLevel() const { return level_; }
    const std::string& nameText() const { return name_; }
    const std::string& priceText() const { return price_; }
    const std::string& countText() const { return count_; }
    void setCountText(std::string text) { count_ = std::move(text); }

    // The send button.
    ConsumeOutcome send();

  private:
    ConsumeContext& ctx_;
    std::int32_t giftId_ = 0;
    std::int32_t level_ = 0;
    std::int32_t targetGid_ = 0;
    std::int32_t targetSid_ = 0;
    std::string name_, price_, count_;
};

// The horn dialog without its widgets.
class HornDialogLogic {
  public:
    explicit HornDialogLogic(ConsumeContext& ctx) : ctx_(ctx) {}
    // message: UTF-8 (at most kHornMaxChars characters; the box stops more); roomIdText: the
    // room id box. MSG is the Base64 of the message in the service code page.
    ConsumeOutcome publish(const std::string& message, bool roomLink,
                           const std::string& roomIdText);

  private:
    ConsumeContext& ctx_;
};

// The horn preview: pieces in their colours (RGB), the room-link mark last when ticked.
struct PreviewPiece {
    std::string text;
    std::uint32_t rgb = 0;
};
inline constexpr std::uint32_t kPreviewBlue = 0x0000FF;
inline constexpr std::uint32_t kPreviewText = 0x404040;
inline constexpr const char* kRoomLinkMark = "[房间入口]";
std::vector<PreviewPiece> hornPreview(const std::string& sender, const std::string& message,
                                      bool roomLink);

}  // namespace parla::room::chat
