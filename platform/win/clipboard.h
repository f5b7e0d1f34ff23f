// The clipboard: Unicode text put there for another program to paste. The agents hand the service
// to their key-function runner; `main` picks the X11 backend, tests the recorder.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/window_types.h"

namespace qm::win {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // OpenClipboard(owner), EmptyClipboard, SetClipboardData(CF_UNICODETEXT, text + terminator),
  // CloseClipboard. True when the text is on the clipboard. False when the clipboard could not be
  // opened (its content is then untouched) or the text could not be placed (it is then empty).
  virtual bool SetUnicodeText(HWND owner, std::u16string_view text) = 0;
};

// Records every call and answers as scripted; holds what a paste would get.
class ClipboardRecorder final : public Clipboard {
 public:
  struct Call {
    HWND owner = 0;
    std::u16string text;
    bool set = false;  // what the call returned
  };

  bool SetUnicodeText(HWND owner, std::u16string_view text) override;

  // The next calls fail to open the clipboard (another program holds it); default false.
  void FailOpen(bool fail);
  // The next calls open and empty the clipboard but cannot place the text; default false.
  void FailSet(bool fail);
  // What a paste would insert now; nothing while the clipboard is empty.
  std::optional<std::u16string> Content() const;
  // Puts text there as another program would.
  void SetContent(std::optional<std::u16string> content);
  // Every call so far, in call order.
  std::vector<Call> Calls() const;

 private:
  mutable std::mutex mutex_;
  bool failOpen_ = false;
  bool failSet_ = false;
  std::optional<std::u16string> content_;
  std::vector<Call> calls_;
};

}  // namespace qm::win
