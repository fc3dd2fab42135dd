// The receive side of room data messages and the display queues of the chat pages: each
// received message becomes a line (an HTML fragment or JSON text) queued for one script function
// of one web view; the room window's 100 ms timer drains the queues into the pages.
//
// Queued texts are UTF-8 (received bodies are converted from the service code page once, here).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "room/chat/RoomDataChannel.h"

namespace parla::room::chat {

// The web views that room data reaches.
enum class ChatView {
    kSmallBanner,  // vcNotifyUpdate()
    kBanner,       // vcGetBannerMsg()
    kPrivateChat,  // OutputPrivateInfo(text), PrivateGiftShow(text)
    kPublicChat,   // OutputPublicInfo(text), PublicGiftShow(text), PublicFreeFlower(text),
                   // someone_in_out_info(text)
    kHorn,         // vcGetHornMsg()
};

enum class ChatQueue : std::size_t {
    kPrivateInfo,   // private view, OutputPrivateInfo
    kPrivateGift,   // private view, PrivateGiftShow
    kPublicInfo,    // public view, OutputPublicInfo
    kPublicGift,    // public view, PublicGiftShow
    kPublicFlower,  // public view, PublicFreeFlower
    kArrivals,      // public view, someone_in_out_info
};
inline constexpr std::size_t kChatQueueCount = 6;

// The view and script function a queue is drained into.
ChatView queueView(ChatQueue queue);
const char* queueFunction(ChatQueue queue);

// The web views as the display sees them; the room window implements it over its views.
class ChatViews {
  public:
    virtual ~ChatViews() = default;
    // True while the view cannot take script calls yet (its page is loading, or none has been
    // loaded): its queues wait.
    virtual bool isBusy(ChatView view) const = 0;
    // Calls the page's script function, with one string argument (UTF-8) or none. The result
    // only says whether the call could be made; a failed call is silent.
    virtual bool CallScript(ChatView view, std::string_view function,
                            std::optional<std::string_view> text) = 0;
};

// A member as the display needs it. Nicknames are UTF-8.
struct ChatMember {
    std::string nickname;
    std::int32_t gid = 0;
};

// The member list, looked up by session id; the room window implements it.
class ChatMemberDirectory {
  public:
    virtual ~ChatMemberDirectory() = default;
    virtual std::optional<ChatMember> memberBySession(int sessionId) const = 0;
};

// Texts of the lines.
inline constexpr const char* kEverybody = "大家";

// "<a href='#human::GID'>nickname</a>"; the nickname is written as text (&, < and > escaped).
std::string memberLink(std::int32_t gid, std::string_view nickname);
// The nickname as HTML text: "&", "<" and ">" escaped.
std::string htmlText(std::string_view text);

// Owned by the room window; GUI thread only.
class ChatDisplay {
  public:
    ChatDisplay(ChatViews& views, const ChatMemberDirectory& members);

    // The own session id, learned at login (0 before).
    void setOwnSessionId(int sessionId) { ownSessionId_ = sessionId; }
    int ownSessionId() const { return ownSessionId_; }

    // Appends a line to a queue (notices and arrival records of the room window).
    void enqueue(ChatQueue queue, std::string text);

    // Fetches one message from the channel and displays it. Returns false when none was waiting.
    bool ReceiveRoomData(RoomDataChannel& channel);
    // Displays one fetched message (the routing rules).
    void showRoomData(const FetchedRoomData& data);

    // Drains the queues of every view that is not busy, in order; an entry is removed before
    // its call, so a failed call loses it.
    void FlushChatQueues();

    const std::deque<std::string>& queue(ChatQueue q) const {
        return queues_[static_cast<std::size_t>(q)];
    }

  private:
    void drain(ChatQueue queue);

    ChatViews& views_;
    const ChatMemberDirectory& members_;
    int ownSessionId_ = 0;
    std::array<std::deque<std::string>, kChatQueueCount> queues_;
};

}  // namespace parla::room::chat
