// Voice through the real room server without a sound server: three headless
// clients whose microphones are fed from files (--feed) and whose playout is
// recorded to files (--record). A speaks on mic 1; B hears the signal; C,
// who muted slot 1, records silence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "LossyRelay.h"
#include "Support.h"
#include "VoiceRoom.h"
#include "testsupport/TempDir.h"
#include "tools/testenv/MissingPart.h"

namespace parla::viewlib::test {

namespace {

std::vector<std::int16_t> leftChannel(const std::string& wav) {
    std::ifstream in(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> out;
    for (std::size_t i = 44; i + 4 <= bytes.size(); i += 4) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + i, 2);
        out.push_back(v);
    }
    return out;
}

}  // namespace

class VoiceFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (RoomdProcess::programPath().empty() || ClientProcess::programPath().empty()) {
            PARLA_MISSING_PART("parla-roomd or parla-client is not part of this build");
        }
        // No sound server is reached: the clients' devices fail, their files carry the sound.
        ::setenv("PULSE_SERVER", "unix:/nonexistent", 1);
        ASSERT_TRUE(server_.start({"trust-claimed-level = true"}));
    }
    void TearDown() override {
        for (auto& c : clients_) {
            c->quit();
        }
        server_.stop();
        ::unsetenv("PULSE_SERVER");
    }
    ClientProcess& client(const std::string& nick, int gid, std::vector<std::string> extra,
                          int port = 0) {
        auto c = std::make_unique<ClientProcess>();
        std::vector<std::string> args = {
            "--port",  std::to_string(port > 0 ? port : server_.port()),
            "--gid",   std::to_string(gid),
            "--room",  "1001",
            "--nick",  nick,
            "--level", "500",
            "--audio", "1",
            "--feed"};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(c->start(args));
        clients_.push_back(std::move(c));
        return *clients_.back();
    }

    testsupport::TempDir tmp_{"viewlib-voicefile"};
    const std::string dir_ = tmp_.path();
    RoomdProcess server_;
    std::vector<std::unique_ptr<ClientProcess>> clients_;
};

TEST_F(VoiceFileTest, FedSpeechIsRecordedByTheListenerAndNotByTheMutedOne) {
    const auto signal = burstSignal(11, 8);
    const std::string wav = dir_ + "/signal.wav";
    ASSERT_TRUE(writeStereoWav(wav, signal));
    ClientProcess& a = client("alice", 10001, {});
    ClientProcess& b = client("bob", 10002, {"--record", dir_ + "/b.wav"});
    ClientProcess& c = client("carol", 10003, {"--record", dir_ + "/c.wav"});
    const auto la = a.waitLine({"LOGGED_IN"});
    ASSERT_TRUE(la);
    ASSERT_TRUE(b.waitLine({"LOGGED_IN"}));
    ASSERT_TRUE(c.waitLine({"LOGGED_IN"}));
    c.send("mute 1 1");
    ASSERT_TRUE(c.waitLine({"OK mute 1"}));
    a.send("queue");
    const std::string holder = "sid=" + std::to_string(field(*la, "sid")) + " ";
    ASSERT_TRUE(b.waitLine({"TOKEN_STATUS", holder, "token=1", "status=1"}));
    ASSERT_TRUE(c.waitLine({"TOKEN_STATUS", holder, "token=1", "status=1"}));
    a.send("speak " + wav);
    ASSERT_TRUE(a.waitLine({"SPOKEN"}, 20000));
    // One more second of playout after the end of the speech.
    const auto size = [&] {
        std::error_code ec;
        const auto n = std::filesystem::file_size(dir_ + "/b.wav", ec);
        return ec ? 0 : n;
    };
    const auto spokenAt = size();
    ASSERT_TRUE(eventually([&] { return size() > spokenAt + 64000; }, 20000));
    EXPECT_EQ(b.quit(), 0);
    EXPECT_EQ(c.quit(), 0);

    const auto heard = leftChannel(dir_ + "/b.wav");
    ASSERT_GT(heard.size(), signal.size());
    const int span = static_cast<int>((heard.size() - signal.size()) * 1000 / kRate);
    const Lag lag = bestLag(signal, heard, span);
    EXPECT_GT(lag.score, 0.4) << "at " << lag.ms << " ms";
    const auto muted = leftChannel(dir_ + "/c.wav");
    ASSERT_GT(muted.size(), signal.size());
    EXPECT_EQ(rms(muted), 0.0);
}

// The listener's voice counters: every block lost on the way is a unit the
// jitter buffer conceals, and nothing else is concealed once packets flow.
TEST_F(VoiceFileTest, TheListenerCountsTheUnitsItConceals) {
    const auto signal = burstSignal(5, 12);
    const std::string wav = dir_ + "/signal.wav";
    ASSERT_TRUE(writeStereoWav(wav, signal));
    const struct Case {
        double loss;
        std::uint32_t seed;
    } cases[] = {{0.0, 1}, {0.2, 7}};
    ClientProcess& a = client("alice", 10001, {});
    const auto la = a.waitLine({"LOGGED_IN"});
    ASSERT_TRUE(la);
    std::vector<std::unique_ptr<LossyRelay>> relays;
    std::vector<ClientProcess*> listeners;
    for (const Case& c : cases) {
        relays.push_back(std::make_unique<LossyRelay>(server_.port(), c.loss, c.seed));
        ASSERT_GT(relays.back()->port(), 0);
        listeners.push_back(&client("bob" + std::to_string(listeners.size()),
                                    10002 + static_cast<int>(listeners.size()), {},
                                    relays.back()->port()));
        ASSERT_TRUE(listeners.back()->waitLine({"LOGGED_IN"}));
    }
    a.send("queue");
    const std::string holder = "sid=" + std::to_string(field(*la, "sid")) + " ";
    for (ClientProcess* b : listeners) {
        ASSERT_TRUE(b->waitLine({"TOKEN_STATUS", holder, "token=1", "status=1"}));
    }
    a.send("speak " + wav);
    ASSERT_TRUE(a.waitLine({"SPOKEN"}, 20000));
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        ClientProcess& b = *listeners[i];
        b.send("voicestats");
        const auto line = b.waitLine({"VOICE_STATS"});
        ASSERT_TRUE(line);
        const int stored = field(*line, "stored");
        const int taken = field(*line, "taken");
        const int concealed = field(*line, "concealed");
        const int dropped = static_cast<int>(relays[i]->droppedToClient());
        // Late packets (a busy machine delays the feed or the relay) are
        // concealed too, and counted as such.
        const int late = field(*line, "late");
        SCOPED_TRACE(*line + " dropped=" + std::to_string(dropped));
        EXPECT_GT(stored, 40) << "the speech";
        EXPECT_GE(taken, stored - 5) << "every stored block is taken";
        // A unit or two before the first packet came.
        EXPECT_GE(concealed, dropped * 8 / 10);
        EXPECT_LE(concealed, dropped + late + 4);
        if (cases[i].loss > 0) {
            EXPECT_GT(dropped, 5) << "the relay lost blocks";
        }
    }
}

}  // namespace parla::viewlib::test
