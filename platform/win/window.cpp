/*
 * Emulates Win32 windows and message queues for the processes of a session. A Desktop::State keeps
 * the window table and one ThreadQueue per thread that used it. A window belongs to the thread
 * that created it, and the posts, sends and timers for it land in that thread's queue. Fetch,
 * behind GetMessageW and PeekMessageW, serves sent messages first, then posted ones, WM_QUIT,
 * WM_PAINT and timers, and blocks otherwise; a sender waits on its own queue while handling sends
 * to its own windows. Handles of other processes go through the MessageTransport, and the free
 * functions act on CurrentDesktop().
 */
#include "platform/win/window.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/win/debug_log.h"
#include "platform/win/message_registry.h"
#include "platform/win/text.h"
#include "platform/win/window_display.h"
#include "platform/win/window_hooks.h"

namespace qm::win {

namespace {

// SendMessageW uses this time-out through sendTimeoutMs. SendMessageTimeoutW passes its own.
constexpr int64_t kDefaultSendTimeoutMs = 30000;  // longer than any apply sequence of an agent
// SetTimer raises shorter periods to this value, so SetTimer(hwnd, id, 0) fires every 10 ms.
constexpr UINT kMinimumTimerMs = 10;  // the platform's USER_TIMER_MINIMUM
constexpr Milliseconds kStopPoll{50};  // how soon a send with a stop flag sees it set

// Supplies the low half of each handle. The high half, the process id, is never 0, so no handle
// made here is 0.
std::atomic<uint32_t> g_nextWindow{1};

// The process id in the high half keeps handles unique across the session's processes.
HWND NewHandle() { return (static_cast<HWND>(::getpid()) << 32) | g_nextWindow.fetch_add(1); }
// This tells apart a handle of this process that is no longer in the table, which is gone, from
// one that may belong to another process and can be asked through the transport.
bool IsOwnHandle(HWND hwnd) { return (hwnd >> 32) == static_cast<HWND>(::getpid()); }

// The window whose procedure runs on this thread, and the sender of the message it handles.
thread_local HWND t_currentWindow = 0;
// Read by GetMessageSender while a procedure runs.
thread_local HWND t_currentSender = 0;
// The pointer stamped on the message this thread took from its queue last (GetMessagePos).
thread_local POINT t_messagePos;

// hwnd 0 matches any window, and filters of 0 and 0 match any message. Otherwise the range is
// inclusive, so (WM_TIMER, WM_TIMER) matches only timers.
bool Matches(const MSG& msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (hwnd != 0 && msg.hwnd != hwnd) return false;
  if (filterMin == 0 && filterMax == 0) return true;
  return msg.message >= filterMin && msg.message <= filterMax;
}

// The previous values are restored after the call. A procedure that sends to another window on the
// same thread therefore sees its own window and sender again afterwards.
LRESULT CallProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, HWND sender) {
  HWND savedWindow = t_currentWindow;
  HWND savedSender = t_currentSender;
  t_currentWindow = hwnd;
  t_currentSender = sender;
  LRESULT result = proc(hwnd, message, wParam, lParam);
  t_currentWindow = savedWindow;
  t_currentSender = savedSender;
  return result;
}

// A message sent to a thread's window. When data is set, HandleSent passes a pointer to its bytes
// as lParam instead of lParam itself.
struct PendingSend {
  HWND target = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  HWND sender = 0;
  std::shared_ptr<const std::vector<uint8_t>> data;
  MessageSink::Reply reply;  // called exactly once
};

// due is the next firing time on the desktop clock. After each firing that removes the message, it
// moves to now + period.
struct Timer {
  HWND hwnd = 0;
  UINT_PTR id = 0;
  Milliseconds period{0};
  Milliseconds due{0};
};

// One thread's queue: what was posted to its windows, what is being sent to them, their timers.
struct ThreadQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<MSG> posted;
  std::deque<PendingSend> sent;
  std::vector<Timer> timers;
  // Set by PostQuitMessage, and reported as WM_QUIT only once no matching posted message is
  // waiting. Removing the WM_QUIT clears it.
  bool quit = false;
  int32_t quitCode = 0;
  // Once false, PushPosted and PushSent refuse the queue, so a sender is answered at once instead
  // of waiting for its time-out.
  bool alive = true;  // false once the thread has ended
  // Destroy, DispatchMessageW and PostCharacters compare this with the calling thread to act only
  // on the owner's windows.
  std::thread::id thread;
};

// The answer a sending thread waits for; guarded by the sender's queue mutex.
struct SendWait {
  // The sender and the reply closure share this record. The closure may run after the sender has
  // given up; the shared ownership keeps it valid then.
  bool done = false;
  bool handled = false;
  LRESULT result = 0;
};

struct WindowRecord {
  HWND parent = 0;
  std::u16string title;
  WNDPROC proc = nullptr;
  // The creating thread's queue. Every message for the window is handled on that thread.
  std::shared_ptr<ThreadQueue> queue;
  DWORD style = 0;
  DWORD exStyle = 0;
  bool created = false;    // WM_CREATE returned: findable
  // Set only after the transport published the window. Destroy and ThreadExited then withdraw it.
  bool published = false;  // reachable from other processes
  // Set at the start of Destroy. It stops a second Destroy of the same window and keeps the window
  // out of broadcasts.
  bool destroying = false;
};

// The caller's bytes are copied, so the message outlives the span. A broadcast's copies of the MSG
// share this one buffer.
std::shared_ptr<const std::vector<uint8_t>> CopyData(std::span<const uint8_t> data) {
  return std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end());
}

}  // namespace

