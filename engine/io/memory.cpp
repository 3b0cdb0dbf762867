// The in-memory back end. See memory.hpp.
#include "engine/io/memory.hpp"

#include <algorithm>
#include <cstring>

#include "engine/assert.hpp"

namespace vantu::core {

namespace {
constexpr uint64_t P = MemStore::kPageSize;
}

uint8_t* MemStore::get_or_allocate_page(uint64_t page_no) {
  auto& page = pages[page_no];
  if (!page) page = std::make_unique<uint8_t[]>(P);
  return page.get();
}

void MemStore::truncate(uint64_t len) {
  const uint64_t first_removed = (len + P - 1) / P;
  pages.erase(pages.lower_bound(first_removed), pages.end());
  if (len % P != 0) {
    auto it = pages.find(len / P);
    if (it != pages.end()) std::memset(it->second.get() + len % P, 0, P - len % P);
  }
}

Result<std::shared_ptr<File>> MemoryIO::open_file(std::string_view path, OpenFlags flags, bool) {
  std::lock_guard lock(mutex_);
  std::string key(path);
  if (auto it = files_.find(key); it != files_.end()) return std::shared_ptr<File>(it->second);
  if (!has_flag(flags, OpenFlags::Create))
    return make_error(NerthError::CompletionError(CompletionError::IOError{IOErrorKind::NotFound, "open"}));
  auto file = std::make_shared<MemoryFile>(key);
  files_.emplace(std::move(key), file);
  return std::shared_ptr<File>(std::move(file));
}

Result<void> MemoryIO::remove_file(std::string_view path) {
  std::lock_guard lock(mutex_);
  files_.erase(std::string(path));
  return {};
}

Result<Completion> MemoryFile::pread(uint64_t pos, Completion c) {
  VANTU_ASSERT(c.is_read(), "pread requires a read completion");
  std::span<uint8_t> dest = c.read_buffer()->as_mut_slice();
  uint64_t n = 0;
  if (!dest.empty()) {
    std::shared_lock lock(lock_);
    if (pos < store_.size) n = std::min<uint64_t>(store_.size - pos, dest.size());
    uint64_t done = 0;
    while (done < n) {
      const uint64_t at = pos + done;
      const uint64_t in_page = at % P;
      const uint64_t chunk = std::min(P - in_page, n - done);
      auto it = store_.pages.find(at / P);
      if (it != store_.pages.end()) std::memcpy(dest.data() + done, it->second.get() + in_page, chunk);
      else std::memset(dest.data() + done, 0, chunk);
      done += chunk;
    }
  }
  c.callback(int64_t(n));
  return c;
}

void MemoryFile::write_locked(uint64_t pos, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  uint64_t done = 0;
  while (done < bytes.size()) {
    const uint64_t at = pos + done;
    const uint64_t in_page = at % P;
    const uint64_t chunk = std::min<uint64_t>(P - in_page, bytes.size() - done);
    std::memcpy(store_.get_or_allocate_page(at / P) + in_page, bytes.data() + done, chunk);
    done += chunk;
  }
  store_.size = std::max(store_.size, pos + bytes.size());
}

Result<Completion> MemoryFile::pwrite(uint64_t pos, std::shared_ptr<Buffer> buffer, Completion c) {
  const auto bytes = buffer->as_slice();
  {
    std::unique_lock lock(lock_);
    write_locked(pos, bytes);
  }
  c.callback(int64_t(bytes.size()));
  return c;
}

Result<Completion> MemoryFile::sync(Completion c, SyncKind) {
  c.callback(0);
  return c;
}

Result<Completion> MemoryFile::pwritev(uint64_t pos, BufferList buffers, Completion c) {
  uint64_t total = 0;
  {
    std::unique_lock lock(lock_);
    for (const auto& b : buffers) {
      write_locked(pos + total, b->as_slice());
      total += b->len();
    }
  }
  c.callback(int64_t(total));
  return c;
}

Result<uint64_t> MemoryFile::size() {
  std::shared_lock lock(lock_);
  return store_.size;
}

Result<Completion> MemoryFile::truncate(uint64_t len, Completion c) {
  {
    std::unique_lock lock(lock_);
    if (len < store_.size) store_.truncate(len);
    store_.size = len;
  }
  c.callback(0);
  return c;
}

Result<bool> MemoryFile::has_hole(uint64_t pos, uint64_t len) {
  std::shared_lock lock(lock_);
  const uint64_t first = pos / P, last = (pos + std::max<uint64_t>(len, 1) - 1) / P;
  auto it = store_.pages.lower_bound(first);
  return it == store_.pages.end() || it->first > last;
}

Result<void> MemoryFile::punch_hole(uint64_t pos, uint64_t len) {
  VANTU_ASSERT(pos % P == 0 && len % P == 0, "hole must be page aligned");
  if (len == 0) return {};
  std::unique_lock lock(lock_);
  const uint64_t first = pos / P, last = (pos + len - 1) / P;
  store_.pages.erase(store_.pages.lower_bound(first), store_.pages.upper_bound(last));
  return {};
}

std::vector<uint64_t> MemoryFile::page_numbers() const {
  std::shared_lock lock(lock_);
  std::vector<uint64_t> out;
  for (const auto& [n, _] : store_.pages) out.push_back(n);
  return out;
}

}  // namespace vantu::core
