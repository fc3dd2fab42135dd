// Several real room servers registered with one real parla-webd: rooms spread
// over them, horns reach every server's rooms, member counts come from each,
// and the rooms of a server that stops move to the others.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <set>

#include "platform/Base64.h"
#include "server/src/Hub.h"
#include "server/tests/Harness.h"
#include "web/tests/WebdProcess.h"

namespace parla::server::test {
namespace {

using nlohmann::json;

constexpr const char* kSecret = "cluster-test-secret-9f";
constexpr int kServers = 3;
constexpr int kRooms = 30;
constexpr int kFirstRoom = 2001;
constexpr int kAlice = 10001;
constexpr int kBob = 10002;

struct Check {
    int port = 0;  // the room server the check names; 0: refused
    std::string ticket;
};

class ClusterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        webd_ = std::make_unique<web::test::WebdProcess>(std::vector<std::string>{
            std::string("verify-secret = ") + kSecret, "server-timeout-ms = 1500",
            "seed-rooms = " + std::to_string(kRooms)});
        ASSERT_TRUE(webd_->running());
        for (int i = 0; i < kServers; ++i) {
            auto r = std::make_unique<RoomdProcess>();
            ASSERT_TRUE(r->start({"verify-url = " + webd_->baseUrl() + "/internal/verify",
                                  std::string("verify-secret = ") + kSecret, "register-ms = 250",
                                  "internal-port = 0", "room-report-ms = 250"}));
            servers_.push_back(std::move(r));
        }
        for (auto& r : servers_) {
            ASSERT_TRUE(waitUntil([&] {
                return r->log().find("registered with the web back end") != std::string::npos;
            })) << r->log();
        }
        token_ = webd_->login("alice", "alice123");
        ASSERT_FALSE(token_.empty());
    }

    Check check(int roomId, int gid = kAlice, const std::string* token = nullptr) {
        auto a = webd_->postJson(
            "/service/check",
            {{"GID", gid}, {"TOKEN", token != nullptr ? *token : token_}, {"ROOMID", roomId}});
        json j = a.json();
        if (j.value("RES", 0) != 1) {
            return {};
        }
        auto ip = platform::base64Decode(j["ROOMPARA"].value("SERVERIP", ""));
        EXPECT_EQ(ip.value_or(""), "127.0.0.1");
        return Check{j["ROOMPARA"].value("SERVERPORT", 0), j.value("TICKET", "")};
    }

    int serverIndex(int port) const {
        for (int i = 0; i < static_cast<int>(servers_.size()); ++i) {
            if (servers_[i]->port() == port) {
                return i;
            }
        }
        return -1;
    }

    int membersOf(int roomId) {
        json rooms = webd_->get("/lobby/rooms").json();
        for (const json& r : rooms["ROOMS"]) {
            if (r["ROOMID"] == roomId) {
                return r.value("MEMBERS", -1);
            }
        }
        return -1;
    }

    std::unique_ptr<web::test::WebdProcess> webd_;
    std::vector<std::unique_ptr<RoomdProcess>> servers_;
    std::string token_;
};

TEST_F(ClusterTest, RoomsSpreadOverTheServersAndStayWithTheirServer) {
    std::map<int, int> roomsPerServer;
    std::map<int, int> serverOfRoom;
    for (int room = kFirstRoom; room < kFirstRoom + kRooms; ++room) {
        Check c = check(room);
        const int index = serverIndex(c.port);
        ASSERT_GE(index, 0) << "room " << room << " sent to port " << c.port;
        ++roomsPerServer[index];
        serverOfRoom[room] = c.port;
    }
    for (int i = 0; i < kServers; ++i) {
        EXPECT_EQ(roomsPerServer[i], kRooms / kServers) << "server " << i;
    }
    // A second round of checks finds every room where it was.
    for (const auto& [room, port] : serverOfRoom) {
        EXPECT_EQ(check(room).port, port) << "room " << room;
    }
}

