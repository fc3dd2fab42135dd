// PostgreSQL under the store (libpqxx): a pool of connections, each statement
// prepared once per connection. Writes are READ COMMITTED transactions whose
// statements lock the rows they change; one that loses a serialisation race or
// a deadlock with another back end is run again.
#include <pqxx/pqxx>

#include <unordered_map>

#include "web/src/ConnectionPool.h"
#include "web/src/Database.h"

namespace parla::web::db {

namespace {

// The total number of runs of one write(), the first included: a lost race on runs 1 to 7 goes
// round again, on run 8 it reaches the caller as Error.
constexpr int kWriteAttempts = 8;
constexpr unsigned kByteaOid = 17;
constexpr unsigned kBoolOid = 16;

// Prepared statements belong to one PostgreSQL session, so each connection keeps its own map of
// names, and the map goes away with it.
class PgConnection {
  public:
    explicit PgConnection(const std::string& uri) : conn_(uri) {
        // Run outside a transaction block, the SET lasts for the whole session. libpqxx allows one
        // open transaction object per connection, so t has to end here before read() or write()
        // opens another.
        pqxx::nontransaction t(conn_);
        t.exec("SET client_min_messages TO warning");
    }

    pqxx::connection& conn() { return conn_; }

    // The name of sql prepared on this connection.
    const std::string& prepared(std::string_view sql) {
        auto it = names_.find(sql);
        if (it == names_.end()) {
            // Entries are never removed, so the map's size yields a fresh name each time: s0, s1,
            // s2. The entry is added only after prepare() succeeds, so a statement that failed to
            // prepare is tried again next time.
            std::string name = "s" + std::to_string(names_.size());
            conn_.prepare(name, Database::placeholders(sql, Dialect::kPostgres));
            it = names_.emplace(std::string(sql), std::move(name)).first;
        }
        return it->second;
    }

