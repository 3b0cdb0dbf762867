// The full-text index library (see index.hpp).
#include "engine/fts/index.hpp"

#include "engine/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace vantu::core::fts {

namespace {

FsError invalid(std::string m) { return {FsErrorKind::InvalidData, std::move(m)}; }

void put_u16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put_u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}
void put_varint(Bytes& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  b.push_back(uint8_t(v));
}
bool get_varint(std::span<const uint8_t> b, size_t& at, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= b.size()) return false;
    const uint8_t c = b[at++];
    out |= uint64_t(c & 0x7F) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

// The whole file: its bytes in place when the handle holds them in memory, else read into `storage`.
FsResult<std::span<const uint8_t>> whole_file(const FileHandle& h, Bytes& storage) {
  if (const Bytes* b = h.in_memory()) return std::span<const uint8_t>(*b);
  storage = TRY(h.read_bytes(0, h.len()));
  return std::span<const uint8_t>(storage);
}

void append_number(std::string& out, uint64_t v) {
  char buf[20];
  char* end = buf + sizeof buf;
  char* at = end;
  do *--at = char('0' + v % 10);
  while ((v /= 10) != 0);
  out.append(at, end);
}

// Sixteen lower-case hex digits, leading zeros kept.
void append_hex16(std::string& out, uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 15];
}

std::string hex32(uint64_t high, uint64_t low) {
  std::string out;
  out.reserve(32);
  append_hex16(out, high);
  append_hex16(out, low);
  return out;
}

std::mt19937_64& id_rng() {
  static thread_local std::mt19937_64 rng{std::random_device{}() ^ (uint64_t(std::random_device{}()) << 32)};
  return rng;
}

// 32 random hex digits: a commit's id.
std::string new_commit_id() {
  const uint64_t high = id_rng()();
  return hex32(high, id_rng()());
}

// The id of a file set written by the commit with opstamp `gen`: the opstamp in 16 hex digits, then
// 16 random ones. The files of one commit then sit side by side in the storage B-tree, after those
// of every earlier commit, so that a commit touches few of its pages; the random part keeps ids
// unique, also across a rollback that hands out an opstamp again.
std::string new_file_id(uint64_t gen) { return hex32(gen, id_rng()()); }

// Writes the files of one segment as streams, in the order the data comes: per document its rowid
// (add_rowid) and, field after field, its token counts (add_length); per field, in ascending field
// and term order, each term with its postings (add_term). Written straight into the B-tree when
// `direct` (a merge), so that memory holds a few chunks, not the segment; else as pending writes.
class SegmentBuilder {
 public:
  SegmentBuilder(HybridBTreeDirectory& dir, const std::string& id, uint32_t field_count, bool direct)
      : field_count_(field_count),
        header_size_(4 + 12 * uint64_t(field_count)),
        term_(dir, segment_file(id, "term"), direct && header_size_ <= kChunkSize),
        idx_(dir, segment_file(id, "idx"), direct),
        norms_(dir, segment_file(id, "fieldnorm"), direct),
        fast_(dir, segment_file(id, "fast"), direct),
        header_(header_size_, 0) {
    for (int i = 0; i < 4; ++i) header_[i] = uint8_t(field_count_ >> (8 * i));
  }

  FsResult<void> add_rowid(int64_t rowid) {
    scratch_.clear();
    put_u64(scratch_, uint64_t(rowid));
    ++docs_;
    return fast_.append(scratch_);
  }
  FsResult<void> add_length(uint32_t length) {
    scratch_.clear();
    put_u32(scratch_, length);
    return norms_.append(scratch_);
  }

  FsResult<void> add_term(uint32_t field, std::string_view term, std::span<const Posting> postings) {
    if (postings.empty()) return {};
    TRY(close_fields_before(field));
    Bytes& p = postings_;
    p.clear();
    put_varint(p, postings.size());
    uint32_t prev = 0;
    for (const Posting& x : postings) {
      put_varint(p, x.doc - prev);
      prev = x.doc;
      put_varint(p, x.positions.size());
      uint32_t pp = 0;
      for (uint32_t pos : x.positions) {
        put_varint(p, pos - pp);
        pp = pos;
      }
    }
    const uint64_t offset = idx_.size();
    TRY(idx_.append(p));
    Bytes& e = scratch_;
    e.clear();
    put_u16(e, uint16_t(term.size()));
    e.insert(e.end(), term.begin(), term.end());
    put_u32(e, uint32_t(postings.size()));
    put_u64(e, offset);
    put_u32(e, uint32_t(p.size()));
    entry_offsets_.push_back(term_.size());
    return term_.append(e);
  }

  uint32_t doc_count() const { return docs_; }

  FsResult<void> finish() {
    TRY(close_fields_before(field_count_));
    term_.patch(0, header_);
    TRY(term_.finish());
    TRY(idx_.finish());
    TRY(norms_.finish());
    return fast_.finish();
  }

 private:
  // Ends the fields before `field`: each one's table of entry offsets follows its entries.
  FsResult<void> close_fields_before(uint32_t field) {
    if (!started_) {
      started_ = true;
      TRY(term_.append(header_));
    }
    while (field_ < field) {
      const uint64_t table = term_.size();
      Bytes& t = scratch_;
      t.clear();
      t.reserve(std::min<size_t>(65536 + 8, 8 * entry_offsets_.size()));
      for (uint64_t o : entry_offsets_) {
        put_u64(t, o);
        if (t.size() >= 65536) TRY(term_.append(t)), t.clear();
      }
      TRY(term_.append(t));
      for (int i = 0; i < 8; ++i) header_[4 + 12 * field_ + i] = uint8_t(table >> (8 * i));
      for (int i = 0; i < 4; ++i) header_[4 + 12 * field_ + 8 + i] = uint8_t(uint32_t(entry_offsets_.size()) >> (8 * i));
      entry_offsets_.clear();
      ++field_;
    }
    return {};
  }

  uint32_t field_count_;
  uint64_t header_size_;
  ChunkedFileWriter term_, idx_, norms_, fast_;
  Bytes header_;
  bool started_ = false;
  uint32_t field_ = 0;                  // the field whose entries are being written
  std::vector<uint64_t> entry_offsets_;  // of that field's entries
  uint32_t docs_ = 0;
  // Encoding buffers kept between calls: a term's postings, and one entry or row's bytes.
  Bytes postings_, scratch_;
};

