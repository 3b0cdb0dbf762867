// Reading sqlite_stat1 into the statistics a schema snapshot keeps.
#include "engine/schema/analyze_stats.hpp"

#include "engine/io/io.hpp"
#include "engine/schema/loader.hpp"
#include "engine/schema/schema.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/util/ident.hpp"

namespace vantu::core::schema {

const IndexStat* TableStat::index_stat(std::string_view index_name) const {
  auto it = index_stats.find(util::normalize_ident(index_name));
  return it == index_stats.end() ? nullptr : &it->second;
}

IndexStat& TableStat::index_stats_mut(std::string_view index_name) {
  return index_stats[util::normalize_ident(index_name)];
}

const TableStat* AnalyzeStats::table_stats(std::string_view table_name) const {
  // A database never analyzed has no entries: the lookup key is not built then.
  if (tables.empty()) return nullptr;
  auto it = tables.find(util::normalize_ident(table_name));
  return it == tables.end() ? nullptr : &it->second;
}

TableStat& AnalyzeStats::table_stats_mut(std::string_view table_name) {
  return tables[util::normalize_ident(table_name)];
}

void AnalyzeStats::remove_index(std::string_view table_name, std::string_view index_name) {
  auto it = tables.find(util::normalize_ident(table_name));
  if (it != tables.end()) it->second.index_stats.erase(util::normalize_ident(index_name));
}

void AnalyzeStats::remove_table(std::string_view table_name) { tables.erase(util::normalize_ident(table_name)); }

namespace {

// The length of the white-space character at the start of `s` (Unicode White_Space), 0 if none.
size_t white_space_at(std::string_view s) {
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r')) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::optional<uint64_t> parse_u64(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : piece) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const uint64_t d = uint64_t(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::vector<uint64_t>> parse_stat_numbers(std::string_view text) {
  std::vector<uint64_t> out;
  size_t i = 0;
  while (i < text.size()) {
    if (size_t w = white_space_at(text.substr(i))) {
      i += w;
      continue;
    }
    size_t j = i;
    while (j < text.size() && white_space_at(text.substr(j)) == 0) ++j;
    auto v = parse_u64(text.substr(i, j - i));
    if (!v) return std::nullopt;
    out.push_back(*v);
    i = j;
  }
  return out;
}

Result<void> load_sqlite_stat1_row(ValueRef tbl, ValueRef idx, ValueRef stat, const Schema& schema,
                                   AnalyzeStats& out) {
  if (!tbl.is_text()) return make_error(NerthError::ConversionError("Expected text value"));
  if (!stat.is_text()) return {};
  const std::string table = Schema::normalize_table_lookup_name(tbl.as_text());
  if (!schema.get_btree_table(table)) return {};
  auto numbers = parse_stat_numbers(stat.as_text());
  if (!numbers || numbers->empty()) return {};
  TableStat& ts = out.table_stats_mut(table);
  if (!idx.is_text()) {
    ts.row_count = numbers->front();
    return {};
  }
  const std::string index = util::normalize_ident(idx.as_text());
  bool known = false;
  for (const auto& i : schema.get_indices(table)) known = known || util::normalize_ident(i->name) == index;
  if (!known) return {};
  IndexStat& is = ts.index_stats_mut(index);
  is.total_rows = numbers->front();
  is.avg_rows_per_prefix.assign(numbers->begin() + 1, numbers->end());
  if (!ts.row_count) ts.row_count = numbers->front();
  return {};
}

Result<IOResult<void>> read_analyze_stats_nonblock(const Schema& schema,
                                                   const std::shared_ptr<storage::pager::Pager>& pager,
                                                   ReadAnalyzeStatsState& st) {
  if (!st.scan) {
    auto table = schema.get_btree_table("sqlite_stat1");
    if (!table || !pager || table->root_page <= 0) return IOResult<void>::Done();
    st.scan = std::make_unique<TableRowScan>(pager, table->root_page);
  }
  return st.scan->step([&](const ImmutableRecord& rec) {
    const auto at = [&](size_t i) { return rec.get_value_opt(i).value_or(ValueRef::null()); };
    return load_sqlite_stat1_row(at(0), at(1), at(2), schema, st.stats);
  });
}

Result<AnalyzeStats> read_analyze_stats(const Schema& schema, const std::shared_ptr<storage::pager::Pager>& pager) {
  ReadAnalyzeStatsState st;
  if (!pager) return AnalyzeStats{};
  TRY(IOExt::block(*pager->io(), [&] { return read_analyze_stats_nonblock(schema, pager, st); }));
  return std::move(st.stats);
}

}  // namespace vantu::core::schema