TEST_F(ClusterTest, HornsReachTheRoomsOfEveryServerAndCountsComeFromEach) {
    // One member in a room of each server, logged in with the check's ticket.
    std::vector<std::unique_ptr<RawClient>> clients(kServers);
    std::vector<int> roomOf(kServers, 0);
    for (int room = kFirstRoom; room < kFirstRoom + kRooms; ++room) {
        Check c = check(room);
        const int index = serverIndex(c.port);
        ASSERT_GE(index, 0);
        if (clients[index]) {
            continue;
        }
        auto x = std::make_unique<RawClient>();
        ASSERT_TRUE(x->connect(c.port));
        ASSERT_TRUE(
            x->login(room, kAlice, 0, "300;300;300", nullptr, proto::kProtocolVersion, c.ticket))
            << "room " << room;
        clients[index] = std::move(x);
        roomOf[index] = room;
    }
    for (int i = 0; i < kServers; ++i) {
        ASSERT_TRUE(clients[i]) << "no room on server " << i;
        EXPECT_TRUE(waitUntil([&] { return membersOf(roomOf[i]) == 1; }))
            << "room " << roomOf[i] << " of server " << i;
    }

    // The internal endpoint takes the back end's word only: without the secret nothing is
    // announced.
    const std::string log = servers_[1]->log();
    const std::string mark = "internal endpoint on 127.0.0.1:";
    const auto at = log.find(mark);
    ASSERT_NE(at, std::string::npos) << log;
    const int internalPort = std::atoi(log.c_str() + at + mark.size());
    for (const char* secret : {"", "not-the-secret"}) {
        std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
        if (*secret != '\0') {
            headers["X-Parla-Secret"] = secret;
        }
        auto a = web::test::httpRequest(internalPort, "POST", "/internal/horn", "{}", headers);
        EXPECT_EQ(a.status, 403) << secret;
    }

    auto horn = webd_->postJson(
        "/service/consume",
        {{"CONSUMETYPE", 10},
         {"GID", kAlice},
         {"TOKEN", token_},
         {"TOGID", 0},
         {"OBJ", {{"MSG", platform::base64Encode("hello everybody")}, {"ROOMID", roomOf[0]}}}});
    ASSERT_EQ(horn.json().value("RES", 0), 1) << horn.body;
    for (int i = 0; i < kServers; ++i) {
        auto d = clients[i]->waitFor<proto::Data>(
            [](const proto::Data& m) { return m.text == "D"; }, 5000);
        ASSERT_TRUE(d) << "no horn notice on server " << i;
        EXPECT_EQ(d->from, 0);
        EXPECT_EQ(d->to, -1);
        // One notice per horn: the refused posts above announced nothing.
        EXPECT_FALSE(clients[i]->waitFor<proto::Data>(
            [](const proto::Data& m) { return m.text == "D"; }, 300))
            << "server " << i;
    }
}

// One room, one server: a room check's ticket opens the room on the server the check named,
// and on no other (registered or not).
TEST_F(ClusterTest, ATicketOpensItsRoomOnlyOnTheServerOfTheRoom) {
    Check c = check(kFirstRoom);
    const int home = serverIndex(c.port);
    ASSERT_GE(home, 0);
    RoomdProcess unregistered;
    ASSERT_TRUE(unregistered.start({"verify-url = " + webd_->baseUrl() + "/internal/verify",
                                    std::string("verify-secret = ") + kSecret}));
    struct Case {
        const char* name;
        int port;
    };
    const Case wrong[] = {
        {"another registered server", servers_[(home + 1) % kServers]->port()},
        {"a server that did not register", unregistered.port()},
    };
    for (const Case& w : wrong) {
        SCOPED_TRACE(w.name);
        RawClient x;
        ASSERT_TRUE(x.connect(w.port));
        proto::LoginAck ack;
        EXPECT_FALSE(
            x.login(kFirstRoom, kAlice, 0, "300;300;300", &ack, proto::kProtocolVersion, c.ticket));
        EXPECT_EQ(ack.loginAck, 0);
        EXPECT_EQ(ack.reason, kRefuseNotVerified);
    }
    EXPECT_NE(
        readFile(webd_->folder() + "/webd.log").find("the room is served by another room server"),
        std::string::npos);
    // The refusals did not use the ticket up: it opens the room on its own server.
    RawClient member;
    ASSERT_TRUE(member.connect(c.port));
    EXPECT_TRUE(member.login(kFirstRoom, kAlice, 0, "300;300;300", nullptr, proto::kProtocolVersion,
                             c.ticket));
    EXPECT_EQ(check(kFirstRoom).port, c.port);
}