// Reads a file front to back through a window of bounded size (a merge's inputs).
class WindowReader {
 public:
  static constexpr uint64_t kWindow = 64 << 10;
  explicit WindowReader(std::shared_ptr<FileHandle> h) : h_(std::move(h)) {}
  // Valid until the next read.
  FsResult<std::span<const uint8_t>> read(uint64_t offset, uint64_t length) {
    if (offset + length > h_->len()) return std::unexpected(FsError{FsErrorKind::InvalidData, "read past the end of a segment file"});
    // A file held in memory is read in place.
    if (const Bytes* whole = h_->in_memory()) return std::span<const uint8_t>(*whole).subspan(offset, length);
    if (offset < start_ || offset + length > start_ + buf_.size()) {
      start_ = offset;
      buf_ = Bytes{};
      buf_ = TRY(h_->read_bytes(offset, std::min(h_->len(), offset + std::max(length, kWindow))));
    }
    return std::span<const uint8_t>(buf_).subspan(offset - start_, length);
  }

 private:
  std::shared_ptr<FileHandle> h_;
  uint64_t start_ = 0;
  Bytes buf_;
};

// ---- A small reader for the JSON of "meta.json" ----
struct Json {
  std::string_view s;
  size_t at = 0;
  void ws() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\t' || s[at] == '\r')) ++at;
  }
  bool eat(char c) {
    ws();
    if (at < s.size() && s[at] == c) return ++at, true;
    return false;
  }
  std::optional<std::string> str() {
    if (!eat('"')) return std::nullopt;
    size_t end = s.find('"', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string out(s.substr(at, end - at));
    at = end + 1;
    return out;
  }
  // A quoted string equal to `k`, consumed; nothing consumed but blanks when it is another.
  bool name(std::string_view k) {
    const size_t start = at;
    if (!eat('"')) return false;
    if (s.substr(at).starts_with(k) && at + k.size() < s.size() && s[at + k.size()] == '"') {
      at += k.size() + 1;
      return true;
    }
    at = start;
    return false;
  }
  std::optional<uint64_t> num() {
    ws();
    size_t start = at;
    uint64_t v = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') v = v * 10 + uint64_t(s[at++] - '0');
    if (at == start) return std::nullopt;
    return v;
  }
};

}  // namespace

std::string segment_file(const std::string& id, std::string_view ext) {
  std::string out;
  out.reserve(id.size() + 1 + ext.size());
  out += id;
  out += '.';
  out += ext;
  return out;
}
std::string deletes_file(const SegmentMeta& s) {
  std::string out = s.id;
  out += '.';
  append_number(out, s.del_gen);
  out += ".del";
  return out;
}

std::string deletion_list_file(const DeletionListMeta& d) { return d.id + ".dlist"; }