// Also the transport's sink for messages from other processes. The weak references to it held by
// the thread-exit hook and the clock observer come from enable_shared_from_this.
struct Desktop::State : std::enable_shared_from_this<Desktop::State>, MessageSink {
  std::unique_ptr<MessageTransport> transport;
  std::unique_ptr<WindowBackend> backend;
  Clock* fixedClock = nullptr;
  // Set only when the given clock is a VirtualClock. WaitUntil then waits for wakes alone.
  VirtualClock* virtualClock = nullptr;
  int observerId = 0;
  // The result of the transport's Start. While it is false, nothing is posted, sent, published or
  // looked up across processes.
  bool connected = false;
  std::atomic<int64_t> sendTimeoutMs{kDefaultSendTimeoutMs};

  // Lock order: this mutex, then a queue's mutex. Neither is held while a procedure or the
  // transport is called.
  std::mutex mutex;
  std::map<HWND, WindowRecord> windows;  // by handle, which is creation order within the process
  // One queue per thread that used this desktop. ThreadExited removes a thread's entry.
  std::map<std::thread::id, std::shared_ptr<ThreadQueue>> queues;

  Clock& clock() const { return fixedClock ? *fixedClock : DefaultClock(); }

  std::shared_ptr<ThreadQueue> MyQueue();
  void ThreadExited(std::thread::id thread);
  void WakeAll();

  bool PushPosted(const std::shared_ptr<ThreadQueue>& queue, MSG msg, bool first = false);
  bool PushSent(const std::shared_ptr<ThreadQueue>& queue, PendingSend send);
  void HandleSent(ThreadQueue& me, PendingSend send);
  int Fetch(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, bool remove, bool wait);
  void WaitUntil(std::unique_lock<std::mutex>& lock, ThreadQueue& me, Milliseconds now, Milliseconds deadline) const;
  bool WaitForSend(ThreadQueue& me, const std::shared_ptr<SendWait>& wait, Milliseconds deadline,
                   const std::atomic<bool>* stop);

  BOOL Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
            std::shared_ptr<const std::vector<uint8_t>> data, char32_t character = 0);
  void PostCharacters(const MSG& key);
  bool Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, Milliseconds timeout, LRESULT* result,
            const std::atomic<bool>* stop = nullptr);
  HWND Create(DWORD exStyle, WNDPROC proc, std::u16string_view title, DWORD style, int32_t x, int32_t y,
              int32_t width, int32_t height, HWND parent, void* param);
  BOOL Destroy(HWND hwnd);

  void DeliverPost(HWND target, WireMessage message) override;
  void DeliverSend(HWND target, WireMessage message, Reply reply) override;
};

namespace {

// Tells every desktop a thread used that the thread has ended.
struct ThreadExitHook {
  // The pointers are weak, so a thread that outlives a desktop does not keep its state alive.
  std::vector<std::weak_ptr<Desktop::State>> states;
  ~ThreadExitHook() {
    for (auto& weak : states)
      if (auto state = weak.lock()) state->ThreadExited(std::this_thread::get_id());
  }
};
// Its destructor runs as the thread ends, which is what calls ThreadExited.
thread_local ThreadExitHook t_exitHook;

}  // namespace

// Only the calling thread creates its own entry, so the gap between the two locked sections cannot
// produce two queues for one thread. Each new queue also registers this desktop with the thread's
// exit hook, after dropping dead entries.
std::shared_ptr<ThreadQueue> Desktop::State::MyQueue() {
  auto id = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (auto found = queues.find(id); found != queues.end()) return found->second;
  }
  auto queue = std::make_shared<ThreadQueue>();
  queue->thread = id;
  {
    std::lock_guard<std::mutex> guard(mutex);
    queues.emplace(id, queue);
  }
  std::erase_if(t_exitHook.states, [](const auto& weak) { return weak.expired(); });
  t_exitHook.states.push_back(weak_from_this());
  return queue;
}