TEST_F(ClusterTest, TheRoomsOfAStoppedServerMoveToTheOthers) {
    // Every room gets its server; the first server's rooms are the ones to move.
    std::map<int, int> serverOfRoom;
    for (int room = kFirstRoom; room < kFirstRoom + kRooms; ++room) {
        serverOfRoom[room] = check(room).port;
    }
    const int gonePort = servers_[0]->port();
    int movedRoom = 0;
    for (const auto& [room, port] : serverOfRoom) {
        if (port == gonePort) {
            movedRoom = room;
            break;
        }
    }
    ASSERT_NE(movedRoom, 0);
    Check first = check(movedRoom);
    ASSERT_EQ(first.port, gonePort);
    const std::string bobToken = webd_->login("bob", "bob123");
    Check spare = check(movedRoom, kBob, &bobToken);
    ASSERT_EQ(spare.port, gonePort);
    RawClient member;
    ASSERT_TRUE(member.connect(first.port));
    ASSERT_TRUE(member.login(movedRoom, kAlice, 0, "300;300;300", nullptr, proto::kProtocolVersion,
                             first.ticket));
    ASSERT_TRUE(waitUntil([&] { return membersOf(movedRoom) == 1; }));

    ASSERT_EQ(::kill(servers_[0]->pid(), SIGKILL), 0);
    EXPECT_TRUE(member.waitClosed(5000));
    servers_[0]->stop();
    // Once the gone server's counts stop counting it is gone for the registry as well: a ticket
    // of the room, taken before, lets a live server take the room over, and the checks follow.
    ASSERT_TRUE(waitUntil([&] { return membersOf(movedRoom) == 0; }, 10000));
    RawClient bob;
    ASSERT_TRUE(bob.connect(servers_[1]->port()));
    EXPECT_TRUE(bob.login(movedRoom, kBob, 0, "300;300;300", nullptr, proto::kProtocolVersion,
                          spare.ticket));
    EXPECT_EQ(check(movedRoom).port, servers_[1]->port());

    // Once its heartbeats are missed, the check sends the member to a live server.
    Check again;
    ASSERT_TRUE(waitUntil(
        [&] {
            again = check(movedRoom);
            return again.port != gonePort;
        },
        10000));
    EXPECT_GE(serverIndex(again.port), 1);
    RawClient back;
    ASSERT_TRUE(back.connect(again.port));
    EXPECT_TRUE(back.login(movedRoom, kAlice, 0, "300;300;300", nullptr, proto::kProtocolVersion,
                           again.ticket));
    // The gone server's count no longer counts; the new one's does.
    EXPECT_TRUE(waitUntil([&] { return membersOf(movedRoom) == 2; }));
    // Rooms of the live servers stayed where they were.
    for (const auto& [room, port] : serverOfRoom) {
        if (port != gonePort) {
            EXPECT_EQ(check(room).port, port) << "room " << room;
        }
    }
}

