/*
 * Sends real requests through PostForm to servers inside the test process and checks both ends:
 * what arrived and what the caller got back. TestServer listens on its own thread and its handlers
 * note each request in seen, under a mutex; a test posts first, then takes that mutex to read.
 * After a failure, PostFormLastError names the step that failed and a number. The TLS tests share
 * one set of certificates, made once before the first of them.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "LoopbackPort.h"
#include "room/app/PostForm.h"
#include "testsupport/TempDir.h"

namespace parla::room::test {

namespace {

// What the test server saw of the last request.
struct Seen {
    // Handlers write on the server's threads while the test reads on its own.
    std::mutex mutex;
    // Counts only requests that reached a handler, so a connection refused during the TLS
    // handshake leaves it unchanged.
    int count = 0;
    std::string method, path, body, contentType, userAgent;
    std::string target;  // the request line's target as sent
};

// An in-process HTTP or HTTPS server on a free loopback port.
class TestServer {
  public:
    // Takes over a plain or TLS server. Routes are registered before listening starts, and the
    // constructor normally returns only once the server is running, so a test can post at once.
    explicit TestServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
        server_->set_logger([](const httplib::Request&, const httplib::Response&) {});
        server_->Post("/check", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(R"({"RES":1})", "application/json");
        });
        server_->Post("/missing", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 404;
            res.set_content("<html><body>404 Not Found</body></html>", "text/html");
        });
        server_->Post("/empty", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 200;
        });
        server_->Post("/huge", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(std::string(room::kPostFormMaxAnswer + 1, 'x'), "text/plain");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() only works once the accept loop runs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Without the deadline, a server that never comes up would keep this loop going for ever.
        while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // stop() must come first, because join() waits for the listening loop to end. Without the
    // join, destroying a running std::thread would call std::terminate.
    ~TestServer() {
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }
    Seen seen;

  private:
    void record(const httplib::Request& req) {
        std::lock_guard lock(seen.mutex);
        ++seen.count;
        seen.method = req.method;
        seen.path = req.path;
        seen.body = req.body;
        seen.target = req.target;
        seen.contentType = req.get_header_value("Content-Type");
        seen.userAgent = req.get_header_value("User-Agent");
    }

    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
};

std::string url(const char* scheme, int port, const std::string& rest) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + rest;
}

std::optional<std::string> post(const std::string& u, const std::string& body,
                                const room::PostFormOptions& options = {}) {
    return room::PostForm(u, body.data(), body.size(), options);
}

TEST(PostForm, PostsTheFormToThePathWithoutTheQuery) {
    TestServer server(std::make_unique<httplib::Server>());
    const std::string body = R"(p={"GID":10001,"TOKEN":"t","ROOMID":1001})";
    const auto answer = post(url("http", server.port(), "/check?GID=1&x=2#frag"), body);
    ASSERT_TRUE(answer) << room::PostFormLastError();
    EXPECT_EQ(*answer, R"({"RES":1})");
    std::lock_guard lock(server.seen.mutex);
    EXPECT_EQ(server.seen.method, "POST");
    EXPECT_EQ(server.seen.path, "/check");
    // httplib strips the query from path by itself; target is what proves that "?GID=1&x=2" was
    // not sent.
    EXPECT_EQ(server.seen.target, "/check");
    EXPECT_EQ(server.seen.body, body);
    EXPECT_EQ(server.seen.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(server.seen.userAgent, "WinHTTP Example/1.0");
}

// Success says that an answer came, not that it was a good one: the status is not returned, so the
// caller must judge the body.
TEST(PostForm, AnyStatusWithABodyIsSuccess) {
    TestServer server(std::make_unique<httplib::Server>());
    const auto page = post(url("http", server.port(), "/missing"), "p={}");
    ASSERT_TRUE(page) << room::PostFormLastError();
    EXPECT_EQ(*page, "<html><body>404 Not Found</body></html>");
    const auto empty = post(url("http", server.port(), "/empty"), "p={}");
    ASSERT_TRUE(empty) << room::PostFormLastError();
    EXPECT_EQ(*empty, "");
}

TEST(PostForm, FailuresCarryTheTextOfTheFailingStep) {
    TestServer server(std::make_unique<httplib::Server>());
    struct Case {
        std::string url;
        const char* error;
    };
    // The order matters: the /huge row has to be last, because its text is expected again after
    // the loop. Its answer is refused whole, not cut to the limit. A lone FF byte is not valid
    // UTF-8 and fails in text conversion, while the 500-letter path fails when the address is
    // taken apart.
    const Case cases[] = {
        {url("http", freePort(), "/check"), "WinHttpSendRequest Failed.Error 7"},
        {"ftp://127.0.0.1/check", "Error 5 in WinHttpCrackUrl.\n"},
        {"no address at all", "Error 27 in WinHttpCrackUrl.\n"},
        {"http://127.0.0.1/" + std::string(500, 'a'), "Error 3 in WinHttpCrackUrl.\n"},
        {"http://127.0.0.1/\xFF", "Ascii2Wide Failed.Error 84"},
        {url("http", server.port(), "/huge"), "WinHttpReadData Failed.Error 23"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(post(c.url, "p={}")) << c.url;
        EXPECT_EQ(room::PostFormLastError(), c.error) << c.url.substr(0, 60);
    }
    // A successful post leaves the last error alone.
    ASSERT_TRUE(post(url("http", server.port(), "/check"), "p={}"));
    // The old text survives, so only the returned optional tells whether a post worked.
    EXPECT_EQ(room::PostFormLastError(), "WinHttpReadData Failed.Error 23");
}

// A bare socket plays the server, because TestServer's handlers always answer. Connecting and
// sending succeed here, so the failure is reported for the receiving step, not for sending as with
// a closed port.
TEST(PostForm, ConnectionClosedWithoutAnswerFailsAtTheResponse) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the system pick a free one; getsockname below reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening before the thread starts lets the client connect even if accept has not been
    // called yet.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread peer([fd] {
        const int c = ::accept(fd, nullptr, nullptr);
        // The request is read because closing with unread data can reset the connection on Linux,
        // which could change the error.
        char buf[4096];
        // Read the request head, then hang up without a word.
        (void)::recv(c, buf, sizeof buf, 0);
        ::close(c);
    });
    EXPECT_FALSE(post(url("http", ntohs(addr.sin_port), "/check"), "p={}"));
    peer.join();
    ::close(fd);
    EXPECT_EQ(room::PostFormLastError(), "WinHttpReceiveResponse Failed.Error 52");
}

// Certificates made for the test run: a CA, a server certificate for
// 127.0.0.1 signed by it, one for another name, and a self-signed one.
class PostFormTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir("postform-tls");
        const std::string d = dir_->path();
        // -nodes leaves the keys without a passphrase, so the server can load them unattended.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        // The && chain stops at the first failing command, so the exit status covers them all.
        const std::string script =
            "cd '" + d + "' && " + "openssl req -x509" + ec +
            "-keyout ca.key -out ca.crt -days 2 -subj '/CN=Parla Test CA'" +
            " -addext basicConstraints=critical,CA:TRUE" +
            " -addext keyUsage=critical,keyCertSign,cRLSign && " + "openssl req" + ec +
            "-keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && " +
            "printf 'subjectAltName=IP:127.0.0.1\\n' > srv.ext && " +
            "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial" +
            " -out srv.crt -days 2 -extfile srv.ext && " + "openssl req" + ec +
            "-keyout other.key -out other.csr -subj /CN=other.example && " +
            "printf 'subjectAltName=DNS:other.example\\n' > other.ext && " +
            "openssl x509 -req -in other.csr -CA ca.crt -CAkey ca.key -CAcreateserial" +
            " -out other.crt -days 2 -extfile other.ext && " + "openssl req -x509" + ec +
            "-keyout self.key -out self.crt -days 2" +
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1" + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const char* name) { return dir_->file(name); }
    static std::unique_ptr<httplib::Server> tlsServer(const char* cert, const char* key) {
        return std::make_unique<httplib::SSLServer>(file(cert).c_str(), file(key).c_str());
    }

    // Static, because the suite set-up runs without a test object and each test gets a new one.
    static testsupport::TempDir* dir_;
};
testsupport::TempDir* PostFormTls::dir_ = nullptr;

TEST_F(PostFormTls, TrustedCertificateIsAccepted) {
    TestServer server(tlsServer("srv.crt", "srv.key"));
    room::PostFormOptions options;
    options.caFile = file("ca.crt");
    const auto answer = post(url("https", server.port(), "/check?q=1"), "p={\"A\":1}", options);
    ASSERT_TRUE(answer) << room::PostFormLastError();
    EXPECT_EQ(*answer, R"({"RES":1})");
    std::lock_guard lock(server.seen.mutex);
    EXPECT_EQ(server.seen.target, "/check");
    EXPECT_EQ(server.seen.body, "p={\"A\":1}");
}

TEST_F(PostFormTls, UntrustedOrMisnamedCertificateIsRefused) {
    room::PostFormOptions withCa;
    withCa.caFile = file("ca.crt");
    {
        // Self-signed: not trusted, neither with the test CA nor with the system's.
        TestServer server(tlsServer("self.crt", "self.key"));
        for (const auto& options : {withCa, room::PostFormOptions{}}) {
            EXPECT_FALSE(post(url("https", server.port(), "/check"), "p={}", options));
            EXPECT_EQ(room::PostFormLastError(), "WinHttpSendRequest Failed.Error 60");
        }
        std::lock_guard lock(server.seen.mutex);
        EXPECT_EQ(server.seen.count, 0);
    }
    {
        // Signed by the trusted CA, but for another name.
        TestServer server(tlsServer("other.crt", "other.key"));
        EXPECT_FALSE(post(url("https", server.port(), "/check"), "p={}", withCa));
        // The same text as for an untrusted signer, so it does not tell the two causes apart.
        EXPECT_EQ(room::PostFormLastError(), "WinHttpSendRequest Failed.Error 60");
        std::lock_guard lock(server.seen.mutex);
        EXPECT_EQ(server.seen.count, 0);
    }
}

// The URL asks for https but the server speaks plain HTTP: the handshake fails, and PostForm must
// not retry without TLS, which would expose the token.
TEST_F(PostFormTls, HttpsIsNeverSentInTheClear) {
    TestServer plain(std::make_unique<httplib::Server>());
    room::PostFormOptions withCa;
    withCa.caFile = file("ca.crt");
    EXPECT_FALSE(post(url("https", plain.port(), "/check"), "p={\"TOKEN\":\"secret\"}", withCa));
    EXPECT_EQ(room::PostFormLastError(), "WinHttpSendRequest Failed.Error 35");
    std::lock_guard lock(plain.seen.mutex);
    EXPECT_EQ(plain.seen.count, 0);
}

}  // namespace

}  // namespace parla::room::test
