// The secret service keyring (libsecret) against a fake secret service of our own on a private
// session bus: items stored, found, replaced and removed by key; the service's failures reported
// as errors; and the secret store's ordering of keyring work around app.db transactions over the
// real D-Bus path. The user's own keyring is never reached: the test starts its own bus and sets
// DBUS_SESSION_BUS_ADDRESS before libsecret first connects.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "app/persistence/keyring.hpp"
#include "app/persistence/secret_store.hpp"
#include "app/persistence/test_support.hpp"

#ifndef VELDORN_SYSTEM_PYTHON
#define VELDORN_SYSTEM_PYTHON "/usr/bin/python3"
#endif
#ifndef VELDORN_FAKE_SECRET_SERVICE
#error "VELDORN_FAKE_SECRET_SERVICE must name the fake service script"
#endif

namespace veldorn::persistence {
namespace {

using namespace testing;

// Starts `argv` with its standard output on a pipe; returns the pid and the read end.
std::pair<pid_t, FILE*> start(std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) return {-1, nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  return {pid, fdopen(out[0], "r")};
}

std::string read_line(FILE* f) {
  char buf[1024];
  if (f == nullptr || fgets(buf, sizeof buf, f) == nullptr) return "";
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct PrivateBus : ::testing::Environment {
  pid_t bus = -1, service = -1;
  bool ready = false;
  FILE* bus_out = nullptr;
  FILE* service_out = nullptr;
  void SetUp() override {
    std::tie(bus, bus_out) = start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
    const std::string address = read_line(bus_out);
    if (address.empty()) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    std::tie(service, service_out) = start({VELDORN_SYSTEM_PYTHON, VELDORN_FAKE_SECRET_SERVICE});
    ready = read_line(service_out) == "ready";
  }
  void TearDown() override {
    for (pid_t pid : {service, bus})
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    for (FILE* f : {service_out, bus_out})
      if (f) fclose(f);
  }
};

PrivateBus* const g_bus = static_cast<PrivateBus*>(::testing::AddGlobalTestEnvironment(new PrivateBus));

// A call of the fake service's test interface; the reply, or nullptr.
GVariant* control(const char* method, GVariant* args) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "dev.veldorn.FakeSecrets", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

void fail_with(const std::string& message) {
  GVariant* r = control("SetFailure", g_variant_new("(s)", message.c_str()));
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
}

// Every item the service holds, as "key/kind=secret", sorted.
std::vector<std::string> items() {
  std::vector<std::string> out;
  GVariant* r = control("Dump", nullptr);
  if (r == nullptr) return {"<no answer>"};
  GVariantIter* list = nullptr;
  g_variant_get(r, "(a(a{ss}s))", &list);
  GVariant* attributes = nullptr;
  const char* secret = nullptr;
  while (g_variant_iter_next(list, "(@a{ss}&s)", &attributes, &secret)) {
    const char *key = "", *kind = "";
    g_variant_lookup(attributes, "key", "&s", &key);
    g_variant_lookup(attributes, "kind", "&s", &kind);
    out.push_back(std::string(key) + "/" + kind + "=" + secret);
    g_variant_unref(attributes);
  }
  g_variant_iter_free(list);
  g_variant_unref(r);
  std::sort(out.begin(), out.end());
  return out;
}

// Every test starts with a running fake service (its absence is a failure, never a skip), no
// failure set and none of the test keys stored.
struct Clean {
  Clean() {
    EXPECT_TRUE(g_bus->ready) << "the fake secret service did not start (needs dbus-daemon, python3-dbus, python3-gi)";
    fail_with("");
    auto keyring = secret_service_keyring();
    for (const char* key : {"a", "b", "ref", "kept", "new"}) (void)keyring->remove(key);
  }
  ~Clean() { fail_with(""); }
};

using Strings = std::vector<std::string>;

// "ok" or the error's text.
std::string done(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }

// A lookup as text: the value, "<none>", or "error: ...".
std::string found(const std::string& key) {
  auto r = secret_service_keyring()->lookup(key);
  if (!r) return "error: " + r.error();
  return r->value_or("<none>");
}

TEST(SecretServiceKeyring, StoresFindsReplacesAndRemovesByKey) {
  Clean clean;
  auto keyring = secret_service_keyring();
  EXPECT_EQ(found("a"), "<none>");
  ASSERT_EQ(done(keyring->store("a", "remote-auth-token", "tok")), "ok");
  ASSERT_EQ(done(keyring->store("b", "local-database-encryption-key", "00ff")), "ok");
  EXPECT_EQ(items(), (Strings{"a/remote-auth-token=tok", "b/local-database-encryption-key=00ff"}));
  EXPECT_EQ(found("a"), "tok");
  // Another kind under the same key replaces the item: one item per key.
  ASSERT_EQ(done(keyring->store("a", "local-database-encryption-key", "11aa")), "ok");
  EXPECT_EQ(items(), (Strings{"a/local-database-encryption-key=11aa", "b/local-database-encryption-key=00ff"}));
  EXPECT_EQ(found("a"), "11aa");
  ASSERT_EQ(done(keyring->remove("a")), "ok");
  ASSERT_EQ(done(keyring->remove("a")), "ok");
  EXPECT_EQ(found("a"), "<none>");
  EXPECT_EQ(items(), Strings{"b/local-database-encryption-key=00ff"});
}

TEST(SecretServiceKeyring, FailuresOfTheServiceAreErrors) {
  Clean clean;
  auto keyring = secret_service_keyring();
  ASSERT_EQ(done(keyring->store("a", "remote-auth-token", "tok")), "ok");
  fail_with("the collection is locked");
  auto stored = keyring->store("b", "remote-auth-token", "x");
  auto looked_up = keyring->lookup("a");
  auto removed = keyring->remove("a");
  for (const std::string& error :
       {stored ? "" : stored.error(), looked_up ? "" : looked_up.error(), removed ? "" : removed.error()})
    EXPECT_NE(error.find("the collection is locked"), std::string::npos) << "'" << error << "'";
  fail_with("");
  EXPECT_EQ(items(), Strings{"a/remote-auth-token=tok"});
}

// A desktop without a secret service: the failure says so and what to do, instead of the bus's
// own text about a program it could not start; the service's refusals keep their text.
TEST(SecretServiceKeyring, UnreachableServiceIsNamedAsSuch) {
  const std::string unavailable =
      "The system keyring is not available, so the encryption key cannot be stored or read. Start a Secret Service "
      "keyring for this desktop session (such as GNOME Keyring or KeePassXC) and try again.";
  struct Case {
    GQuark domain;
    int code;
    const char* message;
    std::string want;
  } cases[] = {
      {G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT, "Failed to execute child process \"dbus-launch\"", unavailable},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "The name org.freedesktop.secrets was not provided", unavailable},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Could not connect: No such file or directory", unavailable},
      {G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "the collection is locked", "the collection is locked"},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled", "Operation was cancelled"},
  };
  for (const Case& c : cases) {
    GError* e = g_error_new_literal(c.domain, c.code, c.message);
    EXPECT_EQ(keyring_failure_text(e), c.want) << c.message;
    g_error_free(e);
  }
}

// The secret store over app.db and the secret service: keyring work follows the transaction.
TEST(SecretServiceKeyring, SecretStoreOrdering) {
  Clean clean;
  FreshDb f;
  auto conn = f.connect();
  SecretStore secrets(conn, secret_service_keyring());
  auto rows = [&] { return rows_of(f.connect(), "SELECT key FROM app_secrets ORDER BY key"); };

  // A failing service leaves app.db untouched.
  fail_with("the collection is locked");
  auto refused = block_on(secrets.put_secret("ref", kLocalDatabaseEncryptionKey, "00ff"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PersistenceError::Kind::SecretService);
  EXPECT_TRUE(rows().empty());
  fail_with("");

  // A removal waits for COMMIT; a rollback puts back what the transaction wrote.
  ok(block_on(secrets.put_secret("kept", kLocalDatabaseEncryptionKey, "old")));
  ok(block_on(conn.begin_immediate()));
  ok(block_on(secrets.delete_secret("kept")));
  ok(block_on(secrets.put_secret("new", kLocalDatabaseEncryptionKey, "11aa")));
  EXPECT_EQ(items(), (Strings{"kept/local-database-encryption-key=old", "new/local-database-encryption-key=11aa"}));
  block_on(conn.rollback());
  EXPECT_EQ(items(), Strings{"kept/local-database-encryption-key=old"});
  EXPECT_EQ(rows(), Strings{"Text(\"kept\")"});

  ok(block_on(conn.begin_immediate()));
  ok(block_on(secrets.delete_secret("kept")));
  EXPECT_EQ(items(), Strings{"kept/local-database-encryption-key=old"});
  ok(block_on(conn.commit()));
  EXPECT_EQ(items(), Strings{});
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace veldorn::persistence
