/*
 * Implements the recording clipboard. Each SetUnicodeText call is stored with its result, and the
 * scripted failure flags decide how far the call gets through the open, empty and set steps. One
 * mutex guards all the members.
 */
#include "platform/win/clipboard.h"

namespace qm::win {

bool ClipboardRecorder::SetUnicodeText(HWND owner, std::u16string_view text) {
  std::lock_guard<std::mutex> guard(mutex_);
  Call call{owner, std::u16string(text), false};
  // A failed open leaves the content as it was; a failed set leaves it empty, because emptying
  // happened first.
  if (!failOpen_) {
    content_.reset();  // EmptyClipboard
    if (!failSet_) {
      content_ = std::u16string(text);
      call.set = true;
    }
  }
  calls_.push_back(std::move(call));
  return calls_.back().set;
}

void ClipboardRecorder::FailOpen(bool fail) {
  std::lock_guard<std::mutex> guard(mutex_);
  failOpen_ = fail;
}

void ClipboardRecorder::FailSet(bool fail) {
  std::lock_guard<std::mutex> guard(mutex_);
  failSet_ = fail;
}

std::optional<std::u16string> ClipboardRecorder::Content() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return content_;
}

void ClipboardRecorder::SetContent(std::optional<std::u16string> content) {
  std::lock_guard<std::mutex> guard(mutex_);
  content_ = std::move(content);
}

std::vector<ClipboardRecorder::Call> ClipboardRecorder::Calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

}  // namespace qm::win