// Windows of the ended thread are dropped without calling their procedures. Sends waiting in its
// queue are answered as unhandled, so their senders return. Withdraw and WindowGone run after the
// desktop mutex is released.
void Desktop::State::ThreadExited(std::thread::id thread) {
  std::shared_ptr<ThreadQueue> queue;
  std::vector<HWND> published;
  std::vector<HWND> gone;
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = queues.find(thread);
    if (found == queues.end()) return;
    queue = found->second;
    queues.erase(found);
    for (auto it = windows.begin(); it != windows.end();) {
      if (it->second.queue == queue) {
        if (it->second.published) published.push_back(it->first);
        gone.push_back(it->first);
        it = windows.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::deque<PendingSend> sent;
  {
    std::lock_guard<std::mutex> guard(queue->mutex);
    queue->alive = false;
    sent.swap(queue->sent);
    queue->posted.clear();
  }
  for (auto& send : sent) send.reply(false, 0);
  for (HWND hwnd : published) transport->Withdraw(hwnd);
  for (HWND hwnd : gone) detail::WindowGone(hwnd);
}

void Desktop::State::WakeAll() {
  std::vector<std::shared_ptr<ThreadQueue>> all;
  {
    std::lock_guard<std::mutex> guard(mutex);
    // The list is copied under the desktop mutex. Each queue is then woken with only its own mutex
    // held.
    for (auto& entry : queues) all.push_back(entry.second);
  }
  for (auto& queue : all) {
    // Taking the mutex orders the wake after a waiter's last look at the clock.
    std::lock_guard<std::mutex> guard(queue->mutex);
    queue->wake.notify_all();
  }
}

bool Desktop::State::PushPosted(const std::shared_ptr<ThreadQueue>& queue, MSG msg, bool first) {
  std::lock_guard<std::mutex> guard(queue->mutex);
  if (!queue->alive) return false;
  // A full queue drops the message and returns false, which PostMessageW reports as FALSE.
  if (queue->posted.size() >= kMaxPostedMessages) {
    DebugPrintf("PostMessage: queue full, message 0x%x dropped\n", msg.message);
    return false;
  }
  // first is used only for character messages, which must come out before anything already
  // waiting.
  if (first)
    queue->posted.push_front(std::move(msg));
  else
    queue->posted.push_back(std::move(msg));
  queue->wake.notify_all();
  return true;
}

bool Desktop::State::PushSent(const std::shared_ptr<ThreadQueue>& queue, PendingSend send) {
  {
    std::lock_guard<std::mutex> guard(queue->mutex);
    if (queue->alive) {
      queue->sent.push_back(std::move(send));
      queue->wake.notify_all();
      return true;
    }
  }
  // The failure reply runs outside the queue mutex, because the reply takes the sender's queue
  // mutex.
  send.reply(false, 0);
  return false;
}

void Desktop::State::HandleSent(ThreadQueue& me, PendingSend send) {
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = windows.find(send.target);
    // The window may have been destroyed, or may never have belonged to this thread, since the
    // send was queued. Such sends are answered as unhandled without a procedure call.
    if (found != windows.end() && found->second.queue.get() == &me) proc = found->second.proc;
  }
  if (!proc) {
    send.reply(false, 0);
    return;
  }
  LPARAM lParam = send.data ? reinterpret_cast<LPARAM>(send.data->data()) : send.lParam;
  LRESULT result = CallProc(proc, send.target, send.message, send.wParam, lParam, send.sender);
  send.reply(true, result);
}

// 1: a message; 0: WM_QUIT; -1: nothing (only when not waiting).
int Desktop::State::Fetch(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, bool remove, bool wait) {
  auto me = MyQueue();
  std::unique_lock<std::mutex> lock(me->mutex);
  // The order of service is: sends (handled here, never returned), the first matching posted
  // message, WM_QUIT, WM_PAINT, the earliest due timer, then waiting. A sent message is answered
  // even when the filter would exclude it.
  for (;;) {
    if (!me->sent.empty()) {
      PendingSend send = std::move(me->sent.front());
      me->sent.pop_front();
      // The mutex is released around the procedure, which may post to or send into this same
      // queue.
      lock.unlock();
      HandleSent(*me, std::move(send));
      lock.lock();
      continue;
    }
    Milliseconds now = clock().Now();
    auto posted = std::find_if(me->posted.begin(), me->posted.end(),
                               [&](const MSG& m) { return Matches(m, hwnd, filterMin, filterMax); });
    if (posted != me->posted.end()) {
      *msg = *posted;
      // The time is stamped when the message is fetched, not when it was posted.
      msg->time = static_cast<uint32_t>(now.count());
      if (remove) {
        me->posted.erase(posted);
        // Only a removing fetch updates GetMessagePos. A peek that leaves the message in place
        // does not change it.
        t_messagePos = msg->pt;
      }
      return 1;
    }
    if (me->quit) {
      *msg = MSG{};
      msg->message = WM_QUIT;
      msg->wParam = static_cast<WPARAM>(static_cast<intptr_t>(me->quitCode));
      msg->time = static_cast<uint32_t>(now.count());
      if (remove) me->quit = false;
      return 0;
    }
    // WM_PAINT stays until the window validates what it has to paint.
    MSG paintProbe;
    paintProbe.message = WM_PAINT;
    if (Matches(paintProbe, 0, filterMin, filterMax)) {
      if (HWND paint = detail::TakePaint(me->thread, hwnd)) {
        *msg = MSG{};
        msg->hwnd = paint;
        msg->message = WM_PAINT;
        msg->time = static_cast<uint32_t>(now.count());
        msg->pt = backend->LastPointer();
        return 1;
      }
    }
    Timer* due = nullptr;
    Milliseconds next = Milliseconds::max();
    for (auto& timer : me->timers) {
      MSG probe;
      probe.hwnd = timer.hwnd;
      probe.message = WM_TIMER;
      if (!Matches(probe, hwnd, filterMin, filterMax)) continue;
      // The overdue timer with the earliest due time wins. next tracks the earliest due time of
      // all matching timers to bound the wait. For example, with timers due at 100 and 150 and now
      // at 120, the first fires, and next is 100.
      if (timer.due <= now && (!due || timer.due < due->due)) due = &timer;
      next = std::min(next, timer.due);
    }
    if (due) {
      *msg = MSG{};
      msg->hwnd = due->hwnd;
      msg->message = WM_TIMER;
      msg->wParam = due->id;
      msg->time = static_cast<uint32_t>(now.count());
      // The timer is re-armed from now, so a late timer fires once rather than catching up. For
      // example, with period 50 and due 100, fetching at 180 makes it due at 230.
      if (remove) due->due = now + due->period;
      return 1;
    }
    if (!wait) return -1;
    // After a wake or time-out the loop looks at everything again, so spurious wakes are harmless.
    WaitUntil(lock, *me, now, next);
  }
}

// Waits on the queue (its mutex held by `lock`) for a wake or the deadline. Real time means nothing to
// a virtual clock: its observer wakes every queue whenever it moves, so the wait is for that alone.
void Desktop::State::WaitUntil(std::unique_lock<std::mutex>& lock, ThreadQueue& me, Milliseconds now,
                               Milliseconds deadline) const {
  if (virtualClock || deadline == Milliseconds::max())
    me.wake.wait(lock);
  else
    me.wake.wait_for(lock, deadline - now);
}

// The deadline is taken before the message is queued: the target may advance a virtual clock past it
// before the sender first looks.
bool Desktop::State::WaitForSend(ThreadQueue& me, const std::shared_ptr<SendWait>& wait, Milliseconds deadline,
                                 const std::atomic<bool>* stop) {
  std::unique_lock<std::mutex> lock(me.mutex);
  while (!wait->done) {
    // While waiting, the sender answers sends to its own windows. A target that sends back to the
    // sender during the call is therefore served, not stuck.
    if (!me.sent.empty()) {
      PendingSend send = std::move(me.sent.front());
      me.sent.pop_front();
      lock.unlock();
      HandleSent(me, std::move(send));
      lock.lock();
      continue;
    }
    if (stop && stop->load()) return false;
    Milliseconds now = clock().Now();
    if (now >= deadline) return false;
    // Nothing wakes the queue when the stop flag is set: it is looked at every kStopPoll.
    WaitUntil(lock, me, now, stop ? std::min(deadline, now + kStopPoll) : deadline);
  }
  return true;
}

BOOL Desktop::State::Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                          std::shared_ptr<const std::vector<uint8_t>> data, char32_t character) {
  MSG msg;
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = data ? reinterpret_cast<LPARAM>(data->data()) : lParam;
  // The sender is the window whose procedure is running on this thread, or 0 outside any
  // procedure.
  msg.sender = t_currentWindow;
  msg.pt = backend->LastPointer();
  msg.data = data;
  msg.character = character;
  // The wire form carries the caller's lParam and a copy of the bytes. A local pointer to the data
  // would mean nothing in another process.
  auto wire = [&] {
    WireMessage out{message, wParam, lParam, msg.sender, {}};
    if (data) out.data = *data;
    return out;
  };

  // A broadcast reaches local top-level windows whose WM_CREATE has returned, then every remote
  // top-level window. Own handles are skipped there, since they were reached locally. Failures of
  // single targets are ignored, and the result is TRUE.
  if (hwnd == HWND_BROADCAST) {
    std::vector<std::pair<HWND, std::shared_ptr<ThreadQueue>>> targets;
    {
      std::lock_guard<std::mutex> guard(mutex);
      for (auto& [handle, record] : windows)
        if (record.created && !record.destroying && record.parent == 0) targets.emplace_back(handle, record.queue);
    }
    for (auto& [handle, queue] : targets) {
      msg.hwnd = handle;
      PushPosted(queue, msg);
    }
    if (connected) {
      WireMessage out = wire();
      for (HWND remote : transport->TopLevelWindows())
        if (!IsOwnHandle(remote)) transport->Post(remote, out);
    }
    return TRUE;
  }

  std::shared_ptr<ThreadQueue> queue;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (auto found = windows.find(hwnd); found != windows.end()) queue = found->second.queue;
  }
  msg.hwnd = hwnd;
  if (queue) return PushPosted(queue, std::move(msg)) ? TRUE : FALSE;
  // A handle of this process that is no longer in the table fails here, without asking the
  // transport.
  if (hwnd != 0 && !IsOwnHandle(hwnd) && connected) return transport->Post(hwnd, wire()) ? TRUE : FALSE;
  return FALSE;
}

