// The external merge sorter.
#include "engine/vdbe/sorter/sorter.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/assert.hpp"
#include "engine/storage/sqlite3_ondisk/varint.hpp"
#include "engine/util/byte_order.hpp"
#include "engine/vdbe/register.hpp"

namespace vantu::core {

namespace {

NerthError sorter_write_error() {
  return NerthError::CompletionError(CompletionError::IOError{IOErrorKind::WriteZero, "sorter write"});
}

std::atomic<uint64_t> budget_cap{0};

// The budget of a sorter: at least the floor of kMinBudgetPages pages, unless a test caps it.
uint64_t effective_budget(uint64_t memory_budget, size_t chunk_buffer_min) {
  const uint64_t floor = Sorter::kMinBudgetPages * std::max<size_t>(chunk_buffer_min, 512);
  const uint64_t budget = std::max<uint64_t>(memory_budget, floor);
  const uint64_t cap = budget_cap.load();
  return cap ? std::min(budget, cap) : budget;
}

}  // namespace

void set_sorter_budget_cap_for_testing(uint64_t bytes) { budget_cap = bytes; }

// ---- Sort memory ----------------------------------------------------------------------------------

SortMemory::Buffer SortMemory::take(size_t n, bool exact) {
  if (n < kLargestKept) {
    std::lock_guard lock(mu_);
    size_t best = kept_.size();
    for (size_t i = 0; i < kept_.size(); ++i)
      if (kept_[i].size >= n && (best == kept_.size() || kept_[i].size < kept_[best].size)) best = i;
    if (best != kept_.size() && kept_[best].size - n <= (exact ? 0 : n / 2)) {
      Buffer b = std::move(kept_[best]);
      kept_[best] = std::move(kept_.back());
      kept_.pop_back();
      kept_bytes_ -= b.size;
      return b;
    }
  }
  // Not zero-filled: a buffer's pages are touched only as it is written.
  return {std::unique_ptr<uint8_t[]>(new uint8_t[n]), n};
}

void SortMemory::give(Buffer b) {
  if (!b.bytes) return;
  std::lock_guard lock(mu_);
  if (b.size >= kLargestKept || kept_.size() >= kMaxKept || b.size > kKeptBytes - kept_bytes_) return;  // freed as `b` goes
  try {
    kept_.push_back(std::move(b));
  } catch (const std::bad_alloc&) {
    return;
  }
  kept_bytes_ += kept_.back().size;
}

// ---- Arena ----------------------------------------------------------------------------------------

uint8_t* ByteArena::new_block(size_t n) {
  const size_t size = std::max(block_, n);
  // Room in the lists first, so that a failure leaves the arena as it was.
  blocks_.reserve(blocks_.size() + 1);
  sizes_.reserve(sizes_.size() + 1);
  filled_.reserve(filled_.size() + 1);
  // Not zero-filled: a block's pages are touched only as records are written into them. A kept
  // block larger than `size` is used for `size` bytes, which is what the budget counts.
  SortMemory::Buffer b = memory_ ? memory_->take(size) : SortMemory::Buffer{std::unique_ptr<uint8_t[]>(new uint8_t[size]), size};
  if (!blocks_.empty()) filled_.push_back(used_);
  blocks_.push_back(std::move(b));
  sizes_.push_back(size);
  held_ += size;
  used_ = 0;
  return blocks_.back().bytes.get();
}

uint8_t* ByteArena::alloc_in_new_block(size_t n) {
  uint8_t* p = new_block(n);
  used_ = n;
  return p;
}

uint8_t* ByteArena::alloc_aligned(size_t n, size_t align) {
  if (!blocks_.empty()) {
    const size_t pad = (align - (reinterpret_cast<uintptr_t>(blocks_.back().bytes.get()) + used_) % align) % align;
    if (sizes_.back() - used_ >= pad + n) {
      used_ += pad;
      return alloc(n);
    }
  }
  // A fresh block starts at the allocator's alignment.
  new_block(n);
  return alloc(n);
}

void ByteArena::reset() {
  if (blocks_.size() > 1) {
    if (memory_)
      for (size_t i = 0; i + 1 < blocks_.size(); ++i) memory_->give(std::move(blocks_[i]));
    blocks_.erase(blocks_.begin(), blocks_.end() - 1);
    sizes_.erase(sizes_.begin(), sizes_.end() - 1);
  }
  filled_.clear();
  held_ = sizes_.empty() ? 0 : sizes_.back();
  used_ = 0;
}

void ByteArena::release(size_t block) {
  if (memory_)
    for (auto& b : blocks_) memory_->give(std::move(b));
  blocks_.clear();
  sizes_.clear();
  filled_.clear();
  held_ = 0;
  used_ = 0;
  block_ = block;
}

// ---- Sorter ---------------------------------------------------------------------------------------

Sorter::Sorter(std::vector<KeyInfo> key_infos, SortComparators comparators, uint64_t memory_budget,
               size_t chunk_buffer_min, std::shared_ptr<IO> io, TempStore temp_store,
               std::shared_ptr<SortMemory> memory)
    : key_infos_(std::make_shared<const std::vector<KeyInfo>>(std::move(key_infos))),
      key_count_(key_infos_->size()),
      comparators_(std::make_shared<const SortComparators>(std::move(comparators))),
      io_(std::move(io)),
      temp_store_(temp_store),
      memory_budget_(effective_budget(memory_budget, chunk_buffer_min)),
      chunk_buffer_min_(chunk_buffer_min),
      // Blocks small beside the budget, so that a small budget still buffers many records.
      memory_(std::move(memory)),
      arena_(static_cast<size_t>(std::clamp<uint64_t>(memory_budget_ / 16, 512, ByteArena::kMaxBlock)), memory_.get()),
      records_(SortMemoryAllocator<Buffered>(memory_.get())) {
  for (const auto& c : *comparators_) has_comparators_ |= c.has_value();
  first_prefix_empty_ = !comparators_->empty() && (*comparators_)[0].has_value();
}

uint64_t Sorter::budget_for_cache_size(int64_t cache_size, uint64_t page_size) {
  if (cache_size < 0) {
    uint64_t kib = uint64_t(-(cache_size + 1)) + 1;
    return kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;
  }
  uint64_t pages = uint64_t(cache_size);
  return page_size != 0 && pages > UINT64_MAX / page_size ? UINT64_MAX : pages * page_size;
}

Result<void> Sorter::check_writes() const {
  for (const auto& c : chunks_)
    if (c.io_state() == SortedChunkIOState::WriteError) return make_error(sorter_write_error());
  return {};
}

[[gnu::always_inline]] inline bool Sorter::fits(size_t len) const {
  const uint64_t entry = entry_size(len);
  const uint64_t n = buffered_count_ + 1;
  // The list of the records, made only when the buffer is sorted, counts as the vector doubling
  // from kFirstRecords that held them as they came once did (the old and the new array together
  // at a doubling): with that margin the sort's scratch, the run's bytes and the blocks the heap
  // keeps after each run stay within the budget, where counting the list at its length filled
  // each run closer to the budget and raised the peak resident set of a sort of 1,000,000 rows
  // from 6.8 to 8.6 MiB, past its 8 MiB budget.
  const uint64_t cap = listed_capacity_;
  const uint64_t vec = n <= cap ? cap : cap + std::max<uint64_t>(kFirstRecords, 2 * cap);
  // A flush lists the records, sorts them through a scratch vector as long as the list, frees it,
  // then builds the run's bytes while the arena and the list still hold them.
  const uint64_t flush_extra = std::max<uint64_t>(n * sizeof(Buffered), buffered_bytes_ + len + 9);
  const uint64_t held = arena_.held() + arena_.growth_for(entry) + vec * sizeof(Buffered) + flush_extra;
  return held <= memory_budget_;
}

inline Result<void> Sorter::pack_key_or_decode(std::span<const uint8_t> record, uint8_t* packed) {
  if (pack_key(record, packed)) return {};
  return pack_decoded_key(record, packed);
}

template <class Write, class Pack>
inline Result<IOResult<void>> Sorter::insert_with(size_t len, const Write& write, const Pack& pack) {
  if (!flush_done_) {
    flush_done_ = true;
    if (buffered_count_ != 0 && !fits(len)) {
      auto c = TRY(flush());
      if (c && !c->finished()) return IOResult<void>::IO(*c);
      TRY(check_writes());
    }
  } else {
    // Resumed after waiting for a flush's write: its outcome is known now.
    TRY(check_writes());
  }
  // The record and its packed key live in the arena: nothing per record grows or moves as the
  // buffer fills.
  VANTU_ASSERT(len <= UINT32_MAX, "a sorter record is shorter than 4 GiB");
  const size_t key_bytes = key_count() * 9;
  const size_t size = entry_size(len);
  uint8_t* entry = nullptr;
  try {
    entry = arena_.alloc(size);
  } catch (const std::bad_alloc&) {
    flush_done_ = false;
    return make_error(NerthError::OutOfMemory());
  }
  uint8_t* record = entry + kLenBytes + key_bytes;
  write(record);
  // The key is packed before the record is buffered; a corrupt record is refused whole, its entry
  // given back.
  if (auto packed_ok = pack(std::span<const uint8_t>(record, len), entry + kLenBytes); !packed_ok) {
    arena_.give_back(size);
    flush_done_ = false;
    return make_error(std::move(packed_ok).error());
  }
  const auto len32 = static_cast<uint32_t>(len);
  std::memcpy(entry, &len32, sizeof len32);
  // The prefix is taken when the buffer is sorted, once it is known which leading bytes its texts
  // share.
  if (++buffered_count_ > listed_capacity_) listed_capacity_ = std::max<size_t>(kFirstRecords, 2 * listed_capacity_);
  flush_done_ = false;
  buffered_bytes_ += len + varint_len(len);
  largest_record_ = std::max<uint64_t>(largest_record_, len);
  return IOResult<void>::Done();
}

Result<IOResult<void>> Sorter::insert(std::span<const uint8_t> record) {
  return insert_with(
      record.size(),
      [&](uint8_t* dst) {
        if (!record.empty()) std::memcpy(dst, record.data(), record.size());
      },
      [&](std::span<const uint8_t> bytes, uint8_t* packed) { return pack_key_or_decode(bytes, packed); });
}

namespace {


}  // namespace

template <class ValueAt>
inline Result<IOResult<void>> Sorter::insert_values_by(size_t n, const ValueAt& value) {
  // Each value's serial type is decided once: it gives the record's size, then its header and
  // bodies as the record writer makes them (record.hpp), and with them the packed key.
  constexpr size_t kInline = 16;
  uint64_t inline_types[kInline];
  uint64_t* types = inline_types;
  if (n > kInline) [[unlikely]] {
    try {
      if (types_scratch_.size() < n) types_scratch_.resize(n);
    } catch (const std::bad_alloc&) {
      return make_error(NerthError::OutOfMemory());
    }
    types = types_scratch_.data();
  }
  size_t types_len = 0, body = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t st = serial_type_of(value(i));
    types[i] = st;
    types_len += st <= 0x7F ? 1 : varint_len(st);
    body += static_cast<size_t>(serial_type_body_size(st));
  }
  const size_t header = record_header_size(types_len);
  const size_t nkeys = key_count();
  // With a value for every key column, the key is packed as the bodies are written, from each
  // value and where its body lands (as pack_key would read it back); else from the record.
  const bool pack_here = n >= nkeys;
  return insert_with(
      header + body,
      [&](uint8_t* dst) {
        uint8_t* h = dst + write_varint_unchecked(dst, header);
        uint8_t* b = dst + header;
        // The packed key lies just before the record in its entry (see Buffered).
        uint8_t* packed = dst - nkeys * 9;
        const size_t packed_columns = pack_here ? nkeys : 0;
        for (size_t i = 0; i < n; ++i) {
          const uint64_t st = types[i];
          const ValueRef v = value(i);
          if (i < packed_columns) {
            uint8_t kind = kPackedNull;
            uint64_t word = 0;
            if (st >= 12) {
              // The record keeps no text subtype: a JSON text reads back as a plain one.
              const uint64_t len = (st - 12) / 2;
              kind = (st & 1) != 0 ? kPackedText : kPackedBlob;
              word = (len == 0 ? 0 : uint64_t(b - dst)) | (len << 32);
            } else if (st == 7) {
              // Written as its 8 bytes; a NaN reads back as NULL.
              const double d = v.as_float_raw();
              if (!std::isnan(d)) {
                kind = kPackedReal;
                word = std::bit_cast<uint64_t>(d);
              }
            } else if (st != 0) {
              kind = kPackedInteger;
              word = static_cast<uint64_t>(v.as_integer());
            }
            packed[i] = kind;
            std::memcpy(packed + nkeys + i * 8, &word, sizeof word);
          }
          write_field(h, b, st, v);
        }
      },
      [&](std::span<const uint8_t> bytes, uint8_t* packed) -> Result<void> {
        if (pack_here) return {};
        return pack_key_or_decode(bytes, packed);
      });
}

