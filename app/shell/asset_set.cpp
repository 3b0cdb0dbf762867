// Asset table lookups, Brotli decoding and request path resolution for the embedded front end.
// Stateless apart from the immutable table; safe from any thread.
#include "app/shell/asset_set.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace veldorn::shell {

std::expected<std::vector<uint8_t>, std::string> brotli_decode(std::span<const uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(std::string("cannot create a Brotli decoder"));
  std::vector<uint8_t> out;
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  uint8_t buffer[65536];
  BrotliDecoderResult result;
  do {
    size_t avail_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result == BROTLI_DECODER_RESULT_ERROR) return std::unexpected(std::string("malformed Brotli stream"));
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected(std::string("truncated Brotli stream"));
  if (avail_in != 0) return std::unexpected(std::string("trailing bytes after the Brotli stream"));
  return out;
}

AssetSet::AssetSet(std::vector<AssetEntry> entries, std::vector<CspHash> hashes,
                   std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes)
    : entries_(std::move(entries)), hashes_(std::move(hashes)), page_hashes_(std::move(page_hashes)) {
  std::sort(entries_.begin(), entries_.end(), [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; });
}

static const AssetEntry* find_entry(const std::vector<AssetEntry>& entries, std::string_view key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

bool AssetSet::contains(std::string_view key) const { return find_entry(entries_, key) != nullptr; }

std::optional<std::expected<std::vector<uint8_t>, std::string>> AssetSet::get(std::string_view key) const {
  const AssetEntry* entry = find_entry(entries_, key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decode(entry->data);
}

std::vector<CspHash> AssetSet::csp_hashes(std::string_view page_key) const {
  std::vector<CspHash> out = hashes_;
  if (auto it = page_hashes_.find(page_key); it != page_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string url_path(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    rest = url.substr(scheme_end + 3);
    auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  return percent_decode(rest);
}

std::optional<std::string> resolve_asset_key(const AssetSet& assets, std::string_view path) {
  std::string p(path);
  if (p.empty()) {
    p = "index.html";
  } else if (p.front() == '/') {
    p.erase(0, 1);
  }
  const std::string candidates[] = {p, p + ".html", p + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    std::string key = candidate.starts_with('/') ? candidate : "/" + candidate;
    if (assets.contains(key)) return key;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},         {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},           {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".woff2", "font/woff2"},       {".woff", "font/woff"},     {".json", "application/json"},
      {".wasm", "application/wasm"},  {".ico", "image/x-icon"},   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".webp", "image/webp"},    {".gif", "image/gif"},
      {".txt", "text/plain"},
  };
  for (const Kind& k : kinds)
    if (key.ends_with(k.ext)) return k.type;
  return "application/octet-stream";
}

}  // namespace veldorn::shell
