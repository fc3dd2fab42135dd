/*
 * Sends one form-encoded POST through libcurl and blocks until the whole answer is in. PostForm
 * checks and trims the address with curl's URL parser, sets up the transfer in stages and runs it,
 * while onHeader and onBody collect the result in a Transfer on its stack. A stage that fails
 * stores its own text through setError and ends the call without a value. That text is one string
 * for the whole process, so a caller on one thread can read the failure of a post on another.
 */
#include "room/app/PostForm.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/CodePage.h"

namespace parla::room {

namespace {

std::mutex gErrorMutex;
std::string gLastError;  // guarded by gErrorMutex

// The format must take exactly one unsigned value. The text is formatted before the lock is taken,
// and anything past 127 characters is cut off.
void setError(const char* format, unsigned code) {
    char text[128];
    std::snprintf(text, sizeof text, format, code);
    std::lock_guard lock(gErrorMutex);
    gLastError = text;
}

// curl's global set-up has to be finished before any other curl call; with call_once, threads that
// post for the first time together wait for the one that runs it.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    std::string answer;
    bool gotStatusLine = false;
    bool tooBig = false;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The header data is not zero-terminated, so the length is tested before the first five bytes
    // are compared.
    if (n >= 5 && std::string_view(data, 5) == "HTTP/") {
        t->gotStatusLine = true;
    }
    return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The sum may reach 8388608 bytes: with 8388600 stored, a piece of 8 is kept and a piece of 9
    // is refused. Returning 0 for a piece that is not empty makes curl abort the transfer.
    if (t->answer.size() + n > kPostFormMaxAnswer) {
        t->tooBig = true;
        return 0;
    }
    t->answer.append(data, n);
    return n;
}

// Owns the header list together with the handle, because curl keeps only a pointer to the list; it
// must live until the transfer is over. Each early return in PostForm relies on this destructor.
struct CurlHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        if (h != nullptr) {
            curl_easy_cleanup(h);
        }
    }
};

struct UrlHandle {
    CURLU* u = curl_url();
    ~UrlHandle() { curl_url_cleanup(u); }
};

// Copies the part and frees curl's own allocation. A part that is absent and a call that fails
// both come back as an empty string.
std::string urlPart(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return {};
    }
    std::string out(text);
    curl_free(text);
    return out;
}

// Errors of the transfer itself, by the step of the original request sequence
// they stand for: before a status line arrived the request was not sent or not
// answered; after it, the body could not be read.
void setTransferError(CURLcode rc, const Transfer& t) {
    const auto code = static_cast<unsigned>(rc);
    if (t.gotStatusLine) {
        setError("WinHttpReadData Failed.Error %u", code);
        return;
    }
    // Here the connection failed before a status line. An empty reply (52) is reported as a
    // receive failure, while a refused connection (7) falls to the default and is reported as a
    // send failure.
    switch (rc) {
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
            setError("WinHttpReceiveResponse Failed.Error %u", code);
            break;
        default:
            setError("WinHttpSendRequest Failed.Error %u", code);
            break;
    }
}

}  // namespace

std::string PostFormLastError() {
    std::lock_guard lock(gErrorMutex);
    return gLastError;
}

