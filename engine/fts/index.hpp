// The full-text index library over a storage directory: committed segments as files, the list of
// them in "meta.json", a writer that batches documents and deletions in memory until a commit and
// merges small segments as they gather, a merge of all segments into one, and a searcher that ranks
// a parsed query by BM25 (segment.hpp) over every live document of the committed segments.
//
// Files of a segment S (S is 32 hex digits: the opstamp of the commit that wrote it, then 16 random
// ones; a commit's own id is 32 random ones, so every commit's "meta.json" differs from every
// other's):
//   S.term       per field, the sorted terms with their document frequency and postings range;
//                looked up by binary search with small range reads
//   S.idx        postings: per term its documents, term frequencies and positions (varints)
//   S.fieldnorm  per field and document, the document's token count (u32)
//   S.fast       per document its rowid (i64)
//   S.G.del      bitset of the deleted documents, generation G (none while nothing is deleted)
// and, apart from the segments, deletion lists D.dlist (D made as S): the rowids deleted by commits
// whose deletions have not been written into the segments' bitsets yet (see DeletionListMeta).
// Memory: a reader holds a segment's rowids and token counts; terms and postings stay in storage
// and only those of the query's terms are read. A merge reads its inputs front to back through
// small windows and writes the merged files into the B-tree chunk by chunk: besides the readers'
// per-document data it holds one term's merged postings and a few chunks. The writer's batch is
// bounded by the cursor's memory budget (memory_usage).
// Not thread-safe: one cursor's writer, reader and searcher, on the statement's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/fts/analyzer.hpp"
#include "engine/fts/directory.hpp"
#include "engine/fts/segment.hpp"

namespace vantu::core::fts {

inline constexpr std::string_view kMetaFile = "meta.json";

struct IndexSchema {
  Analyzer analyzer = Analyzer::Default;
  std::vector<std::string> fields;  // the text fields, in index column order
};

struct SegmentMeta {
  std::string id;
  uint32_t max_doc = 0;
  uint32_t del_gen = 0;  // 0: no deletions file
  uint32_t num_deleted = 0;  // the documents marked in the deletions file
  // The opstamp of the commit that wrote the segment (0: written before deletion lists existed).
  uint64_t gen = 0;
  bool operator==(const SegmentMeta&) const = default;
};

// A deletion list: sorted (rowid, gen) pairs, each saying that the commit with opstamp `gen`
// deleted the documents with that rowid from every segment older than it (segment gen < gen).
// A commit records its deletions this way without opening any segment, so the cost of a deletion
// does not depend on the size of the index; readers apply the lists when they open a segment, and
// the lists are written into the segments' bitsets once they hold a fair share of the documents.
struct DeletionListMeta {
  std::string id;
  uint32_t count = 0;
  uint64_t max_gen = 0;  // the newest gen of its entries
  bool operator==(const DeletionListMeta&) const = default;
};

// rowid -> the newest gen that deleted it.
using DeletedRowids = std::unordered_map<int64_t, uint64_t>;

struct IndexMeta {
  uint64_t opstamp = 0;
  // Random per commit: two commits never write the same "meta.json", even after a rollback.
  std::string commit_id;
  std::vector<SegmentMeta> segments;
  std::vector<DeletionListMeta> deletions;  // oldest first
  std::string to_json() const;
  static FsResult<IndexMeta> from_json(std::string_view text);
};

std::string segment_file(const std::string& id, std::string_view ext);
std::string deletes_file(const SegmentMeta& s);
std::string deletion_list_file(const DeletionListMeta& d);
// The entries of the deletion lists of `meta` newer than `after` (every list whose newest entry is
// not newer is skipped unread).
FsResult<DeletedRowids> read_deletion_lists(const HybridBTreeDirectory& dir, const IndexMeta& meta, uint64_t after = 0);

// One committed segment opened for reading.
class SegmentReader {
 public:
  // `single_pass`: the files are read once, front to back (a merge), past the chunk cache.
  // `deleted`: the rowids of the deletion lists; those deleted after the segment was written count
  // as deleted documents besides the segment's own deletions file.
  static FsResult<SegmentReader> open(const HybridBTreeDirectory& dir, const SegmentMeta& meta, uint32_t field_count,
                                      bool single_pass = false, const DeletedRowids* deleted = nullptr);
  const SegmentMeta& meta() const { return meta_; }
  uint32_t max_doc() const { return meta_.max_doc; }
  uint32_t live_count() const { return live_count_; }
  bool is_deleted(uint32_t doc) const { return !deleted_.empty() && deleted_[doc]; }
  int64_t rowid(uint32_t doc) const { return rowids_[doc]; }
  uint32_t field_length(uint32_t field, uint32_t doc) const { return lengths_[size_t(field) * meta_.max_doc + doc]; }
  // Token count of the live documents in a field.
  uint64_t live_length(uint32_t field) const { return live_lengths_[field]; }
  // The postings of a term in a field (deleted documents included); empty when absent.
  FsResult<std::vector<Posting>> postings(uint32_t field, std::string_view term) const;
  // Every (term, postings range) of a field, in term order (for merges).
  struct TermEntry {
    std::string term;
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  FsResult<std::vector<TermEntry>> terms(uint32_t field) const;
  FsResult<std::vector<Posting>> read_postings(uint64_t offset, uint32_t length) const;
  const std::vector<bool>& deleted() const { return deleted_; }
  const std::shared_ptr<FileHandle>& term_file() const { return term_; }
  const std::shared_ptr<FileHandle>& postings_file() const { return idx_; }

