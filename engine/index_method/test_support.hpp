// Test helpers for index methods: a database opened with index methods enabled (or not), the
// connection's side of a method cursor, and the raw entries of an index B-tree.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/connection/connection.hpp"
#include "engine/connection/database.hpp"
#include "engine/index_method/index_method.hpp"
#include "engine/io/io.hpp"
#include "engine/io/unix.hpp"
#include "engine/schema/schema.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/types/record.hpp"

namespace vantu::core::index_method::testing_support {

struct Db {
  storage::testing_peer::TempDir dir;
  std::string path = dir.path() + "/m.db";
  bool enabled = true;
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;

  explicit Db(bool on = true) : enabled(on) { open(); }
  void open() {
    conn.reset();
    db.reset();
    DatabaseOpts opts;
    opts.index_method = enabled;
    auto d = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    ASSERT_TRUE(d) << d.error().to_string();
    db = *d;
    auto c = db->connect();
    ASSERT_TRUE(c) << c.error().to_string();
    conn = *c;
  }
  void close() {
    conn.reset();
    db.reset();
  }
  IndexMethodConnection method_connection() {
    IndexMethodConnection m;
    auto c = conn;
    m.run_nested = [c](std::string_view sql) { return c->execute(sql); };
    m.pager = [c](size_t db) { return c->get_pager_from_database_index(db); };
    m.schema = [c](size_t db) { return c->database_schema(uint32_t(db)); };
    m.database_name = [c](size_t db) { return c->get_database_name_by_index(db); };
    return m;
  }
};

// The entries of `index` read with `n` binary ascending key columns: "v1,v2,...;" per entry
// (NULL for a null, reals with up to six significant digits, blobs as "blob").
inline std::string index_entries(Db& d, std::string_view table, std::string_view index, size_t n) {
  IndexMethodConnection m = d.method_connection();
  auto cursor = open_index_cursor(m, 0, table, index, std::vector<KeyInfo>(n));
  if (!cursor) return cursor.error().to_string();
  IO& io = *d.db->io();
  std::string out;
  auto r = IOExt::block(io, [&] { return (*cursor)->rewind(); });
  if (!r) return r.error().to_string();
  while ((*cursor)->has_record()) {
    auto rec = IOExt::block(io, [&] { return (*cursor)->record(); });
    if (!rec || !*rec) return "no record";
    auto values = (*rec)->get_values();
    if (!values) return values.error().to_string();
    std::string row;
    for (ValueRef v : *values) {
      std::string s = v.is_null() ? "NULL" : v.is_blob() ? "blob" : v.is_float() ? fmt::format("{:g}", v.as_float_raw()) : v.to_string();
      row += (row.empty() ? "" : ",") + s;
    }
    out += row + ";";
    auto nx = IOExt::block(io, [&] { return (*cursor)->next(); });
    if (!nx) return nx.error().to_string();
  }
  return out;
}

}  // namespace vantu::core::index_method::testing_support
