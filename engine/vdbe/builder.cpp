// ProgramBuilder: emission, labels, cursors, EXPLAIN bookkeeping, the prologue/epilogue layout and
// the final build (constant hoisting and label resolution).
#include "engine/vdbe/builder.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "engine/schema/index.hpp"
#include "engine/schema/table.hpp"
#include "engine/util/spare_blocks.hpp"

namespace vantu::core {

CursorType CursorType::BTreeIndex(std::shared_ptr<const schema::Index> i) {
  CursorType c;
  c.kind = i && i->uses_method_cursor() ? Kind::IndexMethod : Kind::BTreeIndex;
  c.index = std::move(i);
  return c;
}


std::string CursorKey::debug_string() const {
  return fmt::format("CursorKey {{ table_reference_id: {}, index: {}, is_build: {} }}", table_reference_id,
                     index ? "Some(..)" : "None", is_build);
}

namespace {

// The lists of the last spent builder on this thread, emptied with their room kept: the next builder
// starts with them, so that compiling a short statement allocates none of them. A builder takes them
// when it starts and gives them back when it builds (nested builders of subprograms find them taken
// and allocate their own). Lists grown past kMaxSpareItems are freed instead of kept.
struct SpareLists {
  std::vector<Insn> insns;
  std::vector<uint8_t> marks;
  std::vector<std::optional<uint32_t>> labels;
  std::vector<BranchOffset> pending_labels;
  std::vector<std::pair<std::optional<CursorKey>, CursorType>> cursors;
  std::vector<std::pair<uint32_t, std::optional<uint32_t>>> spans;
  std::vector<std::pair<uint32_t, uint64_t>> cookies;
  std::vector<uint32_t> scratch;
};

constexpr size_t kMaxSpareItems = 1024;

// By opcode: where the jump targets of the instruction lie in its operand struct, as byte offsets
// (the operands for_each_target visits), and whether the operand struct is plain data. The final
// build rewrites every target and moves every instruction once; through this table both are a
// short loop and a fixed-size copy for most instructions instead of a walk through one branch of a
// switch per opcode (a switch over every opcode is a long stretch of code for a short program).
template <class T>
constexpr bool kIsTargetOperand = std::is_same_v<T, BranchOffset> || std::is_same_v<T, HashDistinctData>;
template <class T>
constexpr size_t target_within() {
  if constexpr (std::is_same_v<T, HashDistinctData>) return offsetof(HashDistinctData, target_pc);
  else return 0;
}

// offsetof of an operand struct that holds strings or shared pointers: g++ gives the offset of the
// member, as it does for any struct without virtual bases.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr size_t kMaxInsnTargets = [] {
  size_t most = 0;
#define VANTU_INSN_COUNT_TARGET(type, name, column) count += kIsTargetOperand<type> ? 1 : 0;
#define VANTU_INSN_COUNT_TARGETS(Name, snake, text, fields) \
  {                                                          \
    [[maybe_unused]] size_t count = 0;                       \
    fields most = std::max(most, count);                     \
  }
  VANTU_INSN_LIST(VANTU_INSN_COUNT_TARGETS, VANTU_INSN_COUNT_TARGET)
#undef VANTU_INSN_COUNT_TARGETS
#undef VANTU_INSN_COUNT_TARGET
  return most;
}();

struct InsnLayout {
  uint8_t target_count = 0;
  std::array<uint8_t, kMaxInsnTargets> target_at{};
  bool plain = false;
};

static_assert(Insn::kPayloadSize <= 0xFF, "target offsets are stored in a byte");

constexpr std::array<InsnLayout, kOpcodeSlots> kInsnLayouts = [] {
  std::array<InsnLayout, kOpcodeSlots> t{};
#define VANTU_INSN_TARGET_AT(type, name, column) \
  if constexpr (kIsTargetOperand<type>)          \
    l.target_at[l.target_count++] = static_cast<uint8_t>(offsetof(P, name) + target_within<type>());
#define VANTU_INSN_LAYOUT(Name, snake, text, fields)             \
  {                                                               \
    using P = insn::Name;                                         \
    InsnLayout& l = t[static_cast<size_t>(Opcode::Name)];        \
    l.plain = std::is_trivially_copyable_v<P>;                    \
    fields                                                        \
  }
  VANTU_INSN_LIST(VANTU_INSN_LAYOUT, VANTU_INSN_TARGET_AT)
#undef VANTU_INSN_LAYOUT
#undef VANTU_INSN_TARGET_AT
  return t;
}();
#pragma GCC diagnostic pop

// Calls fn on every jump target of `insn`, as Insn::for_each_target does.
template <class Fn>
void for_each_target_of(Insn& insn, Fn&& fn) {
  const InsnLayout& l = kInsnLayouts[static_cast<size_t>(insn.opcode())];
  std::byte* payload = &insn.get_mut<std::byte>();
  for (uint8_t i = 0; i < l.target_count; ++i)
    fn(*std::launder(reinterpret_cast<BranchOffset*>(payload + l.target_at[i])));
}

// Moves `from` into `to`, raw memory for one instruction: an instruction of plain data is copied
// as bytes (what its move would do), any other through its move constructor.
Insn& move_insn_to(Insn* to, Insn& from) {
  if (kInsnLayouts[static_cast<size_t>(from.opcode())].plain) {
    std::memcpy(static_cast<void*>(to), static_cast<const void*>(&from), sizeof(Insn));
    return *std::launder(to);
  }
  return *::new (static_cast<void*>(to)) Insn(std::move(from));
}


// A comparison whose two texts compare by their bytes (BINARY or no collation, and an affinity that
// converts no text: none, BLOB's or TEXT's) gets kBinaryText, which the step loop tests alone.
template <class T>
void mark_binary_text(T& o) {
  if (o.flags.affinity_letter() <= 'B' && (!o.collation || o.collation->kind() == CollationSeq::Kind::Binary))
    o.flags = o.flags.binary_text();
}

// What the finished program's instructions get that the emitting code leaves out.
inline void finish_insn(Insn& insn) {
  switch (insn.opcode()) {
    case Opcode::Eq: return mark_binary_text(insn.get_mut<insn::Eq>());
    case Opcode::Ne: return mark_binary_text(insn.get_mut<insn::Ne>());
    case Opcode::Lt: return mark_binary_text(insn.get_mut<insn::Lt>());
    case Opcode::Le: return mark_binary_text(insn.get_mut<insn::Le>());
    case Opcode::Gt: return mark_binary_text(insn.get_mut<insn::Gt>());
    case Opcode::Ge: return mark_binary_text(insn.get_mut<insn::Ge>());
    default: return;
  }
}


thread_local SpareLists spare_lists;

// The key descriptions this thread built last, by the address of the index each describes: the
// index cursors of the next statements on the same indexes share them instead of building and
// allocating them anew. A slot is used only while its description still matches the index found at
// that address (an index dropped and another made there, or a changed definition, gets a new one).
struct IndexInfoMemo {
  static constexpr size_t kSlots = 16;
  struct Slot {
    const schema::Index* index = nullptr;
    std::shared_ptr<const IndexInfo> info;
  };
  std::array<Slot, kSlots> slots;
};

thread_local IndexInfoMemo index_info_memo;

// Whether `info` is what IndexInfo::new_from_index gives for `index`.
bool describes(const IndexInfo& info, const schema::Index& index) {
  const size_t n = index.columns.size();
  if (info.has_rowid != index.has_rowid || info.is_unique != index.unique ||
      info.key_info.size() != n + (index.has_rowid ? 1 : 0) || info.num_cols != info.key_info.size())
    return false;
  for (size_t i = 0; i < n; ++i) {
    const schema::IndexColumn& c = index.columns[i];
    if (!(info.key_info[i] == KeyInfo{c.order, c.collation.value_or(CollationSeq::Binary()), std::nullopt}))
      return false;
  }
  return !index.has_rowid || info.key_info[n] == KeyInfo{SortOrder::Asc, CollationSeq::Binary(), std::nullopt};
}

std::shared_ptr<const IndexInfo> shared_index_info(const schema::Index& index) {
  IndexInfoMemo::Slot& slot =
      index_info_memo.slots[(reinterpret_cast<uintptr_t>(&index) / alignof(schema::Index)) % IndexInfoMemo::kSlots];
  if (slot.index == &index && slot.info && describes(*slot.info, index)) return slot.info;
  slot.info = std::make_shared<const IndexInfo>(IndexInfo::new_from_index(index));
  slot.index = &index;
  return slot.info;
}

// Moves the spare `from` into the empty list `to` when it has room.
template <class T>
void take_spare(std::vector<T>& to, std::vector<T>& from) {
  if (from.capacity() != 0) to.swap(from);
}

// Empties `from` and keeps it as the spare `to` unless a spare is kept already or it is too large.
// Keeping it is the usual case, so the test is the early return: with the swap as the body of the
// test, g++ lays the swap out of line, a cache line more for each list a build gives back.
template <class T>
void give_spare(std::vector<T>& to, std::vector<T>& from) {
  from.clear();
  if (to.capacity() != 0 || from.capacity() > kMaxSpareItems) [[unlikely]] return;
  to.swap(from);
}

// Grows the builder's lists to the room asked for; the spare lists of the last builder usually
// have it, so this runs rarely and stays out of the constructor's code.
template <class Cursors, class Insns, class Marks, class Labels, class Pending>
[[gnu::cold]] [[gnu::noinline]] void reserve_lists(Cursors& cursors, size_t cursor_capacity, Insns& insns, Marks& marks,
                                                   size_t insn_capacity, Labels& labels, size_t label_capacity,
                                                   Pending& pending, size_t pending_capacity) {
  cursors.reserve(cursor_capacity);
  insns.reserve(insn_capacity);
  marks.reserve(insn_capacity);
  labels.reserve(label_capacity);
  pending.reserve(pending_capacity);
}

// The program's cursor descriptions, one for each cursor the builder handed out (none for a
// statement that reads no table: the caller then skips this).
[[gnu::noinline]] void describe_cursors(PreparedProgram& p,
                                        const std::vector<std::pair<std::optional<CursorKey>, CursorType>>& cursors);

}  // namespace

