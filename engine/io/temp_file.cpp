// Temporary files and write batches. See temp_file.hpp.
#include "engine/io/temp_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"

namespace vantu::core {


Result<TempDir> TempDir::create() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env && *env ? env : "/tmp";
  std::string tmpl = base + "/.tmpXXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    return make_error(NerthError::CompletionError(CompletionError::from_errno(errno, "tempdir")));
  return TempDir(std::string(buf.data()));
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

Result<TempFile> TempFile::create(const std::shared_ptr<IO>& io) {
  TempDir dir = TRY(TempDir::create());
  std::string path = dir.path() + "/" + kFileName;
  if (!valid_utf8(path)) return make_error(NerthError::InternalError("temp file path is not valid UTF-8"));
  auto file = TRY(io->open_file(path, OpenFlags::Create, false));
  return TempFile(std::optional<TempDir>(std::move(dir)), std::move(file));
}

Result<TempFile> TempFile::with_temp_store(const std::shared_ptr<IO>& io, TempStore temp_store) {
  if (temp_store != TempStore::Memory) return create(io);
  auto memory = std::make_shared<MemoryIO>();
  auto file = TRY(memory->open_file(kFileName, OpenFlags::Create, false));
  return TempFile(std::nullopt, std::move(file));
}

namespace {

// What a run's write reports, shared by its callback and the submitter. A back end that writes
// before pwritev returns (the usual case) leaves the write's own completion as the run's; one that
// finishes later has its outcome forwarded to a second completion, which alone reports a short
// count as a failure.
//   stage 0 --write finished--> 1 (outcome stored; the submitter takes it as it finds it)
//   stage 0 --submitter linked run_done--> 2 --write finished--> run_done completed by the callback
// Whichever of the two moves second completes the run.
struct RunWrite {
  explicit RunWrite(int64_t total) : total(total) {}
  const int64_t total;
  CompletionOutcome outcome{0};
  Completion run_done;
  std::atomic<int> stage{0};
};

CompletionOutcome checked_count(const CompletionOutcome& r, int64_t total) {
  if (r.has_value() && *r != total) return std::unexpected(CompletionError(CompletionError::ShortWrite{}));
  return r;
}

}  // namespace

Result<void> WriteBatch::submit_run(File& file, uint64_t offset, BufferList buffers, std::vector<Completion>& out) {
  int64_t total = 0;
  for (const auto& b : buffers) total += int64_t(b->len());
  auto shared = std::make_shared<RunWrite>(total);
  Completion write = Completion::new_write([shared](CompletionOutcome r) {
    shared->outcome = checked_count(r, shared->total);
    if (shared->stage.exchange(1, std::memory_order_acq_rel) == 2) shared->run_done.callback(shared->outcome);
  });
  Completion issued = TRY(file.pwritev(offset, std::move(buffers), std::move(write)));
  if (shared->stage.load(std::memory_order_acquire) == 1) {
    // Written already: the write's completion is the run's, unless the count fell short.
    if (shared->outcome.has_value()) {
      out.push_back(std::move(issued));
    } else {
      Completion failed = Completion::new_write(nullptr);
      failed.callback(shared->outcome);
      out.push_back(std::move(failed));
    }
    return {};
  }
  shared->run_done = Completion::new_write(nullptr);
  Completion run_done = shared->run_done;
  if (shared->stage.exchange(2, std::memory_order_acq_rel) == 1) run_done.callback(shared->outcome);
  out.push_back(std::move(run_done));
  return {};
}

Result<std::vector<Completion>> WriteBatch::submit() && {
  std::vector<Completion> out;
  out.reserve(runs_.size());
  for (Run& run : runs_) TRY(submit_run(*file_, run.offset, std::move(run.buffers), out));
  runs_.clear();
  file_.reset();
  return out;
}

}  // namespace vantu::core