Result<IOResult<void>> Sorter::insert_values(std::span<const ValueRef> values) {
  return insert_values_by(values.size(), [&](size_t i) { return values[i]; });
}

Result<IOResult<void>> Sorter::insert_registers(std::span<const Register> regs) {
  return insert_values_by(regs.size(), [&](size_t i) { return regs[i].get_value(); });
}

namespace {

// Whether n bytes at x and y are the same. Key texts are mostly short codes: a loop, not a call.
[[gnu::always_inline]] inline bool same_bytes(const uint8_t* x, const uint8_t* y, size_t n) {
  if (n > 16) return std::memcmp(x, y, n) == 0;
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// The integer of serial type 1 to 6 whose whole body starts at `p`.
[[gnu::always_inline]] inline int64_t serial_integer(uint64_t st, const uint8_t* p) {
  switch (st) {
    case 1: return static_cast<int8_t>(p[0]);
    case 2: return static_cast<int16_t>(uint16_t(p[0]) << 8 | p[1]);
    case 3: return static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8) >> 8;
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<int32_t>(__builtin_bswap32(v));
    }
    case 5: return read_be_int(p, 6);
    default: return static_cast<int64_t>(read_be_u64(p));
  }
}

}  // namespace

bool Sorter::pack_key(std::span<const uint8_t> record, uint8_t* packed) const {
  const size_t nkeys = key_count();
  const uint8_t* p = record.data();
  const size_t size = record.size();
  if (size == 0) return false;
  uint64_t header_size = p[0];
  size_t hpos = 1;
  if (header_size >= 0x80) {
    hpos = read_varint_raw(p, size, &header_size);
    if (hpos == 0) return false;
  }
  if (header_size < hpos || header_size > size) return false;
  const auto hend = static_cast<size_t>(header_size);
  size_t body = hend;
  for (size_t i = 0; i < nkeys; ++i) {
    if (hpos >= hend) return false;
    uint64_t st = p[hpos];
    if (st < 0x80) {
      ++hpos;
    } else {
      const size_t k = read_varint_raw(p + hpos, hend - hpos, &st);
      if (k == 0) return false;
      hpos += k;
    }
    const size_t avail = size - body;
    uint8_t kind = kPackedNull;
    uint64_t word = 0;
    if (st >= 12) {
      const uint64_t n = (st - 12) / 2;
      if (n > avail) return false;
      kind = (st & 1) != 0 ? kPackedText : kPackedBlob;
      word = (n == 0 ? 0 : uint64_t(body)) | (n << 32);
      body += static_cast<size_t>(n);
    } else if (st == 7) {
      if (avail < 8) return false;
      const uint64_t bits = read_be_u64(p + body);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      // A NaN reads as NULL, as the general decoder has it.
      if (!std::isnan(d)) {
        kind = kPackedReal;
        word = bits;
      }
      body += 8;
    } else if (st == 8 || st == 9) {
      kind = kPackedInteger;
      word = st - 8;
    } else if (st != 0) {
      if (st > 6) return false;  // reserved
      const size_t n = kSerialTypeSizes[st];
      if (avail < n) return false;
      kind = kPackedInteger;
      word = static_cast<uint64_t>(serial_integer(st, p + body));
      body += n;
    }
    packed[i] = kind;
    std::memcpy(packed + nkeys + i * 8, &word, sizeof word);
  }
  return true;
}