// The key's character messages (two for a character past the first 65536: its surrogates) are the
// next ones the thread takes, ahead of anything already waiting, as they follow the key press.
void Desktop::State::PostCharacters(const MSG& key) {
  const char32_t c = key.character;
  // Code points the platform cannot encode, above U+10FFFF or in the surrogate range, produce no
  // character message.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return;
  std::vector<char16_t> units{static_cast<char16_t>(c)};
  // For example, U+1F600 becomes the units D83D and DE00.
  if (c > 0xFFFF)
    units = {static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
  std::shared_ptr<ThreadQueue> queue;
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = windows.find(key.hwnd);
    // Characters are produced only for a window of the calling thread.
    if (found == windows.end() || found->second.queue->thread != std::this_thread::get_id()) return;
    queue = found->second.queue;
  }
  // Each unit is pushed to the front in reverse order, so the high surrogate ends up ahead of the
  // low one.
  for (auto unit = units.rbegin(); unit != units.rend(); ++unit) {
    MSG msg;
    msg.hwnd = key.hwnd;
    msg.message = key.message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
    msg.wParam = *unit;
    msg.lParam = key.lParam;
    msg.pt = key.pt;
    PushPosted(queue, std::move(msg), true);
  }
}

// On every failure *result stays 0 and the return is false. A broadcast handle cannot be sent to.
bool Desktop::State::Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, Milliseconds timeout,
                          LRESULT* result, const std::atomic<bool>* stop) {
  *result = 0;
  if (hwnd == 0 || hwnd == HWND_BROADCAST) return false;
  auto me = MyQueue();
  WNDPROC proc = nullptr;
  std::shared_ptr<ThreadQueue> queue;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (auto found = windows.find(hwnd); found != windows.end()) {
      proc = found->second.proc;
      queue = found->second.queue;
    }
  }
  HWND sender = t_currentWindow;
  // A window of the calling thread is called directly, with no queue and no time-out.
  if (queue == me) {
    *result = CallProc(proc, hwnd, message, wParam, lParam, sender);
    return true;
  }
  // An own handle missing from the table is gone; any other handle without a connection cannot be
  // reached.
  if (!queue && (IsOwnHandle(hwnd) || !connected)) return false;

  auto wait = std::make_shared<SendWait>();
  std::weak_ptr<ThreadQueue> waiter = me;
  // The closure holds the sender's queue weakly: if the sending thread has ended, the answer is
  // dropped. The fields are written under the sender's queue mutex, which guards SendWait.
  auto reply = [wait, waiter](bool handled, LRESULT value) {
    auto queue = waiter.lock();
    if (!queue) return;
    std::lock_guard<std::mutex> guard(queue->mutex);
    wait->done = true;
    wait->handled = handled;
    wait->result = value;
    queue->wake.notify_all();
  };
  const Milliseconds deadline = clock().Now() + timeout;
  uint64_t token = 0;
  if (queue) {
    PendingSend send{hwnd, message, wParam, lParam, sender, nullptr, reply};
    PushSent(queue, std::move(send));
  } else {
    // The connect to the other process is part of the send: it gets what is left of the time-out.
    const Milliseconds left = std::max(deadline - clock().Now(), Milliseconds(0));
    token = transport->BeginSend(hwnd, WireMessage{message, wParam, lParam, sender, {}}, left, reply);
  }
  // On failure, a remote send is cancelled. A local send already queued stays there; the target
  // may still handle it, and its answer then goes into a SendWait nobody reads.
  if (!WaitForSend(*me, wait, deadline, stop)) {
    if (!queue) transport->CancelSend(token);
    DebugPrintf("SendMessage: message 0x%x to window %llx %s\n", message, static_cast<unsigned long long>(hwnd),
                stop && stop->load() ? "given up" : "timed out");
    return false;
  }
  std::lock_guard<std::mutex> guard(me->mutex);
  *result = wait->result;
  return wait->handled;
}