namespace {

// Writes into a buffer sized beforehand for everything written (see IndexMeta::to_json).
struct JsonWriter {
  char* at;
  void put(std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  void number(uint64_t v) {
    char buf[20];
    char* end = buf + sizeof buf;
    char* p = end;
    do *--p = char('0' + v % 10);
    while ((v /= 10) != 0);
    put(std::string_view(p, size_t(end - p)));
  }
};

}  // namespace

std::string IndexMeta::to_json() const {
  // At most 20 digits a number; the fixed text of an entry is under 80 bytes.
  size_t bound = 64 + commit_id.size() + 20;
  for (const SegmentMeta& m : segments) bound += m.id.size() + 80 + 4 * 20;
  for (const DeletionListMeta& d : deletions) bound += d.id.size() + 80 + 2 * 20;
  std::string out(bound, '\0');
  JsonWriter w{out.data()};
  w.put("{\"opstamp\":");
  w.number(opstamp);
  w.put(",\"commit\":\"");
  w.put(commit_id);
  w.put("\",\"segments\":[");
  for (size_t i = 0; i < segments.size(); ++i) {
    const SegmentMeta& m = segments[i];
    w.put(i ? ",{\"id\":\"" : "{\"id\":\"");
    w.put(m.id);
    w.put("\",\"max_doc\":");
    w.number(m.max_doc);
    w.put(",\"del_gen\":");
    w.number(m.del_gen);
    w.put(",\"num_deleted\":");
    w.number(m.num_deleted);
    w.put(",\"gen\":");
    w.number(m.gen);
    w.put("}");
  }
  w.put("]");
  if (!deletions.empty()) {
    w.put(",\"deletions\":[");
    for (size_t i = 0; i < deletions.size(); ++i) {
      const DeletionListMeta& d = deletions[i];
      w.put(i ? ",{\"id\":\"" : "{\"id\":\"");
      w.put(d.id);
      w.put("\",\"count\":");
      w.number(d.count);
      w.put(",\"max_gen\":");
      w.number(d.max_gen);
      w.put("}");
    }
    w.put("]");
  }
  w.put("}");
  out.resize(size_t(w.at - out.data()));
  return out;
}

// Files written before deletion lists existed have no "gen" per segment and no "deletions".
FsResult<IndexMeta> IndexMeta::from_json(std::string_view text) {
  Json j{text};
  IndexMeta m;
  auto bad = [] { return std::unexpected(invalid("malformed meta.json")); };
  auto key = [&](std::string_view k) { return j.name(k) && j.eat(':'); };
  auto id_ok = [](const std::optional<std::string>& id) { return id && !id->empty() && id->find('/') == std::string::npos; };
  if (!j.eat('{') || !key("opstamp")) return bad();
  auto op = j.num();
  if (!op || !j.eat(',') || !key("commit")) return bad();
  auto commit = j.str();
  if (!commit || !j.eat(',') || !key("segments") || !j.eat('[')) return bad();
  m.opstamp = *op;
  m.commit_id = *commit;
  if (!j.eat(']')) {
    do {
      SegmentMeta s;
      if (!j.eat('{') || !key("id")) return bad();
      auto id = j.str();
      if (!id_ok(id)) return bad();
      s.id = *id;
      std::optional<uint64_t> v[3];
      const char* names[] = {"max_doc", "del_gen", "num_deleted"};
      for (int i = 0; i < 3; ++i) {
        if (!j.eat(',') || !key(names[i]) || !(v[i] = j.num()) || *v[i] > UINT32_MAX) return bad();
      }
      if (j.eat(',')) {
        if (!key("gen")) return bad();
        auto gen = j.num();
        if (!gen) return bad();
        s.gen = *gen;
      }
      if (!j.eat('}') || *v[2] > *v[0]) return bad();
      s.max_doc = uint32_t(*v[0]), s.del_gen = uint32_t(*v[1]), s.num_deleted = uint32_t(*v[2]);
      m.segments.push_back(std::move(s));
    } while (j.eat(','));
    if (!j.eat(']')) return bad();
  }
  if (j.eat(',')) {
    if (!key("deletions") || !j.eat('[')) return bad();
    if (!j.eat(']')) {
      do {
        DeletionListMeta d;
        if (!j.eat('{') || !key("id")) return bad();
        auto id = j.str();
        if (!id_ok(id)) return bad();
        d.id = *id;
        std::optional<uint64_t> count, gen;
        if (!j.eat(',') || !key("count") || !(count = j.num()) || *count > UINT32_MAX) return bad();
        if (!j.eat(',') || !key("max_gen") || !(gen = j.num()) || !j.eat('}')) return bad();
        d.count = uint32_t(*count), d.max_gen = *gen;
        m.deletions.push_back(std::move(d));
      } while (j.eat(','));
      if (!j.eat(']')) return bad();
    }
  }
  if (!j.eat('}')) return bad();
  j.ws();
  if (j.at != text.size()) return bad();
  return m;
}

namespace {

// One deletion list's (rowid, gen) entries, in rowid order.
FsResult<std::vector<std::pair<int64_t, uint64_t>>> index_read_deletion_list(const HybridBTreeDirectory& dir,
                                                                        const DeletionListMeta& d) {
  auto h = dir.get_file_handle(deletion_list_file(d));
  if (!h) return std::unexpected(std::move(h).error());
  Bytes storage;
  const std::span<const uint8_t> b = TRY(whole_file(**h, storage));
  if (b.size() != size_t(d.count) * 16)
    return std::unexpected(invalid(fmt::format("deletion list {} has the wrong size", d.id)));
  std::vector<std::pair<int64_t, uint64_t>> out(d.count);
  for (size_t i = 0; i < out.size(); ++i) out[i] = {int64_t(get_le(b.data() + 16 * i, 8)), get_le(b.data() + 16 * i + 8, 8)};
  return out;
}

}  // namespace

FsResult<DeletedRowids> read_deletion_lists(const HybridBTreeDirectory& dir, const IndexMeta& meta, uint64_t after) {
  DeletedRowids out;
  for (const DeletionListMeta& d : meta.deletions) {
    if (d.max_gen <= after) continue;
    const auto entries = TRY(index_read_deletion_list(dir, d));
    for (const auto& [rowid, gen] : entries) {
      if (gen <= after) continue;
      uint64_t& g = out[rowid];
      g = std::max(g, gen);
    }
  }
  return out;
}

// ---- SegmentReader ----------------------------------------------------------------------------------

FsResult<SegmentReader> SegmentReader::open(const HybridBTreeDirectory& dir, const SegmentMeta& meta, uint32_t field_count,
                                            bool single_pass, const DeletedRowids* deleted) {
  SegmentReader r;
  r.meta_ = meta;
  r.field_count_ = field_count;
  auto handle = [&](const std::string& path) {
    return single_pass ? dir.get_uncached_file_handle(path) : dir.get_file_handle(path);
  };
  r.term_ = TRY(handle(segment_file(meta.id, "term")));
  r.idx_ = TRY(handle(segment_file(meta.id, "idx")));
  // The per-document files are read in place when they are in memory (the hot cache keeps them).
  const std::shared_ptr<FileHandle> fast_file = TRY(handle(segment_file(meta.id, "fast")));
  const std::shared_ptr<FileHandle> norms_file = TRY(handle(segment_file(meta.id, "fieldnorm")));
  Bytes fast_storage, norms_storage;
  const std::span<const uint8_t> fast = TRY(whole_file(*fast_file, fast_storage));
  const std::span<const uint8_t> norms = TRY(whole_file(*norms_file, norms_storage));
  if (fast.size() != size_t(meta.max_doc) * 8 || norms.size() != size_t(meta.max_doc) * 4 * field_count)
    return std::unexpected(invalid(fmt::format("segment {} has files of the wrong size", meta.id)));
  r.rowids_.resize(meta.max_doc);
  for (uint32_t d = 0; d < meta.max_doc; ++d) r.rowids_[d] = int64_t(get_le(fast.data() + 8 * d, 8));
  r.lengths_.resize(size_t(meta.max_doc) * field_count);
  for (size_t i = 0; i < r.lengths_.size(); ++i) r.lengths_[i] = uint32_t(get_le(norms.data() + 4 * i, 4));
  if (meta.del_gen > 0) {
    auto h = handle(deletes_file(meta));
    if (!h) return std::unexpected(std::move(h).error());
    Bytes storage;
    const std::span<const uint8_t> bits = TRY(whole_file(**h, storage));
    if (bits.size() != (size_t(meta.max_doc) + 7) / 8)
      return std::unexpected(invalid(fmt::format("segment {} has a deletions file of the wrong size", meta.id)));
    r.deleted_.resize(meta.max_doc);
    uint32_t n = 0;
    for (uint32_t d = 0; d < meta.max_doc; ++d) n += (r.deleted_[d] = (bits[d / 8] >> (d % 8)) & 1);
    if (n != meta.num_deleted) return std::unexpected(invalid(fmt::format("segment {} deletion count differs", meta.id)));
  }
  uint32_t gone = meta.num_deleted;
  if (deleted && !deleted->empty()) {
    for (uint32_t d = 0; d < meta.max_doc; ++d) {
      if (r.is_deleted(d)) continue;
      const auto it = deleted->find(r.rowids_[d]);
      if (it == deleted->end() || it->second <= meta.gen) continue;
      if (r.deleted_.empty()) r.deleted_.resize(meta.max_doc);
      r.deleted_[d] = true;
      ++gone;
    }
  }
  r.live_count_ = meta.max_doc - gone;
  r.live_lengths_.assign(field_count, 0);
  for (uint32_t f = 0; f < field_count; ++f)
    for (uint32_t d = 0; d < meta.max_doc; ++d)
      if (!r.is_deleted(d)) r.live_lengths_[f] += r.field_length(f, d);
  return r;
}

namespace {

// The postings list encoded in `b`, of a segment of `max_doc` documents.
FsResult<std::vector<Posting>> decode_postings(std::span<const uint8_t> b, uint32_t max_doc) {
  size_t at = 0;
  uint64_t n = 0;
  if (!get_varint(b, at, n) || n > max_doc) return std::unexpected(invalid("malformed postings"));
  std::vector<Posting> out(n);
  uint64_t doc = 0;
  for (Posting& p : out) {
    uint64_t delta = 0, tf = 0;
    if (!get_varint(b, at, delta) || !get_varint(b, at, tf) || tf > b.size()) return std::unexpected(invalid("malformed postings"));
    doc += delta;
    if (doc >= max_doc) return std::unexpected(invalid("malformed postings"));
    p.doc = uint32_t(doc);
    p.positions.resize(tf);
    uint64_t pos = 0;
    for (uint32_t& x : p.positions) {
      uint64_t d = 0;
      if (!get_varint(b, at, d)) return std::unexpected(invalid("malformed postings"));
      pos += d;
      x = uint32_t(pos);
    }
  }
  return out;
}

}  // namespace

FsResult<std::vector<Posting>> SegmentReader::read_postings(uint64_t offset, uint32_t length) const {
  if (offset + length > idx_->len()) return std::unexpected(invalid("postings past the end of the file"));
  Bytes b = TRY(idx_->read_bytes(offset, offset + length));
  return decode_postings(b, meta_.max_doc);
}

FsResult<std::vector<SegmentReader::TermEntry>> SegmentReader::terms(uint32_t field) const {
  const uint64_t len = term_->len();
  Bytes head = TRY(term_->read_bytes(4 + 12 * uint64_t(field), 4 + 12 * uint64_t(field) + 12));
  const uint64_t table = get_le(head.data(), 8);
  const uint32_t count = uint32_t(get_le(head.data() + 8, 4));
  if (table + 8 * uint64_t(count) > len) return std::unexpected(invalid("malformed term dictionary"));
  std::vector<TermEntry> out;
  if (count == 0) return out;
  Bytes offsets = TRY(term_->read_bytes(table, table + 8 * uint64_t(count)));
  const uint64_t first = get_le(offsets.data(), 8);
  if (first > table) return std::unexpected(invalid("malformed term dictionary"));
  Bytes body = TRY(term_->read_bytes(first, table));
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t o = get_le(offsets.data() + 8 * i, 8) - first;
    if (o + 2 > body.size()) return std::unexpected(invalid("malformed term dictionary"));
    const uint16_t tl = uint16_t(get_le(body.data() + o, 2));
    if (o + 2 + tl + 16 > body.size()) return std::unexpected(invalid("malformed term dictionary"));
    TermEntry e;
    e.term.assign(reinterpret_cast<const char*>(body.data() + o + 2), tl);
    e.offset = get_le(body.data() + o + 2 + tl + 4, 8);
    e.length = uint32_t(get_le(body.data() + o + 2 + tl + 12, 4));
    out.push_back(std::move(e));
  }
  return out;
}