 private:
  SegmentMeta meta_;
  uint32_t field_count_ = 0;
  std::shared_ptr<FileHandle> term_;
  std::shared_ptr<FileHandle> idx_;
  std::vector<int64_t> rowids_;
  std::vector<uint32_t> lengths_;
  std::vector<bool> deleted_;
  uint32_t live_count_ = 0;
  std::vector<uint64_t> live_lengths_;
};

// A parsed query: clauses of one term or a phrase, each optional, required (+word, AND) or excluded
// (-word, NOT), in every field or in the one named by a field prefix (title:word).
struct QueryClause {
  enum class Occur : uint8_t { Should, Must, MustNot };
  Occur occur = Occur::Should;
  std::optional<uint32_t> field;
  std::vector<std::string> terms;       // analyzed; more than one is a phrase
  std::vector<uint32_t> offsets;        // each term's position relative to the first
};
struct ParsedQuery {
  std::vector<QueryClause> clauses;
};
// Fails on an unclosed quote or a field prefix naming no field.
std::expected<ParsedQuery, std::string> parse_query(std::string_view text, const IndexSchema& schema);

// Ranking is the BM25 of segment.hpp over all the segments' live documents, with one addition:
// a phrase scores as one term whose frequency is the count of the phrase's occurrences in the
// field and whose idf is the sum of its terms' idf (its terms do not score on their own).
class Searcher {
 public:
  Searcher() = default;
  Searcher(std::vector<SegmentReader> segments, uint32_t field_count)
      : segments_(std::move(segments)), field_count_(field_count) {}
  // The best `limit` documents, highest score first; equal scores keep segment and document order.
  FsResult<std::vector<Hit>> search(const ParsedQuery& query, std::span<const float> boosts, size_t limit) const;
  const std::vector<SegmentReader>& segments() const { return segments_; }
  uint64_t live_docs() const;

 private:
  std::vector<SegmentReader> segments_;
  uint32_t field_count_ = 0;
};

// Opens every segment of `meta`, with the deletion lists applied.
FsResult<Searcher> open_searcher(const HybridBTreeDirectory& dir, const IndexMeta& meta, uint32_t field_count);

// Segments are merged by size class (floor(log_F(live documents)) with F = kMergeFactor): when the
// newest F or more segments are all of the last one's class or a smaller one, they become one. The
// segment count then stays near F per class, logarithmic in the documents, however many commits
// wrote them one by one, and each document is rewritten about log_F(documents) times. Merging a run
// of neighbours keeps the documents' order, and deleted documents count nowhere, so no score or
// order of results changes.
inline constexpr uint32_t kMergeFactor = 8;

class IndexWriter {
 public:
  IndexWriter(HybridBTreeDirectory dir, IndexSchema schema, IndexMeta meta);
  // Reads "meta.json" (an index without one is empty).
  static FsResult<IndexMeta> read_meta(const HybridBTreeDirectory& dir);

  void add_document(int64_t rowid, std::span<const std::string_view> texts);
  // Deletes the documents with this rowid added before this call (committed ones at the next commit).
  void delete_rowid(int64_t rowid);
  // Writes the batch as a segment and its deletions as a deletion list, merges the newest small
  // segments and deletion lists when enough of them gathered (see kMergeFactor), writes the lists
  // into the segments' deletions files once they name an eighth of the stored documents, and
  // writes a new "meta.json" into the directory. Opens no segment unless it merges or applies.
  FsResult<void> commit();
  // Merges every committed segment into one (dropping deleted documents); nothing with at most one.
  // Returns the merged segment's document count when a merge happened. Commits first.
  FsResult<std::optional<uint32_t>> merge_all();
  const IndexMeta& meta() const { return meta_; }
  // The committed state, moved out: the writer is spent afterwards.
  IndexMeta take_meta() && { return std::move(meta_); }
  // Makes the writer work through `dir` (the same storage, with the catalog and caches it holds).
  void use_directory(HybridBTreeDirectory dir) { dir_ = std::move(dir); }
  size_t pending_documents() const { return batch_.doc_count(); }
  // An estimate of the heap the uncommitted documents and deletions hold.
  size_t memory_usage() const { return batch_.memory_bytes() + deleted_rowids_.size() * sizeof(int64_t); }

 private:
  FsResult<void> write_segment_from_batch();
  // Replaces segments [first, last) by one segment of their live documents, in order (none when
  // they have none left); returns its document count. Does not publish.
  FsResult<uint32_t> merge_range(size_t first, size_t last);
  FsResult<void> merge_tiers();
  FsResult<void> write_deletion_list(uint64_t gen);
  FsResult<void> merge_deletion_tiers();
  // Writes every deletion list into the segments' deletions files and drops the lists.
  FsResult<void> apply_deletion_lists();
  // Drops the lists older than every segment, which no longer delete anything.
  void drop_spent_deletion_lists();
  void remove_segment_files(const SegmentMeta& s);
  void publish();

  HybridBTreeDirectory dir_;
  IndexSchema schema_;
  IndexMeta meta_;
  Segment batch_;
  std::vector<int64_t> deleted_rowids_;
};

}  // namespace vantu::core::fts
