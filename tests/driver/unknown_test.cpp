/*
 * Tests the kernel-side IUnknown support. Two small classes answer QueryInterface through
 * CUnknown's non-delegating table, and a creator in the driver's style hands out one reference.
 * The tests check which identifiers succeed and that a failed query nulls the output. They also
 * check that each answered interface adds exactly one reference and that the last Release runs the
 * destructor. An aggregated CSampleBase whose outer unknown is a CSample shows that a query on the
 * inner object is answered by the outer one. Every test runs under the PoolCheckedTest fixture,
 * and the allocation-failure test uses its per-tag fault.
 */
#include "platform/kernel/unknown.h"

#include <gtest/gtest.h>

#include "driver/stubs.h"
#include "platform/kernel/pool_check.h"

namespace {

constexpr GUID IID_ISample = {0x7284B608, 0x74F9, 0x4B95, {0xA5, 0xBB, 0xEC, 0x6D, 0xDD, 0x0B, 0x6F, 0x58}};
constexpr GUID IID_ISampleBase = {0x7D89A7BB, 0x869B, 0x4567, {0x8D, 0xBE, 0x1E, 0x16, 0x8C, 0xC8, 0x53, 0xDE}};
constexpr GUID IID_IOther = {0xDB4D55AC, 0xCB0E, 0x4611, {0x8C, 0xEB, 0x16, 0xE3, 0x23, 0x36, 0x87, 0x6D}};
// The common COM identifier of IUnknown is not the one the driver answers.
constexpr GUID IID_ComUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A test interface with one pure method, answered under IID_ISampleBase.
class ISampleBase : public IUnknown {
 public:
  virtual NTSTATUS Unused() = 0;
};
// ISample derives from IUnknown directly, not from ISampleBase, so CSample holds two separate
// IUnknown subobjects and the tests must pick one with explicit casts.
class ISample : public IUnknown {
 public:
  virtual ULONG Value() = 0;
};

// Joins the test interface with CUnknown, which supplies the reference count and the fallback
// query; the outer unknown passed in is handed straight to CUnknown.
class CSampleBase : public ISampleBase, public CUnknown {
 public:
  explicit CSampleBase(PUNKNOWN outer) : CUnknown(outer) {}
  DECLARE_STD_UNKNOWN()
  NTSTATUS Unused() override { return StubNotImplemented(); }
};

// Both IID_IUnknown and IID_ISampleBase answer with the ISampleBase subobject, so the IUnknown
// pointer is always that one; any other identifier goes to CUnknown, which the table below expects
// to fail with STATUS_INVALID_PARAMETER and a null output.
NTSTATUS CSampleBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUIDAligned(iid, IID_IUnknown)) return AnswerInterface(object, static_cast<ISampleBase*>(this));
  if (IsEqualGUIDAligned(iid, IID_ISampleBase)) return AnswerInterface(object, static_cast<ISampleBase*>(this));
  return CUnknown::NonDelegatingQueryInterface(iid, object);
}

class CSample : public ISample, public CSampleBase {
 public:
  explicit CSample(PUNKNOWN outer) : CSampleBase(outer) {}
  // Adds IID_ISample in front of the base class's table; everything else, IUnknown included, is
  // answered by CSampleBase.
  NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
    if (IsEqualGUIDAligned(iid, IID_ISample)) return AnswerInterface(object, static_cast<ISample*>(this));
    return CSampleBase::NonDelegatingQueryInterface(iid, object);
  }
  // All three IUnknown methods go through the Outer helpers; with the null outer used by
  // CreateSample, the reference counts in the tests still move on this object.
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return OuterQueryInterface(iid, object); }
  ULONG AddRef() override { return OuterAddRef(); }
  ULONG Release() override { return OuterRelease(); }
  ULONG Value() override { return 42; }
  // The destructor bumps the static counter so a test can see that the last Release deleted the
  // object.
  ~CSample() override { ++destroyed; }
  static inline int destroyed = 0;
};

// Both allocations in this file use this tag, so PoolFailTag(kTag) makes CreateSample's allocation
// fail.
constexpr ULONG kTag = PoolTag("Smpl");

// A creator in the driver's style: one reference handed out.
NTSTATUS CreateSample(PUNKNOWN* unknown) {
  auto* sample = new (NonPagedPool, kTag) CSample(nullptr);
  // The pool new is checked for null rather than relied on to throw; the failure test below
  // depends on this path.
  if (!sample) return STATUS_INSUFFICIENT_RESOURCES;
  // The query adds the one reference the caller receives, so the count is 1 on return.
  return sample->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
}

class UnknownTest : public qm::kernel::PoolCheckedTest {};

