// Message boxes (MessageBoxW): the few errors the programs show to the user. Where they appear is
// chosen by `main` or the test for the whole process: a line on standard error by default, a
// recorder in tests. No box waits for a person here; each is answered at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/window_types.h"

namespace qm::win {

// Buttons and icons of the type word (low nibble: buttons, next: icon).
inline constexpr UINT MB_OK = 0x00;
inline constexpr UINT MB_OKCANCEL = 0x01;
inline constexpr UINT MB_YESNO = 0x04;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;

// What a box or a dialog ended with.
inline constexpr int32_t IDOK = 1;
inline constexpr int32_t IDCANCEL = 2;
inline constexpr int32_t IDYES = 6;
inline constexpr int32_t IDNO = 7;

// Shows the boxes of a process. Called on the thread that shows the box (a worker thread too).
class MessageBoxHandler {
 public:
  virtual ~MessageBoxHandler() = default;
  // The button that closed the box.
  virtual int32_t Show(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) = 0;
};

// "<caption>: <text>" on standard error (line breaks of the text shown as spaces); answers with the
// first button of the type (IDOK, or IDYES).
class StderrMessageBox final : public MessageBoxHandler {
 public:
  int32_t Show(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) override;
};

// Keeps every box shown and answers with a scripted button (default: the first of the type).
class MessageBoxRecorder final : public MessageBoxHandler {
 public:
  struct Box {
    HWND owner = 0;
    std::u16string text;
    std::u16string caption;
    UINT type = MB_OK;
    friend bool operator==(const Box&, const Box&) = default;
  };

  int32_t Show(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) override;
  // Every box from now on is answered with `button`; nothing restores the default.
  void SetAnswer(std::optional<int32_t> button);
  std::vector<Box> Boxes() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Box> boxes_;
  std::optional<int32_t> answer_;
};

// MessageBoxW: shows the box through the process's handler and returns the button that closed it.
// A caption of nothing is the program's title (its executable's name without the extension).
int32_t MessageBoxW(HWND owner, std::u16string_view text, std::optional<std::u16string_view> caption, UINT type);

// The process's handler (borrowed, outliving its use); null restores standard error.
void SetMessageBoxHandler(MessageBoxHandler* handler);

// Installs a handler for its lifetime and restores the previous one after.
class ScopedMessageBoxHandler {
 public:
  explicit ScopedMessageBoxHandler(MessageBoxHandler& handler);
  ~ScopedMessageBoxHandler();
  ScopedMessageBoxHandler(const ScopedMessageBoxHandler&) = delete;
  ScopedMessageBoxHandler& operator=(const ScopedMessageBoxHandler&) = delete;

 private:
  MessageBoxHandler* previous_;
};

}  // namespace qm::win