FsResult<std::vector<Posting>> SegmentReader::postings(uint32_t field, std::string_view term) const {
  const uint64_t len = term_->len();
  if (4 + 12 * uint64_t(field_count_) > len) return std::unexpected(invalid("malformed term dictionary"));
  Bytes head = TRY(term_->read_bytes(4 + 12 * uint64_t(field), 4 + 12 * uint64_t(field) + 12));
  const uint64_t table = get_le(head.data(), 8);
  const uint32_t count = uint32_t(get_le(head.data() + 8, 4));
  if (table + 8 * uint64_t(count) > len) return std::unexpected(invalid("malformed term dictionary"));
  // Binary search over the entry offsets, reading one entry per probe.
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    Bytes ob = TRY(term_->read_bytes(table + 8 * uint64_t(mid), table + 8 * uint64_t(mid) + 8));
    const uint64_t o = get_le(ob.data(), 8);
    if (o + 2 > len) return std::unexpected(invalid("malformed term dictionary"));
    Bytes lb = TRY(term_->read_bytes(o, o + 2));
    const uint16_t tl = uint16_t(get_le(lb.data(), 2));
    if (o + 2 + tl + 16 > len) return std::unexpected(invalid("malformed term dictionary"));
    Bytes e = TRY(term_->read_bytes(o + 2, o + 2 + tl + 16));
    const std::string_view t(reinterpret_cast<const char*>(e.data()), tl);
    const int c = t.compare(term);
    if (c == 0) return read_postings(get_le(e.data() + tl + 4, 8), uint32_t(get_le(e.data() + tl + 12, 4)));
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return std::vector<Posting>{};
}

// ---- Query parsing --------------------------------------------------------------------------------

