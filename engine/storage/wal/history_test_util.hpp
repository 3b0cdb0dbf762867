// Test support for the log's tests: database images that libsqlite3 makes as a small history of
// commits, and the pages one image changes against another (what a commit of ours would write).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::storage::wal::testing_history {

namespace peer = testing_peer;
using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::string>;
inline constexpr uint32_t kPage = 1024;

inline uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

inline Rows render(const std::vector<peer::Row>& rows) {
  Rows out;
  for (const auto& r : rows) out.push_back(fmt::format("{}|{}", r[0].i, r[1].bytes));
  return out;
}

// Database images made by libsqlite3 (headers marked for a log) with the rows each holds: [0] the
// empty table, then four transactions of inserts, two of updates that keep the file's size (page 1
// unchanged but for its change counter), and a delete followed by VACUUM that shrinks the file.
struct Images {
  std::vector<Bytes> images;
  std::vector<Rows> rows;
};

inline const Images& images() {
  static const Images made = [] {
    Images out;
    peer::TempDir dir;
    const std::string path = dir.path() + "/src.db";
    peer::Db db(path, false);
    db.exec("PRAGMA page_size=1024; PRAGMA journal_mode=DELETE; CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)");
    auto snap = [&] {
      Bytes b = peer::read_file(path);
      b[18] = b[19] = 2;
      out.images.push_back(std::move(b));
      out.rows.push_back(render(db.rows("SELECT a, b FROM t ORDER BY a")));
    };
    snap();
    for (int i = 0; i < 4; ++i) {
      db.exec("BEGIN");
      for (int j = 0; j < 12; ++j)
        db.exec(fmt::format("INSERT INTO t(b) VALUES('{}')", std::string(60 + (i * 7 + j) % 50, char('a' + i))));
      db.exec("COMMIT");
      snap();
    }
    db.exec("UPDATE t SET b = upper(b) WHERE a % 3 = 0");
    snap();
    db.exec("UPDATE t SET b = lower(b) WHERE a % 4 = 0");
    snap();
    db.exec("DELETE FROM t WHERE a > 10");
    db.exec("VACUUM");
    snap();
    return out;
  }();
  return made;
}

// The pages of `to` that differ from `from`; page 1 only when more than its change counter and
// version_valid_for differ, as our own commits leave page 1 out.
inline std::vector<CommitPage> diff_pages(const Bytes& from, const Bytes& to) {
  std::vector<CommitPage> out;
  for (uint32_t p = 1; p * kPage <= to.size(); ++p) {
    std::span<const uint8_t> img(to.data() + (p - 1) * kPage, kPage);
    bool same = p * kPage <= from.size();
    for (size_t i = 0; same && i < kPage; ++i) {
      if (p == 1 && ((i >= 24 && i < 28) || (i >= 92 && i < 96))) continue;
      same = img[i] == from[(p - 1) * kPage + i];
    }
    if (!same) out.push_back({p, img});
  }
  return out;
}

}  // namespace vantu::core::storage::wal::testing_history
