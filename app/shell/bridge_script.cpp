// The injected page-side bridge script.
#include "app/shell/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace veldorn::shell {

namespace {
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.__VELDORN__) return;
  const settings = __SETTINGS__;
  const handlers = new Map();
  const headers = { "Content-Type": "text/plain;charset=UTF-8" };
  const suffix = settings.send_label
    ? "?window=" + encodeURIComponent(settings.label) + (settings.window_key ? "&key=" + encodeURIComponent(settings.window_key) : "")
    : "";
  async function invoke(command, args) {
    const response = await fetch(settings.ipc_base + encodeURIComponent(command) + suffix, {
      method: "POST",
      headers: headers,
      body: JSON.stringify(args === undefined ? {} : args),
    });
    const text = await response.text();
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch (_) {
      throw text || ("IPC call " + command + " failed");
    }
    if (envelope && envelope.ok === true) return envelope.value;
    throw envelope ? envelope.error : ("IPC call " + command + " failed");
  }
  async function listen(event, handler) {
    const id = await invoke("event:listen", { event: event });
    handlers.set(id, { event: event, handler: handler });
    return id;
  }
  async function unlisten(event, id) {
    handlers.delete(id);
    await invoke("event:unlisten", { event: event, id: id });
  }
  function deliver(event, payload, ids) {
    for (const id of ids) {
      const entry = handlers.get(id);
      if (!entry || entry.event !== event) continue;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  if (settings.poll_url) {
    (async function poll() {
      // A failed poll is reported on the console (once until polling works again) and retried
      // with a growing delay, so a host that went away is not hammered.
      let delay = 150;
      let reported = false;
      for (;;) {
        try {
          const r = await fetch(settings.poll_url + suffix, { method: "POST", headers: headers, body: "{}" });
          if (!r.ok) throw new Error("event poll answered " + r.status);
          const list = await r.json();
          if (!Array.isArray(list)) throw new Error("event poll answered no list");
          for (const e of list) deliver(e.event, e.payload, e.ids);
          delay = 150;
          reported = false;
        } catch (e) {
          if (!reported) console.error("event poll failed:", e);
          reported = true;
          delay = Math.min(delay * 2, 5000);
        }
        await new Promise((resolve) => setTimeout(resolve, delay));
      }
    })();
  }
  Object.defineProperty(window, "__VELDORN__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, label: settings.label, deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();
)JS";
}  // namespace

std::string bridge_script(const BridgeSettings& settings) {
  nlohmann::json s = {{"ipc_base", settings.ipc_base},
                      {"label", settings.label},
                      {"send_label", settings.send_label},
                      {"poll_url", settings.poll_url},
                      {"window_key", settings.window_key}};
  std::string text(kScript);
  static constexpr std::string_view marker = "__SETTINGS__";
  text.replace(text.find(marker), marker.size(), s.dump());
  return text;
}

}  // namespace veldorn::shell
