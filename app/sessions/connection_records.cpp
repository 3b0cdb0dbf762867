// Reading and normalising the connection form; the saved connection's wire record.
#include "app/sessions/connection_records.hpp"

#include <array>

#include "app/sessions/local_file.hpp"
#include "app/sessions/text.hpp"
#include "sdk/text.hpp"

namespace veldorn::sessions {

namespace {

using services::BackendError;
using wire::Field;
using wire::Json;
using wire::Presence;

constexpr std::array<std::string_view, 2> kProviders{"local-file", "vantu-remote"};

wire::Read<std::optional<std::string>> nullable_string(const Json& v) { return wire::read_nullable(v, wire::read_string); }

constexpr Field<SaveConnectionInput> kInputFields[] = {
    {"display_name", Presence::Required,
     [](const Json& v, SaveConnectionInput& o) { return wire::assign(o.display_name, wire::read_string(v)); }},
    {"provider", Presence::Required,
     [](const Json& v, SaveConnectionInput& o) {
       return wire::assign(o.provider, wire::read_enum<ConnectionProvider>(v, kProviders));
     }},
    {"local_path", Presence::Optional,
     [](const Json& v, SaveConnectionInput& o) { return wire::assign(o.local_path, nullable_string(v)); }},
    {"database_name", Presence::Optional,
     [](const Json& v, SaveConnectionInput& o) { return wire::assign(o.database_name, nullable_string(v)); }},
    {"mvcc_enabled", Presence::Default,
     [](const Json& v, SaveConnectionInput& o) { return wire::assign(o.mvcc_enabled, wire::read_bool(v)); }},
    {"multiprocess_wal_enabled", Presence::Default,
     [](const Json& v, SaveConnectionInput& o) { return wire::assign(o.multiprocess_wal_enabled, wire::read_bool(v)); }},
    {"encryption_enabled", Presence::Default,
     [](const Json& v, SaveConnectionInput& o) { return wire::assign(o.encryption_enabled, wire::read_bool(v)); }},
    {"encryption_cipher", Presence::Default,
     [](const Json& v, SaveConnectionInput& o) { return wire::assign(o.encryption_cipher, nullable_string(v)); }},
    {"encryption_key", Presence::Default,
     [](const Json& v, SaveConnectionInput& o) { return wire::assign(o.encryption_key, nullable_string(v)); }},
};

wire::OrderedJson connection_records_nullable(const std::optional<std::string>& text) {
  return text ? wire::OrderedJson(*text) : wire::OrderedJson();
}

}  // namespace

wire::Read<SaveConnectionInput> read_save_connection_input(const wire::Json& value) {
  static constexpr wire::Record<SaveConnectionInput> kShape{"SaveConnectionInput", wire::UnknownKeys::Ignore,
                                                            kInputFields};
  return wire::read_record(value, kShape);
}

std::optional<std::string> trim_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

// The number of characters of UTF-8 text, as app.db's length limits count them.
size_t characters(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The most characters app.db keeps of a connection's display name and database name.
constexpr size_t kMaxNameCharacters = 120;

}  // namespace

BackendResult<SaveConnectionInput> normalize_input(SaveConnectionInput input) {
  if (input.provider == ConnectionProvider::VantuRemote)
    return std::unexpected(BackendError::Unsupported{"remote-connections-unsupported",
                                                     "Remote connections are not supported in this version of Vel Dorn."});
  input.display_name = std::string(trim_unicode(input.display_name));
  input.local_path = trim_optional(input.local_path);
  input.database_name = trim_optional(input.database_name);
  if (input.display_name.empty())
    return std::unexpected(services::invalid_input("Connection display name is required.", "display_name"));
  if (characters(input.display_name) > kMaxNameCharacters)
    return std::unexpected(services::invalid_input(
        "A connection display name can be at most " + std::to_string(kMaxNameCharacters) + " characters long.",
        "display_name"));
  if (input.database_name && characters(*input.database_name) > kMaxNameCharacters)
    return std::unexpected(services::invalid_input(
        "A database name can be at most " + std::to_string(kMaxNameCharacters) + " characters long.", "database_name"));
  if (input.mvcc_enabled && input.multiprocess_wal_enabled)
    return std::unexpected(
        services::invalid_input("MVCC and multi-process WAL cannot be enabled together.", "multiprocess_wal_enabled"));
  if (!input.local_path)
    return std::unexpected(services::invalid_input("Local file connections require a local path.", "local_path"));
  if (input.local_path->find("://") != std::string::npos)
    return std::unexpected(services::invalid_input(
        "Database URLs are not supported. Choose a local database file path.", "local_path"));
  // A relative path would be resolved against whatever folder the program happens to run in.
  if (!input.local_path->starts_with('/'))
    return std::unexpected(
        services::invalid_input("Choose the database file by its absolute path.", "local_path"));
  if (auto problem = database_path_problem(*input.local_path))
    return std::unexpected(services::invalid_input(*problem, "local_path"));
  if (input.encryption_enabled) {
    if (!input.encryption_cipher)
      return std::unexpected(services::invalid_input("Choose an encryption cipher.", "encryption_cipher"));
    auto cipher = normalize_encryption_cipher(*input.encryption_cipher);
    if (!cipher) return std::unexpected(std::move(cipher).error());
    input.encryption_cipher = std::move(*cipher);
  } else {
    if ((input.encryption_cipher && !input.encryption_cipher->empty()) ||
        (input.encryption_key && !input.encryption_key->empty()))
      return std::unexpected(services::invalid_input("Enable encrypted database before supplying a cipher or key.",
                                                     "encryption_enabled"));
    input.encryption_cipher.reset();
    input.encryption_key.reset();
  }
  return input;
}

BackendResult<std::optional<LocalDatabaseEncryption>> encryption_for_new_connection(const SaveConnectionInput& input) {
  if (!input.encryption_enabled) return std::optional<LocalDatabaseEncryption>();
  if (!input.encryption_key || input.encryption_key->empty())
    return std::unexpected(services::invalid_input("Enter the hexadecimal encryption key.", "encryption_key"));
  auto encryption = validate_local_encryption(input.encryption_cipher.value(), *input.encryption_key);
  if (!encryption) return std::unexpected(std::move(encryption).error());
  return std::optional<LocalDatabaseEncryption>(std::move(*encryption));
}

SavedConnection unsaved_connection_from_normalized_input(SaveConnectionInput input, const SavedConnection* existing) {
  SavedConnection c;
  c.id = "unsaved";
  c.display_name = std::move(input.display_name);
  c.provider = input.provider;
  c.local_path = std::move(input.local_path);
  c.database_name = std::move(input.database_name);
  c.encryption_cipher = std::move(input.encryption_cipher);
  c.mvcc_enabled = input.mvcc_enabled;
  c.multiprocess_wal_enabled = input.multiprocess_wal_enabled;
  if (input.encryption_enabled)
    c.encryption_secret_key = existing && existing->encryption_secret_key ? *existing->encryption_secret_key
                                                                           : "transient:encryption-key-present";
  return c;
}

std::string database_name_from_connection(const SavedConnection& c) {
  if (c.database_name) return *c.database_name;
  if (c.local_path) {
    std::string_view path = *c.local_path;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!name.empty() && name != ".." && name != "." && path != "/") {
      // Invalid UTF-8 is shown as U+FFFD.
      std::string out;
      const std::string wrapped(name);
      for (size_t i = 0; i < wrapped.size();) {
        const auto b = static_cast<uint8_t>(wrapped[i]);
        const size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        bool ok = len != 0 && i + len <= wrapped.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<uint8_t>(wrapped[i + k]) & 0xC0) == 0x80;
        if (ok) {
          out.append(wrapped, i, len);
          i += len;
        } else {
          out += "\xEF\xBF\xBD";
          ++i;
        }
      }
      return out;
    }
  }
  if (c.database_url) return *c.database_url;
  return c.display_name;
}

