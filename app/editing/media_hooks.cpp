// The media service's hooks in table editing (see media_hooks.hpp).
#include "app/editing/media_hooks.hpp"

#include <mutex>

namespace veldorn::editing {

namespace {

std::mutex g_mutex;
FileTokenResolver g_resolver;
TableChangeNotice g_table_changed;
FileTokenDescriber g_describer;

bool has_file_tokens(const database::table::ApplyCellUpdatesRequest& request) {
  return std::ranges::any_of(request.updates, [](const auto& u) {
    return std::holds_alternative<database::table::BlobMediaFileTokenSourceDto>(u.new_value.value);
  });
}

}  // namespace

void set_media_hooks(FileTokenResolver resolver, TableChangeNotice table_changed) {
  std::lock_guard lock(g_mutex);
  g_resolver = std::move(resolver);
  g_table_changed = std::move(table_changed);
}

void set_media_preview_hook(FileTokenDescriber describer) {
  std::lock_guard lock(g_mutex);
  g_describer = std::move(describer);
}

BackendResult<ResolvedApplyCellUpdatesRequest> resolve_for_preview(database::table::ApplyCellUpdatesRequest request) {
  FileTokenDescriber describer;
  {
    std::lock_guard lock(g_mutex);
    describer = g_describer;
  }
  if (has_file_tokens(request) && describer) return describer(std::move(request));
  return resolve_literal_cell_updates(std::move(request));
}

BackendResult<FileTokenResolution> resolve_for_apply(database::table::ApplyCellUpdatesRequest request) {
  const bool has_tokens = has_file_tokens(request);
  FileTokenResolver resolver;
  {
    std::lock_guard lock(g_mutex);
    resolver = g_resolver;
  }
  if (has_tokens && resolver) return resolver(std::move(request));
  auto literal = resolve_literal_cell_updates(std::move(request));
  if (!literal) return std::unexpected(std::move(literal).error());
  return FileTokenResolution{std::move(*literal), [](bool) {}};
}

void notify_table_changed(const std::string& session_id, const TableRef& former) {
  TableChangeNotice notice;
  {
    std::lock_guard lock(g_mutex);
    notice = g_table_changed;
  }
  if (notice) notice(session_id, former);
}

}  // namespace veldorn::editing
