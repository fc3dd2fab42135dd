/*
 * Moves room messages between the session library and the rest of the program, with a fresh buffer
 * for each call and no state kept between calls.
 */
#include "room/chat/RoomDataChannel.h"

#include <vector>

#include "room/chat/RoomData.h"
#include "viewlib/ClarvoLib.h"

namespace parla::room::chat {

void ClarvoRoomDataChannel::sendData(std::string_view text, int target, int flag) {
    // An oversized text is dropped without a report. At most 1023 bytes pass, which with the NUL
    // fill 1024.
    if (text.size() >= kRoomDataBufferSize) {
        return;
    }
    const std::string copy(text);  // NUL-terminated, as the library expects
    ClarvoLib_SendData(copy.c_str(), static_cast<int>(copy.size()), target, flag);
}

std::optional<FetchedRoomData> ClarvoRoomDataChannel::fetchData() {
    std::vector<char> buffer(kFetchBufferSize, '\0');
    FetchedRoomData data;
    const int length = ClarvoLib_FetchData(buffer.data(), static_cast<int>(buffer.size()),
                                           &data.from, &data.to, &data.flag);
    if (length <= 0) {
        return std::nullopt;
    }
    // The library returns the text length; never trust it beyond the buffer.
    std::size_t size = static_cast<std::size_t>(length);
    if (size > buffer.size()) {
        size = buffer.size();
    }
    data.text.assign(buffer.data(), size);
    const std::size_t nul = data.text.find('\0');
    // The first NUL ends the text even if the reported length is larger: length 10 with a NUL at
    // index 4 gives four bytes.
    if (nul != std::string::npos) {
        data.text.resize(nul);
    }
    return data;
}

}  // namespace parla::room::chat
