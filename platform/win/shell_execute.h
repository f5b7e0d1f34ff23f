// Shell launch (ShellExecuteW with the "open" verb): a program started, a document or folder opened
// with its application, a web address opened in the browser. Never through a shell command line:
// every launch is an argument vector. `main` picks the posix_spawn backend, tests the recorder.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::win {

class ShellLauncher {
 public:
  virtual ~ShellLauncher() = default;
  // Opens a Windows-style path with no parameters and no working folder, shown normally: a program
  // is started, a document or folder opened with its application. False when nothing was started.
  virtual bool OpenPath(std::u16string_view path) = 0;
  // Opens a web address in the browser. Only http and https addresses are opened (IsWebAddress);
  // false for anything else or when nothing was started.
  virtual bool OpenUrl(std::u16string_view url) = 0;
};

// True for an http:// or https:// address (scheme case-blind) with something after the scheme and
// no control character or space in it.
bool IsWebAddress(std::u16string_view url);

// Records every launch it is asked for and answers as scripted.
class ShellLauncherRecorder final : public ShellLauncher {
 public:
  enum class Kind : uint8_t { kPath, kUrl };
  struct Call {
    Kind kind = Kind::kPath;
    std::u16string target;
    bool started = false;  // what the call answered
    friend bool operator==(const Call&, const Call&) = default;
  };

  // Paths: started unless failing. URLs: started when IsWebAddress and not failing.
  bool OpenPath(std::u16string_view path) override;
  bool OpenUrl(std::u16string_view url) override;

  // The next launches fail (nothing found to start); default false.
  void Fail(bool fail);
  // Every request so far, in call order.
  std::vector<Call> Calls() const;

 private:
  mutable std::mutex mutex_;
  bool fail_ = false;
  std::vector<Call> calls_;
};

// The Linux backend: a program file with execute permission is started with posix_spawn (argument
// vector: the program alone), anything else that exists (folder, document) and web addresses go to
// xdg-open as its one argument. The child gets /dev/null as input, none of this process's other
// descriptors, and its own session; it is reaped in the background.
class PosixShellLauncher final : public ShellLauncher {
 public:
  bool OpenPath(std::u16string_view path) override;
  bool OpenUrl(std::u16string_view url) override;

  // The argument vector a launch of the path would run (argv[0] is the program file, or
  // "xdg-open" looked up in PATH); nothing when the path is empty or names nothing that exists.
  static std::optional<std::vector<std::string>> PathCommand(std::u16string_view path);
  // The same for a web address; nothing unless IsWebAddress.
  static std::optional<std::vector<std::string>> UrlCommand(std::u16string_view url);
};

}  // namespace qm::win
