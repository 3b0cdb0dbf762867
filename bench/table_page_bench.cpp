// The table page of the database window on a table of 1,000,000 rows: the get_table_page command
// (request decoding, table metadata, the page query with its bounded projections, the count
// of every row in the same read transaction, the answer as the JSON text the
// page receives) at offsets 0,
// 10,000 and 500,000, side by side with libsqlite3 running the same page SQL and count in one
// transaction (on a copy of the file, which the session holds locked), and with our engine running
// that same SQL through the embedding interface (the command's cost over the engine's). Both files
// leave the operating system's cache before the first run, so that each side's reads find its file
// cached the same way.
// Prints the median wall and CPU time of several runs per offset (the three sides taking turns) and
// the ratios to libsqlite3 with their range over the runs.
// Before the timed runs at each offset, the page's rows must agree in every value (their count and
// an order-insensitive checksum): our engine's and libsqlite3's through the page SQL, and the
// command's answer with the stored values as libsqlite3 reads them; otherwise the program exits
// with status 1.
//
// Usage: table_page_bench [database [offset]]   (without a database, a table items(id, name, qty,
// price, note) of 1,000,000 rows is made by libsqlite3 in a temporary folder; with an offset, only
// that offset is measured, 200 runs of each side, which suits a profiler)
#include <sqlite3.h>
#include <fmt/core.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/browsing/commands.hpp"
#include "app/browsing/projection.hpp"
#include "app/browsing/sql_text.hpp"
#include "app/browsing/table_page.hpp"
#include "app/editing/row_identity.hpp"
#include "app/sessions/block_on.hpp"
#include "app/sessions/local_file.hpp"
#include "app/sessions/session_manager.hpp"
#include "app/shell/access_control.hpp"
#include "app/shell/ipc.hpp"
#include "bench_common.hpp"

namespace {

namespace fs = std::filesystem;
using namespace veldorn;

constexpr uint32_t kPageSize = 100;
constexpr int64_t kRows = 1'000'000;

bool sqlite_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite3: %s\n", err ? err : "?");
  sqlite3_free(err);
  return false;
}

bool make_table(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  const bool ok =
      sqlite_exec(db,
                  "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, price REAL, note TEXT);"
                  "BEGIN;"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
                  "INSERT INTO items SELECT i, 'item ' || i, i % 97, (i % 1000) / 10.0, "
                  "CASE WHEN i % 3 = 0 THEN NULL ELSE printf('note %08d for the row', i) END FROM n;"
                  "COMMIT;");
  sqlite3_close(db);
  return ok;
}

