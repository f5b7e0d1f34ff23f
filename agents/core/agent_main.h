// What every agent program's `main` does: the HID backend from QUELLMARK_HID ("hidraw" or
// "sim:<socket>"), the windows of other programs through the runtime folder's sockets, and the
// desktop for the key functions: the X11 clipboard, XTest key input, shell launches and PulseAudio
// where present, recorders for the rest. With QUELLMARK_DESKTOP=record nothing reaches the desktop:
// clipboard, key input, launches and the keyboard's repeat speed are recorded and each is printed
// on stdout (as the demonstration shows them).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agents/core/agent_model.h"
#include "agents/core/hid_wnd.h"
#include "agents/core/usb_driver.h"
#include "platform/win/desktop_services.h"

namespace qm {

// Recorders that print each desktop action on stdout, one line each, with the program's name in
// front ("PX4HID: clipboard := \"...\""); line breaks in texts are shown as \r and \n.
class PrintingClipboard final : public win::Clipboard {
 public:
  explicit PrintingClipboard(std::string program) : program_(std::move(program)) {}
  bool SetUnicodeText(win::HWND owner, std::u16string_view text) override;

 private:
  std::string program_;
  win::ClipboardRecorder recorder_;
};

class PrintingKeyInput final : public win::KeyInput {
 public:
  explicit PrintingKeyInput(std::string program) : program_(std::move(program)) {}
  uint32_t SendInput(std::span<const win::KEYBDINPUT> inputs) override;

 private:
  std::string program_;
  win::KeyInputRecorder recorder_;
};

class PrintingShell final : public win::ShellLauncher {
 public:
  explicit PrintingShell(std::string program) : program_(std::move(program)) {}
  bool OpenPath(std::u16string_view path) override;
  bool OpenUrl(std::u16string_view url) override;

 private:
  std::string program_;
  win::ShellLauncherRecorder recorder_;
};

class PrintingKeyboardSpeed final : public win::KeyboardSpeed {
 public:
  explicit PrintingKeyboardSpeed(std::string program) : program_(std::move(program)) {}
  bool SetKeyboardSpeed(uint32_t speed) override;

 private:
  std::string program_;
  win::KeyboardSpeedRecorder recorder_;
};

// The printing recorders of one program, with a recorder for the endpoints' volume.
struct PrintingDesktop {
  explicit PrintingDesktop(const std::string& program)
      : clipboard(program), keyInput(program), shell(program), keyboardSpeed(program) {}
  PrintingClipboard clipboard;
  PrintingKeyInput keyInput;
  PrintingShell shell;
  win::EndpointVolumeRecorder endpointVolume;
  PrintingKeyboardSpeed keyboardSpeed;

  win::DesktopServices Services() { return {clipboard, keyInput, shell, endpointVolume, keyboardSpeed}; }
};

// Makes the model's window object over the services `main` chose.
using AgentWindowMaker = std::function<std::unique_ptr<CHidWnd>(
    const DriverServices& services, const SettingsRoot& root, const std::u16string& programFolder)>;

// Runs the agent program to its end and returns its exit code. Its command line first, as the tools
// have it: --help or -h (anywhere) prints the usage of `program`, the agent of `deviceName` ("the first
// mouse"), on standard output and gives 0; any other argument prints it on standard error and gives
// 2, before anything starts. Then 1 without a HID backend, or when the runtime folder is refused (a
// line on standard error then says which folder and why).
int RunAgentProgram(int argc, char** argv, std::string_view program, std::string_view deviceName,
                    const AgentModel& model, const AgentWindowMaker& makeWindow);

}  // namespace qm
