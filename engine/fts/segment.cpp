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
  for (uint32_t f = 0; f < fields_.size(); ++f) {
    Field& field = fields_[f];
    std::vector<Token> tokens = f < texts.size() ? tokenize(analyzer_, texts[f]) : std::vector<Token>{};
    field.lengths.push_back(static_cast<uint32_t>(tokens.size()));
    field.total_length += tokens.size();
    for (Token& t : tokens) {
      auto it = field.terms.find(t.text);
      if (it == field.terms.end()) it = field.terms.emplace(std::move(t.text), std::vector<Posting>{}).first;
      std::vector<Posting>& list = it->second;
      if (list.empty() || list.back().doc != doc) list.push_back({doc, {}});
      list.back().positions.push_back(t.position);
    }
  }
  return doc;
}

std::span<const Posting> Segment::postings(uint32_t field, std::string_view term) const {
  const auto& terms = fields_[field].terms;
  auto it = terms.find(term);
  if (it == terms.end()) return {};
  return it->second;
}

std::vector<Hit> Segment::search(std::span<const std::string> terms, std::span<const float> boosts, size_t limit) const {
  const double n_docs = doc_count();
  std::vector<double> scores(doc_count(), 0.0);
  std::vector<bool> matched(doc_count(), false);
  // A term repeated in the query counts once.
  std::set<std::string_view> unique(terms.begin(), terms.end());
  for (uint32_t f = 0; f < fields_.size(); ++f) {
    const Field& field = fields_[f];
    if (field.total_length == 0) continue;
    const double boost = f < boosts.size() ? boosts[f] : 1.0;
    const double avg = static_cast<double>(field.total_length) / n_docs;
    for (std::string_view term : unique) {
      std::span<const Posting> list = postings(f, term);
      if (list.empty()) continue;
      const double df = static_cast<double>(list.size());
      const double idf = std::log(1.0 + (n_docs - df + 0.5) / (df + 0.5));
      for (const Posting& p : list) {
        const double tf = static_cast<double>(p.positions.size());
        const double norm = kBm25K1 * (1.0 - kBm25B + kBm25B * field.lengths[p.doc] / avg);
        scores[p.doc] += boost * idf * tf * (kBm25K1 + 1.0) / (tf + norm);
        matched[p.doc] = true;
      }
    }
  }
  std::vector<Hit> hits;
  for (uint32_t d = 0; d < doc_count(); ++d)
    if (matched[d]) hits.push_back({static_cast<float>(scores[d]), d, rowids_[d]});
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

}  // namespace vantu::core::fts