ProgramBuilder::ProgramBuilder(Options options)
    : query_mode_(options.query_mode),
      trigger_(std::move(options.trigger)),
      is_subprogram_(options.is_subprogram),
      // Made from the spare list rather than assigned over the empty one: no code to destroy the
      // columns of a list that has none.
      result_columns_(take_spare_result_column_list()) {
  SpareLists& spare = spare_lists;
  take_spare(cursor_ref_, spare.cursors);
  take_spare(insns_, spare.insns);
  // The builder's own spare went into the last program built here: a destroyed program's list serves.
  if (insns_.capacity() == 0) insns_ = take_spare_insn_list();
  take_spare(insn_marks_, spare.marks);
  take_spare(labels_, spare.labels);
  take_spare(pending_next_labels_, spare.pending_labels);
  take_spare(constant_spans_, spare.spans);
  take_spare(schema_cookies_, spare.cookies);
  // Room for the labels a short statement binds to one instruction, so binding them allocates
  // only once.
  constexpr size_t kPendingLabels = 4;
  if (cursor_ref_.capacity() < options.cursor_capacity || insns_.capacity() < options.insn_capacity ||
      insn_marks_.capacity() < options.insn_capacity || labels_.capacity() < options.label_capacity ||
      pending_next_labels_.capacity() < kPendingLabels) [[unlikely]]
    reserve_lists(cursor_ref_, options.cursor_capacity, insns_, insn_marks_, options.insn_capacity, labels_,
                  options.label_capacity, pending_next_labels_, kPendingLabels);
}

