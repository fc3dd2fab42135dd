/*
 * Formats each message as one stamped line and sends it to the log file, or to standard output
 * when no file is open. The level is tested first, through an atomic and without a lock. File
 * writers share a lock that merely keeps the descriptor open, while opening and closing take it
 * exclusively. Standard output has its own mutex, and its lines gain a priority prefix when the
 * journal reads them.
 */
#include "platform/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <vector>

namespace parla::platform {

Log::~Log() {
    close();
}

bool Log::open(const std::string& path) {
    // Opened before taking the lock, so writers are not held up by the file system.
    std::FILE* f = std::fopen(path.c_str(), "a");
    std::unique_lock lock(mutex_);
    if (file_ != nullptr) {
        // The previous file is closed even when the new one failed to open; file_ then becomes
        // null.
        std::fclose(file_);
    }
    file_ = f;
    return f != nullptr;
}

void Log::close() {
    std::unique_lock lock(mutex_);
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool Log::isOpen() const {
    std::shared_lock lock(mutex_);
    return file_ != nullptr;
}

void Log::setLevel(int level) {
    level_.store(level, std::memory_order_relaxed);
}

int Log::level() const {
    return level_.load(std::memory_order_relaxed);
}

bool Log::enabled(int level) const {
    const int at = level_.load(std::memory_order_relaxed);
    // The second test is needed because a message of level 4 would otherwise pass a threshold of
    // 4.
    return level >= at && at < kNone;
}

const char* Log::levelWord(int level) {
    switch (level) {
        case kDebug:
            return "DEBUG";
        case kInfo:
            return "INFO ";
        case kWarn:
            return "WARN ";
        case kError:
            return "ERROR";
        default:
            return "     ";
    }
}

const char* Log::journalPrefix(int level) {
    switch (level) {
        case kDebug:
            return "<7>";
        case kInfo:
            return "<6>";
        case kWarn:
            return "<4>";
        // Unknown levels count as errors here, whereas levelWord gives them a blank word.
        default:
            return "<3>";
    }
}

bool Log::stdoutIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    std::uintmax_t dev = 0, ino = 0;
    // The variable is inherited by child processes, so its presence proves nothing; the device and
    // inode must match the current standard output, which fails after a redirection.
    if (stream == nullptr || std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &dev, &ino) != 2) {
        return false;
    }
    struct stat st {};
    return ::fstat(STDOUT_FILENO, &st) == 0 && static_cast<std::uintmax_t>(st.st_dev) == dev &&
           static_cast<std::uintmax_t>(st.st_ino) == ino;
}

std::string Log::formatLine(std::time_t when, int level, std::string_view message) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line(stamp);
    line += levelWord(level);
    line += " - ";
    line += message;
    return line;
}

void Log::write(int level, std::string_view message) {
    if (!enabled(level)) {
        return;
    }
    std::string line = formatLine(std::time(nullptr), level, message);
    line += '\n';
    // Shared, so several threads can write at once, yet close cannot invalidate the descriptor in
    // the middle of a write.
    std::shared_lock lock(mutex_);
    if (file_ != nullptr) {
        // Writing to the descriptor bypasses the stdio buffer, so there is nothing to flush.
        const int fd = ::fileno(file_);
        std::string_view rest = line;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            // A signal arrived before any byte was written; the same remainder is tried again.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return;
    }
    // Released early, so a slow standard output does not block open or close.
    lock.unlock();
    if (stdoutIsJournal()) {
        line.insert(0, journalPrefix(level));
    }
    std::lock_guard out(stdoutMutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void Log::write(int level, std::string_view message, const char* file, int line) {
    std::string text(message);
    text += " [";
    text += file;
    text += ',';
    text += std::to_string(line);
    text += ']';
    write(level, text);
}

void Log::writef(int level, const char* format, ...) {
    if (!enabled(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring consumes an argument list, so the first pass runs on a copy and the second on the
    // original.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        return;
    }
    // The extra byte is for the terminating NUL: "abc" gives n = 3 and a buffer of 4, of which 3
    // are logged.
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
    write(level, std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

}  // namespace parla::platform