Result<void> Sorter::pack_decoded_key(std::span<const uint8_t> record, uint8_t* packed) {
  // Something the direct reading does not take (a damaged record, a reserved serial type): the
  // general decoder gives its error, or packs what it reads.
  const size_t nkeys = key_count();
  std::vector<ValueRef>& key = key_scratch_;
  std::optional<NerthError> unused;
  TRY(decode_sort_key(record, nkeys, key, false, unused));
  for (size_t i = 0; i < nkeys; ++i) {
    const ValueRef v = key[i];
    uint8_t kind = kPackedNull;
    uint64_t word = 0;
    if (v.is_integer()) {
      kind = kPackedInteger;
      word = static_cast<uint64_t>(v.as_integer());
    } else if (v.is_float()) {
      kind = kPackedReal;
      word = std::bit_cast<uint64_t>(v.as_float_raw());
    } else if (v.is_text() || v.is_blob()) {
      kind = v.is_blob() ? kPackedBlob : v.subtype() == TextSubtype::Json ? kPackedJson : kPackedText;
      const std::span<const uint8_t> bytes = v.as_bytes();
      const uint64_t offset = bytes.empty() ? 0 : uint64_t(bytes.data() - record.data());
      word = offset | (uint64_t(bytes.size()) << 32);
    }
    packed[i] = kind;
    std::memcpy(packed + nkeys + i * 8, &word, sizeof word);
  }
  return {};
}

[[gnu::always_inline]] inline uint64_t Sorter::column_prefix(PackedKey k, size_t col, size_t skip) const {
  const size_t nkeys = key_count();
  const KeyInfo& info = (*key_infos_)[col];
  uint64_t word;
  std::memcpy(&word, k.packed + nkeys + col * 8, sizeof word);
  switch (k.packed[col]) {
    case kPackedInteger: return directed_prefix(number_prefix(static_cast<double>(static_cast<int64_t>(word))), info);
    case kPackedReal: return directed_prefix(number_prefix(std::bit_cast<double>(word)), info);
    case kPackedText:
    case kPackedJson:
      return directed_prefix(bytes_prefix(true, k.record + uint32_t(word) + skip, (word >> 32) - skip,
                                          info.collation.kind() == CollationSeq::Kind::Binary),
                             info);
    case kPackedBlob: return directed_prefix(bytes_prefix(false, k.record + uint32_t(word), word >> 32, true), info);
    default: return null_prefix(info);
  }
}

[[gnu::always_inline]] inline uint64_t Sorter::prefix_of(PackedKey k, size_t skip) const {
  if (key_count() == 0 || first_prefix_empty_) return 0;
  return column_prefix(k, 0, skip);
}

bool Sorter::same_column(const Buffered* recs, size_t n, size_t col) const {
  const size_t nkeys = key_count();
  const PackedKey first = packed_of(recs[0]);
  const uint8_t kind = first.packed[col];
  uint64_t word;
  std::memcpy(&word, first.packed + nkeys + col * 8, sizeof word);
  const bool bytes = kind == kPackedText || kind == kPackedJson || kind == kPackedBlob;
  const uint8_t* data = first.record + uint32_t(word);
  for (size_t i = 1; i < n; ++i) {
    const PackedKey k = packed_of(recs[i]);
    if (k.packed[col] != kind) return false;
    if (kind == kPackedNull) continue;
    uint64_t w;
    std::memcpy(&w, k.packed + nkeys + col * 8, sizeof w);
    if (!bytes) {
      if (w != word) return false;
    } else if ((w >> 32) != (word >> 32) || !same_bytes(k.record + uint32_t(w), data, word >> 32)) {
      return false;
    }
  }
  return true;
}

