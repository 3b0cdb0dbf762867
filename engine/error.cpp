#include "engine/error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "parser/error.hpp"

namespace vantu::core {

IOErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IOErrorKind::NotFound;
    case EPERM:
    case EACCES: return IOErrorKind::PermissionDenied;
    case ECONNREFUSED: return IOErrorKind::ConnectionRefused;
    case ECONNRESET: return IOErrorKind::ConnectionReset;
    case EEXIST: return IOErrorKind::AlreadyExists;
    case EAGAIN: return IOErrorKind::WouldBlock;
    case EINVAL: return IOErrorKind::InvalidInput;
    case ETIMEDOUT: return IOErrorKind::TimedOut;
    case EINTR: return IOErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IOErrorKind::Unsupported;
    case ENOMEM: return IOErrorKind::OutOfMemory;
    case ENOSPC:
    case EDQUOT: return IOErrorKind::StorageFull;
    case ENOTDIR: return IOErrorKind::NotADirectory;
    case EISDIR: return IOErrorKind::IsADirectory;
    case ENOTEMPTY: return IOErrorKind::DirectoryNotEmpty;
    case EROFS: return IOErrorKind::ReadOnlyFilesystem;
    case EFBIG: return IOErrorKind::FileTooLarge;
    case EBUSY: return IOErrorKind::ResourceBusy;
    case EDEADLK: return IOErrorKind::Deadlock;
    case EXDEV: return IOErrorKind::CrossesDevices;
    case EMLINK: return IOErrorKind::TooManyLinks;
    case ENAMETOOLONG: return IOErrorKind::InvalidFilename;
    case EPIPE: return IOErrorKind::BrokenPipe;
    default: return IOErrorKind::Other;
  }
}

const char* io_error_kind_description(IOErrorKind kind) {
  switch (kind) {
    case IOErrorKind::NotFound: return "entity not found";
    case IOErrorKind::PermissionDenied: return "permission denied";
    case IOErrorKind::ConnectionRefused: return "connection refused";
    case IOErrorKind::ConnectionReset: return "connection reset";
    case IOErrorKind::AlreadyExists: return "entity already exists";
    case IOErrorKind::WouldBlock: return "operation would block";
    case IOErrorKind::InvalidInput: return "invalid input parameter";
    case IOErrorKind::InvalidData: return "invalid data";
    case IOErrorKind::TimedOut: return "timed out";
    case IOErrorKind::WriteZero: return "write zero";
    case IOErrorKind::Interrupted: return "operation interrupted";
    case IOErrorKind::Unsupported: return "unsupported";
    case IOErrorKind::UnexpectedEof: return "unexpected end of file";
    case IOErrorKind::OutOfMemory: return "out of memory";
    case IOErrorKind::StorageFull: return "no storage space";
    case IOErrorKind::NotADirectory: return "not a directory";
    case IOErrorKind::IsADirectory: return "is a directory";
    case IOErrorKind::DirectoryNotEmpty: return "directory not empty";
    case IOErrorKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
    case IOErrorKind::FileTooLarge: return "file too large";
    case IOErrorKind::ResourceBusy: return "resource busy";
    case IOErrorKind::Deadlock: return "deadlock";
    case IOErrorKind::CrossesDevices: return "cross-device link or rename";
    case IOErrorKind::TooManyLinks: return "too many links";
    case IOErrorKind::InvalidFilename: return "invalid filename";
    case IOErrorKind::BrokenPipe: return "broken pipe";
    case IOErrorKind::Other: return "other error";
  }
  return "other error";
}

namespace {
std::string os_error_text(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);  // GNU variant
  return fmt::format("{} (os error {})", s, err);
}
}  // namespace

std::string CompletionError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, IOError>) return fmt::format("I/O error ({}): {}", e.op, io_error_kind_description(e.kind));
        else if constexpr (std::is_same_v<E, SyscallIOError>) return "I/O error: " + os_error_text(e.errno_value);
        else if constexpr (std::is_same_v<E, UringIOError>) return fmt::format("I/O error: {}", e.text);
        else if constexpr (std::is_same_v<E, Aborted>) return "Completion was aborted";
        else if constexpr (std::is_same_v<E, DecryptionError>) return fmt::format("Decryption failed for page={}", e.page_idx);
        else if constexpr (std::is_same_v<E, ShortWrite>) return "I/O error: partial write";
        else if constexpr (std::is_same_v<E, ShortRead>)
          return fmt::format("I/O error: short read on page {}: expected {} bytes, got {}", e.page_idx, e.expected, e.actual);
        else if constexpr (std::is_same_v<E, ShortReadWalFrame>)
          return fmt::format("I/O error: short read on WAL frame at offset {}: expected {} bytes, got {}", e.offset, e.expected, e.actual);
        else if constexpr (std::is_same_v<E, WalFramePageMismatch>)
          return fmt::format("WAL frame page mismatch at frame {}: expected page {}, got {}", e.frame_id, e.expected, e.actual);
        else if constexpr (std::is_same_v<E, ChecksumMismatch>)
          return fmt::format("Checksum mismatch on page {}: expected {}, got {}", e.page_id, e.expected, e.actual);
        else return "vantudb not compiled with checksum feature";
      },
      v_);
}

