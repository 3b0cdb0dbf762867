// The media service's part in applying staged edits: file tokens of a batch are resolved by the
// service into the chosen files' bytes before the write; once the write has ended the tokens are
// consumed and the media of the written cells forgotten (write done), or the tokens released for a
// later apply (anything failed). The SQL preview and validation see the files' descriptions. A
// table renamed or dropped forgets that table's media.
// Installed once at start, before the first command runs.
#pragma once

#include "app/media/service.hpp"

namespace veldorn::media {

void install_editing_hooks(BlobMediaService service);

}  // namespace veldorn::media
