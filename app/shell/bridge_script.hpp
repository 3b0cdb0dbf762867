// The page side of the IPC bridge: a script the shell injects into every page before the page's own
// scripts run. It defines window.__VELDORN__ with invoke(command, args), listen(event, handler),
// unlisten(event, id), the window label, and the hook through which the back end delivers events.
//
// The script is the same for the desktop windows and the test host; only its settings differ.
// Constant text; no state.
#pragma once

#include <string>
#include <string_view>

namespace veldorn::shell {

struct BridgeSettings {
  std::string ipc_base;         // URL that command names are appended to, e.g. "ipc://localhost/"
  std::string label;            // the window's label
  bool send_label = false;      // send the label as the query value "window" (test host only)
  std::string poll_url;         // when not empty, events are fetched from here (test host only)
  std::string window_key;       // sent as the query value "key" with the label (test host only)
};

// The script text with its settings filled in.
std::string bridge_script(const BridgeSettings& settings);

}  // namespace veldorn::shell