// The key order, with the common cases inline: two integers, two texts under BINARY. Neither
// involves a NULL, so only the direction applies; anything else takes the general column order.
template <class KeyA, class KeyB>
inline std::strong_ordering Sorter::compare_keys(uint64_t pa, const KeyA& a, uint64_t pb, const KeyB& b,
                                                 size_t n) const {
  if (pa != pb) return pa <=> pb;
  const std::vector<KeyInfo>& infos = *key_infos_;
  n = std::min(n, infos.size());
  for (size_t i = 0; i < n; ++i) {
    const ValueRef x = a(i), y = b(i);
    const KeyInfo& info = infos[i];
    std::strong_ordering o = std::strong_ordering::equal;
    if (has_comparators_) {
      const auto& cmps = *comparators_;
      const SortComparator* cmp = i < cmps.size() && cmps[i] ? &*cmps[i] : nullptr;
      o = compare_sort_column(x, y, info, cmp);
      if (o != 0) return o;
      continue;
    }
    if (x.is_integer() && y.is_integer()) {
      o = x.as_integer() <=> y.as_integer();
    } else if (x.is_text() && y.is_text() && info.collation.kind() == CollationSeq::Kind::Binary) {
      const std::string_view s = x.as_text(), t = y.as_text();
      const size_t common = std::min(s.size(), t.size());
      const int c = common == 0 ? 0 : std::memcmp(s.data(), t.data(), common);
      o = c != 0 ? c <=> 0 : s.size() <=> t.size();
    } else {
      o = compare_sort_column(x, y, info, nullptr);
      if (o != 0) return o;
      continue;
    }
    if (o != 0) return info.sort_order == SortOrder::Desc ? 0 <=> o : o;
  }
  return std::strong_ordering::equal;
}

ValueRef Sorter::key_at(PackedKey k, size_t i) const {
  const size_t nkeys = key_count();
  const uint8_t kind = k.packed[i];
  uint64_t word;
  std::memcpy(&word, k.packed + nkeys + i * 8, sizeof word);
  switch (kind) {
    case kPackedInteger: return ValueRef::integer(static_cast<int64_t>(word));
    case kPackedReal: return ValueRef::from_f64(std::bit_cast<double>(word));
    case kPackedText:
    case kPackedJson: {
      const char* p = reinterpret_cast<const char*>(k.record) + uint32_t(word);
      return ValueRef::text(std::string_view(p, word >> 32), kind == kPackedJson ? TextSubtype::Json : TextSubtype::Text);
    }
    case kPackedBlob: return ValueRef::blob(std::span<const uint8_t>(k.record + uint32_t(word), word >> 32));
    default: return ValueRef::null();
  }
}


inline std::strong_ordering Sorter::compare_packed(uint64_t pa, PackedKey a, uint64_t pb, PackedKey b) const {
  if (pa != pb) return pa <=> pb;
  const std::vector<KeyInfo>& infos = *key_infos_;
  const size_t nkeys = key_count();
  for (size_t i = 0; i < nkeys; ++i) {
    const uint8_t ka = a.packed[i], kb = b.packed[i];
    uint64_t wa, wb;
    std::memcpy(&wa, a.packed + nkeys + i * 8, sizeof wa);
    std::memcpy(&wb, b.packed + nkeys + i * 8, sizeof wb);
    const KeyInfo& info = infos[i];
    std::strong_ordering o = std::strong_ordering::equal;
    if (ka == kPackedInteger && kb == kPackedInteger) {
      o = static_cast<int64_t>(wa) <=> static_cast<int64_t>(wb);
    } else if (ka == kPackedReal && kb == kPackedReal) {
      // Never NaN (those are packed as NULL); -0.0 and 0.0 are equal, as in the value order.
      const double x = std::bit_cast<double>(wa), y = std::bit_cast<double>(wb);
      o = x < y ? std::strong_ordering::less : y < x ? std::strong_ordering::greater : std::strong_ordering::equal;
    } else if ((ka == kPackedText || ka == kPackedJson) && (kb == kPackedText || kb == kPackedJson) &&
               info.collation.kind() == CollationSeq::Kind::Binary) {
      o = compare_bytes(a.record + uint32_t(wa), wa >> 32, b.record + uint32_t(wb), wb >> 32);
    } else {
      o = compare_sort_column(key_at(a, i), key_at(b, i), info, nullptr);
      if (o != 0) return o;
      continue;
    }
    if (o != 0) return info.sort_order == SortOrder::Desc ? 0 <=> o : o;
  }
  return std::strong_ordering::equal;
}

inline bool Sorter::same_packed_key(PackedKey a, PackedKey b) const {
  const size_t nkeys = key_count();
  for (size_t i = 0; i < nkeys; ++i) {
    const uint8_t kind = a.packed[i];
    if (b.packed[i] != kind) return false;
    uint64_t wa, wb;
    std::memcpy(&wa, a.packed + nkeys + i * 8, sizeof wa);
    std::memcpy(&wb, b.packed + nkeys + i * 8, sizeof wb);
    if (kind == kPackedText || kind == kPackedJson || kind == kPackedBlob) {
      const uint64_t n = wa >> 32;
      if ((wb >> 32) != n) return false;
      if (!same_bytes(a.record + uint32_t(wa), b.record + uint32_t(wb), n)) return false;
    } else if (kind != kPackedNull && wa != wb) {
      return false;
    }
  }
  return true;
}

void Sorter::set_prefixes() {
  buffer_shared_.reset();
  if (key_count() == 0) return;
  size_t shared = 0;
  if (!has_comparators_ && (*key_infos_)[0].collation.kind() == CollationSeq::Kind::Binary) {
    std::optional<std::string_view> first;
    shared = shared_text_bytes(&first);
    if (first) buffer_shared_.emplace(first->substr(0, std::min(shared, kMaxSharedBytes)));
  }
  for (Buffered& b : records_) b.prefix = prefix_of(packed_of(b), shared);
}

