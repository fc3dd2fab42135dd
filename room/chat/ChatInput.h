// The logic of the chat input panel without its widgets: chat target and combo box entries,
// sending a chat line and sending a flower.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "room/chat/ChatHtml.h"
#include "room/chat/RoomData.h"
#include "room/chat/RoomDataChannel.h"

namespace parla::room::chat {

// Texts of the panel.
inline constexpr const char* kTooLongText = "您输入的话太长了。超出规定了。请缩短些再发送!";
inline constexpr const char* kWhisperToAllText = "您不能对大家发悄悄话！";
inline constexpr const char* kPanelCaption = "demba";

// Flowers are at least this far apart.
inline constexpr std::uint32_t kFlowerIntervalMs = 15000;

// The user of the panel (from the launch record). Nickname in UTF-8.
struct OwnIdentity {
    std::string nickname;
    std::int32_t gid = 0;
    std::int32_t nickGid = 0;
};

// The member chosen as addressee; ids 0 when "大家" is chosen. Nickname in UTF-8.
struct ChatTarget {
    std::string nickname;
    std::int32_t gid = 0;
    std::int32_t nickGid = 0;
    std::int32_t sessionId = 0;
};

// What the edit box holds when the user sends.
struct ChatInputContent {
    std::string rtf;          // the box streamed out as RTF (code page declared, bytes escaped)
    int objectCount = 0;      // emoticon objects in the box
    int textLength = 0;       // characters of text in the box
    ObjectValue objectValue;  // user value (emoticon number) of object k
    bool whisper = false;     // the check box "悄悄"
};

// GUI thread only.
class ChatInput {
  public:
    enum class Outcome {
        kSent,          // the message went out; the caller clears the box
        kDisabled,      // chat is not enabled
        kEmpty,         // nothing in the box, or the converter rejected it
        kTooLong,       // box shown; the input stays
        kWhisperToAll,  // box shown; the input stays
        kTooSoon,       // flower within kFlowerIntervalMs of the last
        kNoTarget,      // flower without a chosen member
    };

    // clock: for the flower interval. Both must outlive the object.
    ChatInput(RoomDataChannel& channel, const platform::Clock& clock, OwnIdentity own);

    // The gift dialog's target (GID, session id) follows the combo box.
    using GiftTargetListener = std::function<void(std::int32_t gid, std::int32_t sessionId)>;
    void setGiftTargetListener(GiftTargetListener listener) { giftTarget_ = std::move(listener); }

    void setChatEnabled(bool enabled) { chatEnabled_ = enabled; }
    bool chatEnabled() const { return chatEnabled_; }

    void SetChatTarget(const std::string& nickname, std::int32_t gid, std::int32_t nickGid,
                       std::int32_t sessionId);
    void ClearChatTarget();
    // The combo box selection changed (0: everybody, 1: the chat target).
    void selectEntry(int index);

    // "大家" and, when a member was chosen, its nickname.
    const std::vector<std::string>& entries() const { return entries_; }
    int selectedEntry() const { return selected_; }
    const ChatTarget& target() const { return target_; }
    bool whisperFlag() const { return whisper_; }

    Outcome sendChat(const ChatInputContent& content);
    Outcome sendFlower();

  private:
    void notifyGiftTarget();

    RoomDataChannel& channel_;
    const platform::Clock& clock_;
    OwnIdentity own_;
    GiftTargetListener giftTarget_;
    bool chatEnabled_ = true;
    bool whisper_ = false;
    std::optional<std::uint32_t> lastFlowerTick_;  // none before the first flower
    ChatTarget target_;
    std::vector<std::string> entries_;
    int selected_ = 0;
};

}  // namespace parla::room::chat
