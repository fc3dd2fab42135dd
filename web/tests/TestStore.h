// The engine the web tests run on: SQLite files, or, with PARLA_WEB_TEST_STORE=postgresql,
// databases of one PostgreSQL server started for the test program
// (tools/testenv/pg-cluster.sh) and gone with it.
#pragma once

#include <cstdint>
#include <string>

namespace parla::web::test {

bool onPostgres();

// A new empty database for one test: its location (an SQLite file in folder, or the URI of
// a database of its own). Empty when the PostgreSQL server could not be started; why is in
// storeError().
std::string freshDatabase(const std::string& folder);
// The same on PostgreSQL whatever the variable says (tests of several back ends).
std::string freshDatabase(const std::string& folder, bool postgres);
const std::string& storeError();

// The first column of the first row of a query on a location, as a number (-1: no row).
std::int64_t queryNumber(const std::string& location, const std::string& sql);

}  // namespace parla::web::test