uint32_t ProgramBuilder::alloc_registers_and_init_w_null(uint32_t n) {
  uint32_t first = alloc_registers(n);
  if (n > 0) emit_insn(insn::Null{.dest = first, .dest_end = n > 1 ? std::optional<uint32_t>(first + n - 1) : std::nullopt});
  return first;
}

void ProgramBuilder::push_insn(Insn&& insn, bool constant_allowed) {
  note_insn(insn.opcode(), constant_allowed);
  insns_.push_back(std::move(insn));
}

void ProgramBuilder::note_insn(Opcode op, bool constant_allowed) {
  const uint32_t addr = insn_count();
  // Each pending label was checked to exist and be unbound when it was queued; binding it is
  // done here in line (the common case is one label).
  for (BranchOffset l : pending_next_labels_) {
    auto& slot = labels_[l.as_label()];
    VANTU_ASSERT(!slot.has_value(), "label {} is already bound", l.as_label());
    slot = addr;
  }
  pending_next_labels_.clear();
  if (op == Opcode::Function) function_call_ = true;
  if (op == Opcode::SequenceBeginInnerTx) advances_sequence_ = true;
  if (is_write_kind(op)) flags_ &= static_cast<uint8_t>(~kReadOnly);
  insn_marks_.push_back(constant_allowed ? 0 : kNoConstant);
  if (query_mode_ != QueryMode::Normal) {
    Rare& r = rare();
    std::string comment;
    for (auto& c : r.pending_comments) {
      if (!comment.empty()) comment += "; ";
      comment += c;
    }
    r.pending_comments.clear();
    r.comments.push_back(std::move(comment));
  }
}

ProgramBuilder::Rare& ProgramBuilder::rare() {
  if (!rare_) rare_ = std::make_unique<Rare>();
  return *rare_;
}

void ProgramBuilder::emit_insn(Insn insn) { push_insn(std::move(insn), true); }
void ProgramBuilder::emit_no_constant_insn(Insn insn) { push_insn(std::move(insn), false); }

BranchOffset ProgramBuilder::allocate_label() {
  labels_.push_back(std::nullopt);
  return BranchOffset::Label(static_cast<uint32_t>(labels_.size() - 1));
}