std::optional<std::string> PostForm(std::string_view url, const char* body, std::size_t length,
                                    const PostFormOptions& options) {
    globalInit();
    // In-process texts are UTF-8 already; an address that is not is refused.
    if (!platform::isValidUtf8(url) || url.find('\0') != std::string_view::npos) {
        setError("Ascii2Wide Failed.Error %u", EILSEQ);
        return std::nullopt;
    }
    if (url.size() > kPostFormMaxUrl) {
        setError("Error %u in WinHttpCrackUrl.\n", CURLUE_MALFORMED_INPUT);
        return std::nullopt;
    }
    UrlHandle parsed;
    if (parsed.u == nullptr) {
        setError("Error %u in WinHttpCrackUrl.\n", CURLUE_OUT_OF_MEMORY);
        return std::nullopt;
    }
    // curl needs a zero-terminated string, which a view does not promise. Zero bytes inside the
    // address were refused above, so c_str() covers all of it.
    const std::string urlText(url);
    if (const CURLUcode uc = curl_url_set(parsed.u, CURLUPART_URL, urlText.c_str(), 0);
        uc != CURLUE_OK) {
        setError("Error %u in WinHttpCrackUrl.\n", uc);
        return std::nullopt;
    }
    const std::string scheme = urlPart(parsed.u, CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https") {
        setError("Error %u in WinHttpCrackUrl.\n", CURLUE_UNSUPPORTED_SCHEME);
        return std::nullopt;
    }
    // Both limits count bytes. A query counts towards the limit of the whole address but not
    // towards the path's.
    if (urlPart(parsed.u, CURLUPART_HOST).size() > kPostFormMaxHostOrPath ||
        urlPart(parsed.u, CURLUPART_PATH).size() > kPostFormMaxHostOrPath) {
        setError("Error %u in WinHttpCrackUrl.\n", CURLUE_MALFORMED_INPUT);
        return std::nullopt;
    }
    // Scheme, host, port and path only: no query, fragment or credentials.
    curl_url_set(parsed.u, CURLUPART_QUERY, nullptr, 0);
    // A null value removes the part, so an address ending in "/a?x=1#top" is rebuilt below ending
    // in "/a".
    curl_url_set(parsed.u, CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(parsed.u, CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed.u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(parsed.u, CURLUPART_OPTIONS, nullptr, 0);
    const std::string target = urlPart(parsed.u, CURLUPART_URL);

    CurlHandle c;
    if (c.h == nullptr) {
        setError("WinHttpOpen Failed.Error %u", CURLE_FAILED_INIT);
        return std::nullopt;
    }
    CURLcode rc = CURLE_OK;
    // After the first failure rc stays set and later options are skipped, so one check at the end
    // of a stage covers all its options and reports the first error.
    auto opt = [&](CURLoption o, auto value) {
        if (rc == CURLE_OK) {
            rc = curl_easy_setopt(c.h, o, value);
        }
    };
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_USERAGENT, "WinHTTP Example/1.0");
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    if (rc != CURLE_OK) {
        setError("WinHttpOpen Failed.Error %u", static_cast<unsigned>(rc));
        return std::nullopt;
    }
    opt(CURLOPT_URL, target.c_str());
    opt(CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
    // Less than one byte per second over the stall time ends the transfer. There is no limit on
    // the total time, so a slow answer that keeps moving may take longer.
    opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
    opt(CURLOPT_LOW_SPEED_TIME, options.stallTimeoutSeconds);
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) {
        opt(CURLOPT_CAINFO, options.caFile.c_str());
    }
    if (rc != CURLE_OK) {
        setError("WinHttpConnect Failed.Error %u", static_cast<unsigned>(rc));
        return std::nullopt;
    }
    // "Expect:" without a value removes the header curl may add to larger posts, so the body goes
    // out without waiting for an interim answer.
    for (const char* h : {"Content-Type: application/x-www-form-urlencoded",
                          "Cache-Control: no-cache", "Pragma: no-cache", "Expect:"}) {
        // A failed append returns null and leaves the old list intact; keeping the result apart
        // lets the destructor still free that list.
        curl_slist* next = curl_slist_append(c.headers, h);
        if (next == nullptr) {
            setError("WinHttpOpenRequest Failed.Error %u", CURLE_OUT_OF_MEMORY);
            return std::nullopt;
        }
        c.headers = next;
    }
    Transfer t;
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_HTTPHEADER, c.headers);
    // curl does not copy the body, so the caller's buffer must stay valid until PostForm returns.
    // A null body is sent as an empty one, since null here would make curl ask a read callback for
    // the data.
    opt(CURLOPT_POSTFIELDS, body != nullptr ? body : "");
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body != nullptr ? length : 0));
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    opt(CURLOPT_HEADERFUNCTION, &onHeader);
    opt(CURLOPT_HEADERDATA, &t);
    opt(CURLOPT_WRITEFUNCTION, &onBody);
    opt(CURLOPT_WRITEDATA, &t);
    if (rc != CURLE_OK) {
        setError("WinHttpOpenRequest Failed.Error %u", static_cast<unsigned>(rc));
        return std::nullopt;
    }
    rc = curl_easy_perform(c.h);
    if (rc != CURLE_OK) {
        setTransferError(t.tooBig ? CURLE_WRITE_ERROR : rc, t);
        return std::nullopt;
    }
    return std::move(t.answer);
}

}  // namespace parla::room