std::expected<ParsedQuery, std::string> parse_query(std::string_view text, const IndexSchema& schema) {
  struct Item {
    QueryClause::Occur occur = QueryClause::Occur::Should;
    std::optional<uint32_t> field;
    std::string text;
    bool quoted = false;
  };
  std::vector<Item> items;
  std::vector<int> keyword;  // 0 none, 1 AND, 2 NOT (per position in items, applied afterwards)
  bool next_must = false, next_not = false;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    if (i >= text.size()) break;
    Item it;
    if (text[i] == '+' || text[i] == '-') {
      it.occur = text[i] == '+' ? QueryClause::Occur::Must : QueryClause::Occur::MustNot;
      ++i;
    }
    // A field prefix: a name followed by ':'.
    size_t j = i;
    while (j < text.size() && !space(text[j]) && text[j] != ':' && text[j] != '"') ++j;
    if (j < text.size() && text[j] == ':' && j > i) {
      const std::string_view name = text.substr(i, j - i);
      auto f = std::find(schema.fields.begin(), schema.fields.end(), name);
      if (f == schema.fields.end()) return std::unexpected(fmt::format("field '{}' does not exist", name));
      it.field = uint32_t(f - schema.fields.begin());
      i = j + 1;
    }
    if (i < text.size() && text[i] == '"') {
      const size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return std::unexpected(fmt::format("unclosed quote in '{}'", text));
      it.text = std::string(text.substr(i + 1, close - i - 1));
      it.quoted = true;
      i = close + 1;
    } else {
      size_t e = i;
      while (e < text.size() && !space(text[e])) ++e;
      it.text = std::string(text.substr(i, e - i));
      i = e;
    }
    if (!it.quoted && !it.field && it.occur == QueryClause::Occur::Should) {
      if (it.text == "AND") {
        if (!items.empty() && items.back().occur == QueryClause::Occur::Should) items.back().occur = QueryClause::Occur::Must;
        next_must = true;
        continue;
      }
      if (it.text == "OR") continue;
      if (it.text == "NOT") {
        next_not = true;
        continue;
      }
    }
    if (next_not) it.occur = QueryClause::Occur::MustNot;
    else if (next_must && it.occur == QueryClause::Occur::Should) it.occur = QueryClause::Occur::Must;
    next_must = next_not = false;
    items.push_back(std::move(it));
  }
  ParsedQuery q;
  for (Item& it : items) {
    QueryClause c;
    c.occur = it.occur;
    c.field = it.field;
    std::vector<Token> tokens = tokenize(schema.analyzer, it.text);
    if (tokens.empty()) continue;
    for (Token& t : tokens) {
      c.offsets.push_back(t.position - tokens.front().position);
      c.terms.push_back(std::move(t.text));
    }
    q.clauses.push_back(std::move(c));
  }
  return q;
}

// ---- Searching ------------------------------------------------------------------------------------

FsResult<Searcher> open_searcher(const HybridBTreeDirectory& dir, const IndexMeta& meta, uint32_t field_count) {
  const DeletedRowids deleted = TRY(read_deletion_lists(dir, meta));
  std::vector<SegmentReader> readers;
  for (const SegmentMeta& s : meta.segments) readers.push_back(TRY(SegmentReader::open(dir, s, field_count, false, &deleted)));
  return Searcher(std::move(readers), field_count);
}

uint64_t Searcher::live_docs() const {
  uint64_t n = 0;
  for (const SegmentReader& s : segments_) n += s.live_count();
  return n;
}

namespace {

using TermKey = std::pair<uint32_t, std::string>;
using PostingMap = std::map<TermKey, std::vector<Posting>>;

// Per document, how often the clause's terms occur in field `f` at their offsets from the first
// (for one term: its frequency).
std::unordered_map<uint32_t, uint32_t> clause_frequencies(const PostingMap& postings, uint32_t f, const QueryClause& c) {
  std::unordered_map<uint32_t, uint32_t> out;
  auto list = [&](const std::string& t) -> const std::vector<Posting>& {
    static const std::vector<Posting> kNone;
    auto it = postings.find({f, t});
    return it == postings.end() ? kNone : it->second;
  };
  if (c.terms.size() == 1) {
    for (const Posting& p : list(c.terms[0])) out[p.doc] = uint32_t(p.positions.size());
    return out;
  }
  std::vector<std::unordered_map<uint32_t, const Posting*>> by_doc(c.terms.size());
  for (size_t k = 0; k < c.terms.size(); ++k)
    for (const Posting& p : list(c.terms[k])) by_doc[k][p.doc] = &p;
  for (const auto& [doc, first] : by_doc[0]) {
    bool all = true;
    for (size_t k = 1; k < c.terms.size() && all; ++k) all = by_doc[k].contains(doc);
    if (!all) continue;
    uint32_t n = 0;
    for (uint32_t start : first->positions) {
      bool ok = true;
      for (size_t k = 1; k < c.terms.size() && ok; ++k) {
        const auto& ps = by_doc[k][doc]->positions;
        ok = std::binary_search(ps.begin(), ps.end(), start + c.offsets[k]);
      }
      n += ok;
    }
    if (n > 0) out[doc] = n;
  }
  return out;
}

}  // namespace

