// Tests: Command dispatch, module-operation grants, listener ownership and the IPC caller check.
#include "app/shell/ipc.hpp"

#include <gtest/gtest.h>

namespace veldorn::shell {
namespace {

struct FakeHost : ShellHost {
  std::vector<std::string> log;
  CommandResult close_window(const std::string& label) override {
    log.push_back("close " + label);
    return Json(nullptr);
  }
  CommandResult open_url(const std::string& url) override {
    log.push_back("open " + url);
    return Json(nullptr);
  }
  void emit(const std::string& event, const Json& payload) override { log.push_back("emit " + event + " " + payload.dump()); }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    log.push_back("emit_to " + label + " " + event + " " + payload.dump());
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* op : {"event:listen", "event:unlisten", "event:emit", "event:emit_to", "window:close", "opener:open_url"})
      acl.allowed[op].push_back({ExecutionContext::Local, {"connection-manager", "database-*", "main", "settings"}, {}});
    acl.opener_allowed_urls = {"mailto:*", "tel:*", "http://*", "https://*"};
    dispatcher.set_host(&host);
    dispatcher.register_command("echo", [](const CallContext& ctx, const Json& args) -> CommandResult {
      return Json{{"label", ctx.window_label}, {"args", args}};
    });
    dispatcher.register_command("fail", [](const CallContext&, const Json&) -> CommandResult {
      return std::unexpected(Json{{"code", "invalid-input"}, {"message", "no"}});
    });
  }
  AccessControl acl;
  FakeHost host;
  Dispatcher dispatcher{acl};
};

TEST_F(DispatcherTest, ApplicationCommandsAreUncheckedForEveryLabel) {
  for (const char* label : {"connection-manager", "settings", "database-1", "anything-else"}) {
    auto r = dispatcher.invoke({label}, "echo", R"({"a":1})");
    ASSERT_TRUE(r.has_value()) << label;
    EXPECT_EQ(*r, (Json{{"label", label}, {"args", {{"a", 1}}}}));
  }
  EXPECT_EQ(dispatcher.invoke({"x"}, "echo", "").value()["args"], Json::object());
  EXPECT_EQ(dispatcher.invoke({"x"}, "fail", "{}").error(), (Json{{"code", "invalid-input"}, {"message", "no"}}));
  EXPECT_EQ(dispatcher.invoke({"x"}, "missing", "{}").error(), Json("Command missing not found"));
  EXPECT_EQ(dispatcher.invoke({"x"}, "echo", "[1]").error(),
            Json("invalid args for command `echo`: the arguments are not a JSON object"));
  EXPECT_EQ(dispatcher.invoke({"x"}, "echo", "{bad").error(),
            Json("invalid args for command `echo`: the arguments are not a JSON object"));
}

