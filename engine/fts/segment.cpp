// The in-memory segment of the full-text index (see segment.hpp).
#include "engine/fts/segment.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace vantu::core::fts {

Segment::Segment(Analyzer analyzer, uint32_t field_count) : analyzer_(analyzer), fields_(field_count) {}

uint32_t Segment::add_document(int64_t rowid, std::span<const std::string_view> texts) {
  const uint32_t doc = doc_count();
  rowids_.push_back(rowid);
  deleted_.push_back(false);
  memory_bytes_ += sizeof(int64_t) + sizeof(uint32_t) * fields_.size();
  for (uint32_t f = 0; f < fields_.size(); ++f) {
    Field& field = fields_[f];
    std::vector<Token> tokens = f < texts.size() ? tokenize(analyzer_, texts[f]) : std::vector<Token>{};
    field.lengths.push_back(static_cast<uint32_t>(tokens.size()));
    field.total_length += tokens.size();
    for (Token& t : tokens) {
      auto it = field.terms.find(t.text);
      if (it == field.terms.end()) {
        // A map node with its key and an empty list.
        memory_bytes_ += 64 + sizeof(std::string) + t.text.size() + sizeof(std::vector<Posting>);
        it = field.terms.emplace(std::move(t.text), std::vector<Posting>{}).first;
      }
      std::vector<Posting>& list = it->second;
      if (list.empty() || list.back().doc != doc) {
        list.push_back({doc, {}});
        memory_bytes_ += sizeof(Posting);
      }
      list.back().positions.push_back(t.position);
      memory_bytes_ += sizeof(uint32_t);
    }
  }
  return doc;
}

uint32_t Segment::delete_rowid(int64_t rowid) {
  uint32_t n = 0;
  for (uint32_t d = 0; d < doc_count(); ++d) {
    if (rowids_[d] != rowid || deleted_[d]) continue;
    deleted_[d] = true;
    ++n;
    for (Field& field : fields_) field.total_length -= field.lengths[d];
  }
  deleted_count_ += n;
  return n;
}

std::span<const Posting> Segment::postings(uint32_t field, std::string_view term) const {
  const auto& terms = fields_[field].terms;
  auto it = terms.find(term);
  if (it == terms.end()) return {};
  return it->second;
}

std::vector<Hit> Segment::search(std::span<const std::string> terms, std::span<const float> boosts, size_t limit) const {
  const Segment* one[] = {this};
  return search_segments(one, terms, boosts, limit);
}

std::vector<Hit> search_segments(std::span<const Segment* const> segments, std::span<const std::string> terms,
                                 std::span<const float> boosts, size_t limit) {
  if (segments.empty()) return {};
  const uint32_t field_count = segments[0]->field_count();
  // A term repeated in the query counts once.
  const std::set<std::string_view> unique(terms.begin(), terms.end());
  double n_docs = 0;
  for (const Segment* s : segments) n_docs += s->live_count();
  std::vector<std::vector<double>> scores(segments.size());
  std::vector<std::vector<bool>> matched(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    scores[i].assign(segments[i]->doc_count(), 0.0);
    matched[i].assign(segments[i]->doc_count(), false);
  }
  for (uint32_t f = 0; f < field_count; ++f) {
    uint64_t total_length = 0;
    for (const Segment* s : segments) total_length += s->fields_[f].total_length;
    if (total_length == 0) continue;
    const double boost = f < boosts.size() ? boosts[f] : 1.0;
    const double avg = static_cast<double>(total_length) / n_docs;
    for (std::string_view term : unique) {
      double df = 0;
      for (const Segment* s : segments)
        for (const Posting& p : s->postings(f, term)) df += s->deleted_[p.doc] ? 0 : 1;
      if (df == 0) continue;
      const double idf = std::log(1.0 + (n_docs - df + 0.5) / (df + 0.5));
      for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = *segments[i];
        for (const Posting& p : s.postings(f, term)) {
          if (s.deleted_[p.doc]) continue;
          const double tf = static_cast<double>(p.positions.size());
          const double norm = kBm25K1 * (1.0 - kBm25B + kBm25B * s.fields_[f].lengths[p.doc] / avg);
          scores[i][p.doc] += boost * idf * tf * (kBm25K1 + 1.0) / (tf + norm);
          matched[i][p.doc] = true;
        }
      }
    }
  }
  TopHits top(limit);
  if (limit == 0) return std::move(top).take();
  for (size_t i = 0; i < segments.size(); ++i) {
    for (uint32_t d = 0; d < segments[i]->doc_count(); ++d) {
      if (!matched[i][d]) continue;
      top.offer(Hit{static_cast<float>(scores[i][d]), static_cast<uint32_t>(i), d, segments[i]->rowids_[d]});
    }
  }
  return std::move(top).take();
}

Segment merge_segments(std::span<const Segment* const> segments) {
  Segment out(segments[0]->analyzer_, segments[0]->field_count());
  for (const Segment* s : segments) {
    // New numbers of the live documents of s.
    std::vector<uint32_t> renumber(s->doc_count(), UINT32_MAX);
    for (uint32_t d = 0; d < s->doc_count(); ++d) {
      if (s->deleted_[d]) continue;
      renumber[d] = out.doc_count();
      out.rowids_.push_back(s->rowids_[d]);
      out.deleted_.push_back(false);
      for (uint32_t f = 0; f < out.fields_.size(); ++f) {
        out.fields_[f].lengths.push_back(s->fields_[f].lengths[d]);
        out.fields_[f].total_length += s->fields_[f].lengths[d];
      }
    }
    for (uint32_t f = 0; f < out.fields_.size(); ++f) {
      for (const auto& [term, list] : s->fields_[f].terms) {
        std::vector<Posting>* into = nullptr;
        for (const Posting& p : list) {
          if (s->deleted_[p.doc]) continue;
          if (!into) into = &out.fields_[f].terms[term];
          into->push_back({renumber[p.doc], p.positions});
        }
      }
    }
  }
  return out;
}

}  // namespace vantu::core::fts

namespace vantu::core::fts {
namespace {
bool ranks_before(const Hit& a, const Hit& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.segment != b.segment ? a.segment < b.segment : a.doc < b.doc;
}
}  // namespace

void TopHits::offer(const Hit& h) {
  if (limit_ == 0) return;
  if (heap_.size() < limit_) {
    heap_.push_back(h);
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
  } else if (ranks_before(h, heap_.front())) {
    std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
    heap_.back() = h;
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
  }
}

std::vector<Hit> TopHits::take() && {
  std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
  return std::move(heap_);
}
}  // namespace vantu::core::fts