TEST_F(UnknownTest, IUnknownIdentifierIsThePortClassOne) {
  const UCHAR expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0x46};
  EXPECT_EQ(std::memcmp(&IID_IUnknown, expected, 16), 0);
}

TEST_F(UnknownTest, QueryInterfaceTable) {
  PUNKNOWN unknown = nullptr;
  ASSERT_EQ(CreateSample(&unknown), STATUS_SUCCESS);
  // Casting through ISampleBase picks the IUnknown that the query handed out; a direct cast from
  // IUnknown to CSample would be ambiguous with two IUnknown bases.
  auto* sample = static_cast<CSample*>(static_cast<ISampleBase*>(unknown));
  EXPECT_EQ(sample->ReferenceCount(), 1);

  struct Case {
    const char* name;
    GUID iid;
    NTSTATUS status;
    void* pointer;
  };
  const Case cases[] = {
      {"IUnknown", IID_IUnknown, STATUS_SUCCESS, static_cast<ISampleBase*>(sample)},
      {"own interface", IID_ISample, STATUS_SUCCESS, static_cast<ISample*>(sample)},
      {"base class interface", IID_ISampleBase, STATUS_SUCCESS, static_cast<ISampleBase*>(sample)},
      {"unknown interface", IID_IOther, STATUS_INVALID_PARAMETER, nullptr},
      {"COM IUnknown", IID_ComUnknown, STATUS_INVALID_PARAMETER, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PVOID out = reinterpret_cast<PVOID>(0x1234);  // a failed query must not leave this behind
    EXPECT_EQ(unknown->QueryInterface(c.iid, &out), c.status);
    EXPECT_EQ(out, c.pointer);
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(sample->ReferenceCount(), 2);
      // Releasing through whichever subobject was returned brings the count back to 1 before the
      // next case.
      static_cast<PUNKNOWN>(out)->Release();
    }
    EXPECT_EQ(sample->ReferenceCount(), 1);
  }
  // A null output pointer is refused with STATUS_INVALID_PARAMETER.
  EXPECT_EQ(unknown->QueryInterface(IID_ISample, nullptr), STATUS_INVALID_PARAMETER);
  PVOID out;
  ASSERT_EQ(unknown->QueryInterface(IID_ISample, &out), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<ISample*>(out)->Value(), 42u);
  static_cast<ISample*>(out)->Release();

  int before = CSample::destroyed;
  // Release returns the new count; 0 here must coincide with exactly one destructor run.
  EXPECT_EQ(unknown->Release(), 0u);
  EXPECT_EQ(CSample::destroyed, before + 1);
}

TEST_F(UnknownTest, CreatorReportsAllocationFailure) {
  qm::kernel::PoolFailTag(kTag);
  // Only the returned status is checked; the non-null starting value of the pointer is not looked
  // at afterwards.
  PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(0x1);
  EXPECT_EQ(CreateSample(&unknown), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(UnknownTest, AggregatedObjectForwardsToItsOuterUnknown) {
  PUNKNOWN outer = nullptr;
  ASSERT_EQ(CreateSample(&outer), STATUS_SUCCESS);
  // The inner object is built with the outer CSample as its outer unknown.
  auto* inner = new (NonPagedPool, kTag) CSampleBase(outer);
  ASSERT_NE(inner, nullptr);
  // The inner object's own count is raised and later dropped only through the non-delegating
  // calls, leaving the outer's count to the interface it hands out.
  inner->NonDelegatingAddRef();
  PVOID out = nullptr;
  // Through the inner object's interface the outer object answers.
  EXPECT_EQ(static_cast<ISampleBase*>(inner)->QueryInterface(IID_ISample, &out), STATUS_SUCCESS);
  // The expected pointer is the outer CSample's ISample subobject, reached from its IUnknown
  // through ISampleBase.
  EXPECT_EQ(out, static_cast<ISample*>(static_cast<CSample*>(static_cast<ISampleBase*>(outer))));
  static_cast<ISample*>(out)->Release();
  // Teardown order: the queried interface, then the inner object, then the creator's reference to
  // the outer.
  inner->NonDelegatingRelease();
  outer->Release();
}

TEST_F(UnknownTest, Stubs) {
  EXPECT_EQ(StubSuccess(), STATUS_SUCCESS);
  EXPECT_EQ(StubSuccessPaged(), STATUS_SUCCESS);
  EXPECT_EQ(StubNotImplemented(), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(StubNotImplementedPaged(), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(StubUnsuccessful(), STATUS_UNSUCCESSFUL);
  // The non-paged stubs are called again at DPC level between raise and lower; the paged variants
  // are only called at the level the test starts at.
  KIRQL old = KeRaiseIrqlToDpcLevel();
  EXPECT_EQ(StubSuccess(), STATUS_SUCCESS);
  KeLowerIrql(old);
}

}  // namespace