// What a page receives: the answer's text in the envelope, alike for commands answering documents
// and commands writing text, and the same refusals for both.
TEST_F(DispatcherTest, AnswersReachThePageAsText) {
  dispatcher.register_task_text_command("page", [](const CallContext& ctx, const Json& args) -> TextResult {
    if (args.contains("refuse")) return std::unexpected(Json("refused"));
    if (args.contains("throw")) throw std::runtime_error("boom");
    return R"({"label":")" + ctx.window_label + R"(","rows":[1,2.5,"x"]})";
  });
  dispatcher.set_caller_check([](std::string_view name, const std::string& label, const Json&) -> std::optional<Json> {
    if (label == "blocked") return Json(std::string(name) + " blocked");
    return std::nullopt;
  });
  EXPECT_TRUE(dispatcher.is_task_command("page"));
  const Json page = {{"label", "w"}, {"rows", {1, 2.5, "x"}}};
  struct Case {
    const char* name;
    const char* label;
    const char* body;
    const char* text;  // the page's answer body
  } cases[] = {
      {"page", "w", "{}", R"({"ok":true,"value":{"label":"w","rows":[1,2.5,"x"]}})"},
      {"echo", "w", R"({"a":"\u0001"})", R"({"ok":true,"value":{"args":{"a":"\u0001"},"label":"w"}})"},
      {"page", "w", R"({"refuse":1})", R"({"error":"refused","ok":false})"},
      {"page", "w", R"({"throw":1})", R"({"error":"command page failed: boom","ok":false})"},
      {"page", "blocked", "{}", R"({"error":"page blocked","ok":false})"},
      {"page", "w", "[1]", R"({"error":"invalid args for command `page`: the arguments are not a JSON object","ok":false})"},
      {"fail", "w", "{}", R"({"error":{"code":"invalid-input","message":"no"},"ok":false})"},
      {"event:listen", "nowhere", R"({"event":"e"})", R"({"error":"event:listen not allowed on window \"nowhere\"","ok":false})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipc_answer_text(dispatcher.invoke_text({c.label}, c.name, c.body)), c.text) << c.name << " " << c.body;
    // The document form of the same call reads the same.
    const CommandResult doc = dispatcher.invoke({c.label}, c.name, c.body);
    const Json envelope = doc ? Json{{"ok", true}, {"value", *doc}} : Json{{"ok", false}, {"error", doc.error()}};
    EXPECT_EQ(envelope.dump(), c.text) << c.name << " " << c.body;
  }
  EXPECT_EQ(dispatcher.invoke({"w"}, "page", "{}").value(), page);
}

TEST_F(DispatcherTest, ModuleOperationsNeedAGrantForTheWindow) {
  EXPECT_TRUE(dispatcher.invoke({"database-1700000000000"}, "event:listen", R"({"event":"e"})").has_value());
  EXPECT_EQ(dispatcher.invoke({"stranger"}, "event:listen", R"({"event":"e"})").error(),
            Json("event:listen not allowed on window \"stranger\""));
  for (const char* op : {"window:hide", "window:set_size", "window:create", "dialog:open", "updater:check"})
    EXPECT_FALSE(dispatcher.invoke({"settings"}, op, "{}").has_value()) << op;
  EXPECT_TRUE(host.log.empty());
  ASSERT_TRUE(dispatcher.invoke({"settings"}, "window:close", "{}").has_value());
  EXPECT_EQ(host.log, std::vector<std::string>{"close settings"});
}

TEST_F(DispatcherTest, OpenerAcceptsOnlyItsUrlScope) {
  for (const char* url : {"https://example.org/a", "http://x", "mailto:a@b.c", "tel:123"})
    EXPECT_TRUE(dispatcher.invoke_json({"settings"}, "opener:open_url", {{"url", url}}).has_value()) << url;
  for (const char* url : {"file:///etc/passwd", "app://localhost/", "javascript:alert(1)"})
    EXPECT_EQ(dispatcher.invoke_json({"settings"}, "opener:open_url", {{"url", url}}).error(),
              Json(std::string("Not allowed to open url ") + url));
  EXPECT_EQ(host.log.size(), 4u);
  EXPECT_EQ(dispatcher.invoke_json({"settings"}, "opener:open_url", Json::object()).error(),
            Json("invalid args `url` for command `opener:open_url`: command opener:open_url missing required key url"));
}

TEST_F(DispatcherTest, ListenersBelongToTheirWindow) {
  auto a = dispatcher.invoke({"settings"}, "event:listen", R"({"event":"settings-theme-changed"})").value().get<uint64_t>();
  auto b = dispatcher.invoke({"settings"}, "event:listen", R"({"event":"other"})").value().get<uint64_t>();
  auto c = dispatcher.invoke({"main"}, "event:listen", R"({"event":"settings-theme-changed"})").value().get<uint64_t>();
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  auto& l = dispatcher.listeners();
  EXPECT_EQ(l.ids("settings", "settings-theme-changed"), std::vector<uint64_t>{a});
  EXPECT_EQ(l.ids("main", "settings-theme-changed"), std::vector<uint64_t>{c});
  // Another window cannot remove a listener it does not own.
  ASSERT_TRUE(dispatcher.invoke({"main"}, "event:unlisten", "{\"id\":" + std::to_string(a) + "}").has_value());
  EXPECT_EQ(l.ids("settings", "settings-theme-changed"), std::vector<uint64_t>{a});
  ASSERT_TRUE(dispatcher.invoke({"settings"}, "event:unlisten", "{\"id\":" + std::to_string(a) + "}").has_value());
  EXPECT_TRUE(l.ids("settings", "settings-theme-changed").empty());
  l.forget_window("main");
  EXPECT_TRUE(l.ids("main", "settings-theme-changed").empty());
  EXPECT_EQ(l.ids("settings", "other"), std::vector<uint64_t>{b});
}

