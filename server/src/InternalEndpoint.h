// The room server's internal HTTP endpoint, for the web back end only (it
// sends the shared secret): POST /internal/horn tells of a newly published
// horn. Served by two threads of its own; the callback runs on one of them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Log.h"
#include "platform/Worker.h"

namespace httplib {
class Server;
}

namespace parla::server {

inline constexpr const char* kHornPath = "/internal/horn";
inline constexpr std::size_t kMaxInternalBodyBytes = 4096;

// Compares without revealing where the texts differ.
bool sameSecret(std::string_view a, std::string_view b);

class InternalEndpoint {
  public:
    // secret must not be empty.
    InternalEndpoint(std::string secret, std::function<void()> onHorn, platform::Log& log);
    ~InternalEndpoint();  // stops serving
    InternalEndpoint(const InternalEndpoint&) = delete;
    InternalEndpoint& operator=(const InternalEndpoint&) = delete;

    // Binds (port 0: any free one) and starts serving; the bound port, or -1.
    int start(const std::string& host, int port);

  private:
    const std::string secret_;
    std::function<void()> onHorn_;
    platform::Log& log_;
    std::unique_ptr<httplib::Server> server_;
    platform::Worker thread_;
};

}  // namespace parla::server
