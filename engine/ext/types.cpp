// The extension interface's value and result codes.
#include "engine/ext/types.hpp"

#include <cstring>

namespace vantu::ext::types {

const char* result_code_text(ResultCode rc) {
  switch (rc) {
    case ResultCode::OK: return "Success";
    case ResultCode::Error: return "Generic error";
    case ResultCode::Internal: return "Internal logic error";
    case ResultCode::Perm: return "Access permission denied";
    case ResultCode::Abort: return "Callback routine requested an abort";
    case ResultCode::Busy: return "The database file is locked";
    case ResultCode::Locked: return "A table in the database is locked";
    case ResultCode::NoMem: return "Out of memory";
    case ResultCode::ReadOnly: return "Attempt to write a readonly database";
    case ResultCode::Interrupt: return "Operation terminated by interrupt";
    case ResultCode::IOErr: return "Some kind of disk I/O error occurred";
    case ResultCode::Corrupt: return "The database disk image is malformed";
    case ResultCode::NotFound: return "Unknown opcode in file control";
    case ResultCode::Full: return "Insertion failed because database is full";
    case ResultCode::CantOpen: return "Unable to open the database file";
    case ResultCode::Protocol: return "Database lock protocol error";
    case ResultCode::Empty: return "Internal use only";
    case ResultCode::Schema: return "The database schema changed";
    case ResultCode::TooBig: return "String or BLOB exceeds size limit";
    case ResultCode::Constraint: return "Abort due to constraint violation";
    case ResultCode::Mismatch: return "Data type mismatch";
    case ResultCode::Misuse: return "Library used incorrectly";
    case ResultCode::NoLFS: return "Uses OS features not supported on host";
    case ResultCode::Auth: return "Authorization denied";
    case ResultCode::Format: return "Not used";
    case ResultCode::Range: return "2nd parameter to bind out of range";
    case ResultCode::NotADB: return "File opened that is not a database file";
    case ResultCode::Notice: return "Notifications";
    case ResultCode::Warning: return "Warnings";
    case ResultCode::Row: return "sqlite3_step() has another row ready";
    case ResultCode::Done: return "sqlite3_step() has finished executing";
  }
  return "Unknown error code";
}

Value Value::from_integer(int64_t i) {
  Value v;
  v.kind_ = ValueType::Integer;
  v.int_ = i;
  return v;
}

Value Value::from_float(double f) {
  Value v;
  v.kind_ = ValueType::Float;
  v.float_ = f;
  return v;
}

Value Value::from_text(std::string s) { return from_text_with_subtype(std::move(s), 0); }

Value Value::from_text_with_subtype(std::string s, uint8_t subtype) {
  Value v;
  v.kind_ = ValueType::Text;
  v.text_ = std::make_unique<TextValue>();
  v.text_->subtype = subtype;
  v.text_->len = s.size();
  v.text_->text = std::make_unique<char[]>(s.size() + 1);
  std::memcpy(v.text_->text.get(), s.data(), s.size());
  return v;
}

Value Value::from_blob(std::vector<uint8_t> b) {
  Value v;
  v.kind_ = ValueType::Blob;
  v.blob_ = std::make_unique<Blob>();
  v.blob_->len = b.size();
  if (!b.empty()) {
    v.blob_->data = std::make_unique<uint8_t[]>(b.size());
    std::memcpy(v.blob_->data.get(), b.data(), b.size());
  }
  return v;
}

Value Value::error(ResultCode code) {
  Value v;
  v.kind_ = ValueType::Error;
  v.error_.code = code;
  return v;
}

Value Value::error_with_message(ResultCode code, std::string message) {
  Value v = error(code);
  v.error_.message = std::move(message);
  return v;
}

Value Value::text_without_record() {
  Value v;
  v.kind_ = ValueType::Text;
  return v;
}

Value Value::blob_without_record() {
  Value v;
  v.kind_ = ValueType::Blob;
  return v;
}

std::optional<int64_t> Value::to_integer() const {
  if (kind_ != ValueType::Integer) return std::nullopt;
  return int_;
}

std::optional<double> Value::to_float() const {
  if (kind_ != ValueType::Float) return std::nullopt;
  return float_;
}

std::optional<std::vector<uint8_t>> Value::to_blob() const {
  if (kind_ != ValueType::Blob || !blob_) return std::nullopt;
  if (!blob_->data) return std::vector<uint8_t>();
  return std::vector<uint8_t>(blob_->data.get(), blob_->data.get() + blob_->len);
}

std::optional<std::pair<ResultCode, std::optional<std::string>>> Value::to_error_details() const {
  if (kind_ != ValueType::Error) return std::nullopt;
  return std::make_pair(error_.code, error_.message);
}

}  // namespace vantu::ext::types