std::string new_key_reference(const std::string& connection_id) {
  return "vel-dorn:connection:" + connection_id + ":encryption-key:" +
         vantu::uuid_v4_text();
}

SavedConnectionDto SavedConnectionDto::from_connection(SavedConnection c, bool has_encryption_key) {
  SavedConnectionDto d;
  d.id = std::move(c.id);
  d.display_name = std::move(c.display_name);
  d.provider = c.provider;
  d.database_url = std::move(c.database_url);
  d.local_path = std::move(c.local_path);
  d.organization = std::move(c.organization);
  d.database_name = std::move(c.database_name);
  d.encryption_enabled = c.encryption_cipher.has_value();
  d.encryption_cipher = std::move(c.encryption_cipher);
  d.has_encryption_key = has_encryption_key;
  d.mvcc_enabled = c.mvcc_enabled;
  d.multiprocess_wal_enabled = c.multiprocess_wal_enabled;
  d.validation_status = c.validation_status;
  d.validation_error = std::move(c.validation_error);
  d.last_validated_at = std::move(c.last_validated_at);
  d.last_opened_at = std::move(c.last_opened_at);
  d.last_successful_connection_at = std::move(c.last_successful_connection_at);
  return d;
}

wire::OrderedJson to_json(const SavedConnectionDto& d) {
  wire::OrderedJson j;
  j["id"] = d.id;
  j["display_name"] = d.display_name;
  j["provider"] = provider_text(d.provider);
  j["database_url"] = connection_records_nullable(d.database_url);
  j["local_path"] = connection_records_nullable(d.local_path);
  j["organization"] = connection_records_nullable(d.organization);
  j["database_name"] = connection_records_nullable(d.database_name);
  j["encryption_enabled"] = d.encryption_enabled;
  j["encryption_cipher"] = connection_records_nullable(d.encryption_cipher);
  j["has_encryption_key"] = d.has_encryption_key;
  j["mvcc_enabled"] = d.mvcc_enabled;
  j["multiprocess_wal_enabled"] = d.multiprocess_wal_enabled;
  j["validation_status"] = validation_status_text(d.validation_status);
  j["validation_error"] = connection_records_nullable(d.validation_error);
  j["last_validated_at"] = connection_records_nullable(d.last_validated_at);
  j["last_opened_at"] = connection_records_nullable(d.last_opened_at);
  j["last_successful_connection_at"] = connection_records_nullable(d.last_successful_connection_at);
  return j;
}

}  // namespace veldorn::sessions