// The record goes into the table before WM_CREATE, so the procedure can already use its own
// handle. It stays unfindable and out of broadcasts until created is set.
HWND Desktop::State::Create(DWORD exStyle, WNDPROC proc, std::u16string_view title, DWORD style, int32_t x,
                            int32_t y, int32_t width, int32_t height, HWND parent, void* param) {
  if (!proc) return 0;
  auto me = MyQueue();
  HWND hwnd = NewHandle();
  {
    std::lock_guard<std::mutex> guard(mutex);
    // A parent must be a window of this desktop; a remote handle is refused.
    if (parent != 0 && !windows.contains(parent)) return 0;
    WindowRecord record;
    record.parent = parent;
    record.title = std::u16string(title);
    record.proc = proc;
    record.queue = me;
    record.style = style;
    record.exStyle = exStyle;
    windows.emplace(hwnd, std::move(record));
  }
  detail::WindowCreated(*backend, hwnd, parent, style, exStyle, x, y, width, height);
  // A local copy keeps lpszName valid for the whole WM_CREATE call.
  std::u16string name(title);
  CREATESTRUCTW create;
  create.lpCreateParams = param;
  create.hwndParent = parent;
  create.cy = height;
  create.cx = width;
  create.y = y;
  create.x = x;
  create.style = style;
  create.lpszName = name.c_str();
  create.dwExStyle = exStyle;
  LRESULT result = CallProc(proc, hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create), 0);
  std::u16string finalTitle;
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = windows.find(hwnd);
    if (found == windows.end() || found->second.destroying) {  // destroyed by its own WM_CREATE
      detail::WindowGone(hwnd);
      return 0;
    }
    // A procedure returning -1 from WM_CREATE refuses creation. Destroy then still sends it
    // WM_DESTROY and WM_NCDESTROY.
    if (result != -1) {
      found->second.created = true;
      finalTitle = found->second.title;
    }
  }
  if (result == -1) {
    Destroy(hwnd);
    return 0;
  }
  detail::WindowReady(hwnd);
  // Only top-level windows are published. A failed Publish is only logged; the window exists and
  // works inside the process.
  if (parent == 0 && connected) {
    if (transport->Publish(hwnd, finalTitle)) {
      std::lock_guard<std::mutex> guard(mutex);
      if (auto found = windows.find(hwnd); found != windows.end()) found->second.published = true;
    } else {
      DebugPrintf("CreateWindowEx: window %llx cannot be reached from other programs\n",
                  static_cast<unsigned long long>(hwnd));
    }
  }
  return hwnd;
}

// Works only on the owning thread. The order is: withdraw, WM_DESTROY, each child destroyed in
// turn, WM_NCDESTROY, removal from the table, then the window's timers. Messages already posted to
// it stay queued, and DispatchMessageW returns 0 for them.
BOOL Desktop::State::Destroy(HWND hwnd) {
  WNDPROC proc = nullptr;
  std::shared_ptr<ThreadQueue> queue;
  bool published = false;
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = windows.find(hwnd);
    if (found == windows.end() || found->second.destroying) return FALSE;
    if (found->second.queue->thread != std::this_thread::get_id()) return FALSE;
    WindowRecord& record = found->second;
    record.destroying = true;
    record.created = false;
    published = record.published;
    record.published = false;
    proc = record.proc;
    queue = record.queue;
  }
  if (published) transport->Withdraw(hwnd);
  CallProc(proc, hwnd, WM_DESTROY, 0, 0, 0);
  std::vector<HWND> children;
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto& [handle, record] : windows)
      if (record.parent == hwnd) children.push_back(handle);
  }
  for (HWND child : children) Destroy(child);
  CallProc(proc, hwnd, WM_NCDESTROY, 0, 0, 0);
  {
    std::lock_guard<std::mutex> guard(mutex);
    windows.erase(hwnd);
  }
  detail::WindowGone(hwnd);
  std::lock_guard<std::mutex> guard(queue->mutex);
  std::erase_if(queue->timers, [hwnd](const Timer& timer) { return timer.hwnd == hwnd; });
  return TRUE;
}

