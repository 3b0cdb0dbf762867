// Both engines behind the runners' interface. Ours is stepped synchronously; should the back end
// still report pending I/O, its completions are run and the step is retried.
#include "tests/differential/engines.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "sdk/coreapi/database.hpp"
#include "sdk/coreapi/statement.hpp"

namespace vantu::testbench {
namespace {

using coreapi::StepOutcome;

Cell to_cell(const core::Value& v) {
  Cell c;
  if (v.is_null()) return c;
  if (v.is_integer()) {
    c.kind = Cell::Kind::Integer;
    c.i = v.as_integer();
  } else if (v.is_float()) {
    c.kind = Cell::Kind::Real;
    c.r = v.as_float_raw();
  } else if (v.is_text()) {
    c.kind = Cell::Kind::Text;
    c.s = std::string(v.as_text());
  } else {
    c.kind = Cell::Kind::Blob;
    auto b = v.as_blob();
    c.s.assign(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return c;
}

bool is_change_statement(std::string_view sql) {
  size_t p = sql.find_first_not_of(" \t\r\n");
  if (p == std::string_view::npos) return false;
  std::string word;
  for (; p < sql.size() && std::isalpha(static_cast<unsigned char>(sql[p])); ++p)
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[p])));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

class Ours final : public Engine {
 public:
  explicit Ours(std::shared_ptr<coreapi::VantuDatabase> db, std::shared_ptr<coreapi::VantuConnection> conn)
      : db_(std::move(db)), conn_(std::move(conn)) {}

  Outcome run(std::string_view sql) override {
    Outcome out;
    auto st = conn_->prepare_single(sql);
    if (!st) {
      out.error = st.error().message();
      return out;
    }
    out.columns = st->column_count();
    for (size_t i = 0; i < out.columns; ++i) out.decl_types.push_back(st->column_decltype(i));
    for (;;) {
      auto r = st->step();
      if (!r) {
        out.error = r.error().message();
        return out;
      }
      if (*r == StepOutcome::Done) break;
      if (*r == StepOutcome::Io) {
        if (auto io = st->run_io(); !io) {
          out.error = io.error().message();
          return out;
        }
        continue;
      }
      std::vector<Cell> row;
      for (size_t i = 0; i < out.columns; ++i) {
        auto v = st->row_value(i);
        if (!v) {
          out.error = v.error().message();
          return out;
        }
        row.push_back(to_cell(*v));
      }
      out.rows.push_back(std::move(row));
    }
    if (is_change_statement(sql)) out.changes = st->n_change();
    return out;
  }
  const char* name() const override { return "vantu"; }

 private:
  std::shared_ptr<coreapi::VantuDatabase> db_;
  std::shared_ptr<coreapi::VantuConnection> conn_;
};

class Sqlite final : public Engine {
 public:
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      std::fprintf(stderr, "cannot open libsqlite3's database %s\n", path.c_str());
      std::exit(2);
    }
  }
  ~Sqlite() override { sqlite3_close(db_); }

