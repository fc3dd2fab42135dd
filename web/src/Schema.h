// The store's tables, one definition for both engines, built up by numbered
// migrations. schema_version holds the number of the last one applied; a file
// of the first version, made before that table existed, counts as 0 and keeps
// its rows (every step only adds).
#pragma once

#include "web/src/Database.h"

namespace parla::web {

// The version this program's migrations lead to.
int latestSchemaVersion();

// Applies the migrations the database lacks, each with its version number in one
// transaction (back ends starting at once take turns). Throws db::Error, also when the
// database is of a newer version than this program knows.
void migrate(db::Database& database);

// The version of the database as it stands (0: no schema_version table yet).
int schemaVersion(db::Database& database);

}  // namespace parla::web