// A page cannot grow the listener record without bound: past the cap a registration is refused,
// the window's other listeners stay, another window is unaffected, and freeing one makes room again.
TEST_F(DispatcherTest, ListenersPerWindowAreCapped) {
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < kMaxListenersPerWindow; ++i) {
    auto r = dispatcher.invoke({"settings"}, "event:listen", R"({"event":"e"})");
    ASSERT_TRUE(r.has_value()) << i;
    ids.push_back(r->get<uint64_t>());
  }
  for (int again = 0; again < 3; ++again)
    EXPECT_EQ(dispatcher.invoke({"settings"}, "event:listen", R"({"event":"e"})").error(),
              Json("event:listen refused: window \"settings\" already holds " + std::to_string(kMaxListenersPerWindow) +
                   " listeners"));
  EXPECT_EQ(dispatcher.listeners().ids("settings", "e"), ids);
  EXPECT_TRUE(dispatcher.invoke({"main"}, "event:listen", R"({"event":"e"})").has_value());
  ASSERT_TRUE(dispatcher.invoke({"settings"}, "event:unlisten", "{\"id\":" + std::to_string(ids[7]) + "}").has_value());
  EXPECT_TRUE(dispatcher.invoke({"settings"}, "event:listen", R"({"event":"e"})").has_value());
  EXPECT_FALSE(dispatcher.invoke({"settings"}, "event:listen", R"({"event":"e"})").has_value());
  // A window whose page is reloaded starts with an empty record.
  dispatcher.listeners().forget_window("settings");
  EXPECT_TRUE(dispatcher.invoke({"settings"}, "event:listen", R"({"event":"e"})").has_value());
}

