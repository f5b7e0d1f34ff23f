/*
 * Tests the core message layer without a display backend: creation and destruction, title lookup,
 * timers and sleeps on the virtual clock, the order of sent and posted messages, sends between
 * threads and their time-outs, posted data, broadcasts, registered messages and the sender of a
 * message. FunctionProc is the window procedure of every test window: CreateTestWindow passes a
 * Handler pointer as the create parameter, FunctionProc files it under the new handle at WM_CREATE
 * and calls it for each message until WM_NCDESTROY. Recorder is such a Handler that logs messages
 * under a mutex. The fixture's Desktop runs on an in-process bus and clock_, while the
 * SilentRemote tests build their own Desktop over a stub transport.
 */
#include "platform/win/window.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/win/clock.h"
#include "platform/win/debug_log.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

using qm::test::U8;
using std::chrono::seconds;

// A window procedure that hands every message to a handler given through CreateWindowExW's param.
using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

std::mutex g_handlersMutex;
// Maps each live test window to its Handler; windows are made on several threads, so every access
// holds g_handlersMutex.
std::map<HWND, Handler*> g_handlers;

LRESULT FunctionProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Handler* handler = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_handlersMutex);
    // The Handler pointer comes from lpCreateParams and must outlive the window.
    if (message == WM_CREATE)
      g_handlers[hwnd] = static_cast<Handler*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    // operator[] leaves a null entry for a handle seen before WM_CREATE, which sends that message
    // to DefWindowProcW.
    handler = g_handlers[hwnd];
    // Erased at WM_NCDESTROY only after the lookup, so the handler still receives that last
    // message.
    if (message == WM_NCDESTROY) g_handlers.erase(hwnd);
  }
  // The handler runs outside the lock, so it can create windows, send or post; a null pointer or
  // an empty function falls back to DefWindowProcW.
  return handler && *handler ? (*handler)(hwnd, message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND CreateTestWindow(std::u16string_view title, Handler* handler, HWND parent = 0) {
  // Makes a 1 by 1 window at (1, 1): a child when a parent is given, otherwise a top-level popup.
  return CreateWindowExW(0, FunctionProc, title, parent ? WS_CHILD : WS_POPUP, 1, 1, 1, 1, parent, handler);
}

struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool operator==(const Seen&) const = default;
};

// Records every message, answers with DefWindowProcW.
struct Recorder {
  std::mutex mutex;
  std::vector<Seen> seen;
  // Captures this, so a Recorder must stay in place while windows use its handler.
  Handler handler = [this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      seen.push_back({hwnd, message, wParam, lParam});
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  };
  // Copies the message numbers under the lock, so the caller gets a snapshot while other threads
  // may still record.
  std::vector<UINT> Messages() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<UINT> out;
    for (auto& s : seen) out.push_back(s.message);
    return out;
  }
};

// Dispatches what is waiting without blocking.
void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

class WindowTest : public ::testing::Test {
 protected:
  VirtualClock clock_;
  Desktop desktop_{std::make_unique<InProcessBus>(), &clock_};
  ScopedDesktop scope_{desktop_};
};

TEST_F(WindowTest, CreateDeliversWmCreateBeforeTheWindowIsFindable) {
  HWND seenInCreate = 0;
  // Starts non-zero so the check below shows that FindWindowW ran and returned 0.
  HWND foundInCreate = 1;
  std::u16string nameInCreate;
  Handler handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_CREATE) {
      seenInCreate = hwnd;
      nameInCreate = reinterpret_cast<CREATESTRUCTW*>(lParam)->lpszName;
      // During WM_CREATE the window cannot yet be found by its title.
      foundInCreate = FindWindowW(u"Quellmark_PW6_Software_Hid");
      // A title set in WM_CREATE replaces the creation title for later lookups.
      SetWindowTextW(hwnd, u"PX4_HID");
      return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  };
  HWND hwnd = CreateTestWindow(u"Quellmark_PW6_Software_Hid", &handler);

  ASSERT_NE(hwnd, 0u);
  EXPECT_EQ(seenInCreate, hwnd);
  EXPECT_EQ(nameInCreate, u"Quellmark_PW6_Software_Hid");
  EXPECT_EQ(foundInCreate, 0u);
  EXPECT_EQ(FindWindowW(u"PX4_HID"), hwnd);
  EXPECT_EQ(FindWindowW(u"Quellmark_PW6_Software_Hid"), 0u);
  // The upper 32 bits of a handle hold the creating process's ID.
  EXPECT_EQ(hwnd >> 32, static_cast<HWND>(::getpid()));
  DestroyWindow(hwnd);
}

