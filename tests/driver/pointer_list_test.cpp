/*
 * Checks CPointerList against a std::list model and through its edge cases: empty lists, null out
 * pointers, inserts at the head, and inserts whose node allocation fails. The fixture calls Init
 * before each test and drains the list afterwards. Node allocations are counted under
 * POINTER_LIST_TAG, so one live allocation per element is checked after every step.
 */
#include "driver/pointer_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <list>
#include <random>
#include <vector>

#include "platform/kernel/pool_check.h"

namespace {

PVOID Item(uintptr_t n) { return reinterpret_cast<PVOID>(n); }

class PointerListTest : public qm::kernel::PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    list_.Init();
  }
  // Drains the list so that every node allocated under POINTER_LIST_TAG is freed before the base
  // class's teardown runs.
  void TearDown() override {
    PVOID item;
    while (list_.RemoveHead(&item)) {
    }
    PoolCheckedTest::TearDown();
  }

  // Walks from GetHeadPosition with GetNext until it returns zero, giving the items in list order.
  std::vector<PVOID> Items() const {
    std::vector<PVOID> items;
    POINTER_LIST_POSITION position = list_.GetHeadPosition();
    PVOID item;
    while (list_.GetNext(&position, &item)) items.push_back(item);
    return items;
  }

  CPointerList list_;
};

