/*
 * Keeps the room servers, the assignment of rooms to them and their reported member counts in SQL
 * tables. A heartbeat stamps seen_ms, and a server counts as live while that stamp is not older
 * than the liveSinceMs the caller passes; a silent server keeps its rows and is filtered out by
 * the queries that ask for live ones. assign() and claim() both try a plain read first, then open
 * a write transaction that takes a lock on PostgreSQL, looks again and only then moves the room.
 * The registry holds no state besides its reference to the database, which must outlive it.
 */
#include "web/src/Registry.h"

namespace parla::web {

namespace {

// Advisory lock of PostgreSQL while a room gets a new server, so that back ends moving
// rooms at once spread them by the same counts (SQLite writers take turns anyway).
constexpr std::int64_t kAssignLock = 0x5041524C42;

RoomServer readServer(const db::Row& r) {
    return readRoomServer(r);
}

// rest starts at FROM and must give room_servers the alias s, since the column list is written
// with that prefix.
std::string selectServers(const char* rest) {
    return std::string("SELECT ") + kRoomServerColumns + " " + rest;
}

// The server a room is assigned to, live or not: callers compare seenMs themselves. The join also
// gives nothing when the assignment names a server that has no row.
std::optional<RoomServer> assignedIn(db::Session& s, std::int32_t roomId) {
    db::Rows rows = s.query(selectServers("FROM room_assignments a JOIN room_servers s ON "
                                          "s.server_id = a.server_id WHERE a.room_id = ?"),
                            {roomId});
    if (rows.empty()) {
        return std::nullopt;
    }
    return readServer(rows.front());
}

}  // namespace

// The offsets follow the order of kRoomServerColumns, so the two must change together. With at =
// 3, for a row that has three other columns in front, the host comes from column 4 and the port
// from column 5.
RoomServer readRoomServer(const db::Row& r, std::size_t at) {
    RoomServer s;
    s.serverId = r.int32(at + 0);
    s.host = r.text(at + 1);
    s.port = r.int32(at + 2);
    s.internalHost = r.text(at + 3);
    s.internalPort = r.int32(at + 4);
    s.capacity = r.int32(at + 5);
    s.members = r.int32(at + 6);
    s.seenMs = r.int64(at + 7);
    return s;
}

namespace {

class DatabaseRegistry final : public RegistryStore {
  public:
    explicit DatabaseRegistry(db::Database& database) : db_(database) {}

    // One upsert keyed by host and port, so a server that comes back at the same address keeps its
    // id, and its key_digest is left as it was. The serverId and seenMs fields of s are ignored;
    // the time stored is nowMs.
    std::int32_t heartbeat(const RoomServer& s, std::int64_t nowMs) override {
        std::int32_t id = 0;
        db_.write([&](db::Session& q) {
            db::Rows rows = q.query(
                "INSERT INTO room_servers (host, port, internal_host, internal_port, capacity, "
                "members, seen_ms) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (host, port) DO "
                "UPDATE SET internal_host = excluded.internal_host, internal_port = "
                "excluded.internal_port, capacity = excluded.capacity, members = "
                "excluded.members, seen_ms = excluded.seen_ms RETURNING server_id",
                {s.host, s.port, s.internalHost, s.internalPort, s.capacity, s.members, nowMs});
            id = rows.empty() ? 0 : rows.front().int32(0);
        });
        return id;
    }

    std::optional<RoomServer> server(std::int32_t serverId) override {
        std::optional<RoomServer> out;
        db_.read([&](db::Session& q) {
            db::Rows rows =
                q.query(selectServers("FROM room_servers s WHERE s.server_id = ?"), {serverId});
            if (!rows.empty()) {
                out = readServer(rows.front());
            }
        });
        return out;
    }

    // The bound is inclusive: with liveSinceMs 1000, a server seen at 1000 is listed and one seen
    // at 999 is not.
    std::vector<RoomServer> liveServers(std::int64_t liveSinceMs) override {
        std::vector<RoomServer> out;
        db_.read([&](db::Session& q) {
            for (const db::Row& r : q.query(selectServers("FROM room_servers s WHERE s.seen_ms "
                                                          ">= ? ORDER BY s.server_id"),
                                            {liveSinceMs})) {
                out.push_back(readServer(r));
            }
        });
        return out;
    }

