// Journal mode names, the logical log's path and presence, and the checks of opening the MVCC store.
#include "engine/storage/pager/journal_mode.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/io/memory.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::storage {
namespace {

TEST(JournalMode, Names) {
  struct Case { const char* text; std::optional<JournalMode> mode; } cases[] = {
      {"wal", JournalMode::Wal},       {"WaL", JournalMode::Wal},         {" wal", std::nullopt},
      {"wal;", std::nullopt},          {"mvcc", JournalMode::Mvcc},       {"EXPERIMENTAL_MVCC", JournalMode::Mvcc},
      {"delete", JournalMode::Delete}, {"Off", JournalMode::Off},         {"memory", JournalMode::Memory},
      {"", std::nullopt},              {"truncat", std::nullopt},         {"persist", JournalMode::Persist}};
  for (auto c : cases) EXPECT_EQ(journal_mode_from_str(c.text), c.mode) << c.text;
  EXPECT_STREQ(journal_mode_name(JournalMode::Mvcc), "mvcc");
}

TEST(JournalMode, LogicalLogPath) {
  struct Case { const char* db; const char* log; } cases[] = {
      {"app.db", "app.db-log"}, {"data", "data-log"}, {"/x/y.sqlite", "/x/y.sqlite-log"},
      {"/dir.d/data", "/dir.d/data-log"}, {"a.b.c", "a.b.c-log"}};
  for (auto c : cases) EXPECT_EQ(logical_log_path(c.db), c.log) << c.db;
}

TEST(JournalMode, LogicalLogExists) {
  testing_peer::TempDir dir;
  std::string db = dir.path() + "/app.db";
  EXPECT_FALSE(logical_log_exists(db));
  { std::ofstream(dir.path() + "/app.db-log"); }
  EXPECT_FALSE(logical_log_exists(db));
  { std::ofstream(dir.path() + "/app.db-log") << "x"; }
  EXPECT_TRUE(logical_log_exists(db));
}

class Plain final : public DurableStorage {
 public:
  std::shared_ptr<const EncryptionContext> encryption_ctx() const override { return nullptr; }
};

TEST(JournalMode, OpenMvStoreChecks) {
  auto io = std::make_shared<MemoryIO>();
  int built = 0;
  MvccOpeners openers;
  openers.new_in = [&](std::shared_ptr<DurableStorage>, std::shared_ptr<DatabaseStorage>,
                       bool) -> Result<std::shared_ptr<MvStore>> {
    ++built;
    return std::shared_ptr<MvStore>();
  };
  // A custom storage opens no file (the missing log would fail to open without Create).
  ASSERT_TRUE(open_mv_store(io, "missing.db", OpenFlags::None, std::make_shared<Plain>(), nullptr, nullptr, false, openers)
                  .has_value());
  EXPECT_EQ(built, 1);
  class Cipher final : public EncryptionContext {
   public:
    size_t reserved_bytes() const override { return 28; }
    Result<std::vector<uint8_t>> encrypt_page(std::span<const uint8_t> p, size_t) const override {
      return std::vector<uint8_t>(p.begin(), p.end());
    }
    Result<std::vector<uint8_t>> decrypt_page(std::span<const uint8_t> p, size_t) const override {
      return std::vector<uint8_t>(p.begin(), p.end());
    }
    std::shared_ptr<EncryptionContext> clone() const override { return std::make_shared<Cipher>(); }
  };
  auto r = open_mv_store(io, "x.db", OpenFlags::None, std::make_shared<Plain>(), std::make_shared<Cipher>(), nullptr,
                         false, openers);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "Invalid argument supplied: encrypted MVCC requires the custom DurableStorage to be configured with encryption");
  // Without one, the log file is opened next to the database and handed to the storage builder.
  std::string opened;
  openers.make_durable_storage = [&](std::shared_ptr<File> f, std::shared_ptr<const EncryptionContext>,
                                     std::shared_ptr<IO>, uint64_t threshold) -> std::shared_ptr<DurableStorage> {
    opened = f ? "file" : "none";
    EXPECT_EQ(threshold, 4120000u);
    return std::make_shared<Plain>();
  };
  ASSERT_TRUE(open_mv_store(io, "x.db", OpenFlags::Create, nullptr, nullptr, nullptr, false, openers).has_value());
  EXPECT_EQ(opened, "file");
  EXPECT_FALSE(open_mv_store(io, "absent.db", OpenFlags::None, nullptr, nullptr, nullptr, false, openers).has_value());
}

}  // namespace
}  // namespace vantu::core::storage