void ProgramBuilder::preassign_label_to_next_insn(BranchOffset label) {
  if (!label.is_label())
    VANTU_PANIC("internal error: entered unreachable code: preassign_label_to_next_insn requires a Label, got {}",
                label.debug());
  VANTU_ASSERT(!labels_.at(label.as_label()).has_value(), "label {} is already bound", label.as_label());
  for (BranchOffset l : pending_next_labels_) VANTU_ASSERT(!(l == label), "label {} is already bound", label.as_label());
  pending_next_labels_.push_back(label);
}

void ProgramBuilder::resolve_label(BranchOffset label, uint32_t addr) {
  auto& slot = labels_.at(label.as_label());
  VANTU_ASSERT(!slot.has_value(), "label {} is already bound", label.as_label());
  slot = addr;
}

void ProgramBuilder::alias_label(BranchOffset from, BranchOffset to) {
  const auto& src = labels_.at(from.as_label());
  VANTU_ASSERT(src.has_value(), "label {} is not bound", from.as_label());
  resolve_label(to, *src);
}

bool ProgramBuilder::is_label_resolved(BranchOffset label) const { return labels_.at(label.as_label()).has_value(); }

size_t ProgramBuilder::constant_span_start() {
  constant_spans_.push_back({insn_count(), std::nullopt});
  return constant_spans_.size() - 1;
}

void ProgramBuilder::constant_span_end(size_t span) {
  // Spans are kept with an exclusive end: closing at "count minus one" inclusive.
  auto& s = constant_spans_.at(span);
  if (!s.second) s.second = insn_count();
  if (span == first_open_span_)
    while (first_open_span_ < constant_spans_.size() && constant_spans_[first_open_span_].second) ++first_open_span_;
}

void ProgramBuilder::constant_span_end_all() {
  const uint32_t end = insn_count();
  for (size_t i = first_open_span_; i < constant_spans_.size(); ++i)
    if (!constant_spans_[i].second) constant_spans_[i].second = end;
  first_open_span_ = constant_spans_.size();
}

bool ProgramBuilder::constant_span_is_open() const { return first_open_span_ < constant_spans_.size(); }

void ProgramBuilder::mark_last_insn_constant() {
  if (insns_.empty() || constant_span_is_open()) return;
  insn_marks_.back() |= kHoisted;
}

void ProgramBuilder::add_comment(std::string text) {
  if (query_mode_ == QueryMode::Normal) return;
  rare().pending_comments.push_back(std::move(text));
}

void ProgramBuilder::add_comment_at(uint32_t addr, std::string text) {
  if (query_mode_ == QueryMode::Normal) return;
  auto& c = rare().comments.at(addr);
  if (!c.empty()) c += "; ";
  c += text;
}

void ProgramBuilder::emit_explain(std::string detail, bool push) {
  if (query_mode_ != QueryMode::ExplainQueryPlan) return;
  uint32_t idx = insn_count();
  emit_no_constant_insn(insn::Explain{.p1 = idx, .p2 = current_parent_explain_idx_, .detail = std::move(detail)});
  if (push) current_parent_explain_idx_ = idx;
}

void ProgramBuilder::pop_current_parent_explain() {
  if (query_mode_ != QueryMode::ExplainQueryPlan || !current_parent_explain_idx_) return;
  const Insn& in = insns_.at(*current_parent_explain_idx_);
  VANTU_ASSERT(in.is<insn::Explain>(), "current_parent_explain_idx must point to an Explain insn");
  current_parent_explain_idx_ = in.as<insn::Explain>().p2;
}

Result<void> ProgramBuilder::emit_make_record(uint32_t start_reg, uint32_t count, uint32_t dest_reg,
                                              std::optional<std::string> index_name,
                                              std::optional<std::string> affinity_str) {
  // The last register of the run must fit too.
  TRY(u16_operand(size_t{start_reg} + (count == 0 ? 0 : count - 1)));
  emit_insn(insn::MakeRecord{.start_reg = TRY(u16_operand(start_reg)),
                             .count = TRY(u16_operand(count)),
                             .dest_reg = TRY(u16_operand(dest_reg)),
                             .index_name = std::move(index_name),
                             .affinity_str = std::move(affinity_str)});
  return {};
}

CursorID ProgramBuilder::_alloc_cursor_id(std::optional<CursorKey> key, CursorType type) {
  cursor_ref_.emplace_back(std::move(key), std::move(type));
  return static_cast<CursorID>(cursor_ref_.size() - 1);
}

CursorID ProgramBuilder::alloc_cursor_id_keyed(CursorKey key, CursorType type) {
  VANTU_ASSERT(!resolve_cursor_id_safe(key), "duplicate cursor key");
  return _alloc_cursor_id(std::move(key), std::move(type));
}