size_t Sorter::shared_text_bytes(std::optional<std::string_view>* first) const {
  auto text_of = [&](const Buffered& b) -> std::optional<std::string_view> {
    const uint8_t kind = b.entry[kLenBytes];
    if (kind != kPackedText && kind != kPackedJson) return std::nullopt;
    uint64_t word;
    std::memcpy(&word, b.entry + kLenBytes + key_count(), sizeof word);
    return std::string_view(reinterpret_cast<const char*>(record_of(b)) + uint32_t(word), word >> 32);
  };
  std::optional<std::string_view>& head = *first;
  size_t shared = 0;
  for (const Buffered& b : records_) {
    const auto t = text_of(b);
    if (!t) continue;
    if (!head) {
      head = t;
      shared = t->size();
      continue;
    }
    // Mostly the text keeps every shared byte: one comparison tells.
    if (t->size() >= shared && std::memcmp(t->data(), head->data(), shared) == 0) continue;
    const size_t m = std::min(shared, t->size());
    size_t i = 0;
    while (i < m && (*t)[i] == (*head)[i]) ++i;
    shared = i;
    if (shared == 0) return 0;
  }
  return shared;
}

Result<void> Sorter::list_records() {
  records_.clear();
  try {
    records_.reserve(buffered_count_);
  } catch (const std::bad_alloc&) {
    return make_error(NerthError::OutOfMemory());
  }
  arena_.for_each_block([&](const uint8_t* block, size_t used) {
    for (size_t at = 0; at < used;) {
      uint32_t len;
      std::memcpy(&len, block + at, sizeof len);
      records_.push_back(Buffered{block + at, 0});
      at += entry_size(len);
    }
  });
  VANTU_ASSERT(records_.size() == buffered_count_, "the sorter's arena holds {} records, not {}", records_.size(),
               buffered_count_);
  return {};
}

Result<void> Sorter::sort_buffer(bool walk_halves) {
  TRY(list_records());
  set_prefixes();
  if (has_comparators_)
    sort_buffer_by(
        [&](const Buffered& r, const Buffered& l) {
          return compare_keys(r.prefix, [&](size_t c) { return key_at(packed_of(r), c); }, l.prefix,
                              [&](size_t c) { return key_at(packed_of(l), c); }, key_count());
        },
        walk_halves);
  else
    sort_buffer_by(
        [&](const Buffered& r, const Buffered& l) {
          // Most pairs differ in their prefixes: where their keys lie is not even looked up.
          if (r.prefix != l.prefix) return r.prefix <=> l.prefix;
          return compare_packed(r.prefix, packed_of(r), l.prefix, packed_of(l));
        },
        walk_halves);
  return {};
}

template <class Compare>
void Sorter::sort_buffer_by(const Compare& compare, bool walk_halves) {
  const size_t n = records_.size();
  split_ = 0;
  if (n < 2) return;
  Buffered* recs = records_.data();
  // Not zero-filled: the sorts write every slot they read.
  if (n < kHalvesMin) {
    SortBuffer tmp(memory_.get(), n * sizeof(Buffered));
    sort_range(recs, n, tmp.as<Buffered>(), compare);
    return;
  }
  const size_t left = n - n / 2, right = n - left;
  // A run of ties may have left a later key column's prefix in its records (see sort_ties): the
  // parts then meet on their whole keys, the prefixes set aside.
  const auto whole = [&](const Buffered& r, const Buffered& l) {
    return compare(Buffered{r.entry, 0}, Buffered{l.entry, 0});
  };
  if (!walk_halves) {
    // Each half is sorted through scratch of half the records, then the left half is moved into
    // that scratch and merged with the right half from the front: the scratch the sort adds to
    // the buffer is halved. Equal keys take the left half's record first, so the order stays stable.
    SortBuffer scratch(memory_.get(), left * sizeof(Buffered));
    Buffered* const tmp = scratch.as<Buffered>();
    later_prefixes_ = false;
    sort_range(recs, left, tmp, compare);
    sort_range(recs + left, right, tmp, compare);
    if (later_prefixes_) merge_halves(recs, n, left, tmp, whole);
    else merge_halves(recs, n, left, tmp, compare);
    return;
  }
  // Each quarter is sorted through scratch of a quarter of the records, then the first quarter of
  // each half is moved into that scratch and merged with the second from the front: the scratch
  // the sort adds to the buffer is a quarter of the list. The halves are not merged (that would
  // take scratch for half the list): the walk takes their records in turn. Equal keys take the
  // earlier part's record first, so the order stays stable.
  const size_t q1 = left - left / 2, q3 = right - right / 2;  // q3 <= q1
  SortBuffer scratch(memory_.get(), q1 * sizeof(Buffered));
  Buffered* const tmp = scratch.as<Buffered>();
  later_prefixes_ = false;
  sort_range(recs, q1, tmp, compare);
  sort_range(recs + q1, left - q1, tmp, compare);
  sort_range(recs + left, q3, tmp, compare);
  sort_range(recs + left + q3, right - q3, tmp, compare);
  if (later_prefixes_) {
    merge_halves(recs, left, q1, tmp, whole);
    merge_halves(recs + left, right, q3, tmp, whole);
  } else {
    merge_halves(recs, left, q1, tmp, compare);
    merge_halves(recs + left, right, q3, tmp, compare);
  }
  split_whole_keys_ = later_prefixes_;
  halves_by_prefix_ = !split_whole_keys_ && !has_comparators_;
  // Halves that meet in order are one sorted range.
  split_ = sorted_before(recs[left], recs[left - 1]) ? left : 0;
}

bool Sorter::sorted_before_by_keys(const Buffered& r, const Buffered& l) const {
  const uint64_t pr = split_whole_keys_ ? 0 : r.prefix, pl = split_whole_keys_ ? 0 : l.prefix;
  if (has_comparators_)
    return compare_keys(pr, [&](size_t c) { return key_at(packed_of(r), c); }, pl,
                        [&](size_t c) { return key_at(packed_of(l), c); }, key_count()) < 0;
  if (pr != pl) return pr < pl;
  return compare_packed(pr, packed_of(r), pl, packed_of(l)) < 0;
}

void Sorter::start_halves() {
  if (split_ == 0) return;
  walk_left_ = records_.data();
  walk_left_end_ = walk_right_ = records_.data() + split_;
  walk_right_end_ = records_.data() + records_.size();
  for (size_t i = 0; i < std::min(kPrefetchAhead, split_); ++i) prefetch_entry(records_[i].entry);
  for (size_t i = split_; i < std::min(split_ + kPrefetchAhead, records_.size()); ++i)
    prefetch_entry(records_[i].entry);
}

void Sorter::take_next_of_halves() {
  const Buffered* b;
  if (walk_right_ != walk_right_end_ && (walk_left_ == walk_left_end_ || sorted_before(*walk_right_, *walk_left_))) {
    b = walk_right_++;
    if (size_t(walk_right_end_ - b) > kPrefetchAhead) prefetch_entry(b[kPrefetchAhead].entry);
  } else {
    b = walk_left_++;
    if (size_t(walk_left_end_ - b) > kPrefetchAhead) prefetch_entry(b[kPrefetchAhead].entry);
  }
  ++next_in_memory_;
  set_current(bytes_of(*b));
}

