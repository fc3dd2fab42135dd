// The SQL engines under the store: the embedded SQLite file (the default) or a
// PostgreSQL server. Statements are written once, with "?" placeholders, and
// every value is bound as a parameter; an engine runs them on a connection of
// its own choosing (a pool), reads outside any lock held by writers.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace parla::web::db {

enum class Dialect { kSqlite, kPostgres };

// Bytes that are not text (stored as BLOB / BYTEA).
struct Blob {
    std::string_view bytes;
};

// One bound value of a statement.
class Param {
  public:
    enum Kind { kNull, kInt, kText, kBlob };
    Param(std::nullptr_t) : kind_(kNull) {}
    Param(std::int32_t v) : kind_(kInt), int_(v) {}
    Param(std::int64_t v) : kind_(kInt), int_(v) {}
    Param(const std::string& v) : kind_(kText), text_(v) {}
    Param(std::string_view v) : kind_(kText), text_(v) {}
    Param(const char* v) : kind_(kText), text_(v) {}
    Param(Blob v) : kind_(kBlob), text_(v.bytes) {}

    Kind kind() const { return kind_; }
    std::int64_t integer() const { return int_; }
    std::string_view bytes() const { return text_; }

  private:
    Kind kind_;
    std::int64_t int_ = 0;
    std::string_view text_;  // the caller's, alive for the statement
};

using Params = std::initializer_list<Param>;

// One result row: each column as text (integers in decimal, blobs as their
// bytes), nothing for NULL.
class Row {
  public:
    explicit Row(std::vector<std::optional<std::string>> cells) : cells_(std::move(cells)) {}
    std::size_t size() const { return cells_.size(); }
    bool isNull(std::size_t i) const { return !cells_.at(i).has_value(); }
    std::int64_t int64(std::size_t i) const;  // NULL gives 0
    std::int32_t int32(std::size_t i) const { return static_cast<std::int32_t>(int64(i)); }
    const std::string& text(std::size_t i) const;  // NULL gives ""

  private:
    std::vector<std::optional<std::string>> cells_;
};

using Rows = std::vector<Row>;

// Reads the row's columns from at on, in order, into the given members of out: 32- and 64-bit
// integers and texts, each by its member's type.
template <class T, class... Member>
void readColumns(const Row& row, std::size_t at, T& out, Member T::*... members) {
    (
        [&](auto& field) {
            using Field = std::remove_reference_t<decltype(field)>;
            if constexpr (std::is_same_v<Field, std::string>) {
                field = row.text(at);
            } else if constexpr (std::is_same_v<Field, std::int64_t>) {
                field = row.int64(at);
            } else {
                static_assert(std::is_same_v<Field, std::int32_t>,
                              "a column is read into an "
                              "int32, int64 or string");
                field = row.int32(at);
            }
            ++at;
        }(out.*members),
        ...);
}

// Statements on one connection, within one unit of work.
class Session {
  public:
    virtual ~Session() = default;
    virtual Rows query(std::string_view sql, Params params = {}) = 0;
    // Runs a statement; the number of rows it changed.
    virtual std::int64_t exec(std::string_view sql, Params params = {}) = 0;
    // Runs a script of several statements without parameters (migrations).
    virtual void script(const std::string& sql) = 0;
};

// A failure of the engine (lost connection, constraint, bad SQL).
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Database {
  public:
    virtual ~Database() = default;
    virtual Dialect dialect() const = 0;
    // Whether this process owns the data alone (an embedded file) rather than
    // sharing it with other back ends.
    virtual bool embedded() const = 0;
    // Reads: statements each seeing committed data; never wait for a writer.
    virtual void read(const std::function<void(Session&)>& work) = 0;
    // One transaction: committed when work returns, rolled back when it throws or
    // calls the rollback it is given. A transaction that lost a serialisation race
    // (or a deadlock) with another back end is run again from its start, so work
    // must only act on the database.
    virtual void write(const std::function<void(Session&)>& work) = 0;

    // One statement as a transaction of its own; the number of rows it changed.
    std::int64_t execute(std::string_view sql, Params params = {});
    // Whether a read of sql finds a row.
    bool exists(std::string_view sql, Params params = {});

    // The engine's placeholders for a statement written with "?".
    static std::string placeholders(std::string_view sql, Dialect dialect);
};

// A transaction's work that decided to keep nothing: write() rolls back and returns normally.
struct Rollback {};

// Opens the database named by a location: "postgresql://..." or "postgres://..."
// (a libpq connection URI), "sqlite:PATH", or a plain PATH of an SQLite file.
// poolSize: connections at most (readers of SQLite, all of PostgreSQL).
// Throws Error.
std::unique_ptr<Database> openDatabase(const std::string& location, int poolSize);

// The location without its password, for logs.
std::string describeLocation(const std::string& location);

std::unique_ptr<Database> openSqlite(const std::string& path, int poolSize);
std::unique_ptr<Database> openPostgres(const std::string& uri, int poolSize);

}  // namespace parla::web::db