// A page's body is bounded before it is parsed: deep nesting and huge bodies are refused, never run.
TEST_F(DispatcherTest, HostileBodiesAreRefusedBeforeParsing) {
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  std::string deep_arg = "{\"zoomPercent\":" + deep + "}";
  std::string deep_payload = R"({"event":"settings-theme-changed","payload":)" + deep + "}";
  std::string huge = R"({"a":")" + std::string(kMaxBodyBytes, 'x') + R"("})";
  struct Case {
    const char* op;
    const std::string& body;
    std::string_view reason;
  } cases[] = {
      {"echo", deep_arg, "nested deeper than"},
      {"event:unlisten", R"({"id":)" + deep + "}", "nested deeper than"},
      {"event:emit", deep_payload, "nested deeper than"},
      {"echo", huge, "longer than"},
      {"event:emit", huge, "longer than"},
  };
  for (const Case& c : cases) {
    auto r = dispatcher.invoke({"settings"}, c.op, c.body);
    ASSERT_FALSE(r.has_value()) << c.op;
    std::string text = r.error().get<std::string>();
    EXPECT_TRUE(text.starts_with("invalid args for command `" + std::string(c.op) + "`: ")) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  // The same limits hold for arguments handed over already parsed.
  Json nested = Json::array();
  for (int i = 0; i < 1000; ++i) nested = Json::array({std::move(nested)});
  EXPECT_FALSE(dispatcher.invoke_json({"settings"}, "echo", {{"a", nested}}).has_value());
  EXPECT_TRUE(host.log.empty());
  // Nesting within the limits is fine.
  EXPECT_TRUE(dispatcher.invoke({"settings"}, "echo", R"({"a":[[[[1]]]]})").has_value());
}

// Pages cannot speak for the back end: only the events granted to pages may be emitted.
TEST_F(DispatcherTest, PagesEmitOnlyTheirOwnEvents) {
  for (const char* op : {"event:emit", "event:emit_to"})
    for (const char* event : {"settings-theme-changed", "update-status-changed", "blob-media-window-resumed"}) {
      Json args = {{"event", event}, {"payload", {{"theme", "dark"}}}, {"target", "settings"}};
      EXPECT_EQ(dispatcher.invoke_json({"settings"}, op, args).error(),
                Json(std::string("the event ") + event + " cannot be sent from a page"));
    }
  EXPECT_TRUE(host.log.empty());
  dispatcher.set_page_events({"page-note"});
  EXPECT_TRUE(dispatcher.invoke({"settings"}, "event:emit", R"({"event":"page-note","payload":1})").has_value());
  EXPECT_EQ(host.log, std::vector<std::string>{"emit page-note 1"});
  std::string big = R"({"event":"page-note","payload":")" + std::string(kMaxEventPayloadBytes, 'x') + R"("})";
  EXPECT_EQ(dispatcher.invoke({"settings"}, "event:emit", big).error(),
            Json("invalid args `payload` for command `event:emit`: the payload is longer than 65536 bytes"));
  EXPECT_FALSE(dispatcher.invoke({"settings"}, "event:emit", R"({"event":"page note"})").has_value());
  EXPECT_EQ(host.log.size(), 1u);
}

TEST(IpcCaller, OnlyTheProgramsOwnPagesMayCall) {
  struct Case {
    std::string_view page;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"app://localhost/index.html?view=settings", nullptr, true},
      {"app://localhost/index.html", "app://localhost", true},
      {"app://localhost/", "app://localhost", true},
      {"app://localhost/index.html", "http://evil.example", false},
      {"app://localhost/index.html", "null", false},
      {"app://localhost.evil.example/index.html", nullptr, false},
      {"app://localhost", nullptr, false},
      {"http://foreign.example/", nullptr, false},
      {"http://foreign.example/", "app://localhost", false},
      {"about:blank", nullptr, false},
      {"", nullptr, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ipc_caller_allowed(c.page, c.origin, "app://localhost"), c.allowed) << c.page << " " << (c.origin ?: "-");
  EXPECT_FALSE(ipc_caller_allowed("app://localhost/x", nullptr, ""));
}

TEST(ReadArg, NamesCommandAndKey) {
  Json args = {{"n", "text"}};
  EXPECT_EQ(read_arg<std::string>(args, "cmd", "n").value(), "text");
  EXPECT_EQ(read_arg<int>(args, "cmd", "m").error(),
            Json("invalid args `m` for command `cmd`: command cmd missing required key m"));
  Json numbers = {{"f", 100.5}, {"neg", -1}, {"big", 1e300}, {"ok", 125}, {"huge", 18446744073709551615ull}};
  EXPECT_EQ(read_arg<int64_t>(numbers, "cmd", "ok").value(), 125);
  EXPECT_EQ(read_arg<int64_t>(numbers, "cmd", "f").error(),
            Json("invalid args `f` for command `cmd`: expected a whole number in range, found 100.5"));
  EXPECT_FALSE(read_arg<int64_t>(numbers, "cmd", "big").has_value());
  EXPECT_FALSE(read_arg<int64_t>(numbers, "cmd", "huge").has_value());
  EXPECT_FALSE(read_arg<uint64_t>(numbers, "cmd", "neg").has_value());
  EXPECT_EQ(read_arg<uint64_t>(numbers, "cmd", "huge").value(), 18446744073709551615ull);
  EXPECT_EQ(read_arg<int8_t>(numbers, "cmd", "neg").value(), -1);
  auto wrong = read_arg<int>(args, "cmd", "n");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().get<std::string>().starts_with("invalid args `n` for command `cmd`: "));
}

}  // namespace
}  // namespace veldorn::shell
