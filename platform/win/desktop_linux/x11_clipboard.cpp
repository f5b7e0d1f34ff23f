// The X11 backend of the clipboard: this process owns the CLIPBOARD selection and answers other
// programs' requests for it from a thread of its own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/win/debug_log.h"
#include "platform/win/desktop_linux/desktop_linux.h"
#include "platform/win/desktop_linux/x11_errors.h"
#include "platform/win/text.h"

namespace qm::win {
namespace {

// How long SetUnicodeText waits for the selection thread to own the clipboard.
constexpr auto kOwnTimeout = std::chrono::seconds(2);
// Room for the request header of a property change.
constexpr size_t kRequestHeaderBytes = 64;

// What the selection hands out: Windows text ends its lines with CR LF, X programs expect LF.
struct ServedText {
  std::string utf8;
  std::string latin1;  // for the old STRING target; characters outside Latin-1 become '?'
};

ServedText Prepare(std::u16string_view text) {
  std::u16string lines;
  lines.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
    lines.push_back(text[i]);
  }
  ServedText served;
  served.utf8 = Utf16ToUtf8(lines);
  served.latin1.reserve(lines.size());
  for (char16_t c : lines) served.latin1.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  return served;
}

class X11Clipboard final : public Clipboard {
 public:
  static std::unique_ptr<X11Clipboard> Open() {
    auto clipboard = std::unique_ptr<X11Clipboard>(new X11Clipboard());
    if (!clipboard->display_ || clipboard->wake_[0] < 0) return nullptr;
    clipboard->thread_ = std::thread([raw = clipboard.get()] { raw->Serve(); });
    return clipboard;
  }

  ~X11Clipboard() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    if (display_) {
      if (window_) XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  bool SetUnicodeText(HWND, std::u16string_view text) override {
    std::lock_guard<std::mutex> call(callMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (lost_.load() || threadEnded_) return false;
    const uint64_t id = ++requested_;
    pending_ = Prepare(text);
    lock.unlock();
    Wake();
    lock.lock();
    const bool answered = done_.wait_for(lock, kOwnTimeout, [&] { return answered_ >= id || threadEnded_; });
    return answered && answered_ == id && result_;
  }

 private:
  X11Clipboard() {
    display_ = OpenDisplayForService();
    if (!display_) return;
    WatchConnection(display_, &lost_);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      wake_[0] = wake_[1] = -1;
      return;
    }
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    text_ = XInternAtom(display_, "TEXT", False);
    plain_ = XInternAtom(display_, "text/plain;charset=utf-8", False);
    timeProperty_ = XInternAtom(display_, "QM_CLIPBOARD_TIME", False);
    const long units = XExtendedMaxRequestSize(display_) ? XExtendedMaxRequestSize(display_) : XMaxRequestSize(display_);
    maxBytes_ = static_cast<size_t>(units) * 4 - kRequestHeaderBytes;
    XFlush(display_);
  }

  void Wake() {
    if (wake_[1] < 0) return;
    const char byte = 1;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

  void Serve() {
    for (;;) {
      while (!lost_.load() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        Handle(event);
      }
      if (lost_.load()) break;
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_) return;
      if (pending_) {
        staged_ = std::move(*pending_);
        pending_.reset();
        stagedId_ = requested_;
        lock.unlock();
        // Ownership needs a server time stamp: an empty append to our own property brings one.
        XChangeProperty(display_, window_, timeProperty_, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(display_);
      }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    threadEnded_ = true;
    done_.notify_all();
  }

  void Handle(const XEvent& event) {
    switch (event.type) {
      case PropertyNotify:
        if (event.xproperty.window == window_ && event.xproperty.atom == timeProperty_ && stagedId_ != 0)
          TakeOwnership(event.xproperty.time);
        break;
      case SelectionRequest:
        Answer(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) {
          owner_ = false;
          served_.reset();
        }
        break;
      default:
        break;
    }
  }

  void TakeOwnership(Time time) {
    // Too large for one property: the clipboard is taken but left empty, so nothing stale is pasted.
    const size_t bytes = staged_.utf8.size();
    const bool fits = bytes <= maxBytes_;
    served_.reset();
    if (fits) served_ = std::move(staged_);
    staged_ = {};
    XSetSelectionOwner(display_, clipboard_, window_, time);
    owner_ = XGetSelectionOwner(display_, clipboard_) == window_;
    ownedSince_ = time;
    if (!fits) DebugPrintf("X11 clipboard: text of %zu bytes is too large\n", bytes);
    std::lock_guard<std::mutex> guard(mutex_);
    answered_ = stagedId_;
    result_ = owner_ && fits;
    stagedId_ = 0;
    done_.notify_all();
  }

  void Answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Old clients name no property: the target's name serves as one.
    const Atom property = request.property != None ? request.property : request.target;
    const bool current = request.time == CurrentTime || request.time >= ownedSince_;
    if (request.selection == clipboard_ && owner_ && current && served_) {
      if (request.target == targets_) {
        const Atom targets[] = {targets_, utf8_, plain_, text_, XA_STRING};
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets), std::size(targets));
        reply.property = property;
      } else if (request.target == utf8_ || request.target == plain_ || request.target == text_) {
        const Atom type = request.target == plain_ ? plain_ : utf8_;
        XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(served_->utf8.data()),
                        static_cast<int>(served_->utf8.size()));
        reply.property = property;
      } else if (request.target == XA_STRING) {
        XChangeProperty(display_, request.requestor, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(served_->latin1.data()),
                        static_cast<int>(served_->latin1.size()));
        reply.property = property;
      }
    }
    XEvent out{};
    out.xselection = reply;
    XSendEvent(display_, request.requestor, False, NoEventMask, &out);
    XFlush(display_);
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = None, targets_ = None, utf8_ = None, text_ = None, plain_ = None, timeProperty_ = None;
  size_t maxBytes_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> lost_{false};
  std::thread thread_;

  std::mutex callMutex_;  // one SetUnicodeText at a time
  std::mutex mutex_;      // guards the hand-over below
  std::condition_variable done_;
  std::optional<ServedText> pending_;
  uint64_t requested_ = 0;
  uint64_t answered_ = 0;
  bool result_ = false;
  bool stop_ = false;
  bool threadEnded_ = false;

  // The selection thread's own.
  ServedText staged_;
  uint64_t stagedId_ = 0;
  std::optional<ServedText> served_;  // nothing while the clipboard is empty
  bool owner_ = false;
  Time ownedSince_ = CurrentTime;
};

}  // namespace

std::unique_ptr<Clipboard> OpenX11Clipboard() { return X11Clipboard::Open(); }

}  // namespace qm::win
