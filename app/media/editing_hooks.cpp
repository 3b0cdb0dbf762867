// The media service's hooks in table editing (see editing_hooks.hpp).
#include "app/media/editing_hooks.hpp"

#include "app/editing/media_hooks.hpp"

namespace veldorn::media {

void install_editing_hooks(BlobMediaService service) {
  editing::set_media_hooks(
      [service](database::table::ApplyCellUpdatesRequest request) -> sessions::BackendResult<editing::FileTokenResolution> {
        const std::string session_id = request.session_id;
        auto resolved = service.resolve_updates_for_apply(std::move(request));
        if (!resolved) {
          service.unreserve_replacements(resolved.error().tokens);
          return std::unexpected(std::move(resolved.error().error));
        }
        // The resolved bytes stay counted against the process-wide cap until the write has ended.
        auto finish = [service, session_id, tokens = resolved->tokens, locators = resolved->locators,
                       held = std::move(resolved->held_bytes)](bool written) mutable {
          if (written) {
            service.consume_replacements(tokens);
            service.invalidate_locators(session_id, locators);
          } else {
            service.unreserve_replacements(tokens);
          }
          held.reset();
        };
        return editing::FileTokenResolution{std::move(resolved->request), std::move(finish)};
      },
      [service](const std::string& session_id, const database::table::TableRef& former) {
        service.invalidate_table(session_id, former);
      });
  editing::set_media_preview_hook(
      [service](database::table::ApplyCellUpdatesRequest request) { return service.resolve_updates_for_preview(std::move(request)); });
}

}  // namespace veldorn::media
