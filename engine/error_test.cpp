#include "engine/error.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <type_traits>
#include <gtest/gtest.h>

#include "parser/error.hpp"

namespace vantu::core {
namespace {

using parser::ast::ResolveType;

TEST(NerthError, EveryVariantRendersItsMessage) {
  struct Case { NerthError err; NerthError::Kind kind; const char* text; };
  const Case cases[] = {
      {NerthError::Corrupt("bad cell"), NerthError::Kind::Corrupt, "Corrupt database: bad cell"},
      {NerthError::NotADB(), NerthError::Kind::NotADB, "File is not a database"},
      {NerthError::InternalError("x"), NerthError::Kind::InternalError, "Internal error: x"},
      {NerthError::CacheError(CacheError::Locked{7}), NerthError::Kind::CacheError, "page 7 is locked"},
      {NerthError::DatabaseFull("no room"), NerthError::Kind::DatabaseFull, "Database is full: no room"},
      {NerthError::ParseError("p"), NerthError::Kind::ParseError, "Parse error: p"},
      {NerthError::LexerError(parser::Error::unexpected_eof()), NerthError::Kind::LexerError, "incomplete input"},
      {NerthError::ConversionError("c"), NerthError::Kind::ConversionError, "Conversion error: c"},
      {NerthError::EnvVarError({}), NerthError::Kind::EnvVarError, "Env variable error: environment variable not found"},
      {NerthError::TxError("t"), NerthError::Kind::TxError, "Transaction error: t"},
      {NerthError::CompletionError(CompletionError::ShortWrite{}), NerthError::Kind::CompletionError,
       "I/O error: partial write"},
      {NerthError::LockingError("l"), NerthError::Kind::LockingError, "Locking error: l"},
      {NerthError::ParseIntError(ParseIntError::InvalidDigit), NerthError::Kind::ParseIntError,
       "Parse error: invalid digit found in string"},
      {NerthError::ParseFloatError(ParseFloatError::Invalid), NerthError::Kind::ParseFloatError,
       "Parse error: invalid float literal"},
      {NerthError::InvalidDate("d"), NerthError::Kind::InvalidDate, "Parse error: d"},
      {NerthError::InvalidTime("t"), NerthError::Kind::InvalidTime, "Parse error: t"},
      {NerthError::InvalidModifier("m"), NerthError::Kind::InvalidModifier, "Modifier parsing error: m"},
      {NerthError::InvalidArgument("a"), NerthError::Kind::InvalidArgument, "Invalid argument supplied: a"},
      {NerthError::InvalidFormatter("f"), NerthError::Kind::InvalidFormatter, "Invalid formatter supplied: f"},
      {NerthError::Constraint("NOT NULL"), NerthError::Kind::Constraint, "Runtime error: NOT NULL"},
      {NerthError::ForeignKeyConstraint("fk"), NerthError::Kind::ForeignKeyConstraint, "Runtime error: fk"},
      {NerthError::Raise(ResolveType::Abort, "boom"), NerthError::Kind::Raise, "Runtime error: boom"},
      {NerthError::RaiseIgnore(), NerthError::Kind::RaiseIgnore, "RaiseIgnore"},
      {NerthError::ExtensionError("e"), NerthError::Kind::ExtensionError, "Extension error: e"},
      {NerthError::IntegerOverflow(), NerthError::Kind::IntegerOverflow, "Runtime error: integer overflow"},
      {NerthError::TooBig(), NerthError::Kind::TooBig, "Runtime error: string or blob too big"},
      {NerthError::TableLocked(), NerthError::Kind::TableLocked, "Runtime error: database table is locked"},
      {NerthError::ReadOnly(), NerthError::Kind::ReadOnly, "Error: Resource is read-only"},
      {NerthError::Busy(), NerthError::Kind::Busy, "Database is busy"},
      {NerthError::StatementsInProgress("cannot commit transaction"), NerthError::Kind::StatementsInProgress,
       "cannot commit transaction - SQL statements in progress"},
      {NerthError::Interrupt(), NerthError::Kind::Interrupt, "interrupt"},
      {NerthError::BusySnapshot(), NerthError::Kind::BusySnapshot,
       "Database snapshot is stale. You must rollback and retry the whole transaction."},
      {NerthError::Conflict("frame content differs from the WAL: frame_id=3"), NerthError::Kind::Conflict,
       "Conflict: frame content differs from the WAL: frame_id=3"},
      {NerthError::SchemaUpdated(), NerthError::Kind::SchemaUpdated, "Database schema changed"},
      {NerthError::SchemaConflict(), NerthError::Kind::SchemaConflict, "Database schema conflict"},
      {NerthError::Page1NotAlloc(), NerthError::Kind::Page1NotAlloc,
       "Database is empty, header does not exist - page 1 should've been allocated before this"},
      {NerthError::TxTerminated(), NerthError::Kind::TxTerminated, "Transaction terminated"},
      {NerthError::WriteWriteConflict(), NerthError::Kind::WriteWriteConflict, "Write-write conflict"},
      {NerthError::CommitDependencyAborted(), NerthError::Kind::CommitDependencyAborted, "Commit dependency aborted"},
      {NerthError::NoSuchTransactionID("42"), NerthError::Kind::NoSuchTransactionID, "No such transaction ID: 42"},
      {NerthError::NullValue(), NerthError::Kind::NullValue, "Null value"},
      {NerthError::InvalidColumnType(), NerthError::Kind::InvalidColumnType, "invalid column type"},
      {NerthError::InvalidBlobSize(16), NerthError::Kind::InvalidBlobSize, "Invalid blob size, expected 16"},
      {NerthError::PlanningError("p"), NerthError::Kind::PlanningError, "Planning error: p"},
      {NerthError::CheckpointFailed("c"), NerthError::Kind::CheckpointFailed, "Checkpoint failed: c"},
      {NerthError::UnsupportedEncoding("UTF-16le"), NerthError::Kind::UnsupportedEncoding,
       "Unsupported text encoding: UTF-16le. Only UTF-8 is supported."},
      {NerthError::OutOfMemory(), NerthError::Kind::OutOfMemory, "Out of memory"},
  };
  static_assert(std::size(cases) == NerthError::kVariantCount);
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.kind), i++);
    EXPECT_EQ(c.err.kind(), c.kind);
    EXPECT_EQ(c.err.to_string(), c.text);
    NerthError copy = c.err;
    EXPECT_EQ(copy.to_string(), c.text);
  }
}