// Drops a file's pages from the operating system's cache (once they are on disk), so that the
// sides' first reads bring both files back in the same way. A file the kernel cached as it was
// written in page-sized pieces (the table libsqlite3 just made, a database a program wrote) costs
// more per 4096-byte read than one it cached while reading it back (the peer's copy): without this
// the side reading the written file pays for that on every page a scan past its cache reads.
void drop_cached_pages(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Wall and CPU milliseconds of each call of each side, the sides taking turns `runs` times (the
// first side changing with each run); false when a call fails.
struct Times {
  std::vector<double> wall, cpu;
};

bool time_in_turns(int runs, const std::vector<std::function<bool()>>& sides, std::vector<Times>& out) {
  out.assign(sides.size(), {});
  for (int i = 0; i < runs; ++i) {
    for (size_t j = 0; j < sides.size(); ++j) {
      const size_t k = (j + size_t(i)) % sides.size();
      bool ok = false;
      const bench::Timing t = bench::timed([&] { ok = sides[k](); });
      if (!ok) return false;
      out[k].wall.push_back(t.wall_ms);
      out[k].cpu.push_back(t.cpu_ms);
    }
  }
  return true;
}

// libsqlite3: BEGIN, the page rows (every column read; into `sum` when given), the count of every
// row, COMMIT.

bool sqlite_page(sqlite3* db, const std::string& page_sql, const std::string& count_sql, int64_t offset,
                 bench::Checksum* sum = nullptr) {
  if (!sqlite_exec(db, "BEGIN")) return false;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, page_sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_int64(st, 1, kPageSize);
  sqlite3_bind_int64(st, 2, offset);
  size_t rows = 0, bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      sqlite3_column_value(st, c);
      bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
    }
    if (sum) {
      bench::RowHash h;
      h.sqlite_row(st);
      sum->add(h);
    }
  }
  sqlite3_finalize(st);
  if (sqlite3_prepare_v2(db, count_sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
  const bool counted = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == kRows;
  sqlite3_finalize(st);
  return sqlite_exec(db, "COMMIT") && counted && rows == kPageSize && bytes > 0;
}

// Our engine through the embedding interface: the same statements on a connection of the session
// (the page's rows into `sum` when given).
sessions::BackendTask<bool> engine_page_task(const vantu::Connection* conn, std::string page_sql, std::string count_sql,
                                             int64_t offset, bench::Checksum* sum) {
  auto begun = co_await conn->execute("BEGIN");
  if (!begun) co_return false;
  size_t rows = 0;
  {
    std::vector<vantu::Value> params;
    params.emplace_back(int64_t(kPageSize));
    params.emplace_back(offset);
    auto result = co_await conn->query(page_sql, vantu::into_params(std::move(params)));
    if (!result) co_return false;
    for (;;) {
      auto row = co_await result->next();
      if (!row) co_return false;
      if (!*row) break;
      ++rows;
      if (!sum) continue;
      bench::RowHash h;
      for (size_t c = 0; c < (*row)->size(); ++c) {
        auto v = (*row)->get_value(c);
        if (!v) co_return false;
        if (v->is_null()) h.null();
        else if (const int64_t* n = v->integer()) h.integer(*n);
        else if (const double* d = v->real()) h.real(*d);
        else if (const std::string* t = v->text()) h.text('t', *t);
        else h.bytes('b', v->blob()->data(), v->blob()->size());
      }
      sum->add(h);
    }
  }
  bool counted = false;
  {
    auto result = co_await conn->query(count_sql);
    if (!result) co_return false;
    auto row = co_await result->next();
    counted = row && *row;
  }
  auto committed = co_await conn->execute("COMMIT");
  if (!committed) co_return false;
  co_return rows == kPageSize && counted;
}

bool engine_page(const vantu::Connection& conn, const std::string& page_sql, const std::string& count_sql,
                 int64_t offset, bench::Checksum* sum = nullptr) {
  auto r = sessions::block_on(engine_page_task(&conn, page_sql, count_sql, offset, sum));
  return r && *r;
}

// The command's answer's rows: the row id (the rowid the page SQL reads first), then each value by
// its type. False when a value is of a type the page SQL's columns cannot give.
bool command_rows_checksum(const shell::Json& rows, bench::Checksum& sum) {
  for (const auto& row : rows) {
    bench::RowHash h;
    if (row.contains("row_id")) h.integer(std::stoll(row["row_id"].get<std::string>()));
    for (const auto& v : row["values"]) {
      const std::string type = v["type"].get<std::string>();
      if (type == "null") h.null();
      else if (type == "integer") h.integer(v["value"].get<int64_t>());
      else if (type == "real") h.real(v["value"].get<double>());
      else if (type == "text") h.text('t', v["value"].get<std::string>());
      else if (type == "blob") {
        const std::string hex = v["value"].get<std::string>();
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        h.text('b', bytes);
      } else return false;
    }
    sum.add(h);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Which libsqlite3 ran: the same binary runs against more than one (LD_LIBRARY_PATH).
  fmt::print("libsqlite3 {}\n", sqlite3_libversion());
  std::fflush(stdout);
  // What the run makes, removed on every way out: the table's folder and the peer's copy.
  bench::RunFiles run_files;
  fs::path folder;
  std::string path;
  if (argc > 1) {
    path = argv[1];
  } else {
    folder = fs::temp_directory_path() / fmt::format("veldorn-table-page-bench-{}", ::getpid());
    fs::create_directories(folder);
    run_files.paths.push_back(folder);
    path = (folder / "items.db").string();
    std::fprintf(stderr, "making %lld rows...\n", static_cast<long long>(kRows));
    if (!make_table(path)) return 1;
  }

  const std::string peer = path + ".peer";
  for (const char* suffix : {"", "-wal", "-shm"}) run_files.paths.emplace_back(peer + suffix);
  fs::copy_file(path, peer, fs::copy_options::overwrite_existing);
  if (fs::exists(path + "-wal")) fs::copy_file(path + "-wal", peer + "-wal", fs::copy_options::overwrite_existing);
  for (const std::string& file : {path, path + "-wal", peer, peer + "-wal"}) drop_cached_pages(file);

  sessions::DatabaseSessionManager manager;
  sessions::SavedConnection saved;
  saved.id = "bench";
  saved.display_name = "bench";
  saved.local_path = path;
  auto opened = sessions::block_on(manager.open_or_get_session(saved, std::nullopt));
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
    return 1;
  }
  const std::string session_id = opened->summary.session_id;
  auto session = manager.get_session(session_id);
  shell::AccessControl acl;
  shell::Dispatcher dispatcher(acl);
  browsing::register_browsing_commands(dispatcher, manager);

  // The page SQL exactly as the command builds it.
  const database::table::TableRef table{std::nullopt, "items"};
  auto metadata = sessions::block_on(session->adapter->table_metadata(table));
  if (!metadata) return 1;
  auto selected = browsing::selected_columns(metadata->columns, std::nullopt);
  if (!selected) return 1;
  const auto plan = browsing::TableProjectionPlan::build_safe(*selected);
  std::string select_list = plan.joined();
  if (auto rowid = editing::row_id_expression(metadata->row_identity, metadata->columns))
    select_list = *rowid + " AS " + browsing::quote_identifier("__vel_dorn_rowid") + ", " + select_list;
  const std::string page_sql = "SELECT " + select_list + " FROM " + browsing::table_identifier(table) + " LIMIT ? OFFSET ?";
  const std::string count_sql = "SELECT COUNT(*) FROM " + browsing::table_identifier(table);
  // The stored values plainly, in the command's shape (the row id, then every column), for the
  // command's answer to be checked against.
  std::string plain_sql = "SELECT ";
  if (auto rowid = editing::row_id_expression(metadata->row_identity, metadata->columns)) plain_sql += *rowid + ", ";
  plain_sql += "* FROM " + browsing::table_identifier(table) + " LIMIT ? OFFSET ?";
  std::printf("page SQL: %s\n\n", page_sql.c_str());

  sqlite3* lite = nullptr;
  if (sqlite3_open_v2(peer.c_str(), &lite, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  const auto* local = dynamic_cast<const sessions::LocalFileAdapter*>(session->adapter.get());
  if (local == nullptr) return 1;
  auto conn = sessions::block_on(local->connect());
  if (!conn) return 1;

  std::printf("medians of wall time and of the whole process's CPU time (read the CPU ratios on a busy machine), the "
              "three sides taking turns; ratios of the medians, with the lowest and highest ratio of one run's pair\n");
  std::printf("%-8s %-6s %11s %11s %11s %18s %18s\n", "offset", "time", "command ms", "engine ms", "sqlite3 ms",
              "cmd/sqlite", "eng/sqlite");
  std::vector<int64_t> offsets = {0, 10'000, 500'000};
  bool failed = false;
  if (argc > 2) offsets = {std::max<int64_t>(0, std::atoll(argv[2])) / kPageSize * kPageSize};
  for (int64_t offset : offsets) {
    const uint32_t page = static_cast<uint32_t>(offset / kPageSize + 1);
    const int runs = argc > 2 ? 200 : offset >= 500'000 ? 7 : 21;
    const shell::Json request{
        {"request", {{"sessionId", session_id}, {"table", {{"name", "items"}}}, {"page", page}, {"pageSize", kPageSize}}}};
    // Before they are timed: the engine and libsqlite3 read the same values through the page SQL,
    // and the command answers with the values libsqlite3 reads plainly.
    bench::Checksum sums[4];
    const std::string request_text = request.dump();
    auto answer_text = dispatcher.invoke_text({"database-bench"}, "get_table_page", request_text);
    const shell::Json answer = answer_text ? shell::Json::parse(*answer_text) : shell::Json();
    if (!answer_text || !command_rows_checksum(answer["rows"], sums[0]) ||
        !sqlite_page(lite, plain_sql, count_sql, offset, &sums[1]) ||
        !engine_page(*conn, page_sql, count_sql, offset, &sums[2]) ||
        !sqlite_page(lite, page_sql, count_sql, offset, &sums[3])) {
      std::fprintf(stderr, "a run failed at offset %lld\n", static_cast<long long>(offset));
      failed = true;
      break;
    }
    if (!sums[0].same(sums[1], false) || !sums[2].same(sums[3], false)) {
      std::fprintf(stderr,
                   "the page at offset %lld differs: the command read %zu rows (libsqlite3 %zu plainly), the engine "
                   "%zu through the page SQL (libsqlite3 %zu)%s\n",
                   static_cast<long long>(offset), sums[0].rows, sums[1].rows, sums[2].rows, sums[3].rows,
                   sums[0].rows == sums[1].rows && sums[2].rows == sums[3].rows ? "; values differ" : "");
      failed = true;
      break;
    }
    if (answer["rows"].size() != kPageSize || answer["total_rows"] != kRows ||
        answer["total_rows_exact"] != true) {
      std::fprintf(stderr, "the command's figures at offset %lld are wrong\n", static_cast<long long>(offset));
      failed = true;
      break;
    }
    const std::string total_text = fmt::format(R"("total_rows":{},"total_rows_exact":true)", kRows);
    std::vector<Times> t;
    const bool timed_ok = time_in_turns(
        runs,
        {[&] {
           // What the page receives: the answer's JSON text (its rows and figures were checked above).
           auto r = dispatcher.invoke_text({"database-bench"}, "get_table_page", request_text);
           return r && r->find(total_text) != std::string::npos;
         },
         [&] { return engine_page(*conn, page_sql, count_sql, offset); },
         [&] { return sqlite_page(lite, page_sql, count_sql, offset); }},
        t);
    if (!timed_ok) {
      std::fprintf(stderr, "a run failed at offset %lld\n", static_cast<long long>(offset));
      failed = true;
      break;
    }
    const Times &command = t[0], &engine = t[1], &sqlite = t[2];
    std::printf("%-8lld %-6s %11.3f %11.3f %11.3f %18s %18s\n", static_cast<long long>(offset), "wall",
                bench::median(command.wall), bench::median(engine.wall), bench::median(sqlite.wall),
                bench::ratio_text(command.wall, sqlite.wall).c_str(), bench::ratio_text(engine.wall, sqlite.wall).c_str());
    std::printf("%-8s %-6s %11.3f %11.3f %11.3f %18s %18s\n", "", "cpu", bench::median(command.cpu),
                bench::median(engine.cpu), bench::median(sqlite.cpu), bench::ratio_text(command.cpu, sqlite.cpu).c_str(),
                bench::ratio_text(engine.cpu, sqlite.cpu).c_str());
    std::fflush(stdout);
  }
  sqlite3_close(lite);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(peer + suffix);
  manager.close_session(session_id);
  if (!folder.empty()) fs::remove_all(folder);
  return failed ? 1 : 0;
}