  private:
    pqxx::connection conn_;
    // Keyed by the statement as the caller wrote it, with "?". Lookup takes a string_view without
    // building a string, and a reference to a value survives later insertions, which lets
    // prepared() return one.
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> names_;
};

// Writes the hex input form of BYTEA: the bytes 0x0A 0xFF become \x0aff. The loop variable is
// unsigned because a negative char would index before the start of kHex.
std::string hexBytea(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\\x";
    out.reserve(2 + bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Borrows both the connection and the transaction: t must be open on c's connection, and both must
// outlive the session.
class PgSession final : public Session {
  public:
    PgSession(PgConnection& c, pqxx::transaction_base& t) : c_(c), t_(t) {}

    Rows query(std::string_view sql, Params params) override {
        pqxx::result r = run(sql, params);
        Rows rows;
        rows.reserve(r.size());
        const auto columns = static_cast<std::size_t>(r.columns());
        std::vector<unsigned> types(columns);
        for (std::size_t i = 0; i < columns; ++i) {
            types[i] = r.column_type(static_cast<pqxx::row::size_type>(i));
        }
        for (const auto& row : r) {
            std::vector<std::optional<std::string>> cells;
            cells.reserve(columns);
            for (std::size_t i = 0; i < columns; ++i) {
                const pqxx::field f = row[static_cast<pqxx::row::size_type>(i)];
                if (f.is_null()) {
                    cells.emplace_back();
                } else if (types[i] == kByteaOid) {
                    cells.emplace_back(pqxx::binarystring(f).str());
                } else if (types[i] == kBoolOid) {
                    // PostgreSQL sends booleans as t or f; they become 1 or 0 so that Row's
                    // integer readers can take them.
                    cells.emplace_back(f.c_str()[0] == 't' ? "1" : "0");
                } else {
                    cells.emplace_back(std::string(f.c_str(), f.size()));
                }
            }
            rows.emplace_back(std::move(cells));
        }
        return rows;
    }

    std::int64_t exec(std::string_view sql, Params params) override {
        return static_cast<std::int64_t>(run(sql, params).affected_rows());
    }

    void script(const std::string& sql) override { t_.exec(sql); }

  private:
    pqxx::result run(std::string_view sql, Params params) {
        // Every value goes as text in its own parameter; NULL as a null pointer.
        std::vector<std::string> texts;
        texts.reserve(params.size());
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const Param& p : params) {
            switch (p.kind()) {
                case Param::kNull:
                    // An unused entry, which keeps texts and params at the same index for the
                    // second loop.
                    texts.emplace_back();
                    break;
                case Param::kInt:
                    texts.push_back(std::to_string(p.integer()));
                    break;
                case Param::kText:
                    if (p.bytes().find('\0') != std::string_view::npos) {
                        // Values travel as C strings, so the text would otherwise be cut short at
                        // the NUL.
                        throw Error("a text value holds a NUL character");
                    }
                    texts.emplace_back(p.bytes());
                    break;
                case Param::kBlob:
                    texts.push_back(hexBytea(p.bytes()));
                    break;
            }
        }
        // Pointers are taken in a second pass, once texts has stopped growing: a reallocation
        // moves short strings, which would leave earlier pointers dangling.
        std::size_t i = 0;
        for (const Param& p : params) {
            values.push_back(p.kind() == Param::kNull ? nullptr : texts[i].c_str());
            ++i;
        }
        return t_.exec_prepared(c_.prepared(sql), pqxx::prepare::make_dynamic_params(values));
    }

    PgConnection& c_;
    pqxx::transaction_base& t_;
};

class PostgresDatabase final : public Database {
  public:
    PostgresDatabase(const std::string& uri, int poolSize)
        : pool_(static_cast<std::size_t>(poolSize),
                [uri] { return std::make_unique<PgConnection>(uri); }) {
        // Fails now, not at the first request, when the server cannot be reached.
        auto lease = pool_.acquire();
    }

    Dialect dialect() const override { return Dialect::kPostgres; }
    bool embedded() const override { return false; }

    void read(const std::function<void(Session&)>& work) override {
        auto lease = pool_.acquire();
        try {
            // Each statement commits on its own, so two queries in one work may see different
            // committed states, and nothing here is run again after a failure.
            pqxx::nontransaction t(lease->conn());
            PgSession s(*lease, t);
            work(s);
        } catch (const pqxx::broken_connection& e) {
            lease.discard();
            throw Error(std::string("database connection lost: ") + e.what());
        } catch (const pqxx::sql_error& e) {
            throw Error(e.what());
        }
    }

    void write(const std::function<void(Session&)>& work) override {
        for (int attempt = 1;; ++attempt) {
            // Declared outside the try block so that the handlers can still discard it, by which
            // time the transaction inside has already been closed. Each attempt takes a new lease.
            auto lease = pool_.acquire();
            try {
                // If work throws anything but Rollback, t is destroyed without a commit, which
                // rolls it back; exceptions with no handler below pass to the caller unchanged.
                pqxx::work t(lease->conn());
                PgSession s(*lease, t);
                try {
                    work(s);
                } catch (const Rollback&) {
                    t.abort();
                    return;
                }
                t.commit();
                return;
            } catch (const pqxx::transaction_rollback& e) {
                // Serialisation failure or deadlock: nothing was kept; run it again.
                if (attempt >= kWriteAttempts) {
                    throw Error(e.what());
                }
            } catch (const pqxx::broken_connection& e) {
                lease.discard();
                throw Error(std::string("database connection lost: ") + e.what());
            } catch (const pqxx::in_doubt_error& e) {
                // The connection failed during the commit, so the changes may or may not have been
                // kept. Running work again could apply them twice, so the caller is told instead.
                lease.discard();
                throw Error(std::string("commit outcome unknown: ") + e.what());
            } catch (const pqxx::sql_error& e) {
                throw Error(e.what());
            }
        }
    }

  private:
    ConnectionPool<PgConnection> pool_;
};

}  // namespace

std::unique_ptr<Database> openPostgres(const std::string& uri, int poolSize) {
    // The constructor opens a first connection outside read() and write(), so libpqxx's exceptions
    // have to be turned into Error here.
    try {
        return std::make_unique<PostgresDatabase>(uri, poolSize);
    } catch (const pqxx::failure& e) {
        throw Error(e.what());
    }
}

}  // namespace parla::web::db