namespace {

// System messages (below WM_USER) from another process. Many carry in lParam or wParam a pointer to
// a record, a buffer the receiver fills, a callback (WM_TIMER) or a device context of the receiving
// process; from another process such a number points nowhere meaningful here, or anywhere the
// sender likes, and the frame hands every system message on to its page library, which follows them
// as the platform defines them. So only the messages known to carry plain values (numbers, points,
// window handles) are taken; every other system message from another process is dropped. A
// position record is taken when it is carried along, so that lParam points at the copy. Private
// messages (WM_USER and up) and registered ones are the programs' own protocol and always pass.
enum class Carries : uint8_t {
  // Ranges in kValueMessages are inclusive, and the first entry containing the message decides.
  // For example, WM_SETTINGCHANGE passes only with lParam 0 and no data, and WM_WINDOWPOSCHANGED
  // only with at least sizeof(WINDOWPOS) bytes.
  kValues,         // numbers, points and window handles only
  kNoRecordOnly,   // taken only in its form without a record: lParam 0
  kCarriedRecord,  // taken only with its record carried along (recordBytes at least)
};
struct ValueMessage {
  UINT first;
  UINT last;
  Carries carries = Carries::kValues;
  size_t recordBytes = 0;
};
constexpr ValueMessage kValueMessages[] = {
    {WM_NULL, WM_NULL},  // a probe: does the window answer?
    {WM_MOVE, WM_MOVE},
    {WM_SIZE, WM_SIZE},
    {WM_ACTIVATE, WM_ACTIVATE},
    {WM_SETFOCUS, WM_SETFOCUS},
    {WM_KILLFOCUS, WM_KILLFOCUS},
    {WM_ENABLE, WM_ENABLE},
    {WM_PAINT, WM_PAINT},
    {WM_CLOSE, WM_CLOSE},  // the updater closes the suite's programs
    {WM_SHOWWINDOW, WM_SHOWWINDOW},
    {WM_SETTINGCHANGE, WM_SETTINGCHANGE, Carries::kNoRecordOnly},
    {WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, Carries::kCarriedRecord, sizeof(WINDOWPOS)},
    {WM_NCLBUTTONDOWN, WM_NCLBUTTONDOWN},
    {WM_KEYDOWN, WM_SYSCHAR},
    {WM_COMMAND, WM_SYSCOMMAND},
    {WM_MOUSEMOVE, WM_RBUTTONUP},
    {WM_CAPTURECHANGED, WM_CAPTURECHANGED},
    {WM_DEVICECHANGE, WM_DEVICECHANGE, Carries::kNoRecordOnly},
};

// WM_USER and above pass unchecked. Below it, a message with no entry is dropped.
bool AcceptFromAnotherProcess(const WireMessage& message) {
  if (message.message >= WM_USER) return true;
  const auto* entry = std::find_if(std::begin(kValueMessages), std::end(kValueMessages), [&](const ValueMessage& e) {
    return e.first <= message.message && message.message <= e.last;
  });
  bool taken = false;
  if (entry != std::end(kValueMessages)) {
    switch (entry->carries) {
      case Carries::kValues: taken = true; break;
      case Carries::kNoRecordOnly: taken = message.lParam == 0 && message.data.empty(); break;
      case Carries::kCarriedRecord: taken = message.data.size() >= entry->recordBytes; break;
    }
  }
  if (!taken)
    DebugPrintf("message 0x%x from another process dropped: it is not known to carry plain values\n",
                message.message);
  return taken;
}

}  // namespace

void Desktop::State::DeliverPost(HWND target, WireMessage message) {
  if (!AcceptFromAnotherProcess(message)) return;
  std::shared_ptr<ThreadQueue> queue;
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = windows.find(target);
    // Only top-level windows can be reached from another process; a child handle is treated as
    // unknown.
    if (found != windows.end() && found->second.parent == 0) queue = found->second.queue;
  }
  if (!queue) {
    DebugPrintf("message 0x%x for unknown window %llx dropped\n", message.message,
                static_cast<unsigned long long>(target));
    return;
  }
  MSG msg;
  msg.hwnd = target;
  msg.message = message.message;
  msg.wParam = message.wParam;
  msg.lParam = message.lParam;
  msg.sender = message.sender;
  msg.pt = backend->LastPointer();
  // Carried bytes are owned by the MSG, and lParam becomes a pointer to them; the sender's lParam
  // is overwritten.
  if (!message.data.empty()) {
    msg.data = std::make_shared<const std::vector<uint8_t>>(std::move(message.data));
    msg.lParam = reinterpret_cast<LPARAM>(msg.data->data());
  }
  PushPosted(queue, std::move(msg));
}

void Desktop::State::DeliverSend(HWND target, WireMessage message, Reply reply) {
  if (!AcceptFromAnotherProcess(message)) {
    // A refused or unknown target is answered as unhandled at once, so the other process does not
    // wait for its time-out.
    reply(false, 0);
    return;
  }
  std::shared_ptr<ThreadQueue> queue;
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = windows.find(target);
    if (found != windows.end() && found->second.parent == 0) queue = found->second.queue;
  }
  if (!queue) {
    reply(false, 0);
    return;
  }
  PendingSend send{target, message.message, message.wParam, message.lParam, message.sender, nullptr, std::move(reply)};
  if (!message.data.empty()) send.data = std::make_shared<const std::vector<uint8_t>>(std::move(message.data));
  PushSent(queue, std::move(send));
}

// Without a transport or backend, the in-process bus and the headless backend are used. A null
// clock means DefaultClock.
Desktop::Desktop(std::unique_ptr<MessageTransport> transport, Clock* clock, std::unique_ptr<WindowBackend> backend)
    : state_(std::make_shared<State>()) {
  state_->transport = transport ? std::move(transport) : std::make_unique<InProcessBus>();
  state_->backend = backend ? std::move(backend) : std::make_unique<HeadlessBackend>();
  state_->fixedClock = clock;
  state_->virtualClock = dynamic_cast<VirtualClock*>(clock);
  if (state_->virtualClock) {
    std::weak_ptr<State> weak = state_;
    // A virtual clock's move wakes every queue so that timers and time-outs are checked again. The
    // observer holds the state weakly.
    state_->observerId = state_->virtualClock->AddObserver([weak](Milliseconds) {
      if (auto state = weak.lock()) state->WakeAll();
    });
  }
  // This state is handed to the transport as the sink for incoming messages.
  state_->connected = state_->transport->Start(state_.get());
  if (!state_->connected) DebugPrintf("window messages: other programs cannot be reached\n");
}

