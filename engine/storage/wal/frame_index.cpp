// This process's index of a log's frames (see frame_index.hpp).
#include "engine/storage/wal/frame_index.hpp"

#include "engine/assert.hpp"

namespace vantu::core::storage::wal {

namespace {
size_t hash_page(uint32_t page) { return size_t(uint32_t(page * 0x9E3779B1u)); }
}  // namespace

FrameIndex::Slot* FrameIndex::lookup(uint32_t page) {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash_page(page) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.page == page) return &s;
    if (s.page == 0) return nullptr;
  }
}

void FrameIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  used_slots_ = 0;
  for (const Slot& s : old) {
    // A page left without frames by a truncation needs no slot any more.
    if (s.page == 0 || s.head == 0) continue;
    size_t i = hash_page(s.page) & mask;
    while (slots_[i].page != 0) i = (i + 1) & mask;
    slots_[i] = s;
    ++used_slots_;
  }
}

FrameIndex::Slot& FrameIndex::slot_for(uint32_t page) {
  if (Slot* s = lookup(page)) return *s;
  // At most three quarters full, so that a probe for a missing page ends soon.
  if ((used_slots_ + 1) * 4 > slots_.size() * 3) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = hash_page(page) & mask;
  while (slots_[i].page != 0) i = (i + 1) & mask;
  slots_[i].page = page;
  slots_[i].head = 0;
  ++used_slots_;
  return slots_[i];
}

void FrameIndex::append(uint64_t page, uint64_t frame) {
  VANTU_ASSERT(page != 0 && page <= 0xFFFFFFFFull && frame != 0 && frame <= 0xFFFFFFFFull,
               "frame {} of page {} out of the index's range", frame, page);
  if (!pages_.empty() && frame <= last_frame()) truncate(frame - 1);
  if (pages_.empty()) base_ = frame - 1;
  // Frames skipped over are gaps: they hold no page this index knows of.
  while (base_ + pages_.size() + 1 < frame) {
    pages_.push_back(0);
    previous_.push_back(0);
  }
  Slot& s = slot_for(uint32_t(page));
  pages_.push_back(uint32_t(page));
  previous_.push_back(s.head);
  s.head = uint32_t(frame);
}

std::optional<uint64_t> FrameIndex::find(uint64_t page, uint64_t upper) const {
  if (page == 0 || page > 0xFFFFFFFFull) return std::nullopt;
  const Slot* s = lookup(uint32_t(page));
  if (s == nullptr) return std::nullopt;
  uint32_t fr = s->head;
  while (fr != 0 && fr > upper) fr = previous_[fr - base_ - 1];
  if (fr == 0) return std::nullopt;
  return fr;
}

void FrameIndex::truncate(uint64_t max_frame) {
  if (pages_.empty() || max_frame >= last_frame()) return;
  if (max_frame <= base_) {
    clear();
    return;
  }
  // Newest first, so each dropped frame is its page's head when it goes.
  for (uint64_t fr = last_frame(); fr > max_frame; --fr) {
    const size_t i = size_t(fr - base_ - 1);
    if (pages_[i] == 0) continue;
    Slot* s = lookup(pages_[i]);
    VANTU_ASSERT(s != nullptr && s->head == fr, "frame index out of step at frame {}", fr);
    s->head = previous_[i];
  }
  pages_.resize(size_t(max_frame - base_));
  previous_.resize(pages_.size());
}

void FrameIndex::clear() {
  // Swapped out rather than cleared, so that the memory of a large log is given back.
  std::vector<uint32_t>().swap(pages_);
  std::vector<uint32_t>().swap(previous_);
  std::vector<Slot>().swap(slots_);
  used_slots_ = 0;
  base_ = 0;
}

size_t FrameIndex::memory_bytes() const {
  return (pages_.capacity() + previous_.capacity()) * sizeof(uint32_t) + slots_.capacity() * sizeof(Slot);
}

}  // namespace vantu::core::storage::wal
