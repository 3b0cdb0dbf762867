// The engine's error values: NerthError (47 variants, each with a fixed message) and
// CompletionError (the failed outcome of one I/O operation). Errors are returned, never thrown.
//
// Every message comes from one table in error.cpp. Payloads are owned texts, static texts, sizes, or
// the wrapped errors of neighbouring components (parser, page cache, completions), kept whole.
// Values are immutable once built and safe to copy between threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/storage/pager/cache_error.hpp"
#include "parser/ast/resolve.hpp"

namespace vantu::parser {
class Error;
}

namespace vantu::core {

// The standard classification of an operating-system error number.
enum class IOErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  StorageFull,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FileTooLarge,
  ResourceBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  BrokenPipe,
  Other,
};

IOErrorKind io_error_kind_from_errno(int err);
const char* io_error_kind_description(IOErrorKind kind);

class CompletionError {
 public:
  struct IOError { IOErrorKind kind; const char* op; };
  struct SyscallIOError { int errno_value; };
  struct UringIOError { const char* text; };
  struct Aborted {};
  struct DecryptionError { uint64_t page_idx; };
  struct ShortWrite {};
  struct ShortRead { uint64_t page_idx; uint64_t expected; uint64_t actual; };
  struct ShortReadWalFrame { uint64_t offset; uint64_t expected; uint64_t actual; };
  struct WalFramePageMismatch { uint64_t frame_id; uint64_t expected; uint32_t actual; };
  struct ChecksumMismatch { uint64_t page_id; uint64_t expected; uint64_t actual; };
  struct ChecksumNotEnabled {};
  using Variant = std::variant<IOError, SyscallIOError, UringIOError, Aborted, DecryptionError, ShortWrite, ShortRead,
                               ShortReadWalFrame, WalFramePageMismatch, ChecksumMismatch, ChecksumNotEnabled>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  CompletionError(V v) : v_(v) {}  // NOLINT: implicit from a variant

  // An IOError for a failed system call: the kind of its errno and the operation's name.
  static CompletionError from_errno(int err, const char* op) { return IOError{io_error_kind_from_errno(err), op}; }

  const Variant& variant() const { return v_; }
  template <class V> bool is() const { return std::holds_alternative<V>(v_); }
  template <class V> const V& as() const { return std::get<V>(v_); }

  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const CompletionError& o) const;

 private:
  Variant v_;
};

// Environment-variable error: absent, or not valid Unicode (with the value).
struct EnvVarError {
  bool not_unicode = false;
  std::string value;
};

enum class ParseIntError : uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero };
enum class ParseFloatError : uint8_t { Empty, Invalid };

class NerthError {
 public:
  enum class Kind : uint8_t {
    Corrupt, NotADB, InternalError, CacheError, DatabaseFull, ParseError, LexerError, ConversionError,
    EnvVarError, TxError, CompletionError, LockingError, ParseIntError, ParseFloatError, InvalidDate,
    InvalidTime, InvalidModifier, InvalidArgument, InvalidFormatter, Constraint, ForeignKeyConstraint, Raise,
    RaiseIgnore, ExtensionError, IntegerOverflow, TooBig, TableLocked, ReadOnly, Busy, StatementsInProgress,
    Interrupt, BusySnapshot, Conflict, SchemaUpdated, SchemaConflict, Page1NotAlloc, TxTerminated,
    WriteWriteConflict, CommitDependencyAborted, NoSuchTransactionID, NullValue, InvalidColumnType,
    InvalidBlobSize, PlanningError, CheckpointFailed, UnsupportedEncoding, OutOfMemory,
  };
  static constexpr int kVariantCount = 47;