std::string CompletionError::debug_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, IOError>) return fmt::format("IOError({}, {:?})", io_error_kind_description(e.kind), e.op);
        else if constexpr (std::is_same_v<E, SyscallIOError>) return fmt::format("SyscallIOError({})", e.errno_value);
        else if constexpr (std::is_same_v<E, UringIOError>) return fmt::format("UringIOError({:?})", e.text);
        else if constexpr (std::is_same_v<E, Aborted>) return "Aborted";
        else if constexpr (std::is_same_v<E, DecryptionError>) return fmt::format("DecryptionError {{ page_idx: {} }}", e.page_idx);
        else if constexpr (std::is_same_v<E, ShortWrite>) return "ShortWrite";
        else if constexpr (std::is_same_v<E, ShortRead>)
          return fmt::format("ShortRead {{ page_idx: {}, expected: {}, actual: {} }}", e.page_idx, e.expected, e.actual);
        else if constexpr (std::is_same_v<E, ShortReadWalFrame>)
          return fmt::format("ShortReadWalFrame {{ offset: {}, expected: {}, actual: {} }}", e.offset, e.expected, e.actual);
        else if constexpr (std::is_same_v<E, WalFramePageMismatch>)
          return fmt::format("WalFramePageMismatch {{ frame_id: {}, expected: {}, actual: {} }}", e.frame_id, e.expected, e.actual);
        else if constexpr (std::is_same_v<E, ChecksumMismatch>)
          return fmt::format("ChecksumMismatch {{ page_id: {}, expected: {}, actual: {} }}", e.page_id, e.expected, e.actual);
        else return "ChecksumNotEnabled";
      },
      v_);
}

bool CompletionError::operator==(const CompletionError& o) const {
  return v_.index() == o.v_.index() && to_string() == o.to_string();
}

NerthError::NerthError(NerthError&& o) noexcept = default;
NerthError& NerthError::operator=(NerthError&& o) noexcept = default;
NerthError::~NerthError() = default;

NerthError NerthError::LexerError(const parser::Error& e) {
  return {Kind::LexerError, std::make_shared<const parser::Error>(e)};
}

NerthError corrupt(std::string message, std::source_location where) {
  NerthError e = NerthError::Corrupt(std::move(message));
  e.has_where_ = true;
  e.where_ = where;
  return e;
}

NerthError cipher_error(CipherFailure failure, const char* cipher, size_t key_size) {
  switch (failure) {
    case CipherFailure::InvalidKeySize: return NerthError::InternalError(fmt::format("{} requires {}-byte key", cipher, key_size));
    case CipherFailure::InvalidTagSize: return NerthError::InternalError(fmt::format("Invalid tag size for {}", cipher));
    case CipherFailure::DecryptionFailed:
      return NerthError::InternalError(fmt::format("{} decryption failed: invalid tag", cipher));
    case CipherFailure::CiphertextTooShort:
      return NerthError::InternalError(fmt::format("Ciphertext too short for {}", cipher));
  }
  return NerthError::InternalError(cipher);
}

const std::string& NerthError::text() const {
  static const std::string empty;
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  if (auto* r = std::get_if<RaisePayload>(&payload_)) return r->text;
  return empty;
}

