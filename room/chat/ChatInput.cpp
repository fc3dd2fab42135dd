/*
 * Keeps the chat panel's choice of receiver and sends chat lines and flowers to it over the room
 * data channel. Entry 0 of the list is everybody and entry 1, if present, is the member held in
 * target_; selected_ says which one applies. sendChat also remembers the whisper choice, which
 * sendFlower uses later.
 */
#include "room/chat/ChatInput.h"

#include "platform/CodePage.h"
#include "platform/MessageBox.h"
#include "protocol/Codes.h"
#include "room/chat/ChatDisplay.h"

namespace parla::room::chat {

ChatInput::ChatInput(RoomDataChannel& channel, const platform::Clock& clock, OwnIdentity own)
    : channel_(channel), clock_(clock), own_(std::move(own)), entries_{kEverybody} {}

void ChatInput::notifyGiftTarget() {
    if (!giftTarget_) {
        return;
    }
    if (selected_ != 0) {
        giftTarget_(target_.gid, target_.sessionId);
    } else {
        giftTarget_(0, 0);
    }
}

void ChatInput::SetChatTarget(const std::string& nickname, std::int32_t gid, std::int32_t nickGid,
                              std::int32_t sessionId) {
    // Cutting the list back to the first entry replaces an earlier member, so it never grows past
    // two here. The callback runs last and sees the new target.
    entries_.resize(1);
    entries_.push_back(nickname);
    selected_ = 1;
    target_ = ChatTarget{nickname, gid, nickGid, sessionId};
    notifyGiftTarget();
}

void ChatInput::ClearChatTarget() {
    selected_ = 0;
    target_.sessionId = 0;
    target_.gid = 0;
    entries_.resize(1);
    if (giftTarget_) {
        giftTarget_(0, 0);
    }
}

// Choosing entry 0 leaves target_ filled, so going back to entry 1 restores the same member.
void ChatInput::selectEntry(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) {
        return;
    }
    selected_ = index;
    notifyGiftTarget();
}

ChatInput::Outcome ChatInput::sendChat(const ChatInputContent& content) {
    if (!chatEnabled_) {
        return Outcome::kDisabled;
    }
    // A box holding only pictures has no text but is still sent, so both counts must be 0.
    if (content.objectCount == 0 && content.textLength == 0) {
        return Outcome::kEmpty;
    }
    const ChatHtml html = buildChatHtml(content.rtf, content.objectValue);
    // Stored before the checks below, so a line that is then refused still sets the whisper choice
    // for the next flower.
    whisper_ = content.whisper;
    if (html.status == ChatHtml::kEmpty) {
        return Outcome::kEmpty;
    }
    if (html.status == ChatHtml::kTooLong) {
        platform::showMessageBox(kTooLongText, kPanelCaption, platform::kMbOk);
        return Outcome::kTooLong;
    }
    if (selected_ == 0 && whisper_) {
        platform::showMessageBox(kWhisperToAllText, kPanelCaption, platform::kMbOk);
        return Outcome::kWhisperToAll;
    }
    const std::optional<std::string> text = buildRoomData('A', html.html);
    if (!text) {
        return Outcome::kTooLong;  // not reached: the body limit is the chat limit
    }
    const int target = selected_ == 0 ? kTargetEverybody : target_.sessionId;
    channel_.sendData(
        *text, target,
        whisper_ ? parla::protocol::kDataKindWhisper : parla::protocol::kDataKindPublic);
    return Outcome::kSent;
}

ChatInput::Outcome ChatInput::sendFlower() {
    if (!chatEnabled_) {
        return Outcome::kDisabled;
    }
    // Unsigned 32-bit subtraction stays right when the tick wraps: from 4294967000 to 704 gives
    // 1000 ms. With no earlier flower there is no wait.
    const auto now = static_cast<std::uint32_t>(clock_.nowMs());
    if (lastFlowerTick_ && now - *lastFlowerTick_ < kFlowerIntervalMs) {
        return Outcome::kTooSoon;
    }
    if (selected_ != 1) {
        return Outcome::kNoTarget;
    }
    const std::string json =
        buildFlowerBody(FlowerParty{own_.nickname, own_.gid, own_.nickGid},
                        FlowerParty{target_.nickname, target_.gid, target_.nickGid});
    // The body is built in UTF-8 and converted here, because room data travels in the service code
    // page.
    if (const std::optional<std::string> text =
            buildRoomData('F', platform::utf8ToCodePage(json))) {
        channel_.sendData(
            *text, target_.sessionId,
            whisper_ ? parla::protocol::kDataKindWhisper : parla::protocol::kDataKindPublic);
    }
    // Tries refused above do not get here, so they do not restart the wait.
    lastFlowerTick_ = now;
    return Outcome::kSent;
}

}  // namespace parla::room::chat
