/*
 * Decides which shell launches count as started and, for tests, records them. IsWebAddress checks
 * the scheme and the characters of an address. The recorder stores each request under its mutex
 * with the answer it computed from the fail flag and the target, then returns that answer.
 */
#include "platform/win/shell_execute.h"

#include "platform/win/text.h"

namespace qm::win {

bool IsWebAddress(std::u16string_view url) {
  size_t schemeLength = 0;
  for (std::u16string_view scheme : {std::u16string_view(u"http://"), std::u16string_view(u"https://")}) {
    if (url.size() > scheme.size() && EqualsNoCase(url.substr(0, scheme.size()), scheme)) schemeLength = scheme.size();
  }
  if (schemeLength == 0) return false;
  // A space or control character would end the address early or smuggle a second one in.
  for (char16_t c : url) {
    if (c <= u' ' || c == u'\x7F') return false;
  }
  return true;
}

bool ShellLauncherRecorder::OpenPath(std::u16string_view path) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A path counts as started when the recorder is not failing and the path is not empty.
  calls_.push_back({Kind::kPath, std::u16string(path), !fail_ && !path.empty()});
  return calls_.back().started;
}

bool ShellLauncherRecorder::OpenUrl(std::u16string_view url) {
  std::lock_guard<std::mutex> guard(mutex_);
  calls_.push_back({Kind::kUrl, std::u16string(url), !fail_ && IsWebAddress(url)});
  return calls_.back().started;
}

void ShellLauncherRecorder::Fail(bool fail) {
  std::lock_guard<std::mutex> guard(mutex_);
  fail_ = fail;
}

std::vector<ShellLauncherRecorder::Call> ShellLauncherRecorder::Calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

}  // namespace qm::win