FsResult<std::vector<Hit>> Searcher::search(const ParsedQuery& query, std::span<const float> boosts, size_t limit) const {
  using Occur = QueryClause::Occur;
  TopHits top(limit);
  if (limit == 0 || segments_.empty()) return std::move(top).take();
  // What scores: each distinct (field, term) of the single-term clauses, and each distinct
  // (field, phrase) of the phrase clauses, excluded clauses apart.
  std::set<TermKey> pairs;
  std::set<std::tuple<uint32_t, std::vector<std::string>, std::vector<uint32_t>>> phrases;
  std::set<TermKey> needed;
  for (const QueryClause& c : query.clauses) {
    for (uint32_t f = 0; f < field_count_; ++f) {
      if (c.field && *c.field != f) continue;
      for (const std::string& t : c.terms) needed.emplace(f, t);
      if (c.occur == Occur::MustNot) continue;
      if (c.terms.size() == 1) pairs.emplace(f, c.terms[0]);
      else phrases.emplace(f, c.terms, c.offsets);
    }
  }
  // Postings of every needed pair in every segment, live documents only.
  std::vector<PostingMap> postings(segments_.size());
  std::map<TermKey, double> df;
  for (size_t s = 0; s < segments_.size(); ++s) {
    for (const auto& key : needed) {
      std::vector<Posting> list = TRY(segments_[s].postings(key.first, key.second));
      std::erase_if(list, [&](const Posting& p) { return segments_[s].is_deleted(p.doc); });
      df[key] += double(list.size());
      postings[s][key] = std::move(list);
    }
  }
  const double n_docs = double(live_docs());
  std::vector<uint64_t> total_length(field_count_, 0);
  for (const SegmentReader& s : segments_)
    for (uint32_t f = 0; f < field_count_; ++f) total_length[f] += s.live_length(f);
  auto idf = [&](const TermKey& key) { return std::log(1.0 + (n_docs - df[key] + 0.5) / (df[key] + 0.5)); };

  for (size_t s = 0; s < segments_.size(); ++s) {
    const SegmentReader& seg = segments_[s];
    // Documents matching one clause: in any of its fields.
    auto clause_docs = [&](const QueryClause& c) {
      std::set<uint32_t> docs;
      for (uint32_t f = 0; f < field_count_; ++f) {
        if (c.field && *c.field != f) continue;
        for (const auto& [doc, n] : clause_frequencies(postings[s], f, c)) docs.insert(doc);
      }
      return docs;
    };
    std::optional<std::set<uint32_t>> must;
    std::set<uint32_t> should, excluded;
    for (const QueryClause& c : query.clauses) {
      std::set<uint32_t> d = clause_docs(c);
      if (c.occur == Occur::MustNot) {
        excluded.insert(d.begin(), d.end());
      } else if (c.occur == Occur::Must) {
        if (!must) must = std::move(d);
        else std::erase_if(*must, [&](uint32_t x) { return !d.contains(x); });
      } else {
        should.insert(d.begin(), d.end());
      }
    }
    const std::set<uint32_t>& matched = must ? *must : should;
    std::unordered_map<uint32_t, double> scores;
    for (uint32_t d : matched)
      if (!excluded.contains(d)) scores[d] = 0;
    if (scores.empty()) continue;
    // One BM25 part: `weight` (an idf) times the saturated frequency `tf` in field f of the document.
    auto add = [&](uint32_t f, double weight, uint32_t doc, double tf) {
      auto it = scores.find(doc);
      if (it == scores.end()) return;
      const double boost = f < boosts.size() ? boosts[f] : 1.0;
      const double avg = double(total_length[f]) / n_docs;
      const double norm = kBm25K1 * (1.0 - kBm25B + kBm25B * seg.field_length(f, doc) / avg);
      it->second += boost * weight * tf * (kBm25K1 + 1.0) / (tf + norm);
    };
    for (const auto& key : pairs) {
      if (total_length[key.first] == 0 || df[key] == 0) continue;
      const double w = idf(key);
      for (const Posting& p : postings[s][key]) add(key.first, w, p.doc, double(p.positions.size()));
    }
    // A phrase counts its own occurrences, weighted by the sum of its terms' idf.
    for (const auto& [f, terms, offsets] : phrases) {
      if (total_length[f] == 0) continue;
      double w = 0;
      bool present = true;
      for (const std::string& t : terms) {
        present = present && df[{f, t}] > 0;
        w += idf({f, t});
      }
      if (!present) continue;
      QueryClause c;
      c.terms = terms;
      c.offsets = offsets;
      for (const auto& [doc, n] : clause_frequencies(postings[s], f, c)) add(f, w, doc, double(n));
    }
    std::vector<std::pair<uint32_t, double>> ordered(scores.begin(), scores.end());
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [d, score] : ordered) {
      top.offer(Hit{float(score), uint32_t(s), d, seg.rowid(d)});
    }
  }
  return std::move(top).take();
}

// ---- Writing --------------------------------------------------------------------------------------

IndexWriter::IndexWriter(HybridBTreeDirectory dir, IndexSchema schema, IndexMeta meta)
    : dir_(std::move(dir)),
      schema_(std::move(schema)),
      meta_(std::move(meta)),
      batch_(schema_.analyzer, uint32_t(schema_.fields.size())) {}

