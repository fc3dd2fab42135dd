// The room client's HTTP form post: one synchronous POST of a form-encoded body
// to a web service; the answer body is the result. Used for the room check,
// the consume requests and the user-action records.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace parla::room {

struct PostFormOptions {
    // Certificate authorities for "https" addresses; empty: the system's.
    std::string caFile;
    long connectTimeoutSeconds = 60;
    // A transfer that moves no byte for this long fails.
    long stallTimeoutSeconds = 30;
};

// Limits of the addresses the poster accepts.
inline constexpr std::size_t kPostFormMaxUrl = 499;
inline constexpr std::size_t kPostFormMaxHostOrPath = 255;
// Answers beyond this size fail (reading step).
inline constexpr std::size_t kPostFormMaxAnswer = 8 << 20;

// Posts `body` ("p=" + JSON, built by the caller) to `url` with the content type
// "application/x-www-form-urlencoded". The query part of the URL is not sent.
// "http" goes in the clear; "https" over TLS with the server's certificate and
// name checked. Any answer with a status line counts, whatever the status;
// redirects are not followed. On failure returns nothing and sets the poster's
// last error text.
std::optional<std::string> PostForm(std::string_view url, const char* body, std::size_t length,
                                    const PostFormOptions& options = {});

// The text of the last failed post; a successful post leaves it alone.
std::string PostFormLastError();

}  // namespace parla::room
