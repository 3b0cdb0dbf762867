// Resumable results: each side survives copies, moves and assignments across sides with its
// content intact, and every held object is destroyed exactly once.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/types/io_result.hpp"

namespace vantu::core {
namespace {

// A value that counts the live objects of its kind, so a result that destroys a value twice or
// never shows up in the count.
struct Counted {
  static inline int live = 0;
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { ++live; }
  Counted(const Counted& o) : text(o.text) { ++live; }
  Counted(Counted&& o) noexcept : text(std::move(o.text)) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
};

using R = IOResult<Counted>;

R done(const char* t) { return R::Done(Counted(t)); }

// The holder of the completion's state, which every copy of an IO result shares.
const std::shared_ptr<CompletionInner>& inner_of(const R& r) {
  return const_cast<R&>(r).io().completion.shared_inner();
}

TEST(IOResult, SidesSurviveCopiesMovesAndAssignments) {
  const Completion c = Completion::new_yield();
  const long base_uses = c.shared_inner().use_count();
  enum class Op { CopyConstruct, MoveConstruct, CopyAssign, MoveAssign };
  struct Case {
    Op op;
    bool from_io, to_io;  // the source's side; the assigned-to result's side before (assignments)
  };
  const Case cases[] = {
      {Op::CopyConstruct, false, false}, {Op::CopyConstruct, true, false}, {Op::MoveConstruct, false, false},
      {Op::MoveConstruct, true, false},  {Op::CopyAssign, false, false},   {Op::CopyAssign, false, true},
      {Op::CopyAssign, true, false},     {Op::CopyAssign, true, true},     {Op::MoveAssign, false, false},
      {Op::MoveAssign, false, true},     {Op::MoveAssign, true, false},    {Op::MoveAssign, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "op " << int(k.op) << " from_io " << k.from_io << " to_io " << k.to_io);
    {
      R src = k.from_io ? R::IO(c) : done("source");
      R dst = k.to_io ? R::IO(Completion::new_yield()) : done("target");
      R* got = &dst;
      std::unique_ptr<R> made;
      switch (k.op) {
        case Op::CopyConstruct: made = std::make_unique<R>(src); break;
        case Op::MoveConstruct: made = std::make_unique<R>(std::move(src)); break;
        case Op::CopyAssign: dst = src; break;
        case Op::MoveAssign: dst = std::move(src); break;
      }
      if (made) got = made.get();
      ASSERT_EQ(got->is_io(), k.from_io);
      ASSERT_EQ(got->is_done(), !k.from_io);
      if (k.from_io) EXPECT_EQ(inner_of(*got), c.shared_inner());
      else EXPECT_EQ(got->value().text, "source");
      const bool copied = k.op == Op::CopyConstruct || k.op == Op::CopyAssign;
      if (copied) {
        // The source keeps its own content.
        ASSERT_EQ(src.is_io(), k.from_io);
        if (!k.from_io) {
          EXPECT_EQ(src.value().text, "source");
        }
      }
      // Values alive: the source's (a moved-from value is still an object), the result's, and the
      // untouched target's beside a construction.
      const int from_value = k.from_io ? 0 : 1;
      EXPECT_EQ(Counted::live, from_value + from_value + (made && !k.to_io ? 1 : 0)) << "live values";
      // The completion is held by the original, the result, and a source copied from.
      if (k.from_io) {
        EXPECT_EQ(c.shared_inner().use_count(), base_uses + (copied ? 2 : 1));
      }
    }
    EXPECT_EQ(Counted::live, 0) << "every value destroyed once";
    EXPECT_EQ(c.shared_inner().use_count(), base_uses) << "every completion handle released once";
  }
}

TEST(IOResult, TakeHandsOverTheHeldSide) {
  {
    R r = done("v");
    Counted v = std::move(r).take();
    EXPECT_EQ(v.text, "v");
  }
  EXPECT_EQ(Counted::live, 0);
  const Completion c = Completion::new_yield();
  R io = R::IO(c);
  IOCompletions taken = std::move(io).take_io();
  EXPECT_EQ(taken.completion.shared_inner(), c.shared_inner());
  EXPECT_EQ(IOResult<void>::Done().is_done(), true);
  EXPECT_EQ(IOResult<void>::Done().debug_string(), "Done(())");
  EXPECT_EQ(IOResult<int>::Done(7).debug_string(), "Done(7)");
}

TEST(IOResultDeathTest, AskingForTheOtherSideIsFatal) {
  EXPECT_DEATH((void)IOResult<int>::IO(Completion::new_yield()).value(), "asked for the value");
  EXPECT_DEATH((void)IOResult<int>::Done(1).io(), "asked for the I/O");
}

}  // namespace
}  // namespace vantu::core