CursorID ProgramBuilder::alloc_cursor_id_keyed_if_not_exists(CursorKey key, CursorType type) {
  if (auto id = resolve_cursor_id_safe(key)) return *id;
  return _alloc_cursor_id(std::move(key), std::move(type));
}

std::optional<CursorID> ProgramBuilder::resolve_cursor_id_safe(const CursorKey& key) const {
  for (size_t i = 0; i < cursor_ref_.size(); ++i)
    if (cursor_ref_[i].first && *cursor_ref_[i].first == key) return static_cast<CursorID>(i);
  return std::nullopt;
}

CursorID ProgramBuilder::resolve_cursor_id(const CursorKey& key) const {
  auto id = resolve_cursor_id_safe(key);
  if (!id) VANTU_PANIC("Cursor not found: {}", key.debug_string());
  return *id;
}

const CursorType& ProgramBuilder::cursor_type(CursorID id) const {
  VANTU_ASSERT(id < cursor_ref_.size(), "cursor_id should exist in cursor_ref");
  return cursor_ref_[id].second;
}

void ProgramBuilder::begin_read_on_database(uint32_t db, uint64_t schema_cookie) {
  if (tx_mode_ == TransactionMode::None) tx_mode_ = TransactionMode::Read;
  read_databases_.insert(db);
  for (auto& [d, c] : schema_cookies_)
    if (d == db) return;
  schema_cookies_.push_back({db, schema_cookie});
}

void ProgramBuilder::begin_write_on_database(uint32_t db, uint64_t schema_cookie) {
  if (tx_mode_ != TransactionMode::Concurrent) tx_mode_ = TransactionMode::Write;
  write_databases_.insert(db);
  for (auto& [d, c] : schema_cookies_)
    if (d == db) {
      c = schema_cookie;
      return;
    }
  schema_cookies_.push_back({db, schema_cookie});
}

void ProgramBuilder::prologue() {
  if (nesting_depth > 0) return;
  if (is_subprogram_) {
    start_label_ = allocate_label();
    preassign_label_to_next_insn(*start_label_);
    return;
  }
  init_label_ = allocate_label();
  emit_no_constant_insn(insn::Init{.target_pc = *init_label_});
  start_label_ = allocate_label();
  preassign_label_to_next_insn(*start_label_);
}

void ProgramBuilder::epilogue() {
  if (nesting_depth > 0) return;
  if (is_subprogram_) {
    emit_no_constant_insn(insn::Halt{.err_code = 0, .description = trigger_ ? "trigger" : "fk action"});
    return;
  }
  emit_no_constant_insn(insn::Halt{.err_code = 0, .description = rollback ? std::string("rollback") : std::string()});
  if (!init_label_) return;
  preassign_label_to_next_insn(*init_label_);
  if (tx_mode_ != TransactionMode::None) {
    // Every database read or written has its one cookie entry (both begin_* calls make it): the
    // entries, in increasing database order, are the databases the transaction opens.
    std::sort(schema_cookies_.begin(), schema_cookies_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [db, cookie] : schema_cookies_) {
      TransactionMode mode = write_databases_.contains(db) ? tx_mode_ : TransactionMode::Read;
      emit_no_constant_insn(insn::Transaction{.db = db, .tx_mode = mode, .schema_cookie = cookie});
    }
  }
  epilogue_goto_ = insn_count();
  emit_no_constant_insn(insn::Goto{.target_pc = *start_label_});
}

void ProgramBuilder::cursor_loop(CursorID cursor, const std::function<void(ProgramBuilder&)>& body) {
  BranchOffset end = allocate_label();
  BranchOffset start = allocate_label();
  emit_insn(insn::Rewind{.cursor_id = cursor, .pc_if_empty = end});
  preassign_label_to_next_insn(start);
  body(*this);
  emit_insn(insn::Next{.cursor_id = cursor, .pc_if_next = start});
  preassign_label_to_next_insn(end);
}

void ProgramBuilder::emit_column(CursorID cursor, uint32_t position, uint32_t dest,
                                 std::optional<Value> default_value) {
  if (no_default_on_next_read) {
    default_value.reset();
    no_default_on_next_read = false;
  }
  emit_insn(insn::Column{.cursor_id = cursor, .column = position, .dest = dest, .default_ = std::move(default_value)});
}

void ProgramBuilder::emit_column_affinity(uint32_t reg, Affinity affinity) {
  emit_insn(insn::Affinity{.start_reg = reg, .count = 1, .affinities = std::string(1, affinity_char(affinity))});
}

void ProgramBuilder::emit_column_has_field(CursorID cursor, uint32_t column, BranchOffset label) {
  emit_insn(insn::ColumnHasField{.cursor_id = cursor, .column = column, .target_pc = label});
}

