/*
 * Tests the simulated pool allocator: how tags are packed, the registry of live blocks and its
 * leak report, address reuse, how allocations are filled, and injected failures. Fresh blocks are
 * filled with 0xCD unless zeroing was requested. Failures can target the Nth attempt once, or
 * every request under one tag until PoolClearFaults. Lookaside lists draw their blocks from the
 * same tracked pool. The death test checks the bug checks raised for a tag mismatch on free, a
 * double free, and a paged allocation at DISPATCH_LEVEL.
 */
#include "platform/kernel/pool.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/irql.h"
#include "platform/kernel/pool_check.h"

namespace qm::kernel {
namespace {

class PoolTest : public PoolCheckedTest {};

TEST_F(PoolTest, TagsAreFourCharactersInMemoryOrder) {
  // The first character lands in the lowest byte, and a missing fourth character leaves the top
  // byte zero.
  EXPECT_EQ(PoolTag("Lis"), 0x0073694Cu);
  EXPECT_EQ(PoolTag("URB "), 0x20425255u);
  // PoolTagText prints bytes from the lowest up and escapes a zero or unprintable byte instead of
  // dropping it.
  EXPECT_EQ(PoolTagText(PoolTag("Lis")), "Lis\\0");
  EXPECT_EQ(PoolTagText(0x01415A5Au), "ZZA\\x01");
}

TEST_F(PoolTest, RegistryTracksLiveBlocksByTag) {
  void* a = ExAllocatePoolWithTag(NonPagedPool, 24, PoolTag("TOPO"));
  void* b = ExAllocatePoolZero(PagedPool, 8, PoolTag("WAVC"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(PoolLiveCount(), 2u);
  EXPECT_EQ(PoolLiveCount(PoolTag("TOPO")), 1u);
  // Without zeroing, a block starts filled with 0xCD, so reading memory that was never set shows
  // up in tests.
  EXPECT_EQ(static_cast<unsigned char*>(a)[0], 0xCD) << "fresh blocks are not zero";
  EXPECT_EQ(static_cast<unsigned char*>(b)[7], 0);
  // The report lists each live block with its tag, size and pool type; it is empty when nothing is
  // live.
  std::string report = PoolLeakReport();
  EXPECT_NE(report.find("tag 'TOPO' 24 bytes NonPaged"), std::string::npos) << report;
  EXPECT_NE(report.find("tag 'WAVC' 8 bytes Paged"), std::string::npos) << report;
  ExFreePoolWithTag(a, PoolTag("TOPO"));
  ExFreePool(b);
  EXPECT_EQ(PoolLiveCount(), 0u);
  EXPECT_EQ(PoolLeakReport(), "");
}

TEST_F(PoolTest, ReusedAddressesComeBackNewestFirstBySize) {
  // Address reuse is off by default; it is switched off again at the end so later tests get fresh
  // addresses.
  PoolReuseAddresses(true);
  void* a = ExAllocatePoolWithTag(NonPagedPool, 48, PoolTag("Reus"));
  void* b = ExAllocatePoolWithTag(NonPagedPool, 48, PoolTag("Reus"));
  // a is freed before b, so b is the newest free 48-byte address.
  ExFreePool(a);
  ExFreePool(b);
  // A 16-byte request does not take a freed 48-byte address; reuse matches by size.
  void* other = ExAllocatePoolWithTag(NonPagedPool, 16, PoolTag("Reus"));
  void* c = ExAllocatePoolZero(NonPagedPool, 48, PoolTag("Reus"));
  void* d = ExAllocatePoolWithTag(NonPagedPool, 48, PoolTag("Reus"));
  // The newest free address of a size comes back first: b, then a.
  EXPECT_EQ(c, b);
  EXPECT_EQ(d, a);
  EXPECT_NE(other, a);
  EXPECT_EQ(static_cast<unsigned char*>(c)[47], 0) << "zeroed as asked";
  EXPECT_EQ(static_cast<unsigned char*>(d)[0], 0xCD) << "poisoned as any fresh block";
  ExFreePool(c);
  ExFreePool(d);
  ExFreePool(other);
  PoolReuseAddresses(false);
  EXPECT_EQ(PoolLiveCount(), 0u);
}

TEST_F(PoolTest, Pool2ZeroesUnlessAskedNotTo) {
  // ExAllocatePool2 zeroes unless POOL_FLAG_UNINITIALIZED is passed.
  auto* zeroed = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 4, PoolTag("IPP ")));
  auto* raw = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_PAGED | POOL_FLAG_UNINITIALIZED, 4, PoolTag("IPP ")));
  ASSERT_TRUE(zeroed && raw);
  EXPECT_EQ(zeroed[3], 0);
  EXPECT_EQ(raw[3], 0xCD);
  // The last live allocation is raw, and POOL_FLAG_PAGED maps it to PagedPool.
  EXPECT_EQ(PoolLiveAllocations().back().type, PagedPool);
  ExFreePool(zeroed);
  ExFreePool(raw);
}

