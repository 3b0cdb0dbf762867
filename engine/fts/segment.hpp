// The in-memory segment of the full-text index: the documents added since the last flush, with each
// text field's terms and their postings (document and positions), each document's token count per
// field and each document's rowid, and the BM25 ranking of a bag of terms over them.
//
// BM25 with k1 = 1.2 and b = 0.75: a term t of field f scores, in a document d,
//   idf(t) × tf × (k1 + 1) / (tf + k1 × (1 − b + b × len(d, f) / avglen(f)))
// with idf(t) = ln(1 + (N − n(t) + 0.5) / (n(t) + 0.5)), N the live documents of all the segments
// searched together and n(t) those whose field f has t, avglen(f) over the same documents; a
// document's score is the sum over the query's distinct terms and the fields, each field's part
// multiplied by its boost. A document scores only when some term occurs in it. Deleted documents
// count nowhere, so merging segments (which drops them) leaves every score as it was.
// Not thread-safe: one writer builds a segment; a built segment may be read by many.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fts/analyzer.hpp"

namespace vantu::core::fts {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;

struct Posting {
  uint32_t doc = 0;
  std::vector<uint32_t> positions;  // ascending
};

struct Hit {
  float score = 0;
  uint32_t segment = 0;  // ordinal in the list searched
  uint32_t doc = 0;
  int64_t rowid = 0;
};

// A bounded collector of the best `limit` hits: higher scores first, equal scores in segment and
// document order. Kept as a heap whose top is the worst hit kept.
class TopHits {
 public:
  explicit TopHits(size_t limit) : limit_(limit) {}
  void offer(const Hit& h);
  // The hits kept, best first.
  std::vector<Hit> take() &&;

 private:
  size_t limit_;
  std::vector<Hit> heap_;
};

class Segment {
 public:
  Segment(Analyzer analyzer, uint32_t field_count);

  // Adds one row: its rowid and one text per field (a missing text counts as empty). Returns the
  // new document's number, the count of documents before it.
  uint32_t add_document(int64_t rowid, std::span<const std::string_view> texts);

  // Marks every live document with this rowid deleted; returns how many there were.
  uint32_t delete_rowid(int64_t rowid);

  Analyzer analyzer() const { return analyzer_; }
  // An estimate of the heap the segment holds: its terms, postings, positions and per-document data.
  size_t memory_bytes() const { return memory_bytes_; }
  uint32_t doc_count() const { return static_cast<uint32_t>(rowids_.size()); }
  uint32_t live_count() const { return doc_count() - deleted_count_; }
  bool is_deleted(uint32_t doc) const { return deleted_[doc]; }
  uint32_t field_count() const { return static_cast<uint32_t>(fields_.size()); }
  int64_t rowid(uint32_t doc) const { return rowids_[doc]; }
  // Tokens the field's analyzer made of the document's text.
  uint32_t field_length(uint32_t field, uint32_t doc) const { return fields_[field].lengths[doc]; }
  // The postings of a term, by document; empty when the term never occurs in the field.
  std::span<const Posting> postings(uint32_t field, std::string_view term) const;
  // Every term of a field with its postings, in term order.
  const std::map<std::string, std::vector<Posting>, std::less<>>& field_terms(uint32_t field) const {
    return fields_[field].terms;
  }

  // The best `limit` documents for the terms (already analyzed), highest score first; equal scores
  // keep document order. `boosts` has one entry per field, or is empty for all ones.
  std::vector<Hit> search(std::span<const std::string> terms, std::span<const float> boosts, size_t limit) const;

 private:
  friend Segment merge_segments(std::span<const Segment* const> segments);
  friend std::vector<Hit> search_segments(std::span<const Segment* const> segments, std::span<const std::string> terms,
                                          std::span<const float> boosts, size_t limit);
  struct Field {
    std::map<std::string, std::vector<Posting>, std::less<>> terms;
    std::vector<uint32_t> lengths;  // per document
    uint64_t total_length = 0;
  };
  Analyzer analyzer_;
  std::vector<Field> fields_;
  std::vector<int64_t> rowids_;
  std::vector<bool> deleted_;
  uint32_t deleted_count_ = 0;
  size_t memory_bytes_ = 0;
};

// As Segment::search over several segments of one index (same analyzer and fields) ranked together;
// equal scores keep segment order, then document order.
std::vector<Hit> search_segments(std::span<const Segment* const> segments, std::span<const std::string> terms,
                                 std::span<const float> boosts, size_t limit);

// One segment holding the live documents of the given ones (at least one), in order.
Segment merge_segments(std::span<const Segment* const> segments);

}  // namespace vantu::core::fts
