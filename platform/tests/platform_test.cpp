/*
 * Exercises Base64, the log, the thread message queue and the manual clock. The log tests write
 * through a Log in an inner block, so that it is gone before they read the output back and check
 * it line by line. The journal test also swaps the process's standard output and sets
 * JOURNAL_STREAM, and must undo both, because later tests share them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/Base64.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/MessageTarget.h"
#include "testsupport/TempDir.h"

namespace parla::platform::test {

namespace {

TEST(Base64, RoundTripsAndMatchesKnownVectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:pass", "dXNlcjpwYXNz"},
        {"\xe6\x88\xbf\xe9\x97\xb4", "5oi/6Ze0"},  // UTF-8 text with '+' and '/' in the output
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::base64Encode(c.plain), c.encoded) << c.plain;
        auto decoded = platform::base64Decode(c.encoded);
        ASSERT_TRUE(decoded.has_value()) << c.encoded;
        EXPECT_EQ(*decoded, c.plain);
    }
}

TEST(Base64, RejectsCharactersOutsideTheAlphabet) {
    // In turn: a character outside the alphabet, data after the padding, a single character, whose
    // 6 bits cannot fill a byte, and a byte above ASCII.
    for (const char* bad : {"Zm9v!", "Zg==Zg", "Z", "Zm9v\x80"}) {
        EXPECT_FALSE(platform::base64Decode(bad).has_value()) << bad;
    }
    // Line breaks inside the data are skipped, and the next line shows that missing padding is
    // accepted.
    EXPECT_EQ(platform::base64Decode("Zm9v\r\nYmFy").value_or("?"), "foobar");
    EXPECT_EQ(platform::base64Decode("Zg").value_or("?"), "f");
}

TEST(Log, LineFormatAndLevelThreshold) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 3;
    tm.tm_sec = 9;
    // Lets mktime work out whether summer time applies, so the formatted local time comes back as
    // 07:03:09.
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    EXPECT_EQ(platform::Log::formatLine(when, platform::Log::kWarn, "hello"),
              "2026-01-05 07:03:09 WARN  - hello");
    EXPECT_STREQ(platform::Log::levelWord(0), "DEBUG");
    // Padded to five characters, which keeps the text after the level aligned.
    EXPECT_STREQ(platform::Log::levelWord(1), "INFO ");
    EXPECT_STREQ(platform::Log::levelWord(3), "ERROR");

    const testsupport::TempDir dir("parla-log-test");
    const auto path = dir / "parla.log";
    {
        platform::Log log;
        ASSERT_TRUE(log.open(path.string()));
        // The threshold itself passes: kWarn and kError are written, kInfo is not. kNone below
        // stops even kError.
        log.setLevel(platform::Log::kWarn);
        log.write(platform::Log::kInfo, "dropped");
        log.write(platform::Log::kError, "kept");
        log.write(platform::Log::kWarn, "place", "file.cpp", 12);
        log.setLevel(platform::Log::kNone);
        log.write(platform::Log::kError, "nothing at level 4");
    }
    const std::string text = testsupport::readFile(path.string()).value_or("");
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("ERROR - kept\n"), std::string::npos);
    EXPECT_NE(text.find("WARN  - place [file.cpp,12]\n"), std::string::npos);
    EXPECT_EQ(text.find("level 4"), std::string::npos);
}

// Under systemd the journal reads standard output: each line then starts with
// its priority, but only when JOURNAL_STREAM names the very stream written to.
// Threads that write at once (and a file opened again meanwhile) leave whole lines only.
TEST(Log, LinesFromManyThreadsStayWhole) {
    const testsupport::TempDir dir("parla-log-threads");
    const auto path = dir / "parla.log";
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    // Makes the lines long, so that a line torn by another thread fails the checks on its start or
    // its end.
    const std::string filler(300, 'x');
    {
        platform::Log log;
        ASSERT_TRUE(log.open(path.string()));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) {
                    log.writef(platform::Log::kInfo, "thread %d line %d %s end", t, i,
                               filler.c_str());
                }
            });
        }
        // Opens the same file again while the writers run. It must append and lose nothing, or the
        // total of 8 * 2000 = 16000 lines would fall short.
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(log.open(path.string()));
        }
        for (auto& th : threads) {
            th.join();
        }
    }
    std::ifstream in(path);
    std::string line;
    // The next line number expected from each thread. Threads may interleave freely, but the lines
    // of one thread must keep their order.
    std::vector<int> next(kThreads, 0);
    int lines = 0;
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        const auto at = line.find(" - thread ");
        ASSERT_NE(at, std::string::npos) << line;
        // Starts at the text found above, which skips the time and the level.
        ASSERT_EQ(std::sscanf(line.c_str() + at, " - thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << line;
        EXPECT_TRUE(line.ends_with(filler + " end")) << line;
        ++lines;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

TEST(Log, JournalPrioritiesOnlyOnTheJournalStream) {
    namespace fs = std::filesystem;
    const testsupport::TempDir tmp("parla_journal");
    const fs::path dir = tmp.path();
    // Gives "device:inode", the form in which JOURNAL_STREAM names a stream.
    const auto idOf = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    const fs::path out = dir / "stdout", other = dir / "other", file = dir / "file.log";
    // Both this file and the one for standard output must exist before the table is built, because
    // idOf reads their inode numbers.
    std::ofstream(other) << "";
    struct Case {
        const char* name;
        std::string stream;  // JOURNAL_STREAM; "-" unset
        bool toFile;         // the log has a file of its own
        bool prefixed;
    };
    std::ofstream(out) << "";
    const Case cases[] = {
        {"standard output is the journal", idOf(out), false, true},
        {"another stream is the journal", idOf(other), false, false},
        {"no journal", "-", false, false},
        {"unreadable value", "journal", false, false},
        {"a log file, not the journal", idOf(out), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.stream == "-") {
            ::unsetenv("JOURNAL_STREAM");
        } else {
            ::setenv("JOURNAL_STREAM", c.stream.c_str(), 1);
        }
        // Sends what is already buffered to the real standard output; otherwise it would end up in
        // the captured file.
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        // Truncating empties the file for each case but keeps its inode, so the ids in the table
        // stay right.
        const int fd = ::open(out.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
        {
            platform::Log log;
            if (c.toFile) {
                ASSERT_TRUE(log.open(file.string()));
            }
            log.write(platform::Log::kError, "e");
            log.write(platform::Log::kWarn, "w");
            log.write(platform::Log::kInfo, "i");
            log.write(platform::Log::kDebug, "d");
        }
        // Flushed before standard output is restored, so that anything still buffered lands in the
        // captured file.
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        std::ifstream in(c.toFile ? file : out);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        // All four levels arrive, so a Log without setLevel() lets even kDebug through.
        ASSERT_EQ(lines.size(), 4u);
        // The syslog priorities for error, warning, info and debug; 5 (notice) has no level here.
        const char* prefixes[] = {"<3>", "<4>", "<6>", "<7>"};
        const char* words[] = {"ERROR - e", "WARN  - w", "INFO  - i", "DEBUG - d"};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(lines[i].rfind("<", 0) == 0, c.prefixed) << lines[i];
            if (c.prefixed) {
                EXPECT_EQ(lines[i].substr(0, 3), prefixes[i]);
            }
            EXPECT_NE(lines[i].find(words[i]), std::string::npos) << lines[i];
        }
    }
    ::unsetenv("JOURNAL_STREAM");
}

TEST(ThreadMessageQueue, FilterTimeoutAndClose) {
    platform::ThreadMessageQueue q;
    platform::Message m;
    EXPECT_FALSE(q.get(m, 0, 0, 10));
    q.post(5, 1, 2);
    q.post(100, 3, 4);
    // The range 100 to 200 passes over message 5, although it was posted first, and leaves it
    // queued for the peek below.
    ASSERT_TRUE(q.get(m, 100, 200, 0));
    EXPECT_EQ(m.msg, 100u);
    EXPECT_EQ(m.wParam, 3u);
    ASSERT_TRUE(q.peek(m));
    EXPECT_EQ(m.msg, 5u);

    std::thread waiter([&] {
        platform::Message w;
        EXPECT_FALSE(q.get(w));  // woken by close()
    });
    // Gives the waiter time to block in get(), so that close() has a wait to end.
    platform::sleepMs(20);
    q.close();
    waiter.join();
    // A closed queue refuses new messages.
    EXPECT_FALSE(q.post(1, 0, 0));
}

TEST(ManualClock, OnlyMovesWhenTold) {
    platform::ManualClock clock(1000);
    EXPECT_EQ(clock.nowMs(), 1000);
    clock.advance(40);
    // Exactly 1000 + 40: no real time gets in, however long the test takes.
    EXPECT_EQ(clock.nowMs(), 1040);
}

}  // namespace

}  // namespace parla::platform::test