TEST_F(PoolTest, FailsTheNthAttemptOnce) {
  // Attempts are counted from this call, and only the second one fails.
  PoolFailNthAllocation(2);
  void* first = ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("a"));
  void* second = ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("a"));
  void* third = ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("a"));
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  ExFreePool(first);
  ExFreePool(third);
}

TEST_F(PoolTest, FailsEveryAllocationOfATag) {
  // The tag fault stays in effect for both allocation APIs until PoolClearFaults; a tag differing
  // in one character is not affected.
  PoolFailTag(PoolTag("Lis"));
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("Lis")), nullptr);
  EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 4, PoolTag("Lis")), nullptr);
  void* other = ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("Lit"));
  EXPECT_NE(other, nullptr);
  ExFreePool(other);
  PoolClearFaults();
  void* again = ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("Lis"));
  EXPECT_NE(again, nullptr);
  ExFreePool(again);
}

TEST_F(PoolTest, AttemptsCountFailuresToo) {
  // A failed allocation still counts as an attempt, so the count rises by one although nothing was
  // allocated.
  uint64_t before = PoolAllocationAttempts();
  PoolFailNthAllocation(1);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 1, PoolTag("x")), nullptr);
  EXPECT_EQ(PoolAllocationAttempts(), before + 1);
}

TEST_F(PoolTest, LookasideBlocksAreTrackedPoolBlocks) {
  NPAGED_LOOKASIDE_LIST list;
  // Every block taken from the list is a 48-byte pool block carrying the list's tag.
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 48, PoolTag("URB "), 0);
  void* a = ExAllocateFromNPagedLookasideList(&list);
  void* b = ExAllocateFromNPagedLookasideList(&list);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(PoolLiveCount(PoolTag("URB ")), 2u);
  EXPECT_EQ(list.Outstanding, 2);
  PoolFailTag(PoolTag("URB "));
  // With the list's tag failing, the list returns null and Outstanding stays at 2.
  EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
  EXPECT_EQ(list.Outstanding, 2);
  ExFreeToNPagedLookasideList(&list, a);
  ExFreeToNPagedLookasideList(&list, b);
  // Deleting the list after both blocks are returned leaves no live blocks under its tag.
  ExDeleteNPagedLookasideList(&list);
  EXPECT_EQ(PoolLiveCount(PoolTag("URB ")), 0u);
}

using PoolDeathTest = PoolTest;

TEST_F(PoolDeathTest, MisuseIsABugCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Freeing under a different tag is BAD_POOL_CALLER, and the message names both the allocation
  // tag and the free tag.
  EXPECT_DEATH(
      {
        void* block = ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("abcd"));
        ExFreePoolWithTag(block, PoolTag("abce"));
      },
      "BAD_POOL_CALLER.*'abcd'.*'abce'");
  // The second free finds no live block at that address.
  EXPECT_DEATH(
      {
        void* block = ExAllocatePoolWithTag(NonPagedPool, 4, PoolTag("abcd"));
        ExFreePool(block);
        ExFreePool(block);
      },
      "not a live pool block");
  // Paged pool may not be requested at DISPATCH_LEVEL; the IRQL is never lowered again because the
  // child process dies at the allocation.
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        (void)ExAllocatePoolWithTag(PagedPool, 4, PoolTag("abcd"));
      },
      "IRQL_NOT_LESS_OR_EQUAL");
}

}  // namespace
}  // namespace qm::kernel
