// The HTTP server with limits against slow and greedy clients: at most a
// number of open connections per address (more are closed at once), and a
// longest lifetime per connection, after which a watchdog cuts it (a client
// that sends one byte now and then holds a request thread no longer).
#pragma once

#include <chrono>
#include <memory>

namespace httplib {
class Server;
}

namespace parla::web {

std::unique_ptr<httplib::Server> makeGuardedHttpServer(int connectionsPerAddress,
                                                       std::chrono::seconds lifetime);

// The library listens with a backlog of 5: a burst of connections (most of them to be refused
// at once) then leaves honest ones waiting for the kernel's retries. Raises the backlog of the
// process's listening socket on `port`.
void raiseListenBacklog(int port, int backlog);

}  // namespace parla::web
