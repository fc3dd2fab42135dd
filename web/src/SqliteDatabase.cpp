// SQLite under the store: one writer connection whose transactions follow one
// another, and a pool of read-only connections that, in WAL mode, read the
// last committed state while a write goes on.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mutex>
#include <unordered_map>

#include "web/src/ConnectionPool.h"
#include "web/src/Database.h"

namespace parla::web::db {

namespace {

class SqliteConnection {
  public:
    SqliteConnection(const std::string& path, bool writer)
        : db_(path,
              writer ? SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE : SQLite::OPEN_READWRITE) {
        db_.setBusyTimeout(5000);
        if (writer) {
            db_.exec("PRAGMA journal_mode = WAL");
            db_.exec("PRAGMA synchronous = NORMAL");
            db_.exec("PRAGMA foreign_keys = ON");
        } else {
            db_.exec("PRAGMA query_only = 1");
        }
    }

    SQLite::Database& db() { return db_; }

    // The cached statement for sql, reset and with the parameters bound.
    SQLite::Statement& prepared(std::string_view sql, Params params) {
        auto it = statements_.find(sql);
        if (it == statements_.end()) {
            it = statements_
                     .emplace(std::string(sql),
                              std::make_unique<SQLite::Statement>(db_, std::string(sql)))
                     .first;
        }
        SQLite::Statement& s = *it->second;
        s.reset();
        s.clearBindings();
        int i = 0;
        for (const Param& p : params) {
            ++i;
            switch (p.kind()) {
                case Param::kNull:
                    s.bind(i);
                    break;
                case Param::kInt:
                    s.bind(i, static_cast<std::int64_t>(p.integer()));
                    break;
                case Param::kText:
                    s.bind(i, std::string(p.bytes()));
                    break;
                case Param::kBlob:
                    s.bind(i, p.bytes().data(), static_cast<int>(p.bytes().size()));
                    break;
            }
        }
        return s;
    }

  private:
    SQLite::Database db_;
    // Destroyed before db_.
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>, TextHash, std::equal_to<>>
        statements_;
};

// Resets a statement when its use ends, so that no read stays open.
class ResetOnExit {
  public:
    explicit ResetOnExit(SQLite::Statement& s) : s_(s) {}
    ~ResetOnExit() { s_.tryReset(); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

  private:
    SQLite::Statement& s_;
};

class SqliteSession final : public Session {
  public:
    explicit SqliteSession(SqliteConnection& c) : c_(c) {}

    Rows query(std::string_view sql, Params params) override {
        SQLite::Statement& s = c_.prepared(sql, params);
        ResetOnExit reset(s);
        Rows rows;
        const int columns = s.getColumnCount();
        while (s.executeStep()) {
            std::vector<std::optional<std::string>> cells;
            cells.reserve(static_cast<std::size_t>(columns));
            for (int i = 0; i < columns; ++i) {
                SQLite::Column col = s.getColumn(i);
                switch (col.getType()) {
                    case SQLITE_NULL:
                        cells.emplace_back();
                        break;
                    case SQLITE_INTEGER:
                        cells.emplace_back(std::to_string(col.getInt64()));
                        break;
                    default:  // text, blob (by their bytes), float (not used)
                        cells.emplace_back(col.getString());
                }
            }
            rows.emplace_back(std::move(cells));
        }
        return rows;
    }

    std::int64_t exec(std::string_view sql, Params params) override {
        SQLite::Statement& s = c_.prepared(sql, params);
        ResetOnExit reset(s);
        return s.exec();
    }

    void script(const std::string& sql) override { c_.db().exec(sql); }

  private:
    SqliteConnection& c_;
};

// The file belongs to one back end at a time (what it hands out is known to it alone): a
// lock on PATH-lock, held while open.
class OwnerLock {
  public:
    explicit OwnerLock(const std::string& path) {
        const std::string lockPath = path + "-lock";
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            throw Error("cannot open " + lockPath + ": " + std::strerror(errno));
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            throw Error(path +
                        " is in use by another back end (an SQLite file serves one; share "
                        "a PostgreSQL database instead)");
        }
    }
    ~OwnerLock() { ::close(fd_); }
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;

  private:
    int fd_ = -1;
};

class SqliteDatabase final : public Database {
  public:
    SqliteDatabase(const std::string& path, int poolSize)
        : owner_(path), writer_(path, true), readers_(static_cast<std::size_t>(poolSize), [path] {
              return std::make_unique<SqliteConnection>(path, false);
          }) {}

    Dialect dialect() const override { return Dialect::kSqlite; }
    bool embedded() const override { return true; }

    void read(const std::function<void(Session&)>& work) override {
        try {
            auto lease = readers_.acquire();
            SqliteSession s(*lease);
            work(s);
        } catch (const SQLite::Exception& e) {
            throw Error(e.what());
        }
    }

    void write(const std::function<void(Session&)>& work) override {
        std::lock_guard lock(writeMutex_);
        try {
            // IMMEDIATE: the write lock from the start, so that no transaction has to be
            // turned back half-way for another writer of the file.
            writer_.db().exec("BEGIN IMMEDIATE");
            try {
                SqliteSession s(writer_);
                work(s);
                writer_.db().exec("COMMIT");
            } catch (const Rollback&) {
                writer_.db().exec("ROLLBACK");
            } catch (...) {
                sqlite3_exec(writer_.db().getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        } catch (const SQLite::Exception& e) {
            throw Error(e.what());
        }
    }

  private:
    OwnerLock owner_;
    std::mutex writeMutex_;
    SqliteConnection writer_;  // guarded by writeMutex_
    ConnectionPool<SqliteConnection> readers_;
};

}  // namespace

std::unique_ptr<Database> openSqlite(const std::string& path, int poolSize) {
    // No memory statistics: they take one mutex of the whole process around every
    // allocation of every connection.
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;  // SQLITE_MISUSE when SQLite was set up before: it works all the same
    try {
        return std::make_unique<SqliteDatabase>(path, poolSize);
    } catch (const SQLite::Exception& e) {
        throw Error(e.what());
    }
}

}  // namespace parla::web::db