TEST_F(WindowTest, CreateFailsWhenWmCreateReturnsMinusOne) {
  Recorder recorder;
  Handler handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    recorder.handler(hwnd, message, wParam, lParam);
    // -1 from WM_CREATE refuses the window: CreateWindowExW returns 0 after WM_DESTROY and
    // WM_NCDESTROY, and the title never becomes findable.
    return message == WM_CREATE ? -1 : 0;
  };
  EXPECT_EQ(CreateTestWindow(u"Refused", &handler), 0u);
  EXPECT_EQ(recorder.Messages(), (std::vector<UINT>{WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_EQ(FindWindowW(u"Refused"), 0u);
}

TEST_F(WindowTest, FindWindowMatchesTitlesCaseBlindAndTopLevelOnly) {
  Recorder recorder;
  HWND agent = CreateTestWindow(u"Quellmark_PW6_Software_Hid", &recorder.handler);
  HWND child = CreateTestWindow(u"Child Title", &recorder.handler, agent);
  ASSERT_NE(child, 0u);
  ASSERT_TRUE(SetWindowTextW(agent, u"PX4_HID"));
  EXPECT_EQ(GetWindowTextW(agent), u"PX4_HID");
  EXPECT_EQ(GetParent(child), agent);

  struct Case {
    const char16_t* title;
    HWND expected;
  } cases[] = {
      {u"PX4_HID", agent},
      {u"px4_hid", agent},
      {u"Px4_Hid", agent},
      {u"Quellmark_PW6_Software_Hid", 0},  // the creation title is gone
      {u"PX4", 0},
      {u"PX4_HID ", 0},
      {u"", 0},
      {u"Child Title", 0},  // not top-level
  };
  // A match needs the whole title, ignores case, and considers only top-level windows.
  for (const auto& c : cases) EXPECT_EQ(FindWindowW(c.title), c.expected) << U8(c.title);

  DestroyWindow(agent);
  EXPECT_FALSE(IsWindow(agent));
  EXPECT_FALSE(IsWindow(child));  // children go with their parent
  EXPECT_EQ(FindWindowW(u"PX4_HID"), 0u);
}

TEST_F(WindowTest, CloseDestroysAndTheDestroyHandlerEndsTheLoop) {
  Recorder recorder;
  Handler handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Default handling of WM_CLOSE destroys the window, and WM_DESTROY then asks the loop to quit
    // with 7.
    if (message == WM_DESTROY) PostQuitMessage(7);
    return recorder.handler(hwnd, message, wParam, lParam);
  };
  HWND hwnd = CreateTestWindow(u"Main", &handler);
  ASSERT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
  ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, 0, 0));  // posted before the quit: still handled

  MSG msg;
  std::vector<UINT> loop;
  // GetMessageW returns false for WM_QUIT, which comes only after the waiting WM_USER + 1; that
  // message reaches no handler because its window is gone by then.
  while (GetMessageW(&msg, 0, 0, 0)) {
    loop.push_back(msg.message);
    DispatchMessageW(&msg);
  }
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(loop, (std::vector<UINT>{WM_CLOSE, WM_USER + 1}));
  EXPECT_EQ(recorder.Messages(), (std::vector<UINT>{WM_CREATE, WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(WindowTest, TimersFireAsTheVirtualClockAdvances) {
  Recorder recorder;
  HWND hwnd = CreateTestWindow(u"Timers", &recorder.handler);
  // SetTimer returns the ID it was given.
  ASSERT_EQ(SetTimer(hwnd, 0x300, 100), 0x300u);
  ASSERT_EQ(SetTimer(hwnd, 0x1401, 250), 0x1401u);

  // The advances add up to 0, 99, 100, 250, 1250 and 1300 ms; after firing late at 1250, 0x300 is
  // not due again at 1300, so a late timer counts its next period from when it fired.
  struct Step {
    int advanceMs;
    std::vector<WPARAM> fired;  // timer ids, in due order
  } steps[] = {
      {0, {}},
      {99, {}},
      {1, {0x300}},
      {150, {0x300, 0x1401}},  // 0x300 due at 200, 0x1401 at 250
      {1000, {0x300, 0x1401}},  // missed periods are not made up
      {50, {}},
  };
  for (const auto& step : steps) {
    clock_.Advance(Milliseconds(step.advanceMs));
    std::vector<WPARAM> fired;
    MSG msg;
    while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
      EXPECT_EQ(msg.message, WM_TIMER);
      fired.push_back(msg.wParam);
    }
    EXPECT_EQ(fired, step.fired) << "after advancing " << step.advanceMs << " ms";
  }
  EXPECT_TRUE(KillTimer(hwnd, 0x300));
  // A second KillTimer of the same ID fails because the timer is gone.
  EXPECT_FALSE(KillTimer(hwnd, 0x300));
  clock_.Advance(Milliseconds(5000));
  MSG msg;
  // After 5000 ms the remaining timer fires once, however many periods passed.
  ASSERT_TRUE(PeekMessageW(&msg, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 0x1401u);
  EXPECT_FALSE(PeekMessageW(&msg, 0, 0, 0, PM_REMOVE));
  DestroyWindow(hwnd);
}

TEST_F(WindowTest, WaitingLoopWakesWhenTheVirtualClockMoves) {
  std::promise<HWND> created;
  std::promise<void> ticked;
  // The window belongs to this thread, which blocks in GetMessageW; only the virtual clock moving
  // can wake it for the timer.
  std::thread loop([&] {
    Handler handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == WM_TIMER) {
        // Killed on its first tick, so the promise is set only once.
        KillTimer(hwnd, wParam);
        ticked.set_value();
      }
      if (message == WM_DESTROY) PostQuitMessage(0);
      return DefWindowProcW(hwnd, message, wParam, lParam);
    };
    HWND hwnd = CreateTestWindow(u"Loop", &handler);
    SetTimer(hwnd, 1, 3000);
    created.set_value(hwnd);
    MSG msg;
    while (GetMessageW(&msg, 0, 0, 0)) DispatchMessageW(&msg);
  });
  HWND hwnd = created.get_future().get();
  auto tick = ticked.get_future();
  clock_.Advance(Milliseconds(3000));
  // Ten real seconds bound the wait, so a loop that never wakes fails the test instead of hanging
  // it.
  EXPECT_EQ(tick.wait_for(seconds(10)), std::future_status::ready);
  // WM_CLOSE destroys the window, WM_DESTROY posts the quit, and the loop thread ends so join
  // returns.
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  loop.join();
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(WindowTest, SleepPassesOnTheDesktopClock) {
  // Sleep moves the virtual clock forward instead of waiting, and the clock records each sleep.
  Sleep(3000);
  EXPECT_EQ(clock_.Now(), Milliseconds(3000));
  EXPECT_EQ(clock_.Sleeps(), std::vector<Milliseconds>{Milliseconds(3000)});
}

TEST_F(WindowTest, SentMessagesGoBeforePostedOnesAndPostsKeepTheirOrder) {
  std::vector<UINT> order;
  std::atomic<bool> sendHandled{false};
  Handler handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    // order is touched only on this thread, which runs every handler call for the window.
    if (message >= WM_USER) order.push_back(message);
    if (message == WM_USER + 3) {
      sendHandled = true;
      return static_cast<LRESULT>(wParam * 2);
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  };
  HWND hwnd = CreateTestWindow(u"Order", &handler);
  std::thread worker([&] {
    // The worker posts 102 messages and then sends one, blocking until this thread answers 21 * 2
    // = 42.
    for (UINT i = 0; i < 100; ++i) PostMessageW(hwnd, WM_USER + 10, i, 0);
    PostMessageW(hwnd, WM_USER + 1, 0, 0);
    PostMessageW(hwnd, WM_USER + 2, 0, 0);
    EXPECT_EQ(SendMessageW(hwnd, WM_USER + 3, 21, 0), 42);
  });
  // Looking without taking still handles the send: it jumps the queue.
  MSG msg;
  while (!sendHandled) {
    // PM_NOREMOVE takes nothing from the queue, but the incoming send is still handled during the
    // peek.
    PeekMessageW(&msg, 0, 0, 0, PM_NOREMOVE);
    std::this_thread::yield();
  }
  worker.join();
  std::vector<WPARAM> counters;
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_USER + 10) counters.push_back(msg.wParam);
    DispatchMessageW(&msg);
  }
  // 103 is the send, then the 100 counters, then WM_USER + 1 and + 2 at the end; the posts keep
  // the order the worker gave them.
  ASSERT_EQ(order.size(), 103u);
  EXPECT_EQ(order.front(), WM_USER + 3);
  EXPECT_EQ(order[101], WM_USER + 1);
  EXPECT_EQ(order[102], WM_USER + 2);
  ASSERT_EQ(counters.size(), 100u);
  for (WPARAM i = 0; i < 100; ++i) EXPECT_EQ(counters[i], i);
  DestroyWindow(hwnd);
}

