/*
 * Tests named callback objects. Open wraps ExCreateCallback, either creating a name or finding it,
 * and a callback registered on an object runs, in registration order, on each ExNotifyCallback.
 * Objects live by references and open handles. A permanent object also stays while unreferenced,
 * until it is made temporary. The fixture's LiveObjectCount and LiveObjectReport show which
 * objects are still alive.
 */
#include "platform/kernel/callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel/format.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/sync.h"
#include "tests/platform/kernel/kernel_fixture.h"

namespace qm::kernel {
namespace {

class CallbackTest : public KernelTest {
 protected:
  // Builds the name and attributes for ExCreateCallback. create chooses creating over only
  // opening, and multiple allows more than one registration.
  NTSTATUS Open(const char16_t* name, BOOLEAN create, BOOLEAN multiple, PCALLBACK_OBJECT* object,
               ULONG flags = OBJ_CASE_INSENSITIVE) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, flags, nullptr, nullptr);
    return ExCreateCallback(object, &attributes, create, multiple);
  }
};

// Each entry is which callback ran and the first argument it got.
struct Calls {
  std::vector<std::pair<int, PVOID>> seen;
};

TEST_F(CallbackTest, CreateOpenRegisterNotify) {
  WCHAR name[64];
  int owner = 0;
  // The name includes a local's address, giving it a name of its own.
  RtlStringCchPrintfW(name, 64, u"\\Callback\\AudioHalAddr%p", &owner);
  // Starts non-null, so the check below proves that a failed open writes null.
  PCALLBACK_OBJECT missing = reinterpret_cast<PCALLBACK_OBJECT>(1);
  EXPECT_EQ(Open(name, FALSE, TRUE, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);

  PCALLBACK_OBJECT created = nullptr, opened = nullptr;
  // Permanent, so the object survives when both references are dropped further down.
  ASSERT_EQ(Open(name, TRUE, TRUE, &created, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT), STATUS_SUCCESS);
  ASSERT_EQ(Open(name, FALSE, TRUE, &opened), STATUS_SUCCESS);
  EXPECT_EQ(created, opened);
  EXPECT_NE(LiveObjectReport().find("Callback '\\Callback\\AudioHalAddr"), std::string::npos);

  Calls calls;
  auto first = [](PVOID context, PVOID a1, PVOID) { static_cast<Calls*>(context)->seen.emplace_back(1, a1); };
  auto second = [](PVOID context, PVOID a1, PVOID) { static_cast<Calls*>(context)->seen.emplace_back(2, a1); };
  PVOID r1 = ExRegisterCallback(created, first, &calls);
  PVOID r2 = ExRegisterCallback(opened, second, &calls);
  ASSERT_TRUE(r1 && r2);
  int argument = 0;
  ExNotifyCallback(created, &argument, nullptr);
  // Both callbacks run, in registration order, each with the same argument.
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, PVOID>>{{1, &argument}, {2, &argument}}));
  ExUnregisterCallback(r1);
  calls.seen.clear();
  // With IRQL raised to dispatch level, the one remaining registration still runs.
  KIRQL old = KeRaiseIrqlToDpcLevel();
  ExNotifyCallback(created, nullptr, nullptr);
  KeLowerIrql(old);
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, PVOID>>{{2, nullptr}}));
  ExUnregisterCallback(r2);
  ObDereferenceObject(opened);
  ObDereferenceObject(created);
  ASSERT_EQ(Open(name, FALSE, TRUE, &opened), STATUS_SUCCESS) << "a permanent object outlives its references";
  // Once made temporary, the object goes when its last reference goes.
  ObMakeTemporaryObject(opened);
  ObDereferenceObject(opened);
  EXPECT_EQ(Open(name, FALSE, TRUE, &missing), STATUS_OBJECT_NAME_NOT_FOUND) << "gone with its last reference";
}