template <class Compare>
void Sorter::merge_halves(Buffered* recs, size_t n, size_t left, Buffered* tmp, const Compare& compare) {
  // Records already in order (the halves meet in order) need no merge.
  if (compare(recs[left], recs[left - 1]) >= 0) return;
  std::copy(recs, recs + left, tmp);
  const Buffered* a = tmp;
  const Buffered* const a_end = a + left;
  const Buffered* b = recs + left;
  const Buffered* const b_end = recs + n;
  Buffered* out = recs;
  // The write position never passes the right half's read position: what is left of the left
  // half is still to be written before it.
  while (a < a_end && b < b_end) *out++ = compare(*b, *a) < 0 ? *b++ : *a++;
  std::copy(a, a_end, out);
}

template <class Compare>
void Sorter::sort_range(Buffered* recs, size_t n, Buffered* tmp, const Compare& compare) {
  if (n < 2) return;
  // Below a few hundred records, or past what 32-bit counts hold, the merge sort alone.
  constexpr size_t kRadixMin = 256;
  if (n < kRadixMin || n > UINT32_MAX) {
    merge_sort(recs, tmp, n, compare);
    return;
  }
  // Least significant byte first, each pass a stable counting sort; a byte every prefix shares
  // (the class bits, the high bytes of small numbers, the zero tail of short texts) costs no pass.
  if (sort_few_prefixes(recs, n, tmp, compare)) return;
  uint32_t counts[8][256] = {};
  for (const Buffered* b = recs; b != recs + n; ++b)
    for (size_t d = 0; d < 8; ++d) ++counts[d][(b->prefix >> (8 * d)) & 0xff];
  Buffered* src = recs;
  Buffered* dst = tmp;
  for (size_t d = 0; d < 8; ++d) {
    uint32_t* c = counts[d];
    if (c[(src[0].prefix >> (8 * d)) & 0xff] == n) continue;
    uint32_t at = 0;
    for (size_t v = 0; v < 256; ++v) {
      const uint32_t k = c[v];
      c[v] = at;
      at += k;
    }
    for (size_t i = 0; i < n; ++i) dst[c[(src[i].prefix >> (8 * d)) & 0xff]++] = src[i];
    std::swap(src, dst);
  }
  if (src != recs) std::copy(src, src + n, recs);
  // Records of equal prefixes lie together, in insertion order: the full key orders each such run.
  for (size_t lo = 0; lo < n;) {
    size_t hi = lo + 1;
    while (hi < n && recs[hi].prefix == recs[lo].prefix) ++hi;
    if (hi - lo > 1) sort_ties(recs + lo, tmp, hi - lo, 0, compare);
    lo = hi;
  }
}

template <class Compare>
bool Sorter::sort_few_prefixes(Buffered* recs, size_t n, Buffered* tmp, const Compare& compare) {
  uint32_t run_lens[kMaxRanked];
  const size_t runs = rank_few_prefixes(recs, n, tmp, run_lens);
  if (runs == 0) return false;
  // Records of equal prefixes lie together, in insertion order: the rest of the key orders each run.
  size_t at = 0;
  for (size_t k = 0; k < runs; ++k) {
    if (run_lens[k] > 1) sort_ties(recs + at, tmp, run_lens[k], 0, compare);
    at += run_lens[k];
  }
  return true;
}

size_t Sorter::rank_few_prefixes(Buffered* recs, size_t n, Buffered* tmp, uint32_t* run_lens) {
  constexpr size_t kSlots = 4 * kMaxRanked;  // a power of two: a table at most a quarter full
  // The distinct prefixes in the order they first come, and how many records hold each. While
  // the table is built, each record's prefix field holds the number of its prefix instead.
  uint64_t distinct[kMaxRanked];
  uint32_t count[kMaxRanked] = {};
  uint16_t slot_id[kSlots] = {};  // 0: empty; else the prefix's number plus one
  size_t d = 0;
  uint64_t last = recs[0].prefix;
  size_t last_id = 0;
  distinct[0] = last;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t p = recs[i].prefix;
    if (i == 0 || p != last) {
      size_t h = static_cast<size_t>((p * 0x9E3779B97F4A7C15ull) >> 54) & (kSlots - 1);
      while (slot_id[h] != 0 && distinct[slot_id[h] - 1] != p) h = (h + 1) & (kSlots - 1);
      if (slot_id[h] == 0) {
        if (d == kMaxRanked) {
          // Too many: the records numbered so far get their prefixes back.
          for (size_t j = 0; j < i; ++j) recs[j].prefix = distinct[recs[j].prefix];
          return 0;
        }
        distinct[d] = p;
        slot_id[h] = static_cast<uint16_t>(++d);
      }
      last = p;
      last_id = slot_id[h] - 1;
    }
    ++count[last_id];
    recs[i].prefix = last_id;
  }
  // The numbers in the order of their prefixes, then where each number's records start.
  uint16_t order[kMaxRanked];
  for (size_t k = 0; k < d; ++k) order[k] = static_cast<uint16_t>(k);
  std::sort(order, order + d, [&](uint16_t x, uint16_t y) { return distinct[x] < distinct[y]; });
  uint32_t start[kMaxRanked];
  uint32_t at = 0;
  for (size_t k = 0; k < d; ++k) {
    start[order[k]] = at;
    at += count[order[k]];
    run_lens[k] = count[order[k]];
  }
  // One stable counting pass: the order a stable sort by the prefixes gives.
  for (size_t i = 0; i < n; ++i) {
    const auto id = static_cast<size_t>(recs[i].prefix);
    tmp[start[id]++] = Buffered{recs[i].entry, distinct[id]};
  }
  std::copy(tmp, tmp + n, recs);
  return d;
}