    std::optional<RoomServer> assign(std::int32_t roomId, std::int64_t nowMs,
                                     std::int64_t liveSinceMs) override {
        // Reads first: most checks find their room's server live, and without any live server
        // there is nothing to write.
        std::optional<RoomServer> current;
        bool anyLive = false;
        db_.read([&](db::Session& q) {
            current = assignedIn(q, roomId);
            // The second query is needed only when the room has no live server; otherwise anyLive
            // stays false, but the method returns before looking at it.
            if (!current || current->seenMs < liveSinceMs) {
                anyLive =
                    !q.query("SELECT 1 FROM room_servers WHERE seen_ms >= ? LIMIT 1", {liveSinceMs})
                         .empty();
            }
        });
        if (current && current->seenMs >= liveSinceMs) {
            return current;
        }
        if (!anyLive) {
            return std::nullopt;
        }
        std::optional<RoomServer> chosen;
        db_.write([&](db::Session& q) {
            // write() may run this work again after a lost race, so an answer from the run that
            // was rolled back must not remain.
            chosen.reset();
            if (db_.dialect() == db::Dialect::kPostgres) {
                // The lock is held until the transaction ends. It comes before the second look so
                // that a waiting back end then sees the assignment the first one committed and
                // answers the same server.
                q.query("SELECT 1 FROM (SELECT pg_advisory_xact_lock(?)) AS l", {kAssignLock});
            }
            // Another back end may have moved it meanwhile.
            auto now = assignedIn(q, roomId);
            if (now && now->seenMs >= liveSinceMs) {
                chosen = now;
                return;
            }
            // Full servers sort last but are still taken when all live ones are full. Then the
            // lowest ratio of assigned rooms to capacity wins: 20 rooms on capacity 100 give 0.2,
            // 5 rooms on capacity 50 give 0.1, so the second is picked. Capacity 0 never counts as
            // full and divides by 1, so a single room already gives 1.0. The factor 1.0 avoids
            // integer division, and ties go to the lower id.
            db::Rows pick = q.query(
                selectServers(
                    "FROM room_servers s WHERE s.seen_ms >= ? ORDER BY (CASE WHEN s.capacity > 0 "
                    "AND s.members >= s.capacity THEN 1 ELSE 0 END), (SELECT COUNT(*) FROM "
                    "room_assignments a WHERE a.server_id = s.server_id) * 1.0 / (CASE WHEN "
                    "s.capacity > 0 THEN s.capacity ELSE 1 END), s.server_id LIMIT 1"),
                {liveSinceMs});
            if (pick.empty()) {
                return;
            }
            chosen = readServer(pick.front());
            // A room has one row, so this either creates its assignment or overwrites the one to
            // the server that is no longer live.
            q.exec(
                "INSERT INTO room_assignments (room_id, server_id, assigned_ms) VALUES (?, ?, ?) "
                "ON CONFLICT (room_id) DO UPDATE SET server_id = excluded.server_id, "
                "assigned_ms = excluded.assigned_ms",
                {roomId, chosen->serverId, nowMs});
        });
        return chosen;
    }

    // For an id that is not registered the update changes no row, and the caller is not told.
    void setServerKey(std::int32_t serverId, const std::string& keyDigest) override {
        db_.execute("UPDATE room_servers SET key_digest = ? WHERE server_id = ?",
                    {keyDigest, serverId});
    }

    bool serverKeyMatches(std::int32_t serverId, const std::string& keyDigest) override {
        if (keyDigest.empty()) {
            return false;
        }
        // A NULL key_digest equals nothing in SQL, so a row holding NULL matches no digest.
        return db_.exists("SELECT 1 FROM room_servers WHERE server_id = ? AND key_digest = ?",
                          {serverId, keyDigest});
    }

    // Unlike assign(), this only looks: a room whose server is gone stays assigned to it.
    std::optional<RoomServer> liveServerOf(std::int32_t roomId, std::int64_t liveSinceMs) override {
        std::optional<RoomServer> current;
        db_.read([&](db::Session& q) { current = assignedIn(q, roomId); });
        if (current && current->seenMs >= liveSinceMs) {
            return current;
        }
        return std::nullopt;
    }

