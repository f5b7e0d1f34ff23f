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
  NTSTATUS Open(const char16_t* name, BOOLEAN create, BOOLEAN multiple, PCALLBACK_OBJECT* object) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return ExCreateCallback(object, &attributes, create, multiple);
  }
};

struct Calls {
  std::vector<std::pair<int, PVOID>> seen;
};

TEST_F(CallbackTest, CreateOpenRegisterNotify) {
  WCHAR name[64];
  int owner = 0;
  RtlStringCchPrintfW(name, 64, u"\\Callback\\AudioHalAddr%p", &owner);
  PCALLBACK_OBJECT missing = reinterpret_cast<PCALLBACK_OBJECT>(1);
  EXPECT_EQ(Open(name, FALSE, TRUE, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);

  PCALLBACK_OBJECT created = nullptr, opened = nullptr;
  ASSERT_EQ(Open(name, TRUE, TRUE, &created), STATUS_SUCCESS);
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
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, PVOID>>{{1, &argument}, {2, &argument}}));
  ExUnregisterCallback(r1);
  calls.seen.clear();
  KIRQL old = KeRaiseIrqlToDpcLevel();
  ExNotifyCallback(created, nullptr, nullptr);
  KeLowerIrql(old);
  EXPECT_EQ(calls.seen, (std::vector<std::pair<int, PVOID>>{{2, nullptr}}));
  ExUnregisterCallback(r2);
  ObDereferenceObject(opened);
  ObDereferenceObject(created);
  EXPECT_EQ(Open(name, FALSE, TRUE, &missing), STATUS_OBJECT_NAME_NOT_FOUND) << "gone with its last reference";
}

TEST_F(CallbackTest, SingleRegistrationObjects) {
  PCALLBACK_OBJECT object = nullptr;
  ASSERT_EQ(Open(u"\\Callback\\Single", TRUE, FALSE, &object), STATUS_SUCCESS);
  auto nothing = [](PVOID, PVOID, PVOID) {};
  PVOID r1 = ExRegisterCallback(object, nothing, nullptr);
  EXPECT_NE(r1, nullptr);
  EXPECT_EQ(ExRegisterCallback(object, nothing, nullptr), nullptr);
  ExUnregisterCallback(r1);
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
  EXPECT_TRUE(returnedWhenUnregistered);
  ObDereferenceObject(object);
}

}  // namespace
}  // namespace qm::kernel