// A server that stops answering for a while (here: stopped with SIGSTOP) is taken for gone and
// its room moves on; when it comes back, it lets go of the members it still has there, whose
// clients then take a new check: the room is not left split over two servers.
TEST_F(ClusterTest, AServerBackFromBeingGoneLetsGoOfTheRoomsThatMoved) {
    int room = 0;
    Check first;
    for (int r = kFirstRoom; r < kFirstRoom + kRooms && room == 0; ++r) {
        first = check(r);
        if (first.port == servers_[0]->port()) {
            room = r;
        }
    }
    ASSERT_NE(room, 0);
    RawClient member;
    ASSERT_TRUE(member.connect(first.port));
    ASSERT_TRUE(member.login(room, kAlice, 0, "300;300;300", nullptr, proto::kProtocolVersion,
                             first.ticket));
    ASSERT_TRUE(waitUntil([&] { return membersOf(room) == 1; }));

    ASSERT_EQ(::kill(servers_[0]->pid(), SIGSTOP), 0);
    ASSERT_TRUE(waitUntil([&] { return membersOf(room) == 0; }, 10000));
    const std::string bobToken = webd_->login("bob", "bob123");
    Check moved = check(room, kBob, &bobToken);
    ASSERT_GE(serverIndex(moved.port), 1);
    RawClient bob;
    ASSERT_TRUE(bob.connect(moved.port));
    ASSERT_TRUE(
        bob.login(room, kBob, 0, "300;300;300", nullptr, proto::kProtocolVersion, moved.ticket));
    ASSERT_EQ(::kill(servers_[0]->pid(), SIGCONT), 0);

    EXPECT_TRUE(member.waitClosed(10000));
    EXPECT_TRUE(waitUntil([&] {
        return servers_[0]->log().find("the room is served by another server now") !=
               std::string::npos;
    }));
    EXPECT_EQ(check(room).port, moved.port);
    // The room's one member is the one on its new server.
    EXPECT_TRUE(waitUntil([&] { return membersOf(room) == 1; }));
}

TEST(ClusterRegistration, HeartbeatsAreRefusedWithoutTheSecretOrWithABadAddress) {
    web::test::WebdProcess webd({std::string("verify-secret = ") + kSecret,
                                 "room-server-hosts = rooms.example, 127.0.0.9"});
    ASSERT_TRUE(webd.running());
    struct Case {
        const char* name;
        const char* secret;  // null: no header
        json body;
        int status;
        const char* from = "127.0.0.1";
    };
    const Case cases[] = {
        {"good", kSecret, {{"HOST", "127.0.0.1"}, {"PORT", 9100}}, 200},
        {"no secret", nullptr, {{"HOST", "127.0.0.1"}, {"PORT", 9100}}, 403},
        {"wrong secret", "guess", {{"HOST", "127.0.0.1"}, {"PORT", 9100}}, 403},
        {"no host", kSecret, {{"PORT", 9100}}, 400},
        {"host with a blank", kSecret, {{"HOST", "a b"}, {"PORT", 9100}}, 400},
        {"host with a slash", kSecret, {{"HOST", "evil/x"}, {"PORT", 9100}}, 400},
        {"port 0", kSecret, {{"HOST", "127.0.0.1"}, {"PORT", 0}}, 400},
        {"port too big", kSecret, {{"HOST", "127.0.0.1"}, {"PORT", 70000}}, 400},
        {"internal port negative",
         kSecret,
         {{"HOST", "127.0.0.1"}, {"PORT", 9100}, {"INTERNALPORT", -1}},
         400},
        {"capacity a text",
         kSecret,
         {{"HOST", "127.0.0.1"}, {"PORT", 9100}, {"CAPACITY", "x"}},
         400},
        {"server id a text",
         kSecret,
         {{"HOST", "127.0.0.1"}, {"PORT", 9100}, {"SERVERID", "1"}},
         400},
        // Only the address a heartbeat comes from, or a host the back end lists.
        {"another address", kSecret, {{"HOST", "127.0.0.2"}, {"PORT", 9100}}, 403},
        {"from that address", kSecret, {{"HOST", "127.0.0.2"}, {"PORT", 9100}}, 200, "127.0.0.2"},
        {"a name", kSecret, {{"HOST", "localhost"}, {"PORT", 9100}}, 403},
        {"a listed name", kSecret, {{"HOST", "rooms.example"}, {"PORT", 9100}}, 200},
        {"a listed address", kSecret, {{"HOST", "127.0.0.9"}, {"PORT", 9100}}, 200, "127.0.0.3"},
        {"another internal address",
         kSecret,
         {{"HOST", "127.0.0.1"},
          {"PORT", 9100},
          {"INTERNALHOST", "10.1.2.3"},
          {"INTERNALPORT", 80}},
         403},
        {"its own address for the public one",
         kSecret,
         {{"HOST", "rooms.example"},
          {"PORT", 9101},
          {"INTERNALHOST", "127.0.0.4"},
          {"INTERNALPORT", 9180}},
         200,
         "127.0.0.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
        if (c.secret != nullptr) {
            headers["X-Parla-Secret"] = c.secret;
        }
        auto a = webd.post("/internal/servers", c.body.dump(), c.from, headers);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 200) {
            EXPECT_GT(a.json().value("SERVERID", 0), 0);
            EXPECT_FALSE(a.json().value("SERVERKEY", "").empty());
        }
    }
    // The secret never reaches the log.
    webd.stop();
    EXPECT_EQ(readFile(webd.folder() + "/webd.log").find(kSecret), std::string::npos);
}

