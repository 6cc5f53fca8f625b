// The package's handle tables: a handle is its connection's alone, goes
// with it, and its value tells nothing of the next one.
#include "handle_table.h"

#include <gtest/gtest.h>

#include <set>

namespace sspd {
namespace {

constexpr uint32_t kTag = 0x54585443;

TEST(HandleTableTest, AHandleServesOnlyTheConnectionThatMadeIt) {
  HandleTable<int> table(kTag, 4, 100);
  HandleValue mine, theirs;
  {
    HandleOwner::Scope scope(1);
    ASSERT_EQ(table.Add(std::make_shared<int>(7), mine), sec::kOk);
    EXPECT_EQ(mine.upper, kTag);
    ASSERT_NE(table.Find(mine), nullptr);
  }
  {
    HandleOwner::Scope scope(2);
    EXPECT_EQ(table.Find(mine), nullptr);
    EXPECT_FALSE(table.Erase(mine));
    ASSERT_EQ(table.Add(std::make_shared<int>(8), theirs), sec::kOk);
  }
  EXPECT_EQ(table.Find(mine), nullptr);  // nor outside any connection
  HandleOwner::Scope scope(1);
  EXPECT_EQ(*table.Find(mine), 7);
  EXPECT_EQ(table.Find({mine.lower, kTag + 1}), nullptr);  // another kind's tag
  EXPECT_TRUE(table.Erase(mine));
  EXPECT_FALSE(table.Erase(mine));
  EXPECT_EQ(table.size(), 1u);
}

TEST(HandleTableTest, TheCapIsPerConnectionAndAClosedConnectionsHandlesGo) {
  HandleTable<int> table(kTag, 3, 5);
  HandleValue h;
  {
    HandleOwner::Scope scope(1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(table.Add(std::make_shared<int>(i), h), sec::kOk);
    EXPECT_EQ(table.Add(std::make_shared<int>(9), h), sec::kInsufficientMemory);
  }
  {
    HandleOwner::Scope scope(2);  // another connection still gets its own
    ASSERT_EQ(table.Add(std::make_shared<int>(1), h), sec::kOk);
    ASSERT_EQ(table.Add(std::make_shared<int>(2), h), sec::kOk);
    EXPECT_EQ(table.Add(std::make_shared<int>(3), h), sec::kInsufficientMemory);  // all 5 taken
  }
  table.EraseOwner(1);  // connection 1 closed
  EXPECT_EQ(table.size(), 2u);
  HandleOwner::Scope scope(1);  // a new life for the number: its share is whole again
  for (int i = 0; i < 3; ++i) EXPECT_EQ(table.Add(std::make_shared<int>(i), h), sec::kOk);
}

TEST(HandleTableTest, AUsersConnectionsTogetherHoldOnlyItsShare) {
  HandleTable<int> table(kTag, 10, 100);
  table.SetLimits(8, 4);
  HandleValue h;
  for (uint64_t connection : {1, 2}) {  // two connections of user 65534
    HandleOwner::Scope scope(connection, 65534);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(table.Add(std::make_shared<int>(i), h), sec::kOk);
  }
  {
    HandleOwner::Scope scope(3, 65534);  // a third connection finds the share used
    EXPECT_EQ(table.Add(std::make_shared<int>(0), h), sec::kInsufficientMemory);
  }
  {
    HandleOwner::Scope scope(4, 1000);  // another user still gets the rest
    for (int i = 0; i < 4; ++i) EXPECT_EQ(table.Add(std::make_shared<int>(i), h), sec::kOk);
    EXPECT_EQ(table.Add(std::make_shared<int>(0), h), sec::kInsufficientMemory);  // all 8 taken
  }
  table.EraseOwner(1);
  HandleOwner::Scope scope(3, 65534);  // the closed connection's handles count no more
  EXPECT_EQ(table.Add(std::make_shared<int>(0), h), sec::kOk);
}

TEST(HandleTableTest, HandleValuesAreNotASequence) {
  HandleTable<int> table(kTag, 1000, 1000);
  std::set<uint32_t> lowers;
  std::set<uint32_t> steps;
  uint32_t previous = 0;
  for (int i = 0; i < 200; ++i) {
    HandleValue h;
    ASSERT_EQ(table.Add(std::make_shared<int>(i), h), sec::kOk);
    EXPECT_NE(h.lower, 0u);
    lowers.insert(h.lower);
    steps.insert(h.lower - previous);
    previous = h.lower;
  }
  EXPECT_EQ(lowers.size(), 200u);
  EXPECT_GT(steps.size(), 190u);  // no fixed stride from one to the next
}

}  // namespace
}  // namespace sspd