  // Constructors, one per variant, named as the variants.
  static NerthError Corrupt(std::string t) { return {Kind::Corrupt, std::move(t)}; }
  static NerthError NotADB() { return NerthError(Kind::NotADB); }
  static NerthError InternalError(std::string t) { return {Kind::InternalError, std::move(t)}; }
  static NerthError CacheError(core::CacheError e) {
    // Built in place: moving a temporary Payload holding it trips g++'s uninitialised-use warning.
    NerthError r(Kind::CacheError);
    r.payload_.emplace<core::CacheError>(std::move(e));
    return r;
  }
  static NerthError DatabaseFull(std::string t) { return {Kind::DatabaseFull, std::move(t)}; }
  static NerthError ParseError(std::string t) { return {Kind::ParseError, std::move(t)}; }
  static NerthError LexerError(const parser::Error& e);
  static NerthError ConversionError(std::string t) { return {Kind::ConversionError, std::move(t)}; }
  static NerthError EnvVarError(core::EnvVarError e) { return {Kind::EnvVarError, std::move(e)}; }
  static NerthError TxError(std::string t) { return {Kind::TxError, std::move(t)}; }
  static NerthError CompletionError(core::CompletionError e) { return {Kind::CompletionError, e}; }
  static NerthError LockingError(std::string t) { return {Kind::LockingError, std::move(t)}; }
  static NerthError ParseIntError(core::ParseIntError e) { return {Kind::ParseIntError, e}; }
  static NerthError ParseFloatError(core::ParseFloatError e) { return {Kind::ParseFloatError, e}; }
  static NerthError InvalidDate(std::string t) { return {Kind::InvalidDate, std::move(t)}; }
  static NerthError InvalidTime(std::string t) { return {Kind::InvalidTime, std::move(t)}; }
  static NerthError InvalidModifier(std::string t) { return {Kind::InvalidModifier, std::move(t)}; }
  static NerthError InvalidArgument(std::string t) { return {Kind::InvalidArgument, std::move(t)}; }
  static NerthError InvalidFormatter(std::string t) { return {Kind::InvalidFormatter, std::move(t)}; }
  static NerthError Constraint(std::string t) { return {Kind::Constraint, std::move(t)}; }
  static NerthError ForeignKeyConstraint(std::string t) { return {Kind::ForeignKeyConstraint, std::move(t)}; }
  static NerthError Raise(parser::ast::ResolveType r, std::string t) { return {Kind::Raise, RaisePayload{r, std::move(t)}}; }
  static NerthError RaiseIgnore() { return NerthError(Kind::RaiseIgnore); }
  static NerthError ExtensionError(std::string t) { return {Kind::ExtensionError, std::move(t)}; }
  static NerthError IntegerOverflow() { return NerthError(Kind::IntegerOverflow); }
  static NerthError TooBig() { return NerthError(Kind::TooBig); }
  static NerthError TableLocked() { return NerthError(Kind::TableLocked); }
  static NerthError ReadOnly() { return NerthError(Kind::ReadOnly); }
  static NerthError Busy() { return NerthError(Kind::Busy); }
  static NerthError StatementsInProgress(const char* what) { return {Kind::StatementsInProgress, StaticText{what}}; }
  static NerthError Interrupt() { return NerthError(Kind::Interrupt); }
  static NerthError BusySnapshot() { return NerthError(Kind::BusySnapshot); }
  static NerthError Conflict(std::string t) { return {Kind::Conflict, std::move(t)}; }
  static NerthError SchemaUpdated() { return NerthError(Kind::SchemaUpdated); }
  static NerthError SchemaConflict() { return NerthError(Kind::SchemaConflict); }
  static NerthError Page1NotAlloc() { return NerthError(Kind::Page1NotAlloc); }
  static NerthError TxTerminated() { return NerthError(Kind::TxTerminated); }
  static NerthError WriteWriteConflict() { return NerthError(Kind::WriteWriteConflict); }
  static NerthError CommitDependencyAborted() { return NerthError(Kind::CommitDependencyAborted); }
  static NerthError NoSuchTransactionID(std::string t) { return {Kind::NoSuchTransactionID, std::move(t)}; }
  static NerthError NullValue() { return NerthError(Kind::NullValue); }
  static NerthError InvalidColumnType() { return NerthError(Kind::InvalidColumnType); }
  static NerthError InvalidBlobSize(uint64_t n) { return {Kind::InvalidBlobSize, n}; }
  static NerthError PlanningError(std::string t) { return {Kind::PlanningError, std::move(t)}; }
  static NerthError CheckpointFailed(std::string t) { return {Kind::CheckpointFailed, std::move(t)}; }
  static NerthError UnsupportedEncoding(std::string t) { return {Kind::UnsupportedEncoding, std::move(t)}; }
  static NerthError OutOfMemory() { return NerthError(Kind::OutOfMemory); }

