// The embedded front end: a read-only table of Brotli-compressed files keyed by request path, the
// script hashes that go into the page's security policy, and the rule that maps a request URL to a
// table key.
//
// Invariants:
//   1. Keys begin with "/"; lookups are by exact key; the table never changes after construction.
//   2. Every lookup decodes the stored stream into a new buffer; nothing decoded is cached.
//   3. A stored stream that does not decode completely and exactly is an error value, never a crash.
// The set is immutable after construction; any thread may read it without locking.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veldorn::shell {

// One stored file: its key and one complete Brotli stream of its bytes.
struct AssetEntry {
  std::string_view key;
  std::span<const uint8_t> data;
};

enum class CspHashKind : uint8_t { Script, Style };

struct CspHash {
  CspHashKind kind;
  std::string text;  // "'sha256-...'"
};

// Decodes one complete Brotli stream. Fails with a message on a malformed or truncated stream.
std::expected<std::vector<uint8_t>, std::string> brotli_decode(std::span<const uint8_t> stream);

class AssetSet {
 public:
  AssetSet(std::vector<AssetEntry> entries, std::vector<CspHash> hashes,
           std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes);

  // The decoded bytes of `key`, nothing when the key is not in the table, or an error when the
  // stored stream is malformed.
  std::optional<std::expected<std::vector<uint8_t>, std::string>> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  const std::vector<AssetEntry>& entries() const { return entries_; }
  const std::vector<CspHash>& hashes() const { return hashes_; }
  // The whole hash list followed by the page's own list.
  std::vector<CspHash> csp_hashes(std::string_view page_key) const;
  // Run once when the shell starts; there is nothing to prepare.
  void setup() const {}

 private:
  std::vector<AssetEntry> entries_;  // sorted by key
  std::vector<CspHash> hashes_;
  std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes_;
};

// Percent-decodes `text`; a "%" not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text);

// The path part of a URL: after "scheme://authority", without query and fragment, percent-decoded.
// A text without "://" is taken as a path already.
std::string url_path(std::string_view url);

// The key that serves a request path (already without query and fragment), trying the path, the
// path + ".html", the path + "/index.html" and "index.html" in turn; nothing when none exists.
std::optional<std::string> resolve_asset_key(const AssetSet& assets, std::string_view path);

// The content type for a key by its extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view key);

}  // namespace veldorn::shell
