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

namespace web {

std::unique_ptr<httplib::Server> makeGuardedHttpServer(int connectionsPerAddress,
                                                       std::chrono::seconds lifetime);

}  // namespace web