std::optional<CursorID> ProgramBuilder::resolve_any_index_cursor_id_for_table_safe(TableInternalId table) const {
  for (size_t i = 0; i < cursor_ref_.size(); ++i) {
    const auto& key = cursor_ref_[i].first;
    if (key && key->table_reference_id == table && key->index) return static_cast<CursorID>(i);
  }
  return std::nullopt;
}

CursorID ProgramBuilder::resolve_any_index_cursor_id_for_table(TableInternalId table) const {
  auto id = resolve_any_index_cursor_id_for_table_safe(table);
  VANTU_ASSERT(id.has_value(), "no index cursor for table {}", table);
  return *id;
}

void ProgramBuilder::set_subquery_result_reg(TableInternalId table, uint32_t reg) {
  auto& regs = rare().subquery_result_regs;
  for (auto& [t, r] : regs)
    if (t == table) {
      r = reg;
      return;
    }
  regs.push_back({table, reg});
}

std::optional<uint32_t> ProgramBuilder::get_subquery_result_reg(TableInternalId table) const {
  if (!rare_) return std::nullopt;
  for (auto& [t, r] : rare_->subquery_result_regs)
    if (t == table) return r;
  return std::nullopt;
}

void ProgramBuilder::set_cursor_override(TableInternalId table, CursorID cursor) {
  clear_cursor_override(table);
  rare().cursor_overrides.push_back({table, cursor});
}

void ProgramBuilder::clear_cursor_override(TableInternalId table) {
  if (rare_) std::erase_if(rare_->cursor_overrides, [&](auto& e) { return e.first == table; });
}

bool ProgramBuilder::has_cursor_override(TableInternalId table) const { return cursor_override(table).has_value(); }

std::optional<CursorID> ProgramBuilder::cursor_override(TableInternalId table) const {
  if (!rare_) return std::nullopt;
  for (auto& [t, c] : rare_->cursor_overrides)
    if (t == table) return c;
  return std::nullopt;
}

void ProgramBuilder::register_materialized_cte(uint32_t cte_id, MaterializedCteInfo info) {
  auto& ctes = rare().materialized_ctes;
  for (auto& [id, i] : ctes)
    if (id == cte_id) {
      i = std::move(info);
      return;
    }
  ctes.push_back({cte_id, std::move(info)});
}

const ProgramBuilder::MaterializedCteInfo* ProgramBuilder::materialized_cte(uint32_t cte_id) const {
  if (!rare_) return nullptr;
  for (auto& [id, i] : rare_->materialized_ctes)
    if (id == cte_id) return &i;
  return nullptr;
}

uint32_t ProgramBuilder::alloc_hash_table_id() {
  VANTU_ASSERT(next_hash_table_id_ < kDistinctHashTableIdBase, "hash table id overflow");
  return next_hash_table_id_++;
}

uint32_t ProgramBuilder::alloc_distinct_hash_table_id() {
  VANTU_ASSERT(next_distinct_hash_table_id_ != 0, "hash table id overflow");
  return next_distinct_hash_table_id_++;
}

PreparedProgram ProgramBuilder::build(bool change_cnt_on, std::string sql) {
  PreparedProgram p;
  build_into(p, change_cnt_on, nullptr);
  p.sql = std::move(sql);
  return p;
}

