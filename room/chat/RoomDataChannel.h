// Where room data messages go out and come in: the session library in the program
// (ClarvoRoomDataChannel), something else in tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parla::room::chat {

struct FetchedRoomData {
    std::string text;  // kind letter + body, in the service code page
    int from = 0;      // the sender's session id
    int to = 0;        // the target's session id; 0 or less: everybody, -1: nobody in particular
    int flag = 0;      // the message flag (chat: whisper)
};

// GUI thread only.
class RoomDataChannel {
  public:
    virtual ~RoomDataChannel() = default;
    // Sends text (kind letter + body); the result is not relied on.
    virtual void sendData(std::string_view text, int target, int flag) = 0;
    // The oldest arrived message, or nothing when none is waiting.
    virtual std::optional<FetchedRoomData> fetchData() = 0;
};

// The session library's ClarvoLib_SendData and ClarvoLib_FetchData (with a buffer of
// kFetchBufferSize bytes).
class ClarvoRoomDataChannel final : public RoomDataChannel {
  public:
    void sendData(std::string_view text, int target, int flag) override;
    std::optional<FetchedRoomData> fetchData() override;
};

}  // namespace parla::room::chat
