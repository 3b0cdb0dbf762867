// This process's index of a log's frames: which page each frame holds, and the newest frame of a
// page up to a reader's snapshot. About 8 bytes a frame plus a hash slot per distinct page, so a
// log of a large transaction (tens of thousands of frames) costs little next to the page cache.
//
// Layout: for the frames `base + 1`..`last_frame()`, the page each holds (0: none, a gap) and the
// previous frame of the same page (0: none); and an open-addressing hash from page number to the
// page's newest frame. A lookup walks a page's frames newest first, so it stops at the first
// frame not past the snapshot.
//
// Invariants:
//   1. Frames are appended in rising order; appending frame f at or below `last_frame()` first
//      drops every frame from f on (the log is being written again from f).
//   2. For every page in the hash, its head is its newest frame (0 once all were dropped), and
//      following `previous` from it visits each of its frames once, descending.
//   3. Page numbers and frame numbers fit 32 bits; page 0 never occurs.
//   4. When the index is empty, the next frame appended becomes its first, whatever its number.
// Ownership: a member of the process's shared log state. Thread-safety: none; callers hold the
// state's frame-index mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantu::core::storage::wal {

class FrameIndex {
 public:
  // Records that `frame` holds `page` (see invariant 1).
  void append(uint64_t page, uint64_t frame);
  // The newest frame of `page` at or below `upper`, or none.
  std::optional<uint64_t> find(uint64_t page, uint64_t upper) const;
  // Drops the frames past `max_frame`.
  void truncate(uint64_t max_frame);
  // Forgets every frame and gives the memory back.
  void clear();
  bool empty() const { return pages_.empty(); }
  // At least the number of pages with a frame (a page a truncation left without one may count).
  size_t page_bound() const { return used_slots_; }
  // The newest frame indexed (0 when empty).
  uint64_t last_frame() const { return empty() ? 0 : base_ + pages_.size(); }
  // Calls `f(page, frame)` for each page's newest frame at or below `max_frame`, in no order.
  template <typename F>
  void for_each_latest(uint64_t max_frame, F&& f) const {
    for (const Slot& s : slots_) {
      if (s.page == 0) continue;
      uint32_t fr = s.head;
      while (fr != 0 && fr > max_frame) fr = previous_[fr - base_ - 1];
      if (fr != 0) f(uint64_t(s.page), uint64_t(fr));
    }
  }
  // Calls `f(page, frame)` for every frame indexed, in frame order.
  template <typename F>
  void for_each_frame(F&& f) const {
    for (size_t i = 0; i < pages_.size(); ++i)
      if (pages_[i] != 0) f(uint64_t(pages_[i]), base_ + 1 + i);
  }
  // Bytes held (tests and diagnostics).
  size_t memory_bytes() const;

 private:
  struct Slot {
    uint32_t page = 0;  // 0: empty
    uint32_t head = 0;  // the page's newest frame, 0 when none is left
  };
  Slot* lookup(uint32_t page);
  const Slot* lookup(uint32_t page) const { return const_cast<FrameIndex*>(this)->lookup(page); }
  // The slot of `page`, made when missing (the table grows as needed).
  Slot& slot_for(uint32_t page);
  void grow();

  uint64_t base_ = 0;               // frame number before pages_[0]
  std::vector<uint32_t> pages_;     // page of frame base_ + 1 + i
  std::vector<uint32_t> previous_;  // previous frame of the same page
  std::vector<Slot> slots_;         // a power of two long, or empty
  size_t used_slots_ = 0;
};

}  // namespace vantu::core::storage::wal
