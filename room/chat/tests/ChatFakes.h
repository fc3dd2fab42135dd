// Stand-ins for the room window's parts that the chat logic talks to: recording views, a member
// directory and a recording session channel.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "room/chat/ChatDisplay.h"
#include "room/chat/RoomDataChannel.h"

namespace parla::room::chat::test {

// An absent text means the function was called without an argument, which is not equal to a call
// with an empty string.
struct ScriptCall {
    chat::ChatView view;
    std::string function;
    std::optional<std::string> text;
    bool operator==(const ScriptCall&) const = default;
};

// Tests steer it through busy and failing and read calls afterwards; a view in neither set is
// ready and succeeds.
class RecordingViews final : public chat::ChatViews {
  public:
    bool isBusy(chat::ChatView view) const override { return busy.count(view) != 0; }
    bool CallScript(chat::ChatView view, std::string_view function,
                    std::optional<std::string_view> text) override {
        // Recorded before the result is decided, so failed calls are listed too. The views are
        // copied into strings because the caller's buffers may not outlive the call.
        calls.push_back({view, std::string(function),
                         text ? std::optional<std::string>(std::string(*text)) : std::nullopt});
        return failing.count(view) == 0;
    }
    std::set<chat::ChatView> busy;
    std::set<chat::ChatView> failing;
    std::vector<ScriptCall> calls;
};

class Directory final : public chat::ChatMemberDirectory {
  public:
    std::optional<chat::ChatMember> memberBySession(int sessionId) const override {
        const auto it = members.find(sessionId);
        if (it == members.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    // Keyed by session id, not by the number stored in the member; an id that was not added counts
    // as unknown.
    std::map<int, chat::ChatMember> members;
};

struct Sent {
    std::string text;
    int target = 0;
    int flag = 0;
    bool operator==(const Sent&) const = default;
};

class RecordingChannel final : public chat::RoomDataChannel {
  public:
    void sendData(std::string_view text, int target, int flag) override {
        sent.push_back({std::string(text), target, flag});
    }
    // Hands out the queued data oldest first, removing each entry, and returns nullopt once
    // nothing is left.
    std::optional<chat::FetchedRoomData> fetchData() override {
        if (incoming.empty()) {
            return std::nullopt;
        }
        chat::FetchedRoomData data = incoming.front();
        incoming.pop_front();
        return data;
    }
    std::vector<Sent> sent;
    std::deque<chat::FetchedRoomData> incoming;
};

}  // namespace parla::room::chat::test