TEST_F(WindowTest, SendToOwnThreadCallsTheProcedureDirectly) {
  std::thread::id handledOn;
  Handler handler = [&](HWND, UINT message, WPARAM wParam, LPARAM) -> LRESULT {
    handledOn = std::this_thread::get_id();
    // A send on the same thread runs the procedure there and returns its result, 41 + 1.
    return message == WM_USER ? static_cast<LRESULT>(wParam + 1) : 0;
  };
  HWND hwnd = CreateTestWindow(u"Self", &handler);
  EXPECT_EQ(SendMessageW(hwnd, WM_USER, 41, 0), 42);
  EXPECT_EQ(handledOn, std::this_thread::get_id());
  DestroyWindow(hwnd);
}

TEST_F(WindowTest, SendsBetweenTwoThreadsThatSendToEachOtherComplete) {
  Handler mine = [](HWND, UINT message, WPARAM wParam, LPARAM) -> LRESULT {
    return message == WM_USER + 2 ? static_cast<LRESULT>(wParam * 10) : 0;
  };
  HWND here = CreateTestWindow(u"Here", &mine);
  std::promise<HWND> created;
  std::thread other([&] {
    Handler theirs = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      // Sends back to the main thread while that thread waits in its own send to this window; the
      // main thread handles it during that wait.
      if (message == WM_USER + 1) return SendMessageW(here, WM_USER + 2, wParam, 0) + 1;
      if (message == WM_DESTROY) PostQuitMessage(0);
      return DefWindowProcW(hwnd, message, wParam, lParam);
    };
    HWND there = CreateTestWindow(u"There", &theirs);
    created.set_value(there);
    MSG msg;
    while (GetMessageW(&msg, 0, 0, 0)) DispatchMessageW(&msg);
  });
  HWND there = created.get_future().get();
  // 4 * 10 from the nested send, plus 1, gives 41.
  EXPECT_EQ(SendMessageW(there, WM_USER + 1, 4, 0), 41);
  // Once the sends are over, this thread has no message sender.
  EXPECT_EQ(GetMessageSender(), 0u);
  PostMessageW(there, WM_CLOSE, 0, 0);
  other.join();
  DestroyWindow(here);
}