void ProgramBuilder::build_into(PreparedProgram& p, bool change_cnt_on, std::byte* room) {
  const size_t n = insns_.size();
  // Labels bound to "the next instruction" when none followed point just past the end.
  for (BranchOffset l : pending_next_labels_) resolve_label(l, static_cast<uint32_t>(n));
  pending_next_labels_.clear();
  // The address a branch names before reordering: a bound label's address, or the offset itself
  // (0 for "no target").
  auto resolved_target = [&](const BranchOffset& t) -> uint32_t {
    if (t.is_label()) {
      const auto& r = labels_.at(t.as_label());
      if (!r) VANTU_PANIC("internal error: entered unreachable code: Unresolved label: {}", t.as_label());
      return *r;
    }
    if (t.is_offset()) return t.as_offset_int();
    VANTU_PANIC("internal error: entered unreachable code: Unresolved placeholder");
  };

  // Which instructions are hoisted: closed spans and marked ones, never those emitted as
  // non-constant. (The builder is spent after this: its marks are rewritten in place.) The hoisted
  // instructions go before the epilogue's Goto (or at the very start when there is no epilogue);
  // those that stand before that place are counted too, so that the new order follows in one pass.
  std::vector<uint8_t>& marks = insn_marks_;
  for (auto& [start, end] : constant_spans_) {
    if (!end) continue;
    for (uint32_t i = start; i < *end && i < n; ++i) marks[i] |= kHoisted;
  }
  const uint32_t insert_at = static_cast<uint32_t>(std::min<size_t>(epilogue_goto_ ? *epilogue_goto_ : 0, n));
  uint32_t hoisted_count = 0;
  uint32_t hoisted_before_insert = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (marks[i] & kNoConstant) marks[i] &= static_cast<uint8_t>(~kHoisted);
    const uint32_t h = marks[i] & kHoisted;
    hoisted_count += h;
    if (i < insert_at) hoisted_before_insert += h;
  }
  auto hoist = [&](size_t i) { return (marks[i] & kHoisted) != 0; };

  Insn* const insn_room = reinterpret_cast<Insn*>(room);
  if (hoisted_count == 0) {
    // Nothing moves: every instruction keeps its address.
    if (query_mode_ != QueryMode::Normal) p.comments = std::move(rare().comments);
    auto resolve = [&](BranchOffset& t) {
      const uint32_t old = resolved_target(t);
      if (old != 0 || t.is_label()) t = BranchOffset::Offset(old);
    };
    if (insn_room) {
      for (size_t i = 0; i < n; ++i) {
        Insn& insn = move_insn_to(insn_room + i, insns_[i]);
        for_each_target_of(insn, resolve);
        finish_insn(insn);
      }
      p.insns.adopt_placed(insn_room, n);
    } else {
      for (Insn& insn : insns_) {
        for_each_target_of(insn, resolve);
        finish_insn(insn);
      }
      p.insns = std::move(insns_);
    }
  } else {
    // New order: the instructions that stay before `insert_at`, the hoisted ones, then the
    // instructions that stay from `insert_at` on. One scratch buffer holds the order, the new index
    // of each old address, where control going to an old address goes now from the body (the first
    // staying instruction at or after it) and from hoisted code.
    // A short program (most statements) keeps it on the stack: every entry is written before it
    // is read, so it needs no clearing either.
    constexpr size_t kStackScratch = 4 * 64 + 2;
    const size_t scratch_size = n + n + (n + 1) + (n + 1);
    uint32_t stack_scratch[kStackScratch];
    std::vector<uint32_t> scratch;
    uint32_t* order = stack_scratch;
    if (scratch_size > kStackScratch) [[unlikely]] {
      take_spare(scratch, spare_lists.scratch);
      scratch.resize(scratch_size);
      order = scratch.data();
    }
    uint32_t* new_index = order + n;
    uint32_t* new_pos = new_index + n;
    uint32_t* hoisted_pos = new_pos + n + 1;
    const uint32_t first_hoisted = insert_at - hoisted_before_insert;
    const uint32_t last_hoisted = first_hoisted + hoisted_count - 1;
    uint32_t next_before = 0, next_hoisted = first_hoisted, next_after = first_hoisted + hoisted_count;
    for (uint32_t a = 0; a < n; ++a) {
      const uint32_t k = hoist(a) ? next_hoisted++ : a < insert_at ? next_before++ : next_after++;
      new_index[a] = k;
      order[k] = a;
    }
    // A jump from hoisted code stays in the constant section: it goes to the first hoisted
    // instruction at or after its old target, or past the section's last instruction (to what
    // follows the section) when no hoisted instruction is left there.
    new_pos[n] = static_cast<uint32_t>(n);
    hoisted_pos[n] = last_hoisted + 1;
    for (size_t a = n; a-- > 0;) {
      const bool h = hoist(a);
      new_pos[a] = h ? new_pos[a + 1] : new_index[a];
      hoisted_pos[a] = h ? new_index[a] : hoisted_pos[a + 1];
    }
    // Control reaching the epilogue's Goto runs the constant section first.
    if (epilogue_goto_) new_pos[*epilogue_goto_] = first_hoisted;

    // In the new order: straight into the room when there is one, else into a list of its own.
    std::vector<Insn> ordered;
    if (!insn_room) {
      ordered = take_spare_insn_list();
      ordered.reserve(n);
    }
    if (query_mode_ != QueryMode::Normal) p.comments.reserve(n);
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t a = order[j];
      Insn& insn = insn_room ? move_insn_to(insn_room + j, insns_[a]) : ordered.emplace_back(std::move(insns_[a]));
      if (query_mode_ != QueryMode::Normal) p.comments.push_back(std::move(rare().comments[a]));
      const uint32_t* pos = hoist(a) ? hoisted_pos : new_pos;
      for_each_target_of(insn, [&](BranchOffset& t) {
        const uint32_t old = resolved_target(t);
        if (old == 0 && !t.is_label()) return;  // offset 0 marks "no target"
        t = BranchOffset::Offset(old > n ? old : pos[old]);
      });
      finish_insn(insn);
    }
    if (insn_room) p.insns.adopt_placed(insn_room, n);
    else p.insns = std::move(ordered);
    if (scratch.capacity() != 0) [[unlikely]] give_spare(spare_lists.scratch, scratch);
  }

  p.max_registers = next_free_register_;
  p.cursor_count = cursor_ref_.size();
  if (!cursor_ref_.empty()) describe_cursors(p, cursor_ref_);
  if (room) {
    p.result_columns.place(reinterpret_cast<ResultColumn*>(room + n * sizeof(Insn)), result_columns_);
    keep_spare_result_column_list(result_columns_);
  } else {
    p.result_columns = std::move(result_columns_);
  }
  p.parameters = std::move(parameters_);
  p.query_mode = query_mode_;
  p.tx_mode = tx_mode_;
  p.write_databases = std::move(write_databases_);
  p.read_databases = std::move(read_databases_);
  p.trigger = trigger_;
  p.is_subprogram = is_subprogram_;
  p.change_cnt_on = change_cnt_on;
  p.resolve_type = statement_resolve_type;
  // The builder is spent: its lists go to the next builder on this thread.
  SpareLists& spare = spare_lists;
  give_spare(spare.insns, insns_);
  give_spare(spare.marks, insn_marks_);
  give_spare(spare.labels, labels_);
  give_spare(spare.pending_labels, pending_next_labels_);
  give_spare(spare.cursors, cursor_ref_);
  give_spare(spare.spans, constant_spans_);
  give_spare(spare.cookies, schema_cookies_);
  // A statement that advances a sequence writes twice (the backing row, then its own rows) even
  // when it is otherwise a single write: its failure must take the advance back on its own.
  p.needs_stmt_subtransactions = tx_mode_ == TransactionMode::Write && ((flags_ & kMultiWrite) || advances_sequence_) &&
                                ((flags_ & kMayAbort) || function_call_);
}

