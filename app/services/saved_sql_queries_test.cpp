// The saved SQL query service over a real app.db: the checks and their texts in order, trimming,
// listing order, updates that keep what they do not name, queries found only under their own
// connection, the answer's keys, and the request records' JSON forms.
#include "app/services/saved_sql_queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "app/persistence/test_support.hpp"

namespace veldorn::services {
namespace {

using persistence::block_on;
using persistence::testing::exec;
using persistence::testing::FreshDb;
using persistence::testing::rows_of;

struct Fixture {
  FreshDb f;
  SavedSqlQueryService service{persistence::SavedSqlQueryStore(f.connect()), persistence::ConnectionStore(f.connect())};
  std::string a, b;  // two saved connections
  Fixture() {
    persistence::ConnectionStore connections(f.connect());
    for (std::string* id : {&a, &b}) {
      *id = *block_on(connections.new_connection_id());
      persistence::NewSavedConnection c;
      c.display_name = "C";
      c.local_path = "/x.db";
      EXPECT_TRUE(block_on(connections.create_connection_with_id(*id, c)).has_value());
    }
  }
  SavedSqlQueryDto create(std::string title, std::string sql = "SELECT 1", std::string conn = "") {
    auto r = block_on(service.create_saved_sql_query({conn.empty() ? a : conn, std::move(title), std::move(sql)}));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : SavedSqlQueryDto{};
  }
  std::vector<std::string> titles(const std::string& conn) {
    std::vector<std::string> out;
    auto r = block_on(service.list_saved_sql_queries(conn));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    if (r)
      for (const auto& q : *r) out.push_back(q.title);
    return out;
  }
};

// "ok", or "code field message".
template <class T>
std::string failure(const std::expected<T, BackendError>& r) {
  if (r) return "ok";
  auto e = BackendCommandError::from(r.error());
  return e.code + " " + e.field.value_or("-") + " " + e.message;
}

using Strings = std::vector<std::string>;

TEST(SavedSqlQueryService, ChecksComeFirstAndInOrder) {
  Fixture x;
  const std::string unknown = "00000000-0000-7000-8000-000000000000";
  auto q = x.create("Q");
  struct Case {
    std::string got, want;
  } cases[] = {
      {failure(block_on(x.service.list_saved_sql_queries(" \t"))), "invalid-input connection_id connection_id is required."},
      {failure(block_on(x.service.list_saved_sql_queries(unknown))), "not-found - saved connection not found: " + unknown},
      {failure(block_on(x.service.create_saved_sql_query({"", "", "x"}))), "invalid-input connection_id connection_id is required."},
      {failure(block_on(x.service.create_saved_sql_query({x.a, "\xC2\xA0 ", "x"}))), "invalid-input title title is required."},
      {failure(block_on(x.service.create_saved_sql_query({unknown, "T", "x"}))), "not-found - saved connection not found: " + unknown},
      {failure(block_on(x.service.update_saved_sql_query({" ", "", "", {}}))), "invalid-input id id is required."},
      {failure(block_on(x.service.update_saved_sql_query({q.id, " ", "", {}}))), "invalid-input connection_id connection_id is required."},
      {failure(block_on(x.service.update_saved_sql_query({q.id, x.a, "  ", {}}))), "invalid-input title title is required."},
      {failure(block_on(x.service.update_saved_sql_query({q.id, unknown, "T", {}}))), "not-found - saved connection not found: " + unknown},
      {failure(block_on(x.service.update_saved_sql_query({unknown, x.a, {}, {}}))), "not-found - saved SQL query not found: " + unknown},
      {failure(block_on(x.service.update_saved_sql_query({q.id, x.b, "T", "x"}))), "not-found - saved SQL query not found: " + q.id},
      {failure(block_on(x.service.create_saved_sql_query({x.a, "T", std::string((1 << 20) + 1, ' ')}))),
       "invalid-input sql A saved query can hold at most 1 MiB of SQL text."},
      {failure(block_on(x.service.update_saved_sql_query({q.id, x.a, {}, std::string((1 << 20) + 1, ' ')}))),
       "invalid-input sql A saved query can hold at most 1 MiB of SQL text."},
      {failure(block_on(x.service.delete_saved_sql_query({"", x.a}))), "invalid-input id id is required."},
      {failure(block_on(x.service.delete_saved_sql_query({q.id, ""}))), "invalid-input connection_id connection_id is required."},
      {failure(block_on(x.service.delete_saved_sql_query({q.id, x.b}))), "not-found - saved SQL query not found: " + q.id},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // None of the refused calls changed the query.
  EXPECT_EQ(rows_of(x.f.connect(), "SELECT count(*), title, sql FROM saved_sql_queries"),
            Strings{"Integer(1)|Text(\"Q\")|Text(\"SELECT 1\")"});
  EXPECT_EQ(x.titles(x.b), Strings{});
}

TEST(SavedSqlQueryService, CreateTrimsTheTitleAndKeepsTheText) {
  Fixture x;
  auto q = x.create(" \tMonthly totals \n", "  SELECT 1;  ");
  EXPECT_EQ(q.title, "Monthly totals");
  EXPECT_EQ(q.sql, "  SELECT 1;  ");
  EXPECT_EQ(q.connection_id, x.a);
  EXPECT_EQ(q.id.size(), 36u);
  EXPECT_EQ(q.id[14], '7');
  EXPECT_EQ(q.created_at.size(), 19u);
  EXPECT_EQ(q.created_at, q.updated_at);
  EXPECT_EQ(x.create("Empty", "").sql, "");
  EXPECT_EQ(x.create(std::string(255, 't')).title.size(), 255u);
  // The connection id is trimmed before use.
  EXPECT_EQ(x.create("Padded", "", " " + x.b + " ").connection_id, x.b);
  const std::string keys = fmt::format(R"({{"id":"{}","connectionId":"{}","title":"Monthly totals","sql":"  SELECT 1;  ",)"
                                       R"("createdAt":"{}","updatedAt":"{}"}})",
                                       q.id, x.a, q.created_at, q.updated_at);
  EXPECT_EQ(q.to_json().dump(), keys);
  // Ids made in later milliseconds sort after earlier ones.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const auto before = std::chrono::system_clock::now();
    while (std::chrono::system_clock::now() - before < std::chrono::milliseconds(2)) {
    }
    ids.push_back(x.create("T" + std::to_string(i)).id);
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

TEST(SavedSqlQueryService, ListingOrderAndUpdates) {
  Fixture x;
  auto b = x.create("b");
  auto a = x.create("a", "SELECT 'a'");
  x.create("other", "", x.b);
  ASSERT_EQ(exec(x.f.connect(), "UPDATE saved_sql_queries SET created_at = '2001-01-01 00:00:00', updated_at = "
                                "'2001-01-01 00:00:00'"),
            "ok");
  // Equal times list by title.
  EXPECT_EQ(x.titles(x.a), (Strings{"a", "b"}));
  // Only the text: the title stays. The trigger would move updated_at; so that the order does not
  // hang on it, the changed row's time is set here as well.
  auto changed = block_on(x.service.update_saved_sql_query({" " + b.id + " ", x.a, {}, "SELECT 2"}));
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_EQ(changed->title, "b");
  EXPECT_EQ(changed->sql, "SELECT 2");
  EXPECT_EQ(changed->created_at, "2001-01-01 00:00:00");
  ASSERT_EQ(exec(x.f.connect(), "UPDATE saved_sql_queries SET updated_at = '2002-01-01 00:00:00' WHERE title = 'b'"), "ok");
  EXPECT_EQ(x.titles(x.a), (Strings{"b", "a"}));
  // Only the title (a null text keeps the text), trimmed.
  auto renamed = block_on(x.service.update_saved_sql_query({a.id, x.a, "  z ", std::nullopt}));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->title, "z");
  EXPECT_EQ(renamed->sql, "SELECT 'a'");
  // Deleting twice: the second is not found.
  EXPECT_EQ(failure(block_on(x.service.delete_saved_sql_query({" " + a.id, x.a}))), "ok");
  EXPECT_EQ(failure(block_on(x.service.delete_saved_sql_query({a.id, x.a}))), "not-found - saved SQL query not found: " + a.id);
  EXPECT_EQ(x.titles(x.a), Strings{"b"});
  EXPECT_EQ(x.titles(x.b), Strings{"other"});
}

TEST(SavedSqlQueryService, TriggerAndTitleBound) {
  Fixture x;
  auto q = x.create("q");
  ASSERT_EQ(exec(x.f.connect(), "UPDATE saved_sql_queries SET created_at = '2001-01-01 00:00:00', updated_at = "
                                "'2001-01-01 00:00:00'"),
            "ok");
  auto same = block_on(x.service.update_saved_sql_query({q.id, x.a, {}, {}}));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->created_at, "2001-01-01 00:00:00");
  EXPECT_GT(same->updated_at, "2020");
  // The bound counts characters, as app.db does: 255 two-byte characters fit, 256 do not, and a
  // title of 100,000 characters is refused by a sentence naming the limit on create and update.
  std::string wide;
  for (int i = 0; i < 255; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(block_on(x.service.create_saved_sql_query({x.a, wide, ""})).has_value());
  const std::string refused = "invalid-input title A saved query title can be at most 255 characters long.";
  EXPECT_EQ(failure(block_on(x.service.create_saved_sql_query({x.a, wide + "t", ""}))), refused);
  EXPECT_EQ(failure(block_on(x.service.create_saved_sql_query({x.a, std::string(100000, 't'), ""}))), refused);
  EXPECT_EQ(failure(block_on(x.service.update_saved_sql_query({q.id, x.a, std::string(256, 't'), {}}))), refused);
}

TEST(SavedSqlQueryRequests, JsonForms) {
  using nlohmann::json;
  auto create = [](const char* text) {
    auto r = read_create_saved_sql_query_request(json::parse(text));
    return r ? r->connection_id + "|" + r->title + "|" + r->sql : "error: " + r.error().message;
  };
  auto update = [](const char* text) {
    auto r = read_update_saved_sql_query_request(json::parse(text));
    return r ? r->id + "|" + r->connection_id + "|" + r->title.value_or("<none>") + "|" + r->sql.value_or("<none>")
             : "error: " + r.error().message;
  };
  auto remove = [](const char* text) {
    auto r = read_delete_saved_sql_query_request(json::parse(text));
    return r ? r->id + "|" + r->connection_id : "error: " + r.error().message;
  };
  struct Case {
    std::string got, want;
  } cases[] = {
      {create(R"({"connectionId":"c","title":"t","sql":"s","extra":1})"), "c|t|s"},
      {create(R"(["c","t","s"])"), "c|t|s"},
      {create(R"({"connectionId":"c","title":"t"})"), "error: missing field `sql`"},
      {create(R"({"connectionId":"c","title":5,"sql":""})"), "error: invalid type: integer `5`, expected a string"},
      {create(R"(["c","t"])"), "error: invalid length 2, expected struct CreateSavedSqlQueryRequest with 3 elements"},
      {update(R"({"id":"i","connectionId":"c"})"), "i|c|<none>|<none>"},
      {update(R"({"id":"i","connectionId":"c","title":null,"sql":""})"), "i|c|<none>|"},
      {update(R"({"id":"i","connectionId":"c","title":"t"})"), "i|c|t|<none>"},
      {update(R"({"connectionId":"c"})"), "error: missing field `id`"},
      {remove(R"({"id":"i","connectionId":"c"})"), "i|c"},
      {remove(R"({"id":"i","connectionId":null})"), "error: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace veldorn::services