TEST_F(CallbackTest, TemporaryObjectsAreNotFoundAgainByName) {
  PCALLBACK_OBJECT first = nullptr, second = nullptr;
  ASSERT_EQ(Open(u"\\Callback\\Temporary", TRUE, TRUE, &first), STATUS_SUCCESS);
  // A registration keeps the object alive, but not in the namespace: whoever creates the name
  // again gets an object of its own and never reaches the old registration.
  int calls = 0;
  PVOID registration = ExRegisterCallback(first, [](PVOID context, PVOID, PVOID) { ++*static_cast<int*>(context); },
                                          &calls);
  ASSERT_NE(registration, nullptr);
  // After the balanced reference and dereference, the second dereference drops the creator's
  // reference; only the registration still holds the object.
  ObReferenceObject(first);
  ObDereferenceObject(first);
  ObDereferenceObject(first);
  PCALLBACK_OBJECT missing = nullptr;
  EXPECT_EQ(Open(u"\\Callback\\Temporary", FALSE, TRUE, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(Open(u"\\Callback\\Temporary", TRUE, TRUE, &second), STATUS_SUCCESS);
  ExNotifyCallback(second, nullptr, nullptr);
  EXPECT_EQ(calls, 0);
  ExUnregisterCallback(registration);  // drops the last reference of the first object
  ObDereferenceObject(second);
}

TEST_F(CallbackTest, PermanentObjectsStayUntilMadeTemporary) {
  PCALLBACK_OBJECT object = nullptr;
  ASSERT_EQ(Open(u"\\Callback\\Permanent", TRUE, TRUE, &object, OBJ_PERMANENT), STATUS_SUCCESS);
  // Baseline count, taken while the permanent object is alive.
  size_t live = LiveObjectCount();
  ObDereferenceObject(object);
  EXPECT_EQ(LiveObjectCount(), live) << "no reference left, still alive";
  EXPECT_NE(LiveObjectReport().find("'\\Callback\\Permanent' refs 1 permanent"), std::string::npos)
      << LiveObjectReport();

  PCALLBACK_OBJECT again = nullptr;
  ASSERT_EQ(Open(u"\\Callback\\Permanent", FALSE, TRUE, &again), STATUS_SUCCESS);
  EXPECT_EQ(again, object);
  // The handle holds its own reference, so the object stays after this dereference.
  HANDLE handle = ObjectCreateHandle(again);
  ObDereferenceObject(again);
  EXPECT_EQ(ZwMakeTemporaryObject(handle), STATUS_SUCCESS);
  EXPECT_EQ(LiveObjectCount(), live) << "the open handle keeps it";
  EXPECT_EQ(Open(u"\\Callback\\Permanent", FALSE, TRUE, &again), STATUS_SUCCESS) << "found while a handle is open";
  ObDereferenceObject(again);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  // Closing the last handle of a temporary object frees it.
  EXPECT_EQ(LiveObjectCount(), live - 1);
  EXPECT_EQ(Open(u"\\Callback\\Permanent", FALSE, TRUE, &again), STATUS_OBJECT_NAME_NOT_FOUND);
  // The closed handle is no longer valid.
  EXPECT_EQ(ZwMakeTemporaryObject(handle), STATUS_INVALID_HANDLE);
}

TEST_F(CallbackTest, SingleRegistrationObjects) {
  PCALLBACK_OBJECT object = nullptr;
  // multiple is FALSE, so the object allows only one registration at a time.
  ASSERT_EQ(Open(u"\\Callback\\Single", TRUE, FALSE, &object), STATUS_SUCCESS);
  auto nothing = [](PVOID, PVOID, PVOID) {};
  PVOID r1 = ExRegisterCallback(object, nothing, nullptr);
  EXPECT_NE(r1, nullptr);
  EXPECT_EQ(ExRegisterCallback(object, nothing, nullptr), nullptr);
  ExUnregisterCallback(r1);
  // Once the first registration is gone, registering is still refused while allocations with this
  // pool tag are made to fail.
  PoolFailTag(PoolTag("Cbrb"));
  EXPECT_EQ(ExRegisterCallback(object, nothing, nullptr), nullptr);
  PoolClearFaults();
  ObDereferenceObject(object);
}

struct Blocking {
  KEVENT entered;
  KEVENT release;
  std::atomic<bool> returned{false};
};

TEST_F(CallbackTest, UnregisterWaitsForARunningCallback) {
  PCALLBACK_OBJECT object = nullptr;
  ASSERT_EQ(Open(u"\\Callback\\Blocking", TRUE, TRUE, &object), STATUS_SUCCESS);
  Blocking state;
  KeInitializeEvent(&state.entered, NotificationEvent, FALSE);
  KeInitializeEvent(&state.release, NotificationEvent, FALSE);
  PVOID registration = ExRegisterCallback(object, [](PVOID context, PVOID, PVOID) {
    auto* s = static_cast<Blocking*>(context);
    KeSetEvent(&s->entered, 0, FALSE);
    KeWaitForSingleObject(&s->release, Executive, KernelMode, FALSE, nullptr);
    s->returned = true;
  }, &state);
  std::thread notifier([&] { ExNotifyCallback(object, nullptr, nullptr); });
  // Waits until the callback is running, so the unregister below really meets a running callback.
  KeWaitForSingleObject(&state.entered, Executive, KernelMode, FALSE, nullptr);
  std::atomic<bool> returnedWhenUnregistered{false};
  std::thread unregister([&] {
    ExUnregisterCallback(registration);
    returnedWhenUnregistered = state.returned.load();
  });
  // The callback waits for release; the unregistering thread must wait for the callback.
  while (WaitingThreadCount() < 1) std::this_thread::yield();
  KeSetEvent(&state.release, 0, FALSE);
  unregister.join();
  notifier.join();
  // Unregister returned only after the callback had finished.
  EXPECT_TRUE(returnedWhenUnregistered);
  ObDereferenceObject(object);
}

}  // namespace
}  // namespace qm::kernel