namespace {

void describe_cursors(PreparedProgram& p, const std::vector<std::pair<std::optional<CursorKey>, CursorType>>& cursors) {
  p.cursor_ref.reserve(cursors.size());
  for (const auto& [key, type] : cursors) {
    CursorDesc d;
    d.kind = static_cast<CursorDesc::Kind>(type.kind);
    d.index_info = type.index_info;
    if (type.kind == CursorType::Kind::VirtualTable) d.other = type.other;
    if (type.kind == CursorType::Kind::IndexMethod && type.index) d.other = type.index->index_method;
    if (!d.index_info && type.index) d.index_info = shared_index_info(*type.index);
    // A WITHOUT ROWID table is a tree keyed by its primary key.
    if (!d.index_info && type.kind == CursorType::Kind::BTreeTable && type.table && !type.table->has_rowid)
      d.index_info = std::make_shared<const IndexInfo>(IndexInfo::new_from_without_rowid_table(*type.table));
    p.cursor_ref.push_back(std::move(d));
  }
}

}  // namespace

Program ProgramBuilder::build_program(std::shared_ptr<ConnectionCounters> connection, bool change_cnt_on,
                                      std::string_view sql) {
  // Built where it is shared: the finished program is not moved once more. One block holds the
  // shared count, the program and, after it, its instructions, its result columns, its text and
  // room for a run state, in that order (a kept statement holds one block for all of them); it is
  // one a destroyed program left on this thread when one is large enough. Every member of a
  // PreparedProgram has its initializer: made for overwrite, it is not zero-filled first.
  // Last comes room for the run state of the statement that runs the program (see Statement) and
  // for exactly the program's registers (an EXPLAIN statement runs other registers: it has none).
  static_assert(sizeof(Insn) % alignof(ResultColumn) == 0 && alignof(Insn) <= 16 && alignof(ResultColumn) <= 16 &&
                alignof(ProgramState) <= 16);
  const size_t n = insns_.size();
  const size_t columns_at = n * sizeof(Insn);
  const size_t text_at = columns_at + result_columns_.size() * sizeof(ResultColumn);
  const size_t state_at = (text_at + sql.size() + 15) & ~size_t{15};
  const size_t room_registers = query_mode_ == QueryMode::Normal ? next_free_register_ : 0;
  std::byte* room = nullptr;
  auto p = std::allocate_shared_for_overwrite<PreparedProgram>(RoomBlockAllocator<PreparedProgram, PreparedProgram>(
      state_at + PreparedProgram::state_room_size(room_registers), &room));
  build_into(*p, change_cnt_on, room);
  p->sql.place(reinterpret_cast<char*>(room + text_at), sql);
  p->set_state_room(room + state_at, room_registers);
  return Program(std::move(p), std::move(connection));
}

}  // namespace vantu::core
