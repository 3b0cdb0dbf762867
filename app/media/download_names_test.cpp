// Tests: safe download names, free download paths beside taken ones, and the replacement cancel
// command's answers.
#include "app/media/download_names.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/media/cancel_command.hpp"

namespace veldorn::media {
namespace {

namespace fs = std::filesystem;

TEST(DownloadNames, SafeNames) {
  struct Case {
    std::string name;
    const char* expected;
  } cases[] = {
      {"photos 2024/\xc3\xa9.png", "photos_2024__.png"},
      {"..", "blob"},
      {"", "blob"},
      {"_._", "blob"},
      {"__a", "__a"},
      {".a_", ".a_"},
      {"Table-1.v2_x", "Table-1.v2_x"},
      {"a\xe2\x82\xac\xf0\x9f\x98\x80", "a__"},  // three- and four-byte characters: one "_" each
      {"a\xffz", "a_z"},                          // a byte that is no character
      {"tab\there", "tab_here"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_download_name(c.name), c.expected) << c.name;
  EXPECT_EQ(blob_download_file_name("my table", "\xc3\xa9"), "my_table-blob.bin");
}

class DownloadPaths : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veldorn-download-names-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  fs::path dir_;
};

TEST_F(DownloadPaths, NeverNamesATakenFile) {
  EXPECT_EQ(available_download_path(dir_ / "t-c.bin"), dir_ / "t-c.bin");
  touch("t-c.bin");
  EXPECT_EQ(available_download_path(dir_ / "t-c.bin"), dir_ / "t-c-2.bin");
  touch("t-c-2.bin");
  EXPECT_EQ(available_download_path(dir_ / "t-c.bin"), dir_ / "t-c-3.bin");
  touch("data");
  EXPECT_EQ(available_download_path(dir_ / "data"), dir_ / "data-2.bin");
  touch(".hidden");
  EXPECT_EQ(available_download_path(dir_ / ".hidden"), dir_ / ".hidden-2.bin");
  touch("a.tar.gz");
  EXPECT_EQ(available_download_path(dir_ / "a.tar.gz"), dir_ / "a.tar-2.gz");
  // A symbolic link that points nowhere is a name in use: writing through it could land anywhere.
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (dir_ / "link.bin").c_str()), 0);
  EXPECT_EQ(available_download_path(dir_ / "link.bin"), dir_ / "link-2.bin");
  // A folder is taken too.
  fs::create_directory(dir_ / "sub.bin");
  EXPECT_EQ(available_download_path(dir_ / "sub.bin"), dir_ / "sub-2.bin");
}

TEST(CancelCommand, Answers) {
  int calls = 0;
  CancelReplacement service = [&](const CancelBlobMediaReplacementRequest& r) -> MediaResult<BlobMediaReplacementCancelResult> {
    ++calls;
    if (r.session_id.find_first_not_of(' ') == std::string::npos)
      return std::unexpected(services::invalid_input("Database session id is required.", "session_id"));
    return BlobMediaReplacementCancelResult{r.token, r.token == "known"};
  };
  struct Case {
    const char* args;
    const char* answer;  // the success JSON or the rejection value
  } cases[] = {
      {R"({"request":{"sessionId":"s","token":"known"}})", R"({"token":"known","cancelled":true})"},
      {R"({"request":["s","other"]})", R"({"token":"other","cancelled":false})"},
      {R"({"request":{"sessionId":" ","token":"known"}})",
       R"({"code":"invalid-input","message":"Database session id is required.","field":"session_id"})"},
      {R"({"request":{"sessionId":"s"}})",
       R"("invalid args `request` for command `cancel_blob_media_replacement`: missing field `token`")"},
      {R"({})",
       R"("invalid args `request` for command `cancel_blob_media_replacement`: command cancel_blob_media_replacement missing required key request")"},
  };
  for (const Case& c : cases) {
    auto r = cancel_blob_media_replacement(Json::parse(c.args), service);
    EXPECT_EQ(r ? Json::parse(wire::to_text(*r)) : r.error(), Json::parse(c.answer)) << c.args;
  }
  EXPECT_EQ(calls, 3);  // unreadable arguments never reach the service
}

}  // namespace
}  // namespace veldorn::media
