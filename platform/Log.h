// The log writer shared by every program and library: one line per message,
// "YYYY-M-D HH:MM:SS LEVEL - message", flushed per line. Lines to standard
// output that reach the journal (a service of systemd: JOURNAL_STREAM names
// standard output) start with the journal's priority, "<3>" error, "<4>"
// warning, "<6>" info, "<7>" debug.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace parla::platform {

class Log {
  public:
    enum Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kNone = 4 };

    Log() = default;
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Opens the file for appending. On failure lines keep going to standard output.
    bool open(const std::string& path);
    void close();
    bool isOpen() const;

    // A line is written when its level is at or above this one; 4 writes nothing.
    void setLevel(int level);
    int level() const;

    void write(int level, std::string_view message);
    // Debug lines that name a place append " [file,line]".
    void write(int level, std::string_view message, const char* file, int line);
    void writef(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // "DEBUG", "INFO ", "WARN ", "ERROR"; "     " for anything else.
    static const char* levelWord(int level);
    // The whole line without its line end.
    static std::string formatLine(std::time_t when, int level, std::string_view message);
    // The journal's priority prefix of a level ("<3>"...).
    static const char* journalPrefix(int level);
    // True when standard output is the stream JOURNAL_STREAM ("device:inode") names.
    static bool stdoutIsJournal();

  private:
    bool enabled(int level) const;

    // Lines to the file are written unlocked, one write(2) each on an appending descriptor, so
    // that they never interleave; open and close take the lock alone.
    mutable std::shared_mutex mutex_;
    std::FILE* file_ = nullptr;  // guarded by mutex_; null: standard output
    std::mutex stdoutMutex_;     // lines to standard output, one after another
    std::atomic<int> level_{kDebug};
};

}  // namespace parla::platform
