#include "web/src/Database.h"

#include <charconv>

namespace parla::web::db {

std::int64_t Row::int64(std::size_t i) const {
    const auto& cell = cells_.at(i);
    if (!cell) {
        return 0;
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), v);
    if (ec != std::errc() || end != cell->data() + cell->size()) {
        throw Error("column " + std::to_string(i) + " is not an integer: " + *cell);
    }
    return v;
}

const std::string& Row::text(std::size_t i) const {
    static const std::string kEmpty;
    const auto& cell = cells_.at(i);
    return cell ? *cell : kEmpty;
}

std::int64_t Database::execute(std::string_view sql, Params params) {
    std::int64_t changed = 0;
    write([&](Session& s) { changed = s.exec(sql, params); });
    return changed;
}

bool Database::exists(std::string_view sql, Params params) {
    bool found = false;
    read([&](Session& s) { found = !s.query(sql, params).empty(); });
    return found;
}

std::string Database::placeholders(std::string_view sql, Dialect dialect) {
    if (dialect == Dialect::kSqlite) {
        return std::string(sql);
    }
    // The statements here carry no "?" inside quotes.
    std::string out;
    out.reserve(sql.size() + 16);
    int n = 0;
    for (char c : sql) {
        if (c == '?') {
            out += '$';
            out += std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

bool startsWith(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool isPostgres(const std::string& location) {
    return startsWith(location, "postgresql://") || startsWith(location, "postgres://");
}

}  // namespace

std::unique_ptr<Database> openDatabase(const std::string& location, int poolSize) {
    if (isPostgres(location)) {
        return openPostgres(location, poolSize);
    }
    if (startsWith(location, "sqlite:")) {
        return openSqlite(location.substr(7), poolSize);
    }
    return openSqlite(location, poolSize);
}

std::string describeLocation(const std::string& location) {
    if (!isPostgres(location)) {
        return location;
    }
    // postgresql://user:password@host/db: the password is left out.
    const std::size_t scheme = location.find("://") + 3;
    const std::size_t at = location.find('@', scheme);
    std::string out = location;
    if (at != std::string::npos) {
        const std::size_t colon = location.find(':', scheme);
        if (colon != std::string::npos && colon < at) {
            out = location.substr(0, colon) + ":***" + location.substr(at);
        }
    }
    // Query options may carry password=...
    const std::size_t q = out.find('?');
    if (q != std::string::npos) {
        out = out.substr(0, q) + "?...";
    }
    return out;
}

}  // namespace parla::web::db
