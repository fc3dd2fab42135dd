// Reads the control channel: one frame at a time, parsed and handed to the
// session; received room data goes to its DataQueue. Owned by the SessionClient;
// its thread is the only reader of the control channel.
#pragma once

#include "viewlib/session/Channel.h"
#include "viewlib/session/DataQueue.h"

namespace parla::viewlib {

class SessionClient;

class ControlReceiver {
  public:
    ControlReceiver(SessionClient& session, Channel& channel)
        : session_(session), channel_(channel) {}

    void start();
    void requestStop() { worker_.requestStop(); }
    bool ended() const { return worker_.ended(); }
    void join() { worker_.join(); }
    DataQueue& dataQueue() { return dataQueue_; }

  private:
    void run();
    // Null after a good frame; otherwise which failure it was.
    const char* readOne();

    SessionClient& session_;
    Channel& channel_;
    DataQueue dataQueue_;
    int readError_ = 0;  // system error number of the last failed read
    platform::Worker worker_;
};

}  // namespace parla::viewlib