TEST(NerthError, PayloadEdgeCases) {
  EXPECT_EQ(NerthError::Corrupt("").to_string(), "Corrupt database: ");
  EXPECT_EQ(NerthError::CompletionError(CompletionError::ChecksumNotEnabled{}).to_string(),
            "vantudb not compiled with checksum feature");
  EXPECT_EQ(NerthError::EnvVarError({true, "a\xff"}).to_string(),
            "Env variable error: environment variable was not valid unicode: \"a\\xff\"");
  EXPECT_EQ(NerthError::Raise(ResolveType::Rollback, "m").raise_resolve(), ResolveType::Rollback);
  auto e = corrupt("x");
  ASSERT_NE(e.where(), nullptr);
  EXPECT_EQ(e.to_string(), "Corrupt database: x");
  EXPECT_NE(e.debug_string().find("error_test.cpp"), std::string::npos);
  {
    NerthError keep = NerthError::Busy();
    {
      NerthError src = NerthError::Conflict("gone soon");
      keep = src;
    }
    EXPECT_EQ(keep.to_string(), "Conflict: gone soon");
  }
}

TEST(CompletionError, Messages) {
  struct Case { CompletionError err; const char* text; };
  const Case cases[] = {
      {CompletionError::from_errno(ENOENT, "pread"), "I/O error (pread): entity not found"},
      {CompletionError::from_errno(EACCES, "fsync"), "I/O error (fsync): permission denied"},
      {CompletionError::SyscallIOError{2}, "I/O error: No such file or directory (os error 2)"},
      {CompletionError::UringIOError{"ring gone"}, "I/O error: ring gone"},
      {CompletionError::Aborted{}, "Completion was aborted"},
      {CompletionError::DecryptionError{9}, "Decryption failed for page=9"},
      {CompletionError::ShortWrite{}, "I/O error: partial write"},
      {CompletionError::ShortRead{3, 4096, 100}, "I/O error: short read on page 3: expected 4096 bytes, got 100"},
      {CompletionError::ShortReadWalFrame{32, 4120, 7},
       "I/O error: short read on WAL frame at offset 32: expected 4120 bytes, got 7"},
      {CompletionError::WalFramePageMismatch{5, 2, 3}, "WAL frame page mismatch at frame 5: expected page 2, got 3"},
      {CompletionError::ChecksumMismatch{1, 10, 11}, "Checksum mismatch on page 1: expected 10, got 11"},
      {CompletionError::ChecksumNotEnabled{}, "vantudb not compiled with checksum feature"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.text);
}

Result<int> half(int x) {
  if (x % 2) return make_error(NerthError::InternalError("odd"));
  return x / 2;
}
Result<int> quarter(int x) {
  int h = TRY(half(x));
  return TRY(half(h));
}

TEST(Result, TryPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().to_string(), "Internal error: odd");
}

// Wrapping takes only the neighbouring error types themselves, so std::expected<T, NerthError>
// copies and moves inside other templates (std::optional, std::vector) under both compilers.
static_assert(!std::is_constructible_v<NerthError, int>);
static_assert(!std::is_constructible_v<NerthError, std::expected<int, NerthError>&>);
static_assert(std::is_constructible_v<NerthError, CacheError>);
static_assert(std::is_constructible_v<NerthError, CompletionError>);
static_assert(std::is_constructible_v<std::optional<Result<std::string>>, Result<std::string>&&>);

TEST(NerthError, CipherFailuresBecomeInternalErrors) {
  struct Case { CipherFailure f; const char* cipher; size_t key; const char* text; } cases[] = {
      {CipherFailure::InvalidKeySize, "AES-256-GCM", 32, "Internal error: AES-256-GCM requires 32-byte key"},
      {CipherFailure::InvalidTagSize, "AEGIS-128L", 0, "Internal error: Invalid tag size for AEGIS-128L"},
      {CipherFailure::DecryptionFailed, "AEGIS-256", 0, "Internal error: AEGIS-256 decryption failed: invalid tag"},
      {CipherFailure::CiphertextTooShort, "AES-128-GCM", 0, "Internal error: Ciphertext too short for AES-128-GCM"},
  };
  for (const auto& c : cases) {
    NerthError e = cipher_error(c.f, c.cipher, c.key);
    EXPECT_EQ(e.kind(), NerthError::Kind::InternalError);
    EXPECT_EQ(e.to_string(), c.text);
  }
}

}  // namespace
}  // namespace vantu::core