TEST_F(WindowTest, SendToAGoneWindowReturnsAtOnce) {
  Recorder recorder;
  HWND destroyed = CreateTestWindow(u"Gone", &recorder.handler);
  DestroyWindow(destroyed);
  HWND orphan = 0;
  // The window's thread has ended, so the window counts as gone.
  std::thread([&] { orphan = CreateTestWindow(u"Orphan", &recorder.handler); }).join();  // its thread ended

  // A destroyed handle, one whose thread ended, 0 and a handle never made all behave the same.
  for (HWND hwnd : {destroyed, orphan, HWND{0}, HWND{12345}}) {
    DWORD_PTR result = 99;
    // Fails at once with 0 and sets result to 0 rather than waiting out the 60 s.
    EXPECT_EQ(SendMessageTimeoutW(hwnd, WM_USER, 0, 0, SMTO_NORMAL, 60000, &result), 0) << hwnd;
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(SendMessageW(hwnd, WM_USER, 0, 0), 0);
    EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0));
    EXPECT_FALSE(IsWindow(hwnd));
  }
  EXPECT_EQ(FindWindowW(u"Orphan"), 0u);
  EXPECT_EQ(clock_.Now(), Milliseconds(0));  // nobody waited
}

TEST_F(WindowTest, SendTimesOutWhenTheTargetTakesLongerThanTheTimeOut) {
  std::promise<HWND> created;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Owns the slow window and runs its loop; the handler keeps the send open until release is set.
  std::thread slow([&] {
    Handler handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == WM_USER) {
        Sleep(2000);      // two virtual seconds pass on the target's side
        released.wait();  // and it answers only after the sender gave up
        return 1;
      }
      if (message == WM_DESTROY) PostQuitMessage(0);
      return DefWindowProcW(hwnd, message, wParam, lParam);
    };
    created.set_value(CreateTestWindow(u"Slow", &handler));
    MSG msg;
    while (GetMessageW(&msg, 0, 0, 0)) DispatchMessageW(&msg);
  });
  HWND hwnd = created.get_future().get();
  EXPECT_EQ(desktop_.SendTimeout(), Milliseconds(30000));  // what SendMessageW waits at most
  DWORD_PTR result = 99;
  // The virtual clock passes the 1000 ms limit during the target's Sleep, so the sender gives up
  // with 0 and result set to 0.
  EXPECT_EQ(SendMessageTimeoutW(hwnd, WM_USER, 0, 0, SMTO_ABORTIFHUNG, 1000, &result), 0);
  EXPECT_EQ(result, 0u);
  EXPECT_GE(clock_.Now(), Milliseconds(1000));
  // Lets the handler return so the loop can take WM_CLOSE and the thread can end.
  release.set_value();
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  slow.join();
}

