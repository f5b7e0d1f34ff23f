// Windows and messages: window procedures on the thread that created the window, one message
// queue per thread, the message loop, timers, posted and sent messages, registered messages and
// broadcast. Windows of other processes are reached through the desktop's MessageTransport.
//
// The functions below act on the current desktop: the one installed with ScopedDesktop (or
// SetCurrentDesktop) by `main` or the test, else a process default with an InProcessBus and the
// default clock.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/win/clock.h"
#include "platform/win/message_transport.h"
#include "platform/win/window_backend.h"
#include "platform/win/window_types.h"

namespace qm::win {

class Desktop {
 public:
  // The transport is started here (a failed start leaves this process's windows working alone).
  // clock null: DefaultClock() at each use. A VirtualClock wakes waiting threads when it moves.
  // backend null: a HeadlessBackend. The backend shows the top-level windows (window_display.h).
  explicit Desktop(std::unique_ptr<MessageTransport> transport = std::make_unique<InProcessBus>(),
                   Clock* clock = nullptr, std::unique_ptr<WindowBackend> backend = nullptr);
  // Stops the transport; windows still alive are forgotten without messages.
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  Clock& clock() const;
  MessageTransport& transport() const;
  WindowBackend& backend() const;
  // False when the transport did not start.
  bool connected() const;
  // SendMessageW's time-out on the desktop's clock (virtual sleeps of the target count); default 30 s.
  void SetSendTimeout(Milliseconds timeout);
  Milliseconds SendTimeout() const;

  // The windows, queues and timers behind the calls below (window.cpp).
  struct State;
  State& state() const { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

// The desktop the calls below use, on every thread of the process.
Desktop& CurrentDesktop();
// null restores the process default.
void SetCurrentDesktop(Desktop* desktop);

// Installs a desktop for its lifetime and restores the previous one after.
class ScopedDesktop {
 public:
  explicit ScopedDesktop(Desktop& desktop);
  ~ScopedDesktop();
  ScopedDesktop(const ScopedDesktop&) = delete;
  ScopedDesktop& operator=(const ScopedDesktop&) = delete;

 private:
  Desktop* previous_;
};

// CreateWindowExW. There are no window classes: the procedure is given here. WM_CREATE reaches it
// before this returns; -1 from it fails the creation (WM_DESTROY and WM_NCDESTROY follow) and the
// result is 0. A window without a parent is top-level: findable and reachable from other processes
// only once this has returned.
HWND CreateWindowExW(DWORD exStyle, WNDPROC proc, std::u16string_view title, DWORD style, int32_t x,
                     int32_t y, int32_t width, int32_t height, HWND parent, void* param);
// Sends WM_DESTROY, destroys the children, then WM_NCDESTROY. Only on the window's own thread.
// The windows of a thread that ends go with it, without messages.
BOOL DestroyWindow(HWND hwnd);
// A window of this process, or a live top-level window of another.
BOOL IsWindow(HWND hwnd);
// Windows of this process only (another process's title is empty here).
BOOL SetWindowTextW(HWND hwnd, std::u16string_view text);
std::u16string GetWindowTextW(HWND hwnd);
// The first fully created top-level window with this title (case-blind), this process first.
// There are no classes, so FindWindowW(NULL, title) is this.
HWND FindWindowW(std::u16string_view title);
HWND GetParent(HWND hwnd);

// The platform's default processing: WM_CLOSE destroys the window; WM_PAINT validates; WM_ERASEBKGND
// answers 1; WM_NCLBUTTONDOWN with HTCAPTION moves the window with the pointer while the left
// button is held; WM_WINDOWPOSCHANGED sends WM_MOVE and WM_SIZE; WM_SETICON and WM_GETICON keep the
// window's icons (window_display.h). Everything else returns 0.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// GetMessageW: handles sent messages while it waits; returns 0 for WM_QUIT, else 1. Posted messages
// come first, then WM_QUIT, then due timers. hwnd 0 and a range of 0, 0 take everything.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// PeekMessageW: the same without waiting; TRUE when a message was there.
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// A WM_KEYDOWN (WM_SYSKEYDOWN) whose key types a character (MSG::character: key messages from the
// display) posts WM_CHAR (WM_SYSCHAR) with it and the key's lParam, taken next by this thread.
// Nonzero for the four key messages, 0 for the others.
BOOL TranslateMessage(const MSG* msg);
// Calls the window's procedure with the message (lParam pointing at a carried record, if any).
LRESULT DispatchMessageW(const MSG* msg);
// Ends the calling thread's message loop after the messages already posted.
void PostQuitMessage(int32_t exitCode);

// PostMessageW to a window of any thread or process, or to HWND_BROADCAST (every top-level window of
// the session; SendMessageW does not broadcast). FALSE when the window is unknown or its queue is full.
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Posts a record by value (at most kMaxMessageData bytes, else FALSE): the procedure gets lParam
// pointing at a copy that lives while it runs.
BOOL PostMessageWithData(HWND hwnd, UINT message, WPARAM wParam, std::span<const uint8_t> data);
// SendMessageTimeoutW: returns once the target's procedure has returned (result set, nonzero), or 0
// when the target is unknown, dies or the time-out (on the desktop's clock) passes. A window of the
// calling thread is called directly. While it waits, the thread handles messages sent to its own
// windows, so two threads or programs that send to each other do not lock up.
// Given a stop flag, the send is given up (0) soon after *stop is set from another thread, so a
// thread that is told to end does not wait out a target that does not answer.
LRESULT SendMessageTimeoutW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeoutMs, DWORD_PTR* result, const std::atomic<bool>* stop = nullptr);
// SendMessageTimeoutW with the desktop's send time-out; the result, or 0 when it failed.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The window whose procedure posted or sent the message the calling thread is handling (0 if none).
HWND GetMessageSender();
// Where the pointer was when the message this thread took from its queue last was posted.
POINT GetMessagePos();

// WM_TIMER (wParam = id) every `elapseMs` of the desktop's clock while the window's thread takes
// messages; missed periods are not made up. Returns the id (0 when the window is unknown).
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs);
BOOL KillTimer(HWND hwnd, UINT_PTR id);
// Sleep: pauses the calling thread on the desktop's clock.
void Sleep(DWORD milliseconds);

// RegisterWindowMessageW: an id in 0xC000-0xFFFF, equal for equal names (case-blind) in every process;
// 0 for a name that cannot be registered.
UINT RegisterWindowMessageW(std::u16string_view name);

}  // namespace qm::win