template <class Compare>
void Sorter::sort_ties(Buffered* recs, Buffered* tmp, size_t n, size_t col, const Compare& compare) {
  // Ranking a column costs a pass and a table: worth it for a long run only.
  constexpr size_t kRankMin = 64;
  const size_t nkeys = key_count();
  // A column of one value across the records decides nothing: the next one is ranked by its
  // prefixes, whose ties are runs of their own. Within such a run the records' prefix fields hold
  // that column's prefixes, which `compare` may read: the columns before it being equal, they
  // order the records as the key does. A run too short to rank, or of too many prefixes, is
  // merge-sorted with those prefixes in place, so that most comparisons end on them. Own
  // comparators keep the merge sort alone.
  if (!has_comparators_) {
    while (col < nkeys && same_column(recs, n, col)) {
      if (++col == nkeys) return;  // every key column equal: insertion order is the order
      later_prefixes_ = true;
      for (size_t i = 0; i < n; ++i) recs[i].prefix = column_prefix(packed_of(recs[i]), col, 0);
      if (n < kRankMin) continue;
      uint32_t run_lens[kMaxRanked];
      const size_t runs = rank_few_prefixes(recs, n, tmp, run_lens);
      if (runs == 0) break;
      size_t at = 0;
      for (size_t k = 0; k < runs; ++k) {
        if (run_lens[k] > 1) sort_ties(recs + at, tmp, run_lens[k], col, compare);
        at += run_lens[k];
      }
      return;
    }
  }
  merge_sort(recs, tmp, n, compare);
}

template <class Compare>
void Sorter::merge_sort(Buffered* records, Buffered* scratch, size_t n, const Compare& compare) {
  // Stable bottom-up merge sort: safe with any comparator (invariant 2). Short runs are first
  // sorted in place by insertion (stable too: an entry moves only past strictly greater ones),
  // which spares the first merge passes over the whole range.
  // Records already in order cost one pass: the runs of equal prefixes the radix pass leaves are
  // mostly of equal keys (a GROUP BY key's rows), and rows often come in key order.
  size_t ordered = 1;
  while (ordered < n && compare(records[ordered], records[ordered - 1]) >= 0) ++ordered;
  if (ordered >= n) return;
  constexpr size_t kRun = 16;
  for (size_t lo = 0; lo < n; lo += kRun) {
    size_t hi = std::min(lo + kRun, n);
    for (size_t i = lo + 1; i < hi; ++i) {
      Buffered cur = records[i];
      size_t j = i;
      for (; j > lo && compare(cur, records[j - 1]) < 0; --j) records[j] = records[j - 1];
      records[j] = cur;
    }
  }
  if (n <= kRun) return;
  Buffered* src = records;
  Buffered* dst = scratch;
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Take from the right only when it is strictly smaller: equal keys keep their order.
        if (compare(src[j], src[i]) < 0) dst[k++] = src[j++];
        else dst[k++] = src[i++];
      }
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    std::swap(src, dst);
  }
  if (src != records) std::copy(src, src + n, records);
}

Result<std::optional<Completion>> Sorter::flush() {
  if (buffered_count_ == 0) return std::optional<Completion>();
  TRY(sort_buffer(false));
  if (!temp_file_) temp_file_ = TRY(TempFile::with_temp_store(io_, temp_store_));
  uint64_t buffer = std::max<uint64_t>(chunk_buffer_min_, largest_record_ + 9);
  SortedChunk chunk(temp_file_->file(), bytes_written_, static_cast<size_t>(buffer));
  // The run is written in sorted order: its records are fetched ahead, as the sorted walk does.
  const size_t n = records_.size();
  for (size_t i = 0; i < std::min(kPrefetchAhead, n); ++i) prefetch_entry(records_[i].entry);
  Completion c = TRY(chunk.write(n, buffered_bytes_, [&](size_t i) {
    if (i + kPrefetchAhead < n) prefetch_entry(records_[i + kPrefetchAhead].entry);
    return bytes_of(records_[i]);
  }));
  bytes_written_ += chunk.chunk_size();
  chunks_.push_back(std::move(chunk));
  run_shared_.push_back(std::move(buffer_shared_));
  buffer_shared_.reset();
  // The list is made again, at its length, for the next buffer.
  RecordList(records_.get_allocator()).swap(records_);
  buffered_count_ = 0;
  listed_capacity_ = 0;
  arena_.reset();
  buffered_bytes_ = 0;
  largest_record_ = 0;
  return std::optional<Completion>(std::move(c));
}

inline bool Sorter::run_less(size_t a, size_t b) const {
  if (exhausted_[a] || exhausted_[b]) return !exhausted_[a] && exhausted_[b];
  const RunHead& x = heads_[a];
  const RunHead& y = heads_[b];
  if (x.prefix != y.prefix) return x.prefix < y.prefix;
  // Equal keys (a GROUP BY key's rows in several runs meet at most levels of the tree).
  if (x.whole_key && y.whole_key) return a < b;
  const PackedKey px = packed_of(x), py = packed_of(y);
  const auto o = has_comparators_
                     ? compare_keys(x.prefix, [&](size_t c) { return key_at(px, c); }, y.prefix,
                                    [&](size_t c) { return key_at(py, c); }, key_count())
                     : compare_packed(x.prefix, px, y.prefix, py);
  if (o != 0) return o < 0;
  return a < b;
}

void Sorter::build_tree() {
  const size_t k = chunks_.size();
  tree_.assign(k, 0);
  if (k < 2) return;
  // Winners of each node, bottom up: leaf i (position k + i) is run i.
  std::vector<size_t> win(2 * k);
  for (size_t i = 0; i < k; ++i) win[k + i] = i;
  for (size_t p = k - 1; p >= 1; --p) {
    const size_t a = win[2 * p], b = win[2 * p + 1];
    const bool a_first = run_less(a, b);
    win[p] = a_first ? a : b;
    tree_[p] = a_first ? b : a;
  }
  tree_[0] = win[1];
}

inline void Sorter::replay(size_t run) {
  const size_t k = tree_.size();
  size_t winner = run;
  for (size_t p = (k + run) / 2; p >= 1; p /= 2)
    if (run_less(tree_[p], winner)) std::swap(tree_[p], winner);
  tree_[0] = winner;
}

// Reads run `chunk`'s next record into its head; false when the run is exhausted.
Result<IOResult<bool>> Sorter::read_head(size_t chunk) {
  auto rec = TRY_IO(chunks_[chunk].next_record());
  if (!rec) return IOResult<bool>::Done(false);
  RunHead& h = heads_[chunk];
  // The head read before, kept for the comparison below: its packed key moves to the spare room,
  // its bytes are still where they lie when the run says so.
  const bool had_head = !h.bytes.empty();
  const std::span<const uint8_t> previous = h.bytes;
  const uint64_t previous_prefix = h.prefix;
  const bool previous_whole = h.whole_key;
  std::swap(h.packed, spare_packed_);
  h.bytes = *rec;
  // A key that does not decode is Corrupt at once: it must never take part in the merge as a
  // record that compares equal to everything.
  TRY(pack_key_or_decode(h.bytes, h.packed));
  h.prefix = prefix_of(packed_of(h), merge_skip_);
  // An integer below 2^51 in magnitude is exact as a double with its two lowest bits clear, the
  // bits number_prefix drops: no two such integers share a prefix.
  h.whole_key = false;
  if (key_count() == 1 && !has_comparators_ && h.packed[0] == kPackedInteger) {
    int64_t v;
    std::memcpy(&v, h.packed + 1, sizeof v);
    constexpr int64_t kExact = int64_t(1) << 51;
    h.whole_key = v > -kExact && v < kExact;
  }
  // Within a run the keys ascend, so mostly the prefixes tell a new key at once. Own comparators
  // are left to the tree: equal under one says nothing of how it orders the other heads.
  h.same_as_previous = h.prefix == previous_prefix && had_head && !has_comparators_ &&
                       chunks_[chunk].previous_kept() &&
                       ((h.whole_key && previous_whole) ||
                        same_packed_key(packed_of(h), PackedKey{spare_packed_, previous.data()}));
  return IOResult<bool>::Done(true);
}