// A window of another process that never answers; queuing a send to it moves the virtual clock by
// `queueCost`, as a target that sleeps before the sender first looks at the clock would.
class SilentRemote final : public MessageTransport {
 public:
  SilentRemote(VirtualClock& clock, Milliseconds queueCost) : clock_(clock), queueCost_(queueCost) {}
  // The handle has the next process ID in its upper 32 bits, so the desktop treats it as another
  // process's window.
  static HWND Window() { return (static_cast<HWND>(::getpid()) + 1) << 32 | 1; }
  std::atomic<bool> queued{false};

  // The other overrides accept everything and do nothing; Find returns 0 and the only top-level
  // window is Window().
  bool Start(MessageSink*) override { return true; }
  void Stop() override {}
  bool Publish(HWND, std::u16string_view) override { return true; }
  void SetTitle(HWND, std::u16string_view) override {}
  void Withdraw(HWND) override {}
  HWND Find(std::u16string_view) override { return 0; }
  std::vector<HWND> TopLevelWindows() override { return {Window()}; }
  bool IsWindow(HWND hwnd) override { return hwnd == Window(); }
  bool Post(HWND, const WireMessage&) override { return true; }
  // Never calls the SendDone callback, so a send here ends only by timing out; queued tells the
  // test the message went out.
  uint64_t BeginSend(HWND, const WireMessage&, std::chrono::milliseconds, SendDone) override {
    clock_.Advance(queueCost_);
    queued = true;
    return 1;
  }
  void CancelSend(uint64_t) override {}
  UINT RegisterMessage(std::u16string_view) override { return 0xC000; }

