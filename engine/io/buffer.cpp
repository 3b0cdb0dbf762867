// Buffers and the per-thread cache of page and frame sized heap blocks. See buffer.hpp.
#include "engine/io/buffer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/assert.hpp"

namespace vantu::core {

HeapBlock HeapBlock::zeroed(size_t n) {
  if (n == 0) return HeapBlock{};
  return HeapBlock{std::make_unique<uint8_t[]>(n), n};
}

SharedBufferData SharedBufferData::new_view(std::shared_ptr<const std::vector<uint8_t>> data, size_t start) {
  VANTU_ASSERT(start <= data->size(), "SharedBufferData::new_view: start ({}) > data.len() ({})", start,
               data->size());
  SharedBufferData d(std::move(data));
  d.start_ = start;
  return d;
}

std::span<const uint8_t> SharedBufferData::as_slice() const {
  if (!data_) return {};
  return std::span<const uint8_t>(*data_).subspan(start_);
}

namespace {

// The cache lives in a thread-local holder whose destructor marks it gone, so blocks released
// during thread exit (after the cache was destroyed) are simply freed.
struct CacheHolder {
  TempBufferCache cache;
  bool alive = true;
  ~CacheHolder() { alive = false; }
};
thread_local CacheHolder tls_cache;

}  // namespace

TempBufferCache* TempBufferCache::current() { return tls_cache.alive ? &tls_cache.cache : nullptr; }

TempBufferCache::TempBufferCache() {
  pages_.reserve(8);
  frames_.reserve(8);
}

std::optional<HeapBlock> TempBufferCache::take(size_t n) {
  std::vector<HeapBlock>* list = nullptr;
  if (n == page_size_) list = &pages_;
  else if (n == page_size_ + kFrameHeader) list = &frames_;
  if (!list || list->empty()) return std::nullopt;
  HeapBlock b = std::move(list->back());
  list->pop_back();
  return b;
}

void TempBufferCache::return_buffer(HeapBlock block, size_t size) {
  std::vector<HeapBlock>* list = nullptr;
  if (size == page_size_) list = &pages_;
  else if (size == page_size_ + kFrameHeader) list = &frames_;
  if (list && list->size() < kLimit) list->push_back(std::move(block));
}

void TempBufferCache::reset(size_t page_size) {
  pages_.clear();
  frames_.clear();
  page_size_ = page_size;
}

Buffer::Buffer(std::vector<uint8_t> bytes) : v_(std::in_place_index<0>, HeapBlock::zeroed(bytes.size())) {
  auto& b = std::get<0>(v_);
  if (b.len) std::copy(bytes.begin(), bytes.end(), b.data.get());
  refresh_view();
}

Buffer::Buffer(HeapBlock block) : v_(std::in_place_index<0>, std::move(block)) { refresh_view(); }

Buffer Buffer::new_shared(SharedBufferData data) {
  Buffer b(HeapBlock{});
  b.v_.emplace<1>(std::move(data));
  b.refresh_view();
  return b;
}

Buffer Buffer::new_heap_view(HeapBlock block, size_t start) {
  VANTU_ASSERT(start <= block.len, "heap view start {} beyond block length {}", start, block.len);
  Buffer b(HeapBlock{});
  b.v_.emplace<2>(HeapView{start, std::move(block)});
  b.refresh_view();
  return b;
}

Buffer Buffer::new_pooled(ArenaBuffer slot) {
  Buffer b(HeapBlock{});
  b.v_.emplace<3>(std::move(slot));
  b.refresh_view();
  return b;
}

void Buffer::refresh_view() {
  std::span<const uint8_t> s;
  switch (v_.index()) {
    case 0: {
      const auto& b = std::get<0>(v_);
      s = {b.data.get(), b.len};
      break;
    }
    case 1: s = std::get<1>(v_).as_slice(); break;
    case 2: {
      const auto& hv = std::get<2>(v_);
      s = std::span<const uint8_t>(hv.block.data.get(), hv.block.len).subspan(hv.start);
      break;
    }
    default: {
      const auto& a = std::get<3>(v_);
      s = {a.as_ptr(), a.len()};
      break;
    }
  }
  data_ = const_cast<uint8_t*>(s.data());
  len_ = s.size();
}

void Buffer::shared_write_failed() { VANTU_PANIC("Buffer::Shared is immutable"); }

Buffer Buffer::new_temporary(size_t size) {
  if (TempBufferCache* cache = TempBufferCache::current()) {
    if (auto block = cache->take(size)) return Buffer(std::move(*block));
  }
  return Buffer(HeapBlock::zeroed(size));
}

void Buffer::release() {
  HeapBlock* block = nullptr;
  if (auto* h = std::get_if<0>(&v_)) block = h;
  else if (auto* hv = std::get_if<2>(&v_)) block = &hv->block;
  if (block && block->data) {
    if (TempBufferCache* cache = TempBufferCache::current()) {
      size_t n = block->len;
      cache->return_buffer(std::move(*block), n);
    }
    *block = HeapBlock{};
  }
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    release();
    v_ = std::move(o.v_);
    data_ = std::exchange(o.data_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

Buffer::~Buffer() { release(); }

std::optional<uint32_t> Buffer::fixed_id() const {
  if (auto* a = std::get_if<3>(&v_)) return a->arena_id();
  return std::nullopt;
}

std::string Buffer::debug_string() const {
  switch (v_.index()) {
    case 0: {
      auto s = as_slice();
      return fmt::format("Heap {{ data: [{}], len: {} }}", fmt::join(s, ", "), s.size());
    }
    case 1:
      return fmt::format("Shared {{ len: {} }}", len());
    case 2: {
      const auto& hv = std::get<2>(v_);
      return fmt::format("HeapView {{ start: {}, end: {}, len: {} }}", hv.start, hv.block.len, len());
    }
    default:
      return fmt::format("Pooled {{ len: {} }}", len());
  }
}

}  // namespace vantu::core