// A fixed seed makes the 5000 random steps repeat exactly. `positions` pairs each live list
// position with the model iterator of the same element, so RemoveAt and InsertBefore can be aimed
// at matching places in both.
TEST_F(PointerListTest, MatchesAStdListModelOverRandomOperations) {
  std::mt19937 random(20261213);
  std::list<PVOID> model;
  std::vector<std::pair<POINTER_LIST_POSITION, std::list<PVOID>::iterator>> positions;
  uintptr_t next = 1;
  for (int step = 0; step < 5000; ++step) {
    switch (random() % 7) {
      case 0: {
        PVOID item = Item(next++);
        positions.emplace_back(list_.AddTail(item), model.insert(model.end(), item));
        break;
      }
      case 1: {
        PVOID item = Item(next++);
        positions.emplace_back(list_.AddHead(item), model.insert(model.begin(), item));
        break;
      }
      case 2: {
        if (positions.empty()) break;
        // InsertBefore and std::list::insert both put the new item in front of the chosen element,
        // so the list and the model stay in the same order.
        auto [node, it] = positions[random() % positions.size()];
        PVOID item = Item(next++);
        positions.emplace_back(list_.InsertBefore(node, item), model.insert(it, item));
        break;
      }
      case 3: {
        if (positions.empty()) break;
        size_t i = random() % positions.size();
        list_.RemoveAt(positions[i].first);
        model.erase(positions[i].second);
        positions.erase(positions.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
      case 4: {
        // Presetting 0xBAD means that a successful RemoveHead is only counted as correct if it
        // overwrote the item.
        PVOID item = Item(0xBAD);
        ULONG removed = list_.RemoveHead(&item);
        ASSERT_EQ(removed, model.empty() ? 0u : 1u);
        if (removed) {
          ASSERT_EQ(item, model.front());
          // The head's entry is dropped from `positions` before pop_front invalidates its
          // iterator, so no later step uses a dead position.
          std::erase_if(positions, [&](const auto& p) { return p.second == model.begin(); });
          model.pop_front();
        }
        break;
      }
      case 5: {
        // Indexes run up to size + 1. For example, with 3 items the indexes 3 and 4 must both
        // return 0.
        ULONG index = static_cast<ULONG>(random() % (model.size() + 2));
        PVOID item = Item(0xBAD);
        ULONG found = list_.GetAt(index, &item);
        ASSERT_EQ(found, index < model.size() ? 1u : 0u);
        if (found) {
          ASSERT_EQ(item, *std::next(model.begin(), index));
        }
        break;
      }
      case 6: {
        PVOID head, tail;
        ASSERT_EQ(list_.GetHead(&head), model.empty() ? 0u : 1u);
        ASSERT_EQ(list_.GetTail(&tail), model.empty() ? 0u : 1u);
        ASSERT_EQ(head, model.empty() ? nullptr : model.front());
        ASSERT_EQ(tail, model.empty() ? nullptr : model.back());
        break;
      }
    }
    ASSERT_EQ(list_.GetCount(), model.size());
    ASSERT_EQ(list_.IsEmpty() != 0, model.empty());
    // Each element owns exactly one tagged allocation, so the live count must track the model size
    // after every operation.
    ASSERT_EQ(qm::kernel::PoolLiveCount(POINTER_LIST_TAG), model.size());
  }
  EXPECT_EQ(Items(), std::vector<PVOID>(model.begin(), model.end()));
}

// RemoveHead leaves its out item alone on an empty list, while GetHead and GetTail store null.
TEST_F(PointerListTest, EmptyListAnswers) {
  PVOID item = Item(7);
  EXPECT_EQ(list_.RemoveHead(&item), 0u);
  EXPECT_EQ(item, Item(7)) << "RemoveHead leaves the out item untouched";
  EXPECT_EQ(list_.GetHead(&item), 0u);
  EXPECT_EQ(item, nullptr) << "GetHead stores null";
  item = Item(7);
  EXPECT_EQ(list_.GetTail(&item), 0u);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(list_.GetAt(0, &item), 0u);
  EXPECT_EQ(list_.GetHeadPosition(), nullptr);
  // A null position, which is what GetHeadPosition returns on an empty list, makes GetNext return
  // zero.
  POINTER_LIST_POSITION position = nullptr;
  EXPECT_EQ(list_.GetNext(&position, &item), 0u);
  EXPECT_NE(list_.IsEmpty(), 0u);
}

// A null out pointer returns zero without doing anything: even RemoveHead(nullptr) leaves the one
// item in place.
TEST_F(PointerListTest, NullOutPointersGiveZero) {
  list_.AddTail(Item(1));
  EXPECT_EQ(list_.RemoveHead(nullptr), 0u);
  EXPECT_EQ(list_.GetHead(nullptr), 0u);
  EXPECT_EQ(list_.GetTail(nullptr), 0u);
  EXPECT_EQ(list_.GetAt(0, nullptr), 0u);
  EXPECT_EQ(list_.GetNext(nullptr, nullptr), 0u);
  EXPECT_EQ(list_.GetCount(), 1u);
}

TEST_F(PointerListTest, InsertBeforeTheHeadBecomesTheHead) {
  POINTER_LIST_POSITION first = list_.AddTail(Item(1));
  list_.AddTail(Item(2));
  POINTER_LIST_POSITION head = list_.InsertBefore(first, Item(0));
  EXPECT_EQ(list_.GetHeadPosition(), head);
  // A null position inserts at the head, so the order becomes 9, 0, 1, 2.
  list_.InsertBefore(nullptr, Item(9));
  EXPECT_EQ(Items(), (std::vector<PVOID>{Item(9), Item(0), Item(1), Item(2)}));
  PVOID item;
  list_.GetTail(&item);
  EXPECT_EQ(item, Item(2));
}

// GetAt counts from zero. With two items, index 1 is the second item and index 2, equal to the
// count, returns 0.
TEST_F(PointerListTest, GetAtCountIsZero) {
  list_.AddTail(Item(1));
  list_.AddTail(Item(2));
  PVOID item = nullptr;
  EXPECT_EQ(list_.GetAt(1, &item), 1u);
  EXPECT_EQ(item, Item(2));
  EXPECT_EQ(list_.GetAt(2, &item), 0u);
}

TEST_F(PointerListTest, RemovingTheOnlyNodeEmptiesTheList) {
  POINTER_LIST_POSITION only = list_.AddHead(Item(5));
  list_.RemoveAt(only);
  PVOID item = Item(7);
  EXPECT_EQ(list_.GetHeadPosition(), nullptr);
  EXPECT_EQ(list_.GetTail(&item), 0u);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(list_.GetCount(), 0u);
  // The list still works after being emptied.
  list_.AddTail(Item(6));
  EXPECT_EQ(Items(), std::vector<PVOID>{Item(6)});
}

// Under PoolFailTag, each insert must return null and leave the list as 1, 2, 3. This keeps
// `middle` valid for the next case. Faults are cleared before the checks so that later cases start
// from a working pool.
TEST_F(PointerListTest, EachInsertFailsCleanlyWithoutMemory) {
  struct Case {
    const char* name;
    POINTER_LIST_POSITION (*insert)(CPointerList&, POINTER_LIST_POSITION);
  };
  const Case cases[] = {
      {"AddTail", [](CPointerList& l, POINTER_LIST_POSITION) { return l.AddTail(Item(99)); }},
      {"AddHead", [](CPointerList& l, POINTER_LIST_POSITION) { return l.AddHead(Item(99)); }},
      {"InsertBefore middle", [](CPointerList& l, POINTER_LIST_POSITION p) { return l.InsertBefore(p, Item(99)); }},
      {"InsertBefore null", [](CPointerList& l, POINTER_LIST_POSITION) { return l.InsertBefore(nullptr, Item(99)); }},
  };
  list_.AddTail(Item(1));
  POINTER_LIST_POSITION middle = list_.AddTail(Item(2));
  list_.AddTail(Item(3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::kernel::PoolFailTag(POINTER_LIST_TAG);
    EXPECT_EQ(c.insert(list_, middle), nullptr);
    qm::kernel::PoolClearFaults();
    EXPECT_EQ(list_.GetCount(), 3u);
    EXPECT_EQ(Items(), (std::vector<PVOID>{Item(1), Item(2), Item(3)}));
  }
}

}  // namespace