namespace {

// The message of each variant, in variant order. "{}" stands for the payload's display form.
constexpr const char* kMessages[NerthError::kVariantCount] = {
    "Corrupt database: {}",
    "File is not a database",
    "Internal error: {}",
    "{}",
    "Database is full: {}",
    "Parse error: {}",
    "{}",
    "Conversion error: {}",
    "Env variable error: {}",
    "Transaction error: {}",
    "{}",
    "Locking error: {}",
    "Parse error: {}",
    "Parse error: {}",
    "Parse error: {}",
    "Parse error: {}",
    "Modifier parsing error: {}",
    "Invalid argument supplied: {}",
    "Invalid formatter supplied: {}",
    "Runtime error: {}",
    "Runtime error: {}",
    "Runtime error: {}",
    "RaiseIgnore",
    "Extension error: {}",
    "Runtime error: integer overflow",
    "Runtime error: string or blob too big",
    "Runtime error: database table is locked",
    "Error: Resource is read-only",
    "Database is busy",
    "{} - SQL statements in progress",
    "interrupt",
    "Database snapshot is stale. You must rollback and retry the whole transaction.",
    "Conflict: {}",
    "Database schema changed",
    "Database schema conflict",
    "Database is empty, header does not exist - page 1 should've been allocated before this",
    "Transaction terminated",
    "Write-write conflict",
    "Commit dependency aborted",
    "No such transaction ID: {}",
    "Null value",
    "invalid column type",
    "Invalid blob size, expected {}",
    "Planning error: {}",
    "Checkpoint failed: {}",
    "Unsupported text encoding: {}. Only UTF-8 is supported.",
    "Out of memory",
};

constexpr const char* kNames[NerthError::kVariantCount] = {
    "Corrupt", "NotADB", "InternalError", "CacheError", "DatabaseFull", "ParseError", "LexerError",
    "ConversionError", "EnvVarError", "TxError", "CompletionError", "LockingError", "ParseIntError",
    "ParseFloatError", "InvalidDate", "InvalidTime", "InvalidModifier", "InvalidArgument", "InvalidFormatter",
    "Constraint", "ForeignKeyConstraint", "Raise", "RaiseIgnore", "ExtensionError", "IntegerOverflow", "TooBig",
    "TableLocked", "ReadOnly", "Busy", "StatementsInProgress", "Interrupt", "BusySnapshot", "Conflict",
    "SchemaUpdated", "SchemaConflict", "Page1NotAlloc", "TxTerminated", "WriteWriteConflict",
    "CommitDependencyAborted", "NoSuchTransactionID", "NullValue", "InvalidColumnType", "InvalidBlobSize",
    "PlanningError", "CheckpointFailed", "UnsupportedEncoding", "OutOfMemory",
};

std::string parse_int_error_text(ParseIntError e) {
  switch (e) {
    case ParseIntError::Empty: return "cannot parse integer from empty string";
    case ParseIntError::InvalidDigit: return "invalid digit found in string";
    case ParseIntError::PosOverflow: return "number too large to fit in target type";
    case ParseIntError::NegOverflow: return "number too small to fit in target type";
    case ParseIntError::Zero: return "number would be zero for non-zero type";
  }
  return {};
}

std::string env_var_error_text(const EnvVarError& e) {
  if (!e.not_unicode) return "environment variable not found";
  return fmt::format("environment variable was not valid unicode: {:?}", e.value);
}

}  // namespace

std::string NerthError::to_string() const {
  std::string payload = std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) return {};
        else if constexpr (std::is_same_v<P, std::string>) return p;
        else if constexpr (std::is_same_v<P, StaticText>) return p.text;
        else if constexpr (std::is_same_v<P, uint64_t>) return std::to_string(p);
        else if constexpr (std::is_same_v<P, core::CacheError>) return p.to_string();
        else if constexpr (std::is_same_v<P, std::shared_ptr<const parser::Error>>) return p->to_string();
        else if constexpr (std::is_same_v<P, core::CompletionError>) return p.to_string();
        else if constexpr (std::is_same_v<P, core::EnvVarError>) return env_var_error_text(p);
        else if constexpr (std::is_same_v<P, core::ParseIntError>) return parse_int_error_text(p);
        else if constexpr (std::is_same_v<P, core::ParseFloatError>)
          return p == core::ParseFloatError::Empty ? "cannot parse float from empty string" : "invalid float literal";
        else return p.text;  // RaisePayload: the message alone
      },
      payload_);
  std::string_view tmpl = kMessages[static_cast<int>(kind_)];
  auto at = tmpl.find("{}");
  if (at == std::string_view::npos) return std::string(tmpl);
  std::string out;
  out.reserve(tmpl.size() + payload.size());
  out.append(tmpl.substr(0, at)).append(payload).append(tmpl.substr(at + 2));
  return out;
}

std::string NerthError::debug_string() const {
  std::string name = kNames[static_cast<int>(kind_)];
  std::string out = std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) return name;
        else if constexpr (std::is_same_v<P, std::string>) return fmt::format("{}({:?})", name, p);
        else if constexpr (std::is_same_v<P, StaticText>) return fmt::format("{}({:?})", name, p.text);
        else if constexpr (std::is_same_v<P, uint64_t>) return fmt::format("{}({})", name, p);
        else if constexpr (std::is_same_v<P, core::CacheError>) return fmt::format("{}({})", name, p.debug_string());
        else if constexpr (std::is_same_v<P, std::shared_ptr<const parser::Error>>)
          return fmt::format("{}({})", name, p->debug_string());
        else if constexpr (std::is_same_v<P, core::CompletionError>) return fmt::format("{}({})", name, p.debug_string());
        else if constexpr (std::is_same_v<P, core::EnvVarError>)
          return fmt::format("{}({})", name, p.not_unicode ? fmt::format("NotUnicode({:?})", p.value) : "NotPresent");
        else if constexpr (std::is_same_v<P, core::ParseIntError>) return fmt::format("{}({})", name, parse_int_error_text(p));
        else if constexpr (std::is_same_v<P, core::ParseFloatError>) return fmt::format("{}({})", name, static_cast<int>(p));
        else {
          static const char* const rs[] = {"Rollback", "Abort", "Fail", "Ignore", "Replace"};
          return fmt::format("{}({}, {:?})", name, rs[static_cast<int>(p.resolve)], p.text);
        }
      },
      payload_);
  if (has_where_) out += fmt::format(" at {}:{}", where_.file_name(), where_.line());
  return out;
}

}  // namespace vantu::core