Desktop::~Desktop() {
  // The observer is removed and the transport stopped before teardown, so nothing new arrives
  // while windows and queues are dropped.
  if (state_->virtualClock) state_->virtualClock->RemoveObserver(state_->observerId);
  state_->transport->Stop();
  std::vector<std::shared_ptr<ThreadQueue>> queues;
  std::vector<HWND> gone;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    for (auto& entry : state_->queues) queues.push_back(entry.second);
    for (auto& entry : state_->windows) gone.push_back(entry.first);
    state_->queues.clear();
    state_->windows.clear();
  }
  // Windows are dropped without their procedures being called.
  for (HWND hwnd : gone) detail::WindowGone(hwnd);
  for (auto& queue : queues) {
    std::deque<PendingSend> sent;
    {
      std::lock_guard<std::mutex> guard(queue->mutex);
      // Marking each queue dead makes later posts and sends to it fail. The notify wakes threads
      // still waiting in Fetch or WaitForSend.
      queue->alive = false;
      sent.swap(queue->sent);
      queue->wake.notify_all();
    }
    for (auto& send : sent) send.reply(false, 0);
  }
}

Clock& Desktop::clock() const { return state_->clock(); }
MessageTransport& Desktop::transport() const { return *state_->transport; }
WindowBackend& Desktop::backend() const { return *state_->backend; }
bool Desktop::connected() const { return state_->connected; }
void Desktop::SetSendTimeout(Milliseconds timeout) { state_->sendTimeoutMs = timeout.count(); }
Milliseconds Desktop::SendTimeout() const { return Milliseconds(state_->sendTimeoutMs.load()); }

namespace {
// While this is null, CurrentDesktop returns the process default.
std::atomic<Desktop*> g_current{nullptr};

Desktop::State& Current() { return CurrentDesktop().state(); }
}  // namespace

Desktop& CurrentDesktop() {
  if (Desktop* desktop = g_current.load(std::memory_order_acquire)) return *desktop;
  // The default desktop is built on the first call that finds no desktop set.
  static Desktop processDefault;
  return processDefault;
}

void SetCurrentDesktop(Desktop* desktop) { g_current.store(desktop, std::memory_order_release); }

// Each ScopedDesktop restores the desktop that was current before it, so they nest.
ScopedDesktop::ScopedDesktop(Desktop& desktop) : previous_(g_current.load()) { SetCurrentDesktop(&desktop); }
ScopedDesktop::~ScopedDesktop() { SetCurrentDesktop(previous_); }

HWND CreateWindowExW(DWORD exStyle, WNDPROC proc, std::u16string_view title, DWORD style, int32_t x,
                     int32_t y, int32_t width, int32_t height, HWND parent, void* param) {
  return Current().Create(exStyle, proc, title, style, x, y, width, height, parent, param);
}

BOOL DestroyWindow(HWND hwnd) { return Current().Destroy(hwnd); }

BOOL IsWindow(HWND hwnd) {
  auto& state = Current();
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    // A local handle is answered from the table; the transport is asked only for handles of other
    // processes.
    if (state.windows.contains(hwnd)) return TRUE;
  }
  if (hwnd == 0 || IsOwnHandle(hwnd) || !state.connected) return FALSE;
  return state.transport->IsWindow(hwnd) ? TRUE : FALSE;
}

BOOL SetWindowTextW(HWND hwnd, std::u16string_view text) {
  auto& state = Current();
  bool published;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    auto found = state.windows.find(hwnd);
    if (found == state.windows.end()) return FALSE;
    found->second.title = std::u16string(text);
    published = found->second.published;
  }
  // A published window's new title is passed on, so other processes find it by that title.
  if (published) state.transport->SetTitle(hwnd, text);
  detail::WindowTitleChanged(hwnd);
  return TRUE;
}

std::u16string GetWindowTextW(HWND hwnd) {
  auto& state = Current();
  std::lock_guard<std::mutex> guard(state.mutex);
  auto found = state.windows.find(hwnd);
  return found == state.windows.end() ? std::u16string() : found->second.title;
}

HWND FindWindowW(std::u16string_view title) {
  auto& state = Current();
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    // Local top-level windows are searched first, in handle order, with case-blind comparison.
    // Only then is the transport asked.
    for (auto& [handle, record] : state.windows)
      if (record.created && record.parent == 0 && EqualsNoCase(record.title, title)) return handle;
  }
  return state.connected ? state.transport->Find(title) : 0;
}

HWND GetParent(HWND hwnd) {
  auto& state = Current();
  std::lock_guard<std::mutex> guard(state.mutex);
  auto found = state.windows.find(hwnd);
  return found == state.windows.end() ? 0 : found->second.parent;
}

LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_CLOSE destroys the window here. Other messages return 0 unless DefaultProcessing reports
  // them handled.
  if (message == WM_CLOSE) DestroyWindow(hwnd);
  bool handled = false;
  const LRESULT result = detail::DefaultProcessing(hwnd, message, wParam, lParam, &handled);
  return handled ? result : 0;
}

