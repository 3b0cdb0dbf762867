// Tests: the control Version of Debian packages made by dpkg-deb under every compression it offers,
// and the refusal of archives that are not packages, are damaged, or expand without bound.
#include "app/shell/deb_package.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include "app/shell/test_deb.hpp"

namespace veldorn::shell {
namespace {

using testing::ar_archive;
using testing::deb_package;

std::expected<std::string, std::string> version_of(const std::string& bytes) {
  return deb_package_version(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(DebPackage, VersionUnderEveryCompression) {
  for (const char* compression : {"gzip", "xz", "zstd", "none"}) {
    for (const char* version : {"0.7.0", "1:2.0.0-rc.1+b1"}) {
      const std::string deb = deb_package(version, compression, 3000);
      ASSERT_FALSE(deb.empty()) << "dpkg-deb -Z" << compression;
      auto got = version_of(deb);
      ASSERT_TRUE(got.has_value()) << compression << ": " << got.error();
      EXPECT_EQ(*got, version) << compression;
    }
  }
}

TEST(DebPackage, RefusesWhatIsNotAReadablePackage) {
  const std::string plain = deb_package("0.7.0", "none", 3000);
  ASSERT_FALSE(plain.empty());
  const size_t at = plain.find("Version: 0.7.0");
  ASSERT_NE(at, std::string::npos);
  std::string unversioned = plain;
  unversioned[at] = 'X';  // "Xersion": the same length, so the archive stays whole
  std::string bzip2 = plain;
  const size_t member = bzip2.find("control.tar");
  ASSERT_NE(member, std::string::npos);
  bzip2.replace(member + 11, 4, ".bz2");
  const std::string gz = deb_package("0.7.0", "gzip", 3000);
  std::string damaged = gz;
  const size_t control = damaged.find("control.tar.gz");
  ASSERT_NE(control, std::string::npos);
  for (size_t i = control + 60 + 20; i < control + 60 + 60; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
  // 17 MiB of zeros as a control archive: expanding it stops at the bound.
  const std::string bomb = ar_archive({{"debian-binary", "2.0\n"}, {"control.tar.gz", gzip(std::string(17u << 20, '\0'))}});

  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "it is not a Debian package"},
      {"a script", "#!/bin/sh\nrm -rf ~\n", "it is not a Debian package"},
      {"an ar archive of something else", ar_archive({{"hello.o", "xx"}}), "it is not a Debian package"},
      {"no control member", ar_archive({{"debian-binary", "2.0\n"}, {"data.tar", "x"}}), "it has no control archive"},
      {"cut short", plain.substr(0, plain.size() / 2), "its archive is damaged"},
      {"member longer than the file", ar_archive({{"debian-binary", "2.0\n"}}).substr(0, 70), "its archive is damaged"},
      {"no Version field", unversioned, "its control file names no version"},
      {"unknown compression", bzip2, "its control archive is compressed in a way this program does not read"},
      {"damaged compressed data", damaged, "its control archive is damaged"},
      {"expands without bound", bomb, "its control archive is larger than allowed"},
      {"empty control archive", ar_archive({{"debian-binary", "2.0\n"}, {"control.tar", std::string(1024, '\0')}}),
       "its control archive holds no control file"},
  };
  for (const Case& c : cases) {
    auto got = version_of(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace veldorn::shell
