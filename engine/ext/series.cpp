// generate_series(start, stop, step): the integers from start up to stop in steps of |step|; a
// negative step walks the same values from the last one down to start. The read-only table-valued
// function every database has.
//
// Argument rules: stop defaults to 4294967295 and step to 1 (a step of 0 counts as 1); an argument
// that is NULL gives no rows; any other value reads as an integer (a real truncated toward zero, a
// text or blob by its leading decimal digits, 0 when there are none). Row ids count the emitted rows
// from 1. Values never overflow: arithmetic runs in 128 bits.
#include <fmt/format.h>

#include <limits>

#include "engine/ext/vtab.hpp"
#include "engine/json/module.hpp"

namespace vantu::core::vtab {

namespace {

constexpr const char* kSeriesSchema =
    "CREATE TABLE generate_series (\n            value INTEGER,\n            start INTEGER HIDDEN,\n"
    "            stop INTEGER HIDDEN,\n            step INTEGER HIDDEN\n        )";
constexpr int64_t kDefaultStop = 4294967295;

// The leading decimal integer of a text, 0 when there is none; saturates beyond 64 bits.
int64_t leading_integer(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\f')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  __int128 v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > (__int128(1) << 64)) break;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The integer an argument reads as; none for NULL.
std::optional<int64_t> argument_integer(const Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_integer()) return v.as_integer();
  if (v.is_float()) {
    double f = v.as_float_raw();
    if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(f);
  }
  if (v.is_text()) return leading_integer(v.as_text());
  auto b = v.as_blob();
  return leading_integer(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

class SeriesCursor final : public TableCursor {
 public:
  Result<bool> filter(int32_t idx_num, const std::optional<std::string>&, std::span<const Value> args) override {
    size_t next_arg = 0;
    auto take = [&](int bit) -> std::optional<std::optional<int64_t>> {
      if (!(idx_num & bit)) return std::nullopt;
      if (next_arg >= args.size()) return std::optional<int64_t>{};
      return argument_integer(args[next_arg++]);
    };
    auto start = take(1), stop = take(2), step = take(4);
    count_ = 0;
    index_ = 0;
    if (!start) return make_error(NerthError::ExtensionError("Invalid Argument"));
    if (!*start || (stop && !*stop) || (step && !*step)) return false;
    start_ = **start;
    stop_ = stop ? **stop : kDefaultStop;
    __int128 st = step ? **step : 1;
    desc_ = st < 0;
    if (st < 0) st = -st;
    if (st == 0) st = 1;
    step_ = st;
    if (start_ > stop_) return false;
    count_ = (__int128(stop_) - start_) / step_ + 1;
    return true;
  }
  Result<bool> next() override {
    ++index_;
    return index_ < count_;
  }
  Result<Value> column(uint32_t i) override {
    switch (i) {
      case 0: {
        __int128 pos = desc_ ? count_ - 1 - index_ : index_;
        return Value::integer(static_cast<int64_t>(start_ + pos * step_));
      }
      case 1: return Value::integer(start_);
      case 2: return Value::integer(stop_);
      case 3: return Value::integer(step_ > std::numeric_limits<int64_t>::max()
                                        ? std::numeric_limits<int64_t>::max()
                                        : static_cast<int64_t>(step_));
      default: return Value::null();
    }
  }
  Result<int64_t> rowid() override { return static_cast<int64_t>(index_ + 1); }

 private:
  int64_t start_ = 0, stop_ = 0;
  __int128 step_ = 1, count_ = 0, index_ = 0;
  bool desc_ = false;
};

class SeriesTable final : public TableInstance {
 public:
  Result<std::optional<IndexInfo>> best_index(std::span<const ConstraintInfo> constraints,
                                              std::span<const OrderByInfo>) override {
    std::optional<size_t> chosen[4];
    int32_t idx_num = 0;
    bool unusable = false, start_eq = false;
    for (size_t i = 0; i < constraints.size(); ++i) {
      const auto& c = constraints[i];
      if (c.column < 1 || c.column > 3) continue;
      if (c.op != ConstraintOp::Eq) continue;
      if (c.column == 1) start_eq = true;
      if (!c.usable) {
        unusable = true;
        continue;
      }
      chosen[c.column] = i;
      idx_num |= 1 << (c.column - 1);
    }
    // A start that comes from a table not yet read: another join order may supply it.
    if (unusable && start_eq) return std::optional<IndexInfo>{};
    if (!chosen[1]) return make_error(NerthError::ExtensionError("Invalid Argument"));
    IndexInfo info;
    info.constraint_usages.resize(constraints.size());
    uint32_t arg = 0;
    for (int col = 1; col <= 3; ++col)
      if (chosen[col]) info.constraint_usages[*chosen[col]] = ConstraintUsage{++arg, true};
    info.idx_num = idx_num;
    info.idx_str = std::to_string(idx_num);
    info.estimated_cost = 1000000.0;
    info.estimated_rows = 4294967295;
    return std::optional<IndexInfo>(std::move(info));
  }
  Result<std::unique_ptr<TableCursor>> open() override { return std::unique_ptr<TableCursor>(new SeriesCursor()); }
};

class SeriesModule final : public Module {
 public:
  ModuleKind kind() const override { return ModuleKind::TableValuedFunction; }
  Result<Created> create(std::span<const Value>) const override {
    return Created{kSeriesSchema, std::make_shared<SeriesTable>()};
  }
};

}  // namespace

void register_builtin_modules(ModuleRegistry& registry) {
  registry.register_module("generate_series", std::make_shared<SeriesModule>());
  json::register_json_modules(registry);
}

const ModuleRegistry& builtin_module_registry() {
  static const ModuleRegistry registry = [] {
    ModuleRegistry r;
    register_builtin_modules(r);
    return r;
  }();
  return registry;
}

}  // namespace vantu::core::vtab
