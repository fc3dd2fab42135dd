/*
 * Runs a thread that reads one control frame after another and passes on the parsed message.
 * readOne() reads the fixed-size header, then as many body bytes as the header states, and either
 * appends room data to the queue or calls the session's handleMessage(), all on this thread. The
 * first failure ends the loop for good, and run() logs and reports it unless a stop was requested.
 */
#include "viewlib/session/ControlReceiver.h"

#include <array>
#include <cstring>

#include "protocol/Messages.h"
#include "viewlib/session/SessionClient.h"

namespace parla::viewlib {

using namespace parla::protocol;

namespace {
constexpr const char* kRecvError = "Recv Error";
constexpr const char* kInvalid = "Recv Pakcet invalid";
}  // namespace

void ControlReceiver::start() {
    worker_.start(
        "ctl-recv", [this] { run(); }, platform::ThreadPriority::kTimeCritical);
}

void ControlReceiver::run() {
    while (!worker_.stopRequested()) {
        const char* failure = readOne();
        if (failure != nullptr) {
            // A read that fails because the teardown closed the channel is no error.
            if (!worker_.stopRequested()) {
                if (std::strcmp(failure, kInvalid) == 0) {
                    session_.log().write(platform::Log::kError, kInvalid);
                } else {
                    session_.log().writef(platform::Log::kError, "Recv Error %d", readError_);
                }
                session_.reportError(ERR_CHANNEL);
            }
            return;
        }
    }
}

const char* ControlReceiver::readOne() {
    std::array<std::uint8_t, kMaxFrame> buffer;
    readError_ = 0;  // a frame that does not parse is no system error
    // A count other than the one asked for ends the reading, since the bytes after it could no
    // longer be matched to frame borders.
    if (channel_.recv(buffer.data(), static_cast<int>(kHeaderSize), &readError_) !=
        static_cast<int>(kHeaderSize)) {
        return kRecvError;
    }
    PacketHeader header;
    const Error headerError = decodeHeader({buffer.data(), kHeaderSize}, header);
    if (headerError != Error::kNone) {
        // Wrong markers or an impossible length: the channel is out of step.
        return kInvalid;
    }
    std::uint8_t* body = buffer.data() + kHeaderSize;
    if (header.length > 0 && channel_.recv(body, static_cast<int>(header.length), &readError_) !=
                                 static_cast<int>(header.length)) {
        return kRecvError;
    }
    Message message;
    if (parseMessage(header.type, {body, header.length}, message) != Error::kNone) {
        return kRecvError;
    }
    // Feeds the silence check in the session thread's loop, so a frame counts as activity once it
    // has parsed.
    session_.noteActivity();
    if (auto* data = std::get_if<Data>(&message)) {
        // The event follows the append, so a fetch from inside the callback finds the entry. When
        // the queue is full the entry is dropped and no event is raised.
        if (dataQueue_.append({data->from, data->to, data->kind, std::move(data->text)})) {
            SessionEvent event;
            fillEvent(event, EVT_DATA_READY, {});
            session_.raise(event);
        }
        return nullptr;
    }
    session_.handleMessage(message);
    return nullptr;
}

}  // namespace parla::viewlib
