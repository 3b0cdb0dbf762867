// The two sides of a side-by-side bench: libsqlite3 and our engine, each on its own file, both driven
// as a client drives them (statements prepared once per SQL text and kept, parameters bound, one row
// at a time), every row's values folded into a Checksum.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "sdk/coreapi/database.hpp"
#include "sdk/coreapi/statement.hpp"

#include "bench_common.hpp"

namespace bench {

using Param = std::variant<std::monostate, int64_t, double, std::string>;

// The program's name, which its error messages start with.
inline const char* program_name = "bench";

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_name, what.c_str());
  std::exit(2);
}

// The settings both sides run with.
inline const char* const kPragmas[] = {"PRAGMA page_size = 4096", "PRAGMA journal_mode = WAL",
                                       "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = 2000"};

class Side {
 public:
  virtual ~Side() = default;
  // Runs a statement with parameters and adds each of its rows to `out` (reals hashed as `reals`);
  // `texts`, when given, receives every row's values as hashed. Returns the number of rows.
  virtual size_t run(const std::string& sql, const std::vector<Param>& params, Checksum& out,
                     Reals reals = Reals::Digits12, std::vector<std::vector<std::string>>* texts = nullptr) = 0;
};

class SqliteSide final : public Side {
 public:
  explicit SqliteSide(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("sqlite3_open " + path);
  }
  ~SqliteSide() override {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  size_t run(const std::string& sql, const std::vector<Param>& params, Checksum& out, Reals reals,
             std::vector<std::vector<std::string>>* texts) override {
    sqlite3_stmt*& st = cache_[sql];
    if (!st && sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sql + ": " + sqlite3_errmsg(db_));
    for (size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      if (auto* n = std::get_if<int64_t>(&params[i])) sqlite3_bind_int64(st, at, *n);
      else if (auto* d = std::get_if<double>(&params[i])) sqlite3_bind_double(st, at, *d);
      else if (auto* s = std::get_if<std::string>(&params[i]))
        sqlite3_bind_text(st, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, at);
    }
    size_t n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      ++n;
      RowHash h(reals, texts ? &texts->emplace_back() : nullptr);
      h.sqlite_row(st);
      out.add(h);
    }
    if (rc != SQLITE_DONE) die(sql + ": " + sqlite3_errmsg(db_));
    sqlite3_reset(st);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
};

class OurSide final : public Side {
 public:
  // `features`: the experimental features to turn on, as a comma-separated list (e.g. "vacuum").
  explicit OurSide(const std::string& path, const char* features = nullptr) {
    vantu::coreapi::VantuDatabaseConfig cfg;
    cfg.path = path;
    if (features) cfg.experimental_features = features;
    db_ = vantu::coreapi::VantuDatabase::create(cfg);
    for (;;) {
      auto r = db_->open();
      if (!r) die("open: " + r.error().debug_string());
      if (r->is_done()) break;
      if (!(*db_->io())->wait_for_completion(std::move(*r).take_io().completion)) die("open waiting for I/O");
    }
    auto c = db_->connect();
    if (!c) die("connect: " + c.error().debug_string());
    conn_ = std::move(*c);
  }
  size_t run(const std::string& sql, const std::vector<Param>& params, Checksum& out, Reals reals,
             std::vector<std::vector<std::string>>* texts) override {
    // One walk of the cache, as the libsqlite3 side makes: a new text is placed at the spot found.
    auto it = cache_.lower_bound(sql);
    if (it == cache_.end() || it->first != sql) {
      auto st = conn_->prepare_single(sql);
      if (!st) die(sql + ": " + st.error().message());
      it = cache_.emplace_hint(it, sql, std::move(*st));
    }
    vantu::coreapi::VantuStatement& st = it->second;
    // Copied in, as the libsqlite3 side binds its texts (SQLITE_TRANSIENT).
    for (size_t i = 0; i < params.size(); ++i) {
      vantu::core::ValueRef v;
      if (auto* n = std::get_if<int64_t>(&params[i])) v = vantu::core::ValueRef::integer(*n);
      else if (auto* d = std::get_if<double>(&params[i])) v = vantu::core::ValueRef::from_f64(*d);
      else if (auto* s = std::get_if<std::string>(&params[i])) v = vantu::core::ValueRef::text(*s);
      if (auto b = st.bind_positional(i + 1, v); !b) die(sql + ": " + b.error().message());
    }
    size_t n = 0;
    for (;;) {
      auto r = st.step();
      if (!r) die(sql + ": " + r.error().message());
      if (*r == vantu::coreapi::StepOutcome::Done) break;
      if (*r == vantu::coreapi::StepOutcome::Io) {
        if (auto io = st.run_io(); !io) die(io.error().message());
        continue;
      }
      ++n;
      RowHash h(reals, texts ? &texts->emplace_back() : nullptr);
      for (size_t c = 0, cols = st.column_count(); c < cols; ++c) {
        auto v = st.row_view(c);
        if (!v) die(sql + ": " + v.error().message());
        h.value(*v);
      }
      out.add(h);
    }
    if (auto r = st.reset(); !r) die(sql + ": " + r.error().message());
    return n;
  }

 private:
  std::shared_ptr<vantu::coreapi::VantuDatabase> db_;
  std::shared_ptr<vantu::coreapi::VantuConnection> conn_;
  std::map<std::string, vantu::coreapi::VantuStatement> cache_;
};

}  // namespace bench
