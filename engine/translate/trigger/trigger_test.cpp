#include <gtest/gtest.h>
TEST(Trigger, Placeholder) {}
