// Per-thread spare blocks of one kind: the last few blocks of `Size` bytes freed on a thread are
// kept, so that the next allocation of that kind on the same thread takes one of them instead of
// going to the process allocator. Made for objects that every statement builds and frees once (its
// plan, its prepared program): their allocation and release otherwise cost about as much as
// filling them does for a short statement.
//
// Invariants:
//   1. A kept block came from ::operator new(Size) and is owned by nobody else; `allocate` hands
//      each kept block out once, and only a block given back is kept again.
//   2. At most `Slots` blocks are kept per thread; further ones are freed at once.
//   3. When the thread ends its kept blocks are freed; a block given back after that (by an object
//      destroyed later in the thread's exit) goes straight to the process allocator.
// Each thread has its own blocks: no locking. A block taken on one thread may be given back on
// another (it is plain memory of the process allocator).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace vantu::core {

template <class Kind, size_t Size, size_t Slots = 2>
class SpareBlocks {
 public:
  static void* allocate() {
    if (!gone_) {
      Cache& c = cache_;
      if (c.count != 0) return c.blocks[--c.count];
    }
    return ::operator new(Size);
  }

  static void deallocate(void* block) noexcept {
    if (!gone_) {
      Cache& c = cache_;
      if (c.count < Slots) {
        c.blocks[c.count++] = block;
        return;
      }
    }
    ::operator delete(block, Size);
  }

  // How many blocks this thread keeps now.
  static size_t kept() { return gone_ ? 0 : cache_.count; }

 private:
  struct Cache {
    void* blocks[Slots] = {};
    size_t count = 0;
    ~Cache() {
      gone_ = true;
      for (size_t i = 0; i < count; ++i) ::operator delete(blocks[i], Size);
      count = 0;
    }
  };
  // Trivially destructible, so still readable while the thread's other objects are destroyed.
  static inline thread_local bool gone_ = false;
  static inline thread_local Cache cache_;
};

// An allocator whose single-object allocations go through SpareBlocks (arrays go to the process
// allocator), for std::allocate_shared of an object made and freed once per statement.
template <class T>
struct SpareBlockAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned types are not kept");

  SpareBlockAllocator() noexcept = default;
  template <class U>
  SpareBlockAllocator(const SpareBlockAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(size_t n) {
    if (n == 1) return static_cast<T*>(SpareBlocks<T, sizeof(T)>::allocate());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1) SpareBlocks<T, sizeof(T)>::deallocate(p);
    else std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const SpareBlockAllocator<U>&) const noexcept {
    return true;
  }
};

// Per-thread spare blocks of varying sizes, for objects made with room of their own after them (a
// prepared program and its lists): the last `Slots` blocks of up to `MaxBytes` freed on a thread are
// kept, and an allocation takes a kept block that has room enough and is not more than twice (plus
// a page) as large as asked, else a new one. Each block starts with a 16-byte header holding its
// size, so that `deallocate` needs no size. The invariants of SpareBlocks hold here too.
template <class Kind, size_t Slots = 2, size_t MaxBytes = 128 * 1024>
class SpareSizedBlocks {
 public:
  static constexpr size_t kHeader = 16;

  // A block of at least `bytes` bytes, aligned as ::operator new aligns.
  static void* allocate(size_t bytes) {
    if (!gone_) {
      Cache& c = cache_;
      for (size_t i = 0; i < c.count; ++i) {
        const size_t room = size_of(c.blocks[i]);
        if (room >= bytes && room <= 2 * bytes + 4096) {
          void* b = c.blocks[i];
          c.blocks[i] = c.blocks[--c.count];
          return b;
        }
      }
    }
    // Rounded up so that a block kept for one statement serves the next of about the same size.
    const size_t room = (bytes + 63) & ~size_t{63};
    auto* raw = static_cast<std::byte*>(::operator new(room + kHeader));
    *reinterpret_cast<size_t*>(raw) = room;
    return raw + kHeader;
  }

  static void deallocate(void* block) noexcept {
    if (!gone_ && size_of(block) <= MaxBytes) {
      Cache& c = cache_;
      if (c.count < Slots) {
        c.blocks[c.count++] = block;
        return;
      }
    }
    release(block);
  }

  static size_t kept() { return gone_ ? 0 : cache_.count; }

 private:
  static size_t size_of(void* block) { return *reinterpret_cast<size_t*>(static_cast<std::byte*>(block) - kHeader); }
  static void release(void* block) noexcept {
    std::byte* raw = static_cast<std::byte*>(block) - kHeader;
    ::operator delete(raw, *reinterpret_cast<size_t*>(raw) + kHeader);
  }
  struct Cache {
    void* blocks[Slots] = {};
    size_t count = 0;
    ~Cache() {
      gone_ = true;
      for (size_t i = 0; i < count; ++i) release(blocks[i]);
      count = 0;
    }
  };
  static inline thread_local bool gone_ = false;
  static inline thread_local Cache cache_;
};

// An allocator for std::allocate_shared of an object with `room_bytes` bytes of its own after it in
// the same block (from SpareSizedBlocks of `Kind`): the single allocation the shared object makes
// writes where that room begins (16-byte aligned) to `*room`.
template <class T, class Kind>
struct RoomBlockAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned types are not kept");

  RoomBlockAllocator(size_t room_bytes, std::byte** room) noexcept : room_bytes(room_bytes), room(room) {}
  template <class U>
  RoomBlockAllocator(const RoomBlockAllocator<U, Kind>& o) noexcept  // NOLINT: rebinding is implicit
      : room_bytes(o.room_bytes), room(o.room) {}

  T* allocate(size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    const size_t head = (sizeof(T) + 15) & ~size_t{15};
    auto* block = static_cast<std::byte*>(SpareSizedBlocks<Kind>::allocate(head + room_bytes));
    if (room) *room = block + head;
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    SpareSizedBlocks<Kind>::deallocate(p);
  }

  template <class U>
  bool operator==(const RoomBlockAllocator<U, Kind>&) const noexcept {
    return true;
  }

  size_t room_bytes;
  std::byte** room;
};

// The room of one spent list of `T` kept per thread for the next list of that kind: `take` answers
// an empty list (with room when one was kept), `keep` empties `list` and keeps its room when it is
// larger than the kept one's and holds no more than `MaxItems`. After the thread's kept list is
// destroyed (at the thread's end) nothing is kept.
template <class T, size_t MaxItems>
class SpareList {
 public:
  static std::vector<T> take() {
    std::vector<T> out;
    if (!gone_) out.swap(kept_.list);
    return out;
  }

  static void keep(std::vector<T>& list) {
    list.clear();
    if (gone_ || list.capacity() > MaxItems) return;
    // One look-up of the thread's list (each reach for a thread-local object with a destructor
    // goes through its initialization check).
    std::vector<T>& kept = kept_.list;
    if (kept.capacity() < list.capacity()) kept.swap(list);
  }

 private:
  struct Kept {
    std::vector<T> list;
    ~Kept() { gone_ = true; }
  };
  // Trivially destructible, so still readable while the thread's other objects are destroyed.
  static inline thread_local bool gone_ = false;
  static inline thread_local Kept kept_;
};

}  // namespace vantu::core
