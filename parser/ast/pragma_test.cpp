#include "parser/ast/pragma.hpp"

#include <gtest/gtest.h>

namespace vantu::parser::ast {
namespace {

TEST(PragmaName, SpellingsRoundTripInOrder) {
  PragmaNameIter it;
  size_t n = 0;
  while (auto p = it.next()) {
    EXPECT_EQ(static_cast<size_t>(*p), n);
    EXPECT_EQ(pragma_name_from_str(pragma_name_str(*p)), p);
    ++n;
  }
  EXPECT_EQ(n, 47u);
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(it.next(), std::nullopt);
}

TEST(PragmaName, FromStr) {
  EXPECT_EQ(pragma_name_from_str("cache_size"), PragmaName::CacheSize);
  EXPECT_EQ(static_cast<int>(*pragma_name_from_str("cache_size")), 3);
  EXPECT_EQ(pragma_name_str(PragmaName::IAmADummy), "i_am_a_dummy");
  EXPECT_EQ(pragma_name_str(PragmaName::VdbeTrace), "vdbe_trace");
  for (std::string_view bad : {"CACHE_SIZE", "Cache_Size", "", "pragma_list", " cache_size", "main.cache_size"})
    EXPECT_EQ(pragma_name_from_str(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vantu::parser::ast
