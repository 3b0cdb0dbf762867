// Tests: The embedded assets, the configuration record against the base text, and the access-control data.
#include "app/context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "app/shell/csp.hpp"

namespace veldorn {
namespace {

std::string sha256_hash_text(const std::vector<uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

TEST(EmbeddedAssets, EveryFileDecodesAndEveryScriptHasItsHash) {
  shell::AssetSet assets = make_asset_set();
  ASSERT_TRUE(assets.contains("/index.html"));
  std::set<std::string> expected_hashes;
  size_t scripts = 0;
  for (const shell::AssetEntry& e : assets.entries()) {
    EXPECT_TRUE(e.key.starts_with("/")) << e.key;
    auto bytes = assets.get(e.key);
    ASSERT_TRUE(bytes.has_value() && bytes->has_value()) << e.key;
    EXPECT_FALSE((*bytes)->empty()) << e.key;
    if (e.key.ends_with(".js")) {
      ++scripts;
      expected_hashes.insert(sha256_hash_text(**bytes));
    }
    if (e.key != "/index.html") {
      EXPECT_TRUE(std::regex_match(std::string(e.key), std::regex(R"(/assets/[^/]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)"))) << e.key;
    }
  }
  EXPECT_GE(scripts, 1u);
  std::set<std::string> actual;
  for (const shell::CspHash& h : assets.hashes()) {
    EXPECT_EQ(h.kind, shell::CspHashKind::Script);
    EXPECT_EQ(h.text.size(), 53u);
    actual.insert(h.text);
  }
  EXPECT_EQ(actual, expected_hashes);
  EXPECT_EQ(assets.csp_hashes("/index.html").size(), assets.hashes().size());
}

TEST(EmbeddedAssets, PageNamesOnlyEmbeddedFilesAndHasNoInlineScript) {
  shell::AssetSet assets = make_asset_set();
  auto page = **assets.get("/index.html");
  std::string html(page.begin(), page.end());
  EXPECT_NE(html.find("<title>Vantu Client</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  std::regex ref(R"((src|href)="([^"]+)\")");
  size_t refs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(assets.contains((*it)[2].str())) << (*it)[2].str();
    ++refs;
  }
  EXPECT_EQ(refs, 3u);  // module script, style sheet, icon
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<style"), std::string::npos);
}


TEST(StaticConfig, PagePolicyHoldsTheProductionDirectivesAndTheScriptHashes) {
  shell::ShellConfig config = make_config();
  shell::AssetSet assets = make_asset_set();
  std::string header = shell::csp_header(config.csp, assets.csp_hashes("/index.html"));
  EXPECT_EQ(config.csp.size(), 13u);
  EXPECT_EQ(header.find("localhost:1420"), std::string::npos);
  EXPECT_EQ(header.find("nonce"), std::string::npos);
  std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  for (const shell::CspHash& h : assets.hashes()) script_src += " " + h.text;
  EXPECT_NE(header.find(script_src + ";"), std::string::npos) << header;
  EXPECT_NE(header.find("; style-src 'self' 'unsafe-inline'; "), std::string::npos);
  EXPECT_NE(header.find("; connect-src ipc: http://ipc.localhost; "), std::string::npos);
}

TEST(StaticConfig, RecordAgreesWithTheBaseText) {
  shell::ShellConfig config = make_config();
  auto doc = nlohmann::json::parse(base_config_text());
  EXPECT_EQ(doc["productName"], config.product_name);
  EXPECT_EQ(doc["version"], config.version);
  EXPECT_EQ(doc["identifier"], config.identifier);
  EXPECT_EQ(doc["build"]["devUrl"].get<std::string>() + "/", config.dev_url);
  EXPECT_EQ(doc["build"]["frontendDist"], config.frontend_dist);
  EXPECT_EQ(doc["app"]["windows"], nlohmann::json::array());
  EXPECT_FALSE(doc.contains("plugins"));
  auto same = [](const nlohmann::json& text, const shell::CspPolicy& policy) {
    EXPECT_EQ(text.size(), policy.size());
    for (const shell::CspDirective& d : policy) EXPECT_EQ(text.at(d.name), d.sources) << d.name;
  };
  same(doc["app"]["security"]["csp"], config.csp);
  same(doc["app"]["security"]["devCsp"], config.dev_csp);
  EXPECT_EQ(doc["app"]["security"]["assetProtocol"]["scope"][0], config.asset_protocol_scope[0]);
  EXPECT_EQ(doc["bundle"]["icon"].get<std::vector<std::string>>(), config.bundle_icons);
  EXPECT_TRUE(has_updater_plugin_config(config));
  EXPECT_EQ(config.plugins.at("updater").size(), 2u);
  EXPECT_TRUE(config.plugins.at("updater")["endpoints"][0].get<std::string>().ends_with("/vel-dorn/stable/latest.json"));
}

TEST(StaticConfig, UpdaterSectionMustBeAnObject) {
  shell::ShellConfig config = make_config();
  config.plugins["updater"] = "on";
  EXPECT_FALSE(has_updater_plugin_config(config));
  config.plugins.erase("updater");
  EXPECT_FALSE(has_updater_plugin_config(config));
}

TEST(StaticConfig, IdentityFallsBackPerKey) {
  std::string id(app_identifier());
  struct Case {
    std::string text;
    std::string name, version, identifier;
  } cases[] = {
      {"not json", "Vel Dorn", "0.6.0", id},
      {R"({"productName":"X","version":7,"identifier":"a.b"})", "X", "0.6.0", "a.b"},
      {R"({"version":"1.2.3"})", "Vel Dorn", "1.2.3", id},
      {"[1,2]", "Vel Dorn", "0.6.0", id},
      {std::string(base_config_text()), "Vel Dorn", "0.6.0", id},
  };
  for (const Case& c : cases) {
    AppIdentity got = read_app_identity(c.text);
    EXPECT_EQ(got.product_name, c.name) << c.text;
    EXPECT_EQ(got.version, c.version) << c.text;
    EXPECT_EQ(got.identifier, c.identifier) << c.text;
  }
}

TEST(StaticConfig, ContextAndPackageInformation) {
  auto ctx = make_static_context(make_asset_set());
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(ctx->package.name, "Vel Dorn");
  EXPECT_EQ(ctx->package.package_name, "vel-dorn");
  EXPECT_EQ(ctx->package.version.major, 0u);
  EXPECT_EQ(ctx->package.version.minor, 6u);
  EXPECT_EQ(ctx->package.version.patch, 0u);
  EXPECT_EQ(ctx->package.description, "Native desktop database client for Vantu Database.");
  EXPECT_FALSE(ctx->app_icon.has_value());
  ASSERT_TRUE(ctx->default_window_icon.has_value());
  EXPECT_EQ(ctx->default_window_icon->width, 32u);
  EXPECT_EQ(ctx->default_window_icon->height, 32u);
  EXPECT_EQ(ctx->default_window_icon->rgba.size(), 4096u);
  // The logo's amber square is opaque in the middle.
  const uint8_t* middle = ctx->default_window_icon->rgba.data() + (16 * 32 + 2) * 4;
  EXPECT_EQ(middle[3], 255);
  EXPECT_GT(middle[0], middle[2]);
  EXPECT_FALSE(shell::parse_semver("0.6").has_value());
  EXPECT_FALSE(shell::parse_semver("0.6.0-beta").has_value());
  EXPECT_FALSE(shell::parse_semver("01.6.0").has_value());
}

TEST(AccessControlData, GrantsToTheFourLabelPatterns) {
  shell::AccessControl acl = make_access_control();
  EXPECT_EQ(acl.allowed.size(), 95u);
  EXPECT_TRUE(acl.denied.empty());
  std::map<std::string, int> per_module;
  for (const auto& [op, grants] : acl.allowed) {
    per_module[op.substr(0, op.find(':'))]++;
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].windows, (std::vector<std::string>{"connection-manager", "database-*", "main", "settings"}));
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                     {"opener", 2}, {"path", 8}, {"resources", 1}, {"tray", 12},
                                                     {"webview", 4}, {"window", 29}}));
  for (const char* label : {"connection-manager", "settings", "main", "database-0b5c", "database-1700000000000"}) {
    EXPECT_TRUE(acl.allows("event:listen", label)) << label;
    EXPECT_TRUE(acl.allows("window:close", label)) << label;
  }
  EXPECT_FALSE(acl.allows("event:listen", "stranger"));
  for (const char* op : {"window:hide", "window:show", "window:set_size", "window:create", "window:destroy",
                         "window:set_position", "dialog:open", "dialog:save", "dialog:message", "dialog:ask",
                         "dialog:confirm", "updater:check", "updater:download", "updater:install", "opener:open_path"})
    EXPECT_FALSE(acl.allows(op, "settings")) << op;
  EXPECT_TRUE(acl.opener_allows("https://example.org"));
  EXPECT_TRUE(acl.opener_allows("mailto:x@y.z"));
  EXPECT_FALSE(acl.opener_allows("file:///etc/passwd"));
}

}  // namespace
}  // namespace veldorn
