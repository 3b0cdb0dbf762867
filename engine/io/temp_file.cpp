// Temporary files and write batches. See temp_file.hpp.
#include "engine/io/temp_file.hpp"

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

Result<std::vector<Completion>> WriteBatch::submit() && {
  std::vector<Completion> out;
  out.reserve(runs_.size());
  for (Run& run : runs_) {
    int64_t total = 0;
    for (const auto& b : run.buffers) total += int64_t(b->len());
    // The run's completion, finished by the write's: a count other than the run's length is a
    // short write, reported as a failure rather than taken for success.
    Completion run_done = Completion::new_write(nullptr);
    Completion write = Completion::new_write([run_done, total](CompletionOutcome r) {
      if (r.has_value() && *r != total) run_done.callback(std::unexpected(CompletionError(CompletionError::ShortWrite{})));
      else run_done.callback(r);
    });
    TRY(file_->pwritev(run.offset, std::move(run.buffers), std::move(write)));
    out.push_back(std::move(run_done));
  }
  runs_.clear();
  file_.reset();
  return out;
}

}  // namespace vantu::core