FsResult<IndexMeta> IndexWriter::read_meta(const HybridBTreeDirectory& dir) {
  if (!dir.exists(kMetaFile) && !dir.find_in_pending_writes(kMetaFile)) return IndexMeta{};
  Bytes b = TRY(dir.atomic_read(kMetaFile));
  return IndexMeta::from_json(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void IndexWriter::add_document(int64_t rowid, std::span<const std::string_view> texts) { batch_.add_document(rowid, texts); }

void IndexWriter::delete_rowid(int64_t rowid) {
  batch_.delete_rowid(rowid);
  deleted_rowids_.push_back(rowid);
}

FsResult<void> IndexWriter::write_segment_from_batch() {
  const uint32_t fields = uint32_t(schema_.fields.size());
  if (batch_.live_count() == 0) return {};
  std::vector<uint32_t> renumber(batch_.doc_count(), UINT32_MAX);
  std::vector<int64_t> rowids;
  for (uint32_t d = 0; d < batch_.doc_count(); ++d)
    if (!batch_.is_deleted(d)) renumber[d] = uint32_t(rowids.size()), rowids.push_back(batch_.rowid(d));
  std::vector<uint32_t> lengths;
  for (uint32_t f = 0; f < fields; ++f)
    for (uint32_t d = 0; d < batch_.doc_count(); ++d)
      if (!batch_.is_deleted(d)) lengths.push_back(batch_.field_length(f, d));
  SegmentMeta m{new_file_id(meta_.opstamp + 1), uint32_t(rowids.size()), 0, 0, meta_.opstamp + 1};
  SegmentBuilder b(dir_, m.id, fields, false);
  for (int64_t r : rowids) TRY(b.add_rowid(r));
  for (uint32_t l : lengths) TRY(b.add_length(l));
  for (uint32_t f = 0; f < fields; ++f) {
    for (const auto& [term, list] : batch_.field_terms(f)) {
      std::vector<Posting> live;
      for (const Posting& p : list)
        if (!batch_.is_deleted(p.doc)) live.push_back({renumber[p.doc], p.positions});
      TRY(b.add_term(f, term, live));
    }
  }
  TRY(b.finish());
  meta_.segments.push_back(std::move(m));
  return {};
}

FsResult<void> IndexWriter::write_deletion_list(uint64_t gen) {
  if (deleted_rowids_.empty()) return {};
  std::sort(deleted_rowids_.begin(), deleted_rowids_.end());
  deleted_rowids_.erase(std::unique(deleted_rowids_.begin(), deleted_rowids_.end()), deleted_rowids_.end());
  DeletionListMeta d{new_file_id(gen), uint32_t(deleted_rowids_.size()), gen};
  Bytes b;
  b.reserve(16 * deleted_rowids_.size());
  for (int64_t r : deleted_rowids_) put_u64(b, uint64_t(r)), put_u64(b, gen);
  dir_.write_file(deletion_list_file(d), std::move(b));
  meta_.deletions.push_back(std::move(d));
  return {};
}

FsResult<void> IndexWriter::apply_deletion_lists() {
  if (meta_.deletions.empty()) return {};
  const DeletedRowids gone = TRY(read_deletion_lists(dir_, meta_));
  for (SegmentMeta& s : meta_.segments) {
    SegmentReader r = TRY(SegmentReader::open(dir_, s, uint32_t(schema_.fields.size()), false, &gone));
    const uint32_t deleted = r.max_doc() - r.live_count();
    if (deleted == s.num_deleted) continue;
    if (s.del_gen > 0) dir_.delete_file(deletes_file(s));
    s.del_gen += 1;
    s.num_deleted = deleted;
    Bytes bits((size_t(s.max_doc) + 7) / 8, 0);
    for (uint32_t d = 0; d < s.max_doc; ++d)
      if (r.is_deleted(d)) bits[d / 8] |= uint8_t(1u << (d % 8));
    dir_.write_file(deletes_file(s), std::move(bits));
  }
  for (const DeletionListMeta& d : meta_.deletions) dir_.delete_file(deletion_list_file(d));
  meta_.deletions.clear();
  return {};
}

void IndexWriter::drop_spent_deletion_lists() {
  uint64_t oldest = UINT64_MAX;
  for (const SegmentMeta& s : meta_.segments) oldest = std::min(oldest, s.gen);
  std::erase_if(meta_.deletions, [&](const DeletionListMeta& d) {
    if (d.max_gen > oldest) return false;
    dir_.delete_file(deletion_list_file(d));
    return true;
  });
}

void IndexWriter::remove_segment_files(const SegmentMeta& s) {
  for (const char* ext : {"term", "idx", "fieldnorm", "fast"}) dir_.delete_file(segment_file(s.id, ext));
  if (s.del_gen > 0) dir_.delete_file(deletes_file(s));
}

void IndexWriter::publish() {
  meta_.opstamp += 1;
  meta_.commit_id = new_commit_id();
  const std::string json = meta_.to_json();
  const auto* text = reinterpret_cast<const uint8_t*>(json.data());
  dir_.atomic_write(kMetaFile, Bytes(text, text + json.size()));
}

FsResult<void> IndexWriter::commit() {
  // The deletions reach the segments committed before this batch (the batch applied its own):
  // this commit's opstamp is the gen of both its deletion list and its segment.
  const uint64_t gen = meta_.opstamp + 1;
  TRY(write_deletion_list(gen));
  TRY(write_segment_from_batch());
  uint64_t listed = 0, stored = 0;
  for (const DeletionListMeta& d : meta_.deletions) listed += d.count;
  for (const SegmentMeta& s : meta_.segments) stored += s.max_doc;
  // Applying reads every segment's rowids: done once the lists name an eighth of the stored
  // documents, so that it costs a bounded amount per deletion.
  if (listed > 0 && listed * 8 >= stored) TRY(apply_deletion_lists());
  // A segment whose every document is deleted goes away.
  for (auto it = meta_.segments.begin(); it != meta_.segments.end();) {
    if (it->num_deleted == it->max_doc) {
      remove_segment_files(*it);
      it = meta_.segments.erase(it);
    } else {
      ++it;
    }
  }
  TRY(merge_tiers());
  TRY(merge_deletion_tiers());
  drop_spent_deletion_lists();
  publish();
  batch_ = Segment(schema_.analyzer, uint32_t(schema_.fields.size()));
  deleted_rowids_.clear();
  return {};
}

namespace {

// One segment's term dictionary of one field, read entry by entry through a window.
class TermStream {
 public:
  static FsResult<TermStream> open(WindowReader& file, uint32_t field) {
    TermStream t(file);
    auto head = TRY(file.read(4 + 12 * uint64_t(field), 12));
    const uint64_t table = get_le(head.data(), 8);
    t.left_ = uint32_t(get_le(head.data() + 8, 4));
    if (t.left_ > 0) {
      auto first = TRY(file.read(table, 8));
      t.at_ = get_le(first.data(), 8);
    }
    TRY(t.next());
    return t;
  }
  bool valid() const { return valid_; }
  const SegmentReader::TermEntry& entry() const { return entry_; }
  FsResult<void> next() {
    valid_ = left_ > 0;
    if (!valid_) return {};
    --left_;
    auto lb = TRY(file_->read(at_, 2));
    const uint16_t tl = uint16_t(get_le(lb.data(), 2));
    auto e = TRY(file_->read(at_ + 2, tl + 16u));
    entry_.term.assign(reinterpret_cast<const char*>(e.data()), tl);
    entry_.offset = get_le(e.data() + tl + 4, 8);
    entry_.length = uint32_t(get_le(e.data() + tl + 12, 4));
    at_ += 2 + tl + 16u;
    return {};
  }

 private:
  explicit TermStream(WindowReader& file) : file_(&file) {}
  WindowReader* file_;
  uint64_t at_ = 0;
  uint32_t left_ = 0;
  bool valid_ = false;
  SegmentReader::TermEntry entry_;
};

}  // namespace

// The merge reads every input once, front to back, through small windows and writes the merged
// segment straight into the B-tree chunk by chunk: besides the per-document rowids and token
// counts the readers hold anyway, memory holds one term's merged postings and a few chunks.
FsResult<uint32_t> IndexWriter::merge_range(size_t first, size_t last) {
  const uint32_t fields = uint32_t(schema_.fields.size());
  // Only the deletions newer than the oldest input can reach it.
  uint64_t oldest = UINT64_MAX;
  for (size_t i = first; i < last; ++i) oldest = std::min(oldest, meta_.segments[i].gen);
  const DeletedRowids deleted = TRY(read_deletion_lists(dir_, meta_, oldest));
  std::vector<SegmentReader> readers;
  for (size_t i = first; i < last; ++i)
    readers.push_back(TRY(SegmentReader::open(dir_, meta_.segments[i], fields, true, &deleted)));
  // New numbers of the live documents, segment after segment.
  std::vector<std::vector<uint32_t>> renumber(readers.size());
  uint32_t docs = 0;
  for (size_t i = 0; i < readers.size(); ++i) {
    renumber[i].assign(readers[i].max_doc(), UINT32_MAX);
    for (uint32_t d = 0; d < readers[i].max_doc(); ++d)
      if (!readers[i].is_deleted(d)) renumber[i][d] = docs++;
  }
  std::optional<SegmentMeta> merged_meta;
  if (docs > 0) {
    // Every deletion so far is applied to its documents: only later ones reach it.
    merged_meta = SegmentMeta{new_file_id(meta_.opstamp + 1), docs, 0, 0, meta_.opstamp + 1};
    SegmentBuilder b(dir_, merged_meta->id, fields, true);
    for (const SegmentReader& r : readers)
      for (uint32_t d = 0; d < r.max_doc(); ++d)
        if (!r.is_deleted(d)) TRY(b.add_rowid(r.rowid(d)));
    for (uint32_t f = 0; f < fields; ++f)
      for (const SegmentReader& r : readers)
        for (uint32_t d = 0; d < r.max_doc(); ++d)
          if (!r.is_deleted(d)) TRY(b.add_length(r.field_length(f, d)));
    std::vector<WindowReader> term_files, postings_files;
    for (const SegmentReader& r : readers) {
      term_files.emplace_back(r.term_file());
      postings_files.emplace_back(r.postings_file());
    }
    for (uint32_t f = 0; f < fields; ++f) {
      std::vector<TermStream> dicts;
      for (size_t i = 0; i < readers.size(); ++i) dicts.push_back(TRY(TermStream::open(term_files[i], f)));
      for (;;) {
        const std::string* smallest = nullptr;
        for (const TermStream& t : dicts)
          if (t.valid() && (!smallest || t.entry().term < *smallest)) smallest = &t.entry().term;
        if (!smallest) break;
        const std::string term = *smallest;
        std::vector<Posting> merged;
        for (size_t i = 0; i < readers.size(); ++i) {
          if (!dicts[i].valid() || dicts[i].entry().term != term) continue;
          auto bytes = TRY(postings_files[i].read(dicts[i].entry().offset, dicts[i].entry().length));
          std::vector<Posting> list = TRY(decode_postings(bytes, readers[i].max_doc()));
          for (Posting& p : list)
            if (!readers[i].is_deleted(p.doc)) merged.push_back({renumber[i][p.doc], std::move(p.positions)});
          TRY(dicts[i].next());
        }
        TRY(b.add_term(f, term, merged));
      }
    }
    TRY(b.finish());
  }
  readers.clear();
  for (size_t i = first; i < last; ++i) remove_segment_files(meta_.segments[i]);
  const auto at = meta_.segments.erase(meta_.segments.begin() + ptrdiff_t(first), meta_.segments.begin() + ptrdiff_t(last));
  if (merged_meta) meta_.segments.insert(at, std::move(*merged_meta));
  return docs;
}

namespace {

// The size class of a segment or list of `n` entries: floor(log_F(n)).
uint32_t merge_tier(uint64_t n) {
  uint32_t tier = 0;
  for (; n >= kMergeFactor; n /= kMergeFactor) ++tier;
  return tier;
}

// The start of the newest run to merge: at least F entries at the end, all no larger than the
// last one's class; none when there is no such run.
std::optional<size_t> index_merge_run(const std::vector<uint64_t>& sizes) {
  if (sizes.size() < kMergeFactor) return std::nullopt;
  const uint32_t tier = merge_tier(sizes.back());
  size_t first = sizes.size();
  while (first > 0 && merge_tier(sizes[first - 1]) <= tier) --first;
  if (sizes.size() - first < kMergeFactor) return std::nullopt;
  return first;
}

}  // namespace

FsResult<void> IndexWriter::merge_tiers() {
  for (;;) {
    std::vector<uint64_t> live;
    for (const SegmentMeta& s : meta_.segments) live.push_back(s.max_doc - s.num_deleted);
    const auto first = index_merge_run(live);
    if (!first) return {};
    TRY(merge_range(*first, meta_.segments.size()));
  }
}

// Deletion lists gather like segments and merge the same way: the newest run of F lists of one
// size class or smaller becomes one list, keeping each rowid's newest gen.
FsResult<void> IndexWriter::merge_deletion_tiers() {
  for (;;) {
    auto& lists = meta_.deletions;
    std::vector<uint64_t> counts;
    for (const DeletionListMeta& d : lists) counts.push_back(d.count);
    const auto first = index_merge_run(counts);
    if (!first) return {};
    // Every list is in rowid order: the entries of all are sorted by (rowid, gen) in one vector,
    // and the last entry of each rowid holds its newest gen.
    std::vector<std::pair<int64_t, uint64_t>> merged;
    uint64_t max_gen = 0;
    for (size_t i = *first; i < lists.size(); ++i) {
      const auto entries = TRY(index_read_deletion_list(dir_, lists[i]));
      merged.insert(merged.end(), entries.begin(), entries.end());
      max_gen = std::max(max_gen, lists[i].max_gen);
      dir_.delete_file(deletion_list_file(lists[i]));
    }
    std::sort(merged.begin(), merged.end());
    size_t kept = 0;
    for (size_t i = 0; i < merged.size(); ++i) {
      if (i + 1 < merged.size() && merged[i + 1].first == merged[i].first) continue;
      merged[kept++] = merged[i];
    }
    merged.resize(kept);
    DeletionListMeta d{new_file_id(meta_.opstamp + 1), uint32_t(merged.size()), max_gen};
    Bytes b;
    b.reserve(16 * merged.size());
    for (const auto& [rowid, gen] : merged) put_u64(b, uint64_t(rowid)), put_u64(b, gen);
    dir_.write_file(deletion_list_file(d), std::move(b));
    lists.erase(lists.begin() + ptrdiff_t(*first), lists.end());
    lists.push_back(std::move(d));
  }
}

FsResult<std::optional<uint32_t>> IndexWriter::merge_all() {
  if (batch_.doc_count() > 0 || !deleted_rowids_.empty()) TRY(commit());
  if (meta_.segments.size() <= 1) return std::optional<uint32_t>{};
  const uint32_t docs = TRY(merge_range(0, meta_.segments.size()));
  drop_spent_deletion_lists();
  publish();
  return std::optional<uint32_t>(docs);
}

}  // namespace vantu::core::fts
