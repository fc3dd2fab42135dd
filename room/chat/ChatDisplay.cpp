/*
 * Routes fetched room messages to the web views. showRoomData parses a message, looks up the
 * members it names and either calls a page at once or queues a line; FlushChatQueues later hands
 * the queued lines to the pages that are ready. The own session id decides what is also shown in
 * the private view, so it must be set before such messages arrive. The queues are the only link
 * between receiving and showing, which lets lines wait while a page loads.
 */
#include "room/chat/ChatDisplay.h"

#include "platform/CodePage.h"
#include "platform/Html.h"
#include "room/chat/RoomData.h"

namespace parla::room::chat {

// FlushChatQueues tests readiness by view, so each queue must be drained there under the same view
// that is returned here. A new queue counts as public unless it gets a case.
ChatView queueView(ChatQueue queue) {
    switch (queue) {
        case ChatQueue::kPrivateInfo:
        case ChatQueue::kPrivateGift:
            return ChatView::kPrivateChat;
        default:
            return ChatView::kPublicChat;
    }
}

const char* queueFunction(ChatQueue queue) {
    switch (queue) {
        case ChatQueue::kPrivateInfo:
            return "OutputPrivateInfo";
        case ChatQueue::kPrivateGift:
            return "PrivateGiftShow";
        case ChatQueue::kPublicInfo:
            return "OutputPublicInfo";
        case ChatQueue::kPublicGift:
            return "PublicGiftShow";
        case ChatQueue::kPublicFlower:
            return "PublicFreeFlower";
        case ChatQueue::kArrivals:
            return "someone_in_out_info";
    }
    return "";
}

// Quotes are left alone, so the result fits between tags but not inside an attribute value;
// memberLink therefore puts only the number into its attribute.
std::string htmlText(std::string_view text) {
    return platform::htmlEscape(text, platform::HtmlQuotes::kKeep);
}

std::string memberLink(std::int32_t gid, std::string_view nickname) {
    return "<a href='#human::" + std::to_string(gid) + "'>" + htmlText(nickname) + "</a>";
}

ChatDisplay::ChatDisplay(ChatViews& views, const ChatMemberDirectory& members)
    : views_(views), members_(members) {}

// The enum value is the array index, so the enumerators must stay consecutive from 0 and match
// kChatQueueCount.
void ChatDisplay::enqueue(ChatQueue queue, std::string text) {
    queues_[static_cast<std::size_t>(queue)].push_back(std::move(text));
}

bool ChatDisplay::ReceiveRoomData(RoomDataChannel& channel) {
    const std::optional<FetchedRoomData> data = channel.fetchData();
    if (!data) {
        return false;
    }
    showRoomData(*data);
    // True means a message was taken, even if showRoomData then dropped it, so a caller can repeat
    // until false without stopping at an unreadable one.
    return true;
}

void ChatDisplay::showRoomData(const FetchedRoomData& data) {
    const std::optional<ParsedRoomData> parsed = parseRoomData(data.text);
    if (!parsed) {
        return;
    }
    const int from = data.from;
    const int to = data.to;
    const int kind = parsed->kind;

    // These kinds are settled before the member lookups below, so horn and banner calls do not
    // depend on a known sender. Each branch returns.
    if (kind >= 64) {
        switch (kind) {
            case kRoomDataHorn:
            case kRoomDataHornZ:
                views_.CallScript(ChatView::kHorn, "vcGetHornMsg", std::nullopt);
                return;
            case kRoomDataBanner:
                views_.CallScript(ChatView::kBanner, "vcGetBannerMsg", std::nullopt);
                return;
            case kRoomDataNotice: {
                const std::optional<ChatMember> target = members_.memberBySession(to);
                const std::optional<ChatMember> sender = members_.memberBySession(from);
                if (!target || !sender) {
                    return;
                }
                std::string line = "<font color=red><font color=blue>" +
                                   htmlText(target->nickname) + "</font>被管理员<font color=blue>" +
                                   htmlText(sender->nickname) + "</font>" +
                                   platform::codePageToUtf8(parsed->body) + "</font>";
                // The own id is 0 before login; the first test keeps a message to session 0 from
                // matching it. This copy is queued first because the public one moves the line
                // away.
                if (ownSessionId_ > 0 && to == ownSessionId_) {
                    enqueue(ChatQueue::kPrivateInfo, line);
                }
                enqueue(ChatQueue::kPublicInfo, std::move(line));
                return;
            }
            default:
                return;
        }
    }

    // A target below 1 stands for everybody, with gid 0. A positive id that is not in the member
    // list drops the message.
    ChatMember target{kEverybody, 0};
    if (to >= 1) {
        std::optional<ChatMember> found = members_.memberBySession(to);
        if (!found) {
            return;
        }
        target = std::move(*found);
    }
    const std::optional<ChatMember> sender = members_.memberBySession(from);
    if (!sender) {
        return;
    }
    const bool concernsMe = ownSessionId_ > 0 && (from == ownSessionId_ || to == ownSessionId_);
    const std::string body = platform::codePageToUtf8(parsed->body);

    switch (kind) {
        case kRoomDataChat: {
            const bool whisper = data.flag != 0 && to > 0;
            std::string line =
                whisper ? "<font color=red>[悄悄话]</font><font color=blue>" : "<font color=blue>";
            line += memberLink(sender->gid, sender->nickname);
            line += "</font> 对 <font color=blue>";
            line += memberLink(target.gid, target.nickname);
            line += "</font> 说 : ";
            line += body;
            // With own id 5, a line from 5 to 9 with flag 0 goes to both views, and with flag 1
            // only to the private one. From 3 to 9 with flag 0 it is public only. A flag on a line
            // from 3 to everybody makes no whisper, so that line is public too.
            if (whisper || concernsMe) {
                if (data.flag == 0) {
                    enqueue(ChatQueue::kPublicInfo, line);
                }
                enqueue(ChatQueue::kPrivateInfo, std::move(line));
            } else {
                enqueue(ChatQueue::kPublicInfo, std::move(line));
            }
            return;
        }
        case kRoomDataSmallGift:
        case kRoomDataBigGift:
            if (concernsMe) {
                views_.CallScript(ChatView::kSmallBanner, "vcNotifyUpdate", std::nullopt);
                enqueue(ChatQueue::kPrivateGift, body);
            }
            enqueue(ChatQueue::kPublicGift, body);
            return;
        case kRoomDataFlower:
            enqueue(ChatQueue::kPublicFlower, body);
            return;
        default:
            return;
    }
}

void ChatDisplay::drain(ChatQueue queue) {
    std::deque<std::string>& entries = queues_[static_cast<std::size_t>(queue)];
    const ChatView view = queueView(queue);
    const char* function = queueFunction(queue);
    // The live queue is read on each turn, so a line added during a script call is shown in the
    // same drain.
    while (!entries.empty()) {
        const std::string entry = std::move(entries.front());
        entries.pop_front();
        views_.CallScript(view, function, std::string_view(entry));
    }
}

// Order holds within a queue, not between queues: a gift that arrived before a chat line is shown
// after it when both wait for the same flush.
void ChatDisplay::FlushChatQueues() {
    if (!views_.isBusy(ChatView::kPrivateChat)) {
        drain(ChatQueue::kPrivateInfo);
        drain(ChatQueue::kPrivateGift);
    }
    if (!views_.isBusy(ChatView::kPublicChat)) {
        drain(ChatQueue::kPublicInfo);
        drain(ChatQueue::kPublicGift);
        drain(ChatQueue::kPublicFlower);
        drain(ChatQueue::kArrivals);
    }
}

}  // namespace parla::room::chat