// A registered server is named by its own key: the shared secret alone does not say which
// server asks.
TEST(ClusterRegistration, ARegisteredServerIsNamedByItsKey) {
    web::test::WebdProcess webd({std::string("verify-secret = ") + kSecret});
    ASSERT_TRUE(webd.running());
    auto post = [&](const char* path, const json& body, const std::string* key) {
        std::map<std::string, std::string> headers = {{"Content-Type", "application/json"},
                                                      {"X-Parla-Secret", kSecret}};
        if (key != nullptr) {
            headers["X-Parla-Server-Key"] = *key;
        }
        return webd.post(path, body.dump(), "127.0.0.1", headers);
    };
    const json beat = {{"HOST", "127.0.0.1"}, {"PORT", 9100}};
    json first = post("/internal/servers", beat, nullptr).json();
    const int id = first.value("SERVERID", 0);
    const std::string key = first.value("SERVERKEY", "");
    ASSERT_GT(id, 0);
    ASSERT_FALSE(key.empty());
    const std::string wrongKey = key.substr(1) + "0";
    json named = beat;
    named["SERVERID"] = id;
    // With its id and key a heartbeat only refreshes the registration.
    json again = post("/internal/servers", named, &key).json();
    EXPECT_EQ(again.value("SERVERID", 0), id);
    EXPECT_FALSE(again.contains("SERVERKEY"));

    const json counts = {{"SERVERID", id}, {"ROOMS", json::array()}};
    const json verifyBody = {{"GID", kAlice},
                             {"ROOMID", kFirstRoom},
                             {"ADDR", "127.0.0.1"},
                             {"SERVERID", id},
                             {"TICKET", "no-ticket"}};
    struct Case {
        const char* name;
        const char* path;
        json body;
        const std::string* key;
        int status;
    };
    const Case cases[] = {
        {"counts with the key", "/internal/rooms", counts, &key, 200},
        {"counts without a key", "/internal/rooms", counts, nullptr, 403},
        {"counts with a wrong key", "/internal/rooms", counts, &wrongKey, 403},
        {"verify with the key", "/internal/verify", verifyBody, &key, 200},
        {"verify without a key", "/internal/verify", verifyBody, nullptr, 403},
        {"verify with a wrong key", "/internal/verify", verifyBody, &wrongKey, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(c.path, c.body, c.key).status, c.status);
    }
    // A heartbeat with a wrong key registers anew: the new key names the server, the old does
    // no more.
    json renewed = post("/internal/servers", named, &wrongKey).json();
    EXPECT_EQ(renewed.value("SERVERID", 0), id);
    const std::string newKey = renewed.value("SERVERKEY", "");
    ASSERT_FALSE(newKey.empty());
    EXPECT_NE(newKey, key);
    EXPECT_EQ(post("/internal/rooms", counts, &key).status, 403);
    EXPECT_EQ(post("/internal/rooms", counts, &newKey).status, 200);
    webd.stop();
    EXPECT_EQ(readFile(webd.folder() + "/webd.log").find(newKey), std::string::npos);
}

}  // namespace
}  // namespace parla::server::test