 private:
  VirtualClock& clock_;
  Milliseconds queueCost_;
};

// Sends to a SilentRemote with a 1 s time-out; `whileWaiting` runs once the message is queued. True
// when the send gave up within kWait (a stuck sender is freed and reported).
bool SendToSilentRemoteTimesOut(Milliseconds queueCost, const std::function<void(VirtualClock&)>& whileWaiting) {
  VirtualClock clock;
  // Keeps a reference before the Desktop takes ownership of the transport.
  auto transport = std::make_unique<SilentRemote>(clock, queueCost);
  SilentRemote& remote = *transport;
  Desktop desktop(std::move(transport), &clock);
  ScopedDesktop scope(desktop);
  std::atomic<bool> returned{false};
  // Starts at 1 so the check below shows the send really returned 0.
  LRESULT sent = 1;
  std::thread sender([&] {
    sent = SendMessageTimeoutW(SilentRemote::Window(), WM_USER, 0, 0, SMTO_ABORTIFHUNG, 1000, nullptr);
    returned = true;
  });
  EXPECT_TRUE(qm::test::WaitUntil([&] { return remote.queued.load(); }));
  whileWaiting(clock);
  bool gaveUp = qm::test::WaitUntil([&] { return returned.load(); });
  // If the sender is still stuck, a large clock jump frees it so join cannot hang, and the false
  // result reports the stuck case.
  if (!gaveUp) clock.Advance(Milliseconds(1000000));
  sender.join();
  EXPECT_EQ(sent, 0);
  return gaveUp;
}

TEST(WindowSendTimeOutTest, CountsFromBeforeTheMessageIsQueued) {
  // The target's two virtual seconds pass before the sender first reads the clock: a deadline taken
  // after queuing would lie beyond a clock that nobody moves any more.
  EXPECT_TRUE(SendToSilentRemoteTimesOut(Milliseconds(2000), [](VirtualClock&) {}));
}

TEST(WindowSendTimeOutTest, AWaitingSenderWakesWhenTheVirtualClockPassesItsDeadline) {
  // With no queueing cost the clock reaches the 1000 ms deadline exactly, on the second of two
  // steps.
  EXPECT_TRUE(SendToSilentRemoteTimesOut(Milliseconds(0), [](VirtualClock& clock) {
    clock.Advance(Milliseconds(999));
    clock.Advance(Milliseconds(1));
  }));
}

TEST_F(WindowTest, PostedRecordIsACopyThatLivesWhileTheHandlerRuns) {
  std::vector<uint8_t> received;
  Handler handler = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == 0x502) {
      auto* record = reinterpret_cast<const uint8_t*>(lParam);
      // lParam points at the posted copy of the data, read here while the handler runs.
      received.assign(record, record + 16);
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  };
  HWND hwnd = CreateTestWindow(u"Notify", &handler);
  std::vector<uint8_t> record = {1, 0, 0, 0, 0x34, 0x12, 0, 0, 1, 0, 0, 0, 0x01, 0xFF, 0, 0};
  // The posting thread has ended before the message is dispatched.
  std::thread([&] { EXPECT_TRUE(PostMessageWithData(hwnd, 0x502, 1, record)); }).join();
  std::vector<uint8_t> expected = record;
  record.assign(record.size(), 0xEE);  // the sender's buffer is gone or reused

  std::vector<uint8_t> tooBig(kMaxMessageData + 1);
  // One byte over kMaxMessageData is refused; exactly kMaxMessageData is accepted, and the handler
  // ignores the 0x503 that carries it.
  EXPECT_FALSE(PostMessageWithData(hwnd, 0x502, 1, tooBig));
  EXPECT_TRUE(PostMessageWithData(hwnd, 0x503, 1, std::span<const uint8_t>(tooBig).first(kMaxMessageData)));
  Pump();
  EXPECT_EQ(received, expected);
  DestroyWindow(hwnd);
}

