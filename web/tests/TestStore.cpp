#include "TestStore.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pqxx/pqxx>
#include <string_view>

#include "web/src/Database.h"

namespace parla::web::test {

namespace {

// The program's server: started on first use, stopped at exit (and, should the program
// crash, by the script's watch on this process).
class Cluster {
  public:
    Cluster() {
        char tmpl[] = "/tmp/parla-pg.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            error_ = "no temporary folder";
            return;
        }
        dir_ = tmpl;
        const std::string command = std::string(PARLA_TESTENV_DIR) + "/pg-cluster.sh start " +
                                    dir_ + " " + std::to_string(::getpid()) + " 2>&1";
        FILE* out = ::popen(command.c_str(), "r");
        if (out == nullptr) {
            error_ = "cannot run " + command;
            return;
        }
        std::string text;
        char buf[512];
        while (std::fgets(buf, sizeof buf, out) != nullptr) {
            text += buf;
        }
        const int status = ::pclose(out);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (status != 0 || text.rfind("postgresql://", 0) != 0) {
            error_ = "PostgreSQL test server did not start: " + text;
            return;
        }
        uri_ = text;
        // libpq (here and in the back ends started by the tests) finds the password there.
        ::setenv("PGPASSFILE", (dir_ + "/pgpass").c_str(), 1);
    }
    ~Cluster() {
        if (!dir_.empty()) {
            const std::string command =
                std::string(PARLA_TESTENV_DIR) + "/pg-cluster.sh stop " + dir_ + " >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "could not stop the PostgreSQL test server in %s\n",
                             dir_.c_str());
            }
        }
    }

    const std::string& uri() const { return uri_; }
    const std::string& error() const { return error_; }

    // The URI of a new database.
    std::string create() {
        const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++made_);
        pqxx::connection c(uri_);
        pqxx::nontransaction t(c);
        t.exec("CREATE DATABASE " + t.quote_name(name));
        return uri_.substr(0, uri_.rfind('/') + 1) + name;
    }

  private:
    std::string dir_;
    std::string uri_;
    std::string error_;
    std::atomic<int> made_{0};
};

Cluster& cluster() {
    static Cluster c;
    return c;
}

std::string& lastError() {
    static std::string e;
    return e;
}

}  // namespace

bool onPostgres() {
    const char* store = std::getenv("PARLA_WEB_TEST_STORE");
    return store != nullptr && std::string_view(store) == "postgresql";
}

std::string freshDatabase(const std::string& folder) {
    return freshDatabase(folder, onPostgres());
}

std::string freshDatabase(const std::string& folder, bool postgres) {
    if (!postgres) {
        return folder + "/webd.sqlite";
    }
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    Cluster& c = cluster();
    if (c.uri().empty()) {
        lastError() = c.error();
        return {};
    }
    try {
        return c.create();
    } catch (const std::exception& e) {
        lastError() = std::string("cannot create a test database: ") + e.what();
        return {};
    }
}

const std::string& storeError() {
    return lastError();
}

std::int64_t queryNumber(const std::string& location, const std::string& sql) {
    auto database = web::db::openDatabase(location, 1);
    std::int64_t value = -1;
    database->read([&](web::db::Session& s) {
        web::db::Rows rows = s.query(sql);
        if (!rows.empty()) {
            value = rows.front().int64(0);
        }
    });
    return value;
}

}  // namespace parla::web::test