  // An error is moved and dropped only on the paths that end an operation early: these are out of
  // line and cold, so that the compiler takes every error return out of the body of its function
  // (into the function's cold part) and the code that runs stays dense.
  [[gnu::cold]] NerthError(NerthError&& o) noexcept;
  NerthError(const NerthError&) = default;
  [[gnu::cold]] NerthError& operator=(NerthError&& o) noexcept;
  NerthError& operator=(const NerthError&) = default;
  [[gnu::cold]] ~NerthError();

  // Implicit wrapping of neighbouring errors.
  NerthError(core::CompletionError e) : NerthError(CompletionError(e)) {}  // NOLINT
  // Only the exact types wrap: CacheError converts from anything, and an unconstrained wrapping
  // would make every type look convertible to NerthError (which breaks std::expected's checks).
  template <class C>
    requires std::same_as<std::remove_cvref_t<C>, core::CacheError>
  NerthError(C&& e) : NerthError(CacheError(std::forward<C>(e))) {}  // NOLINT

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The text payload of a text variant (empty for other variants).
  const std::string& text() const;
  // Payload accessors; calling one on another variant is a fatal error.
  const core::CompletionError& completion_error() const { return std::get<core::CompletionError>(payload_); }
  const core::CacheError& cache_error() const { return std::get<core::CacheError>(payload_); }
  const parser::Error& lexer_error() const { return *std::get<std::shared_ptr<const parser::Error>>(payload_); }
  parser::ast::ResolveType raise_resolve() const { return std::get<RaisePayload>(payload_).resolve; }
  uint64_t size_payload() const { return std::get<uint64_t>(payload_); }

  // Where a Corrupt error was detected (set by corrupt()); shown only in the debug form.
  const std::source_location* where() const { return has_where_ ? &where_ : nullptr; }

  // The message users see.
  std::string to_string() const;
  // Variant name and payload, for traces and assertion texts.
  std::string debug_string() const;

  bool operator==(const NerthError& o) const { return kind_ == o.kind_ && to_string() == o.to_string(); }

 private:
  struct StaticText { const char* text; };
  struct RaisePayload { parser::ast::ResolveType resolve; std::string text; };
  using Payload = std::variant<std::monostate, std::string, StaticText, uint64_t, core::CacheError,
                               std::shared_ptr<const parser::Error>, core::CompletionError, core::EnvVarError,
                               core::ParseIntError, core::ParseFloatError, RaisePayload>;
  NerthError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  // A variant without a payload: nothing to move in.
  explicit NerthError(Kind k) : kind_(k) {}
  friend NerthError corrupt(std::string, std::source_location);

  Kind kind_;
  bool has_where_ = false;
  std::source_location where_{};
  Payload payload_;
};

// Page-cipher failures are not wrapped: each becomes InternalError with a text naming the cipher
// ("AEGIS-256", "AES-256-GCM", ...).
enum class CipherFailure : uint8_t { InvalidKeySize, InvalidTagSize, DecryptionFailed, CiphertextTooShort };
// key_size is the required key size in bytes (used by InvalidKeySize only).
NerthError cipher_error(CipherFailure failure, const char* cipher, size_t key_size = 0);

// The message prefix of the compiler's ParseError for a table it cannot find, followed by the
// name. A connection compiles again after rereading the schema only for errors with this prefix.
inline constexpr std::string_view kNoSuchTable = "no such table: ";

// The one way corruption is reported: a Corrupt error that remembers where it was detected.
NerthError corrupt(std::string message, std::source_location where = std::source_location::current());

template <class T>
using Result = std::expected<T, NerthError>;

inline std::unexpected<NerthError> make_error(NerthError e) { return std::unexpected<NerthError>(std::move(e)); }

}  // namespace vantu::core

// TRY(expr): evaluates a Result; returns its error from the enclosing function, else yields its value.
#define TRY(expr)                                                          \
  ({                                                                       \
    auto&& vantu_try_r_ = (expr);                                          \
    if (!vantu_try_r_.has_value()) [[unlikely]]                            \
      return ::std::unexpected(::std::move(vantu_try_r_).error());         \
    *::std::move(vantu_try_r_);                                            \
  })