  Outcome run(std::string_view sql) override {
    Outcome out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      out.error = sqlite3_errmsg(db_);
      return out;
    }
    if (!st) return out;
    out.columns = static_cast<size_t>(sqlite3_column_count(st));
    for (int i = 0; i < static_cast<int>(out.columns); ++i) {
      const char* d = sqlite3_column_decltype(st, i);
      out.decl_types.push_back(d ? std::optional<std::string>(d) : std::nullopt);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<Cell> row(out.columns);
      for (size_t i = 0; i < out.columns; ++i) {
        const int col = static_cast<int>(i);
        Cell& c = row[i];
        switch (sqlite3_column_type(st, col)) {
          case SQLITE_INTEGER: c.kind = Cell::Kind::Integer, c.i = sqlite3_column_int64(st, col); break;
          case SQLITE_FLOAT: c.kind = Cell::Kind::Real, c.r = sqlite3_column_double(st, col); break;
          case SQLITE_TEXT:
            c.kind = Cell::Kind::Text;
            c.s.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, col)), static_cast<size_t>(sqlite3_column_bytes(st, col)));
            break;
          case SQLITE_BLOB: {
            c.kind = Cell::Kind::Blob;
            const void* b = sqlite3_column_blob(st, col);
            c.s.assign(static_cast<const char*>(b ? b : ""), static_cast<size_t>(sqlite3_column_bytes(st, col)));
            break;
          }
          default: break;
        }
      }
      out.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) out.error = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    if (!out.error && is_change_statement(sql)) out.changes = sqlite3_changes64(db_);
    return out;
  }
  const char* name() const override { return "sqlite"; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

// Generated columns and WITHOUT ROWID tables, which libsqlite3 always has, are opt-in features of
// the engine.
std::unique_ptr<Engine> open_ours() { return open_ours("generated_columns,without_rowid"); }

std::unique_ptr<Engine> open_ours(std::string_view features) { return open_ours_at(":memory:", features); }

std::unique_ptr<Engine> open_ours_at(std::string_view path, std::string_view features) {
  coreapi::VantuDatabaseConfig cfg;
  cfg.path = std::string(path);
  cfg.experimental_features = std::string(features);
  auto db = coreapi::VantuDatabase::create(cfg);
  for (;;) {
    auto r = db->open();
    if (!r) {
      std::fprintf(stderr, "cannot open the engine's database %s: %s\n", cfg.path.c_str(), r.error().debug_string().c_str());
      std::exit(2);
    }
    if (r->is_done()) break;
    if (!(*db->io())->wait_for_completion(std::move(*r).take_io().completion)) {
      std::fprintf(stderr, "the engine's open failed waiting for I/O\n");
      std::exit(2);
    }
  }
  auto conn = db->connect();
  if (!conn) {
    std::fprintf(stderr, "cannot connect: %s\n", conn.error().debug_string().c_str());
    std::exit(2);
  }
  return std::make_unique<Ours>(std::move(db), std::move(*conn));
}

std::unique_ptr<Engine> open_sqlite() { return open_sqlite_at(":memory:"); }
std::unique_ptr<Engine> open_sqlite_at(const std::string& path) { return std::make_unique<Sqlite>(path); }

std::vector<ScriptStatement> split_statements(std::string_view script) {
  std::vector<ScriptStatement> out;
  std::string pending;
  int start_line = 0;
  int line = 1;
  for (size_t p = 0; p < script.size();) {
    size_t e = script.find('\n', p);
    if (e == std::string_view::npos) e = script.size();
    std::string_view text = script.substr(p, e - p);
    if (pending.empty()) {
      size_t q = text.find_first_not_of(" \t\r");
      if (q == std::string_view::npos || text.substr(q).starts_with("--")) {
        p = e + 1, ++line;
        continue;
      }
      start_line = line;
    }
    pending.append(text).push_back('\n');
    if (sqlite3_complete(pending.c_str())) {
      while (!pending.empty() && (pending.back() == '\n' || pending.back() == ' ' || pending.back() == '\r')) pending.pop_back();
      out.push_back({std::move(pending), start_line});
      pending.clear();
    }
    p = e + 1, ++line;
  }
  if (pending.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back({pending, start_line});
  return out;
}

std::string describe(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::Null: return "NULL";
    case Cell::Kind::Integer: return fmt::format("{}", c.i);
    case Cell::Kind::Real: return fmt::format("{:.17g}", c.r);
    case Cell::Kind::Text: return fmt::format("'{}'", c.s);
    case Cell::Kind::Blob: {
      std::string h = "x'";
      for (unsigned char b : c.s) h += fmt::format("{:02x}", b);
      return h + "'";
    }
  }
  return "?";
}

std::string rows_text(const Outcome& o) {
  if (o.error) return "error";
  std::string s;
  for (const auto& row : o.rows) {
    for (size_t i = 0; i < row.size(); ++i) s += (i ? "," : "") + describe(row[i]);
    s += ";";
  }
  return s;
}

std::string cells_text(const Outcome& o) {
  if (o.error) return "error: " + *o.error;
  std::string s;
  for (const auto& row : o.rows)
    for (const auto& c : row) s += describe(c) + ";";
  return s;
}

std::vector<Outcome> sqlite_answers_at(const std::string& path, std::span<const char* const> queries) {
  auto peer = open_sqlite_at(path);
  std::vector<Outcome> out;
  for (const char* q : queries) out.push_back(peer->run(q));
  return out;
}

}  // namespace vantu::testbench