namespace detail {

WindowBackend& CurrentBackend() { return CurrentDesktop().backend(); }

BOOL PostKey(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, char32_t character) {
  // Keys are posted only to this process's windows.
  if (!IsOwnHandle(hwnd)) return FALSE;
  return Current().Post(hwnd, message, wParam, lParam, nullptr, character);
}

void WakeWindowThread(HWND hwnd) {
  auto& state = Current();
  std::shared_ptr<ThreadQueue> queue;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    auto found = state.windows.find(hwnd);
    if (found == state.windows.end()) return;
    queue = found->second.queue;
  }
  std::lock_guard<std::mutex> guard(queue->mutex);
  queue->wake.notify_all();
}

}  // namespace detail

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  // FALSE only for WM_QUIT. This waits until something matching arrives.
  return Current().Fetch(msg, hwnd, filterMin, filterMax, true, true) == 0 ? FALSE : TRUE;
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  // TRUE for WM_QUIT as well; FALSE only when nothing matched.
  return Current().Fetch(msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, false) >= 0 ? TRUE
                                                                                                       : FALSE;
}

BOOL TranslateMessage(const MSG* msg) {
  if (!msg) return FALSE;
  const bool down = msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN;
  // TRUE for every key message. Only a key down that carries a character posts character messages.
  if (!down && msg->message != WM_KEYUP && msg->message != WM_SYSKEYUP) return FALSE;
  if (down && msg->character != 0) Current().PostCharacters(*msg);
  return TRUE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg || msg->hwnd == 0) return 0;
  auto& state = Current();
  WNDPROC proc = nullptr;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    auto found = state.windows.find(msg->hwnd);
    // Messages for windows of other threads, or for windows already gone, are not dispatched and
    // return 0.
    if (found == state.windows.end() || found->second.queue->thread != std::this_thread::get_id()) return 0;
    proc = found->second.proc;
  }
  return CallProc(proc, msg->hwnd, msg->message, msg->wParam, msg->lParam, msg->sender);
}

void PostQuitMessage(int32_t exitCode) {
  auto queue = Current().MyQueue();
  std::lock_guard<std::mutex> guard(queue->mutex);
  // No message is queued. A second call before the WM_QUIT is taken only replaces the exit code.
  queue->quit = true;
  queue->quitCode = exitCode;
  queue->wake.notify_all();
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return Current().Post(hwnd, message, wParam, lParam, nullptr);
}

BOOL PostMessageWithData(HWND hwnd, UINT message, WPARAM wParam, std::span<const uint8_t> data) {
  // Records larger than kMaxMessageData are refused. Otherwise lParam becomes a pointer to the
  // copy.
  if (data.size() > kMaxMessageData) {
    DebugPrintf("PostMessage: record of %zu bytes for message 0x%x refused\n", data.size(), message);
    return FALSE;
  }
  return Current().Post(hwnd, message, wParam, 0, CopyData(data));
}

LRESULT SendMessageTimeoutW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT, UINT timeoutMs,
                            DWORD_PTR* result, const std::atomic<bool>* stop) {
  LRESULT value = 0;
  bool ok = Current().Send(hwnd, message, wParam, lParam, Milliseconds(timeoutMs), &value, stop);
  // The flags argument is ignored. On failure the result is 0 and the return is 0.
  if (result) *result = static_cast<DWORD_PTR>(value);
  return ok ? 1 : 0;
}

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& state = Current();
  LRESULT value = 0;
  // The return value alone cannot tell a failed send from a procedure that returned 0.
  state.Send(hwnd, message, wParam, lParam, Milliseconds(state.sendTimeoutMs.load()), &value);
  return value;
}

HWND GetMessageSender() { return t_currentSender; }

POINT GetMessagePos() { return t_messagePos; }

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs) {
  auto& state = Current();
  // Id 0 is refused. The same window and id replace the timer, restarting it from now with the new
  // period.
  if (id == 0) return 0;
  std::shared_ptr<ThreadQueue> queue;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    auto found = state.windows.find(hwnd);
    if (found == state.windows.end()) return 0;
    queue = found->second.queue;
  }
  Milliseconds period(std::max(elapseMs, kMinimumTimerMs));
  Milliseconds due = state.clock().Now() + period;
  std::lock_guard<std::mutex> guard(queue->mutex);
  auto existing = std::find_if(queue->timers.begin(), queue->timers.end(),
                               [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (existing != queue->timers.end())
    *existing = Timer{hwnd, id, period, due};
  else
    queue->timers.push_back(Timer{hwnd, id, period, due});
  queue->wake.notify_all();
  return id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  auto& state = Current();
  std::shared_ptr<ThreadQueue> queue;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    auto found = state.windows.find(hwnd);
    if (found == state.windows.end()) return FALSE;
    queue = found->second.queue;
  }
  std::lock_guard<std::mutex> guard(queue->mutex);
  size_t removed =
      std::erase_if(queue->timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  return removed > 0 ? TRUE : FALSE;
}

// Sleeps on the desktop's clock, so with a virtual clock this waits for virtual time.
void Sleep(DWORD milliseconds) { CurrentDesktop().clock().Sleep(Milliseconds(milliseconds)); }

UINT RegisterWindowMessageW(std::u16string_view name) { return Current().transport->RegisterMessage(name); }

uint64_t InProcessBus::BeginSend(HWND, const WireMessage&, std::chrono::milliseconds, SendDone done) {
  // With no other processes to reach, every remote send fails at once.
  done(false, 0);
  return 0;
}

UINT InProcessBus::RegisterMessage(std::u16string_view name) {
  // Names for which RegisteredMessageKey gives an empty key get 0. A 0 from AssignMessageId is
  // returned without being recorded in registered_.
  std::string key = RegisteredMessageKey(name);
  if (key.empty()) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  UINT id = AssignMessageId(key, registered_);
  if (id != 0) registered_.emplace(std::move(key), id);
  return id;
}

}  // namespace qm::win
