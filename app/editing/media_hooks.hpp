// The BLOB media service's part in table editing, installed by the media service at start: the
// resolution of staged media file tokens into the files' bytes for an apply, with the step that
// consumes or releases the tokens once the write is done; their resolution into the chosen files'
// descriptions for the SQL preview and validation; and the notice that a table was renamed or
// dropped (its media state is then forgotten). Without an installed service a file token is
// refused and a table change notifies nobody.
// The hooks are installed once before the first command runs; calls may come from any thread.
#pragma once

#include <functional>

#include "app/editing/requests.hpp"

namespace veldorn::editing {

struct FileTokenResolution {
  ResolvedApplyCellUpdatesRequest request;
  // Called once the write ended: true consumes the tokens and forgets the media of the written
  // cells, false releases the tokens.
  std::function<void(bool written)> finish;
};

using FileTokenResolver = std::function<BackendResult<FileTokenResolution>(database::table::ApplyCellUpdatesRequest)>;
using TableChangeNotice = std::function<void(const std::string& session_id, const TableRef& former)>;

void set_media_hooks(FileTokenResolver resolver, TableChangeNotice table_changed);

using FileTokenDescriber = std::function<BackendResult<ResolvedApplyCellUpdatesRequest>(database::table::ApplyCellUpdatesRequest)>;
void set_media_preview_hook(FileTokenDescriber describer);

// A batch without file tokens resolves as literals; one with file tokens goes to the installed resolver.
BackendResult<FileTokenResolution> resolve_for_apply(database::table::ApplyCellUpdatesRequest request);
// The same for the preview and the validation: file tokens become the files' descriptions.
BackendResult<ResolvedApplyCellUpdatesRequest> resolve_for_preview(database::table::ApplyCellUpdatesRequest request);
void notify_table_changed(const std::string& session_id, const TableRef& former);

}  // namespace veldorn::editing