    std::optional<RoomServer> claim(std::int32_t roomId, std::int32_t serverId, std::int64_t nowMs,
                                    std::int64_t liveSinceMs) override {
        // The asker keeps its own room even when its last heartbeat is too old; any other holder
        // keeps it only while live. The same test serves the quick read and the second look under
        // the lock.
        auto keeps = [&](const std::optional<RoomServer>& s) {
            return s && (s->serverId == serverId || s->seenMs >= liveSinceMs);
        };
        std::optional<RoomServer> holder;
        db_.read([&](db::Session& q) { holder = assignedIn(q, roomId); });
        if (keeps(holder)) {
            return holder;
        }
        db_.write([&](db::Session& q) {
            holder.reset();
            if (db_.dialect() == db::Dialect::kPostgres) {
                // The same lock as in assign(), so a claim and an assignment of one room by
                // different back ends take turns.
                q.query("SELECT 1 FROM (SELECT pg_advisory_xact_lock(?)) AS l", {kAssignLock});
            }
            holder = assignedIn(q, roomId);
            if (keeps(holder)) {
                return;
            }
            db::Rows asker =
                q.query(selectServers("FROM room_servers s WHERE s.server_id = ?"), {serverId});
            if (asker.empty()) {
                // holder may still contain the former server, which is no longer live; without the
                // reset it would be returned as the room's server.
                holder.reset();
                return;
            }
            holder = readServer(asker.front());
            q.exec(
                "INSERT INTO room_assignments (room_id, server_id, assigned_ms) VALUES (?, ?, ?) "
                "ON CONFLICT (room_id) DO UPDATE SET server_id = excluded.server_id, "
                "assigned_ms = excluded.assigned_ms",
                {roomId, serverId, nowMs});
        });
        return holder;
    }

    // Two servers meet in this query: c.server_id is the one that reported the members, while s is
    // joined through the assignment, so seen_ms tests the server that holds the room now.
    std::vector<std::int32_t> roomsServedElsewhere(std::int32_t serverId,
                                                   std::int64_t liveSinceMs) override {
        std::vector<std::int32_t> out;
        db_.read([&](db::Session& q) {
            out.clear();
            for (const db::Row& r :
                 q.query("SELECT c.room_id FROM room_server_counts c JOIN room_assignments a ON "
                         "a.room_id = c.room_id JOIN room_servers s ON s.server_id = a.server_id "
                         "WHERE c.server_id = ? AND c.members > 0 AND a.server_id <> ? AND "
                         "s.seen_ms >= ? ORDER BY c.room_id",
                         {serverId, serverId, liveSinceMs})) {
                out.push_back(r.int32(0));
            }
        });
        return out;
    }

    // Delete and inserts share one transaction, so other connections see either the old report or
    // the new one, whole. An empty list just clears the report, and if a room is listed twice the
    // later entry wins.
    void replaceCounts(std::int32_t serverId, const std::vector<ServerRoomCount>& counts) override {
        db_.write([&](db::Session& q) {
            q.exec("DELETE FROM room_server_counts WHERE server_id = ?", {serverId});
            for (const ServerRoomCount& c : counts) {
                q.exec(
                    "INSERT INTO room_server_counts (server_id, room_id, members, mic1) VALUES "
                    "(?, ?, ?, ?) ON CONFLICT (server_id, room_id) DO UPDATE SET members = "
                    "excluded.members, mic1 = excluded.mic1",
                    {serverId, c.roomId, c.members, c.mic1Gid});
            }
        });
    }

    // If two live servers report a room with 3 and 4 members, it gets 7. MAX lets a taken mic win
    // over a free one: 0 and 42 give 42. Rooms without a report from a live server are missing
    // from the result, not listed with 0.
    std::vector<ServerRoomCount> counts(std::int64_t liveSinceMs) override {
        std::vector<ServerRoomCount> out;
        db_.read([&](db::Session& q) {
            for (const db::Row& r :
                 q.query("SELECT c.room_id, SUM(c.members), MAX(c.mic1) FROM room_server_counts c "
                         "JOIN room_servers s ON s.server_id = c.server_id WHERE s.seen_ms >= ? "
                         "GROUP BY c.room_id ORDER BY c.room_id",
                         {liveSinceMs})) {
                out.push_back(ServerRoomCount{r.int32(0), r.int32(1), r.int32(2)});
            }
        });
        return out;
    }

  private:
    db::Database& db_;
};

}  // namespace

std::unique_ptr<RegistryStore> openRegistry(db::Database& database) {
    return std::make_unique<DatabaseRegistry>(database);
}

}  // namespace parla::web
