#include "viewlib/session/ControlReceiver.h"

#include <array>
#include <cerrno>

#include "viewlib/protocol/Messages.h"
#include "viewlib/session/SessionClient.h"

namespace parla::viewlib {

using namespace parla::protocol;

void ControlReceiver::start() {
    worker_.start("ctl-recv", true, [this] { run(); });
}

void ControlReceiver::run() {
    while (!worker_.stopRequested()) {
        if (!readOne()) {
            if (!worker_.stopRequested()) {
                session_.reportError(ERR_CHANNEL);
            }
            return;
        }
    }
}

bool ControlReceiver::readOne() {
    std::array<std::uint8_t, kMaxFrame> buffer;
    if (channel_.recv(buffer.data(), static_cast<int>(kHeaderSize)) !=
        static_cast<int>(kHeaderSize)) {
        session_.log().writef(platform::Log::kError, "Recv Error %d", errno);
        return false;
    }
    PacketHeader header;
    const Error headerError = decodeHeader({buffer.data(), kHeaderSize}, header);
    if (headerError != Error::kNone) {
        // Wrong markers or an impossible length: the channel is out of step.
        session_.log().write(platform::Log::kError, "Recv Pakcet invalid");
        return false;
    }
    std::uint8_t* body = buffer.data() + kHeaderSize;
    if (header.length > 0 &&
        channel_.recv(body, static_cast<int>(header.length)) != static_cast<int>(header.length)) {
        session_.log().writef(platform::Log::kError, "Recv Error %d", errno);
        return false;
    }
    Message message;
    if (parseMessage(header.type, {body, header.length}, message) != Error::kNone) {
        session_.log().writef(platform::Log::kError, "Recv Error %d", errno);
        return false;
    }
    session_.noteActivity();
    if (auto* data = std::get_if<Data>(&message)) {
        if (dataQueue_.append({data->from, data->to, data->kind, std::move(data->text)})) {
            SessionEvent event;
            fillEvent(event, EVT_DATA_READY, {});
            session_.raise(event);
        }
        return true;
    }
    session_.handleMessage(message);
    return true;
}

}  // namespace parla::viewlib