TEST_F(WindowTest, BroadcastReachesEveryTopLevelWindow) {
  Recorder a, b, c;
  HWND first = CreateTestWindow(u"First", &a.handler);
  HWND second = CreateTestWindow(u"Second", &b.handler);
  HWND child = CreateTestWindow(u"Child", &c.handler, first);
  UINT id = RegisterWindowMessageW(u"M_VELTA_FWUPDATE_MESSAGE");
  // HWND_BROADCAST reaches both top-level windows; the child gets nothing after its WM_CREATE.
  ASSERT_TRUE(PostMessageW(HWND_BROADCAST, id, 0x650C060B, 2));
  Pump();
  EXPECT_EQ(a.seen.back(), (Seen{first, id, 0x650C060B, 2}));
  EXPECT_EQ(b.seen.back(), (Seen{second, id, 0x650C060B, 2}));
  EXPECT_EQ(c.Messages(), std::vector<UINT>{WM_CREATE});
  DestroyWindow(first);
  DestroyWindow(second);
  EXPECT_FALSE(IsWindow(child));
}

TEST_F(WindowTest, RegisteredMessagesAreStablePerNameAndCaseBlind) {
  UINT sync = RegisterWindowMessageW(u"ZULO_DEV_SYNC");
  // Registered numbers fall between kFirstRegisteredMessage and kLastRegisteredMessage; the same
  // name in any case yields the same number, and an empty name yields 0.
  EXPECT_GE(sync, kFirstRegisteredMessage);
  EXPECT_LE(sync, kLastRegisteredMessage);
  EXPECT_EQ(RegisterWindowMessageW(u"zulo_dev_sync"), sync);
  EXPECT_NE(RegisterWindowMessageW(u"M_VELTA_FWUPDATE_MESSAGE"), sync);
  EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
}

TEST_F(WindowTest, MessageSenderIsTheWindowWhoseProcedurePosted) {
  HWND origin = 0;
  // Starts at 1 so the check shows the value was set.
  HWND seenSender = 1;
  Handler target = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_USER + 1) seenSender = GetMessageSender();
    return DefWindowProcW(hwnd, message, wParam, lParam);
  };
  HWND answer = CreateTestWindow(u"Software Update", &target);
  Handler agent = [&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    // Posted from inside origin's procedure, so origin is recorded as that message's sender; the
    // same Pump dispatches it.
    if (message == WM_USER) PostMessageW(answer, WM_USER + 1, 0x105, 3);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  };
  origin = CreateTestWindow(u"PX4_HID", &agent);
  PostMessageW(origin, WM_USER, 0, 0);
  Pump();
  EXPECT_EQ(seenSender, origin);
  DestroyWindow(origin);
  DestroyWindow(answer);
}

TEST_F(WindowTest, DispatchIgnoresWindowsOfOtherThreadsAndGoneWindows) {
  Recorder recorder;
  HWND hwnd = CreateTestWindow(u"Mine", &recorder.handler);
  MSG msg;
  msg.hwnd = hwnd;
  msg.message = WM_USER;
  // Dispatching from another thread returns 0 without calling the procedure.
  std::thread([&] { EXPECT_EQ(DispatchMessageW(&msg), 0); }).join();
  std::thread([&] { EXPECT_FALSE(DestroyWindow(hwnd)); }).join();  // only its own thread may
  DestroyWindow(hwnd);
  // After destruction dispatch also returns 0, and the recorder shows WM_USER never arrived.
  EXPECT_EQ(DispatchMessageW(&msg), 0);
  EXPECT_EQ(recorder.Messages(), (std::vector<UINT>{WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
}

}  // namespace
}  // namespace qm::win