// Reads the first record of every run in `pending_heads_`; the runs still waiting stay listed and
// the first wait is returned.
Result<IOResult<void>> Sorter::init_chunk_heads() {
  std::optional<Completion> wait;
  std::vector<size_t> still;
  for (size_t i = 0; i < pending_heads_.size(); ++i) {
    const size_t run = pending_heads_[i];
    auto r = read_head(run);
    if (!r) {
      pending_heads_.erase(pending_heads_.begin(), pending_heads_.begin() + static_cast<ptrdiff_t>(i) + 1);
      pending_heads_.insert(pending_heads_.begin(), still.begin(), still.end());
      return make_error(std::move(r).error());
    }
    if (r->is_io()) {
      still.push_back(run);
      if (!wait) wait = std::move(*r).take_io().completion;
    } else {
      exhausted_[run] = !r->value();
    }
  }
  pending_heads_ = std::move(still);
  if (wait) return IOResult<void>::IO(*wait);
  return IOResult<void>::Done();
}

Result<IOResult<void>> Sorter::sort() {
  for (;;) {
    switch (sort_state_) {
      case SortState::Start:
        if (chunks_.empty()) {
          TRY(sort_buffer(true));
          next_in_memory_ = 0;
          // The walk's first records, which take_next_in_memory fetches no earlier.
          start_halves();
          if (split_ == 0)
            for (size_t i = 0; i < std::min(kPrefetchAhead, records_.size()); ++i) prefetch_entry(records_[i].entry);
          sort_state_ = SortState::Next;
        } else {
          sort_state_ = SortState::Flush;
        }
        break;
      case SortState::Flush: {
        sort_state_ = SortState::InitHeap;
        auto c = TRY(flush());
        // Nothing is buffered any more: the merge needs only the runs' read buffers.
        RecordList(records_.get_allocator()).swap(records_);
        arena_.release(ByteArena::kMaxBlock);
        if (c && !c->finished()) return IOResult<void>::IO(*c);
        break;
      }
      case SortState::InitHeap: {
        TRY(check_writes());
        for (const auto& c : chunks_)
          if (c.io_state() == SortedChunkIOState::WaitingForWrite)
            return make_error(NerthError::InternalError("chunks should been written"));
        if (!reads_issued_) {
          reads_issued_ = true;
          pending_heads_.clear();
          for (size_t i = 0; i < chunks_.size(); ++i) pending_heads_.push_back(i);
          // The bytes every run's texts share: the common start of each run's shared bytes.
          std::optional<std::string_view> common;
          for (const auto& shared : run_shared_) {
            if (!shared) continue;
            if (!common) {
              common = *shared;
              continue;
            }
            const size_t m = std::min(common->size(), shared->size());
            size_t i = 0;
            while (i < m && (*common)[i] == (*shared)[i]) ++i;
            common = common->substr(0, i);
          }
          merge_skip_ = common ? common->size() : 0;
          try {
            heads_.assign(chunks_.size(), RunHead{});
            exhausted_.assign(chunks_.size(), 0);
            const size_t key_bytes = key_count() * 9;
            packed_heads_.assign((chunks_.size() + 1) * key_bytes, 0);
            for (size_t i = 0; i < heads_.size(); ++i) heads_[i].packed = packed_heads_.data() + i * key_bytes;
            spare_packed_ = packed_heads_.data() + heads_.size() * key_bytes;
          } catch (const std::bad_alloc&) {
            return make_error(NerthError::OutOfMemory());
          }
        }
        TRY_IO(init_chunk_heads());
        try {
          build_tree();
        } catch (const std::bad_alloc&) {
          return make_error(NerthError::OutOfMemory());
        }
        reads_issued_ = false;
        sort_state_ = SortState::Next;
        break;
      }
      case SortState::Next:
        TRY_IO(next());
        sort_state_ = SortState::Start;
        return IOResult<void>::Done();
    }
  }
}

const std::optional<ImmutableRecord>& Sorter::current_record() const {
  if (!current_) {
    current_copy_.reset();
  } else if (!current_copy_) {
    current_copy_.emplace();
    // A copy that cannot be allocated is an empty record: its columns read as an error.
    (void)current_copy_->start_serialization(*current_);
  }
  return current_copy_;
}

Result<IOResult<void>> Sorter::next() {
  if (chunks_.empty()) {
    if (next_in_memory_ >= records_.size()) {
      set_current(std::nullopt);
      if (!records_.empty()) {
        records_.clear();
        buffered_count_ = 0;
        listed_capacity_ = 0;
        split_ = 0;
        arena_.reset();
      }
      return IOResult<void>::Done();
    }
    take_next_in_memory();
    return IOResult<void>::Done();
  }
  // The run that gave the current record moves on now, its bytes (in that run's buffer) no
  // longer needed: its next record plays up the tree. A read that must wait is repeated by the
  // next call.
  if (owed_run_) {
    const size_t run = *owed_run_;
    set_current(std::nullopt);
    const bool more = TRY_IO(read_head(run));
    owed_run_.reset();
    exhausted_[run] = !more;
    // A run whose next record holds the key it gave last stays first: every run before it holds a
    // greater key, every run after it no smaller one (equal keys go to the earlier run), and so
    // every match on its path would end as it did.
    if (!more || !heads_[run].same_as_previous) replay(run);
  }
  const size_t top = tree_[0];
  if (exhausted_[top]) {
    set_current(std::nullopt);
    return IOResult<void>::Done();
  }
  // The top's bytes stay in its run's buffer until that run reads on (at the next call).
  set_current(heads_[top].bytes);
  owed_run_ = top;
  return IOResult<void>::Done();
}

}  // namespace vantu::core
