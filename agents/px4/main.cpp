// PX4HID: the first mouse's agent. The HID backend comes from QUELLMARK_HID ("hidraw" or
// "sim:<socket>"), windows of other programs are reached through the runtime folder's sockets.
//
// Key functions reach the desktop through its services: the X11 clipboard, XTest key input, shell
// launches and PulseAudio where present, recorders for the rest. With QUELLMARK_DESKTOP=record
// nothing reaches the desktop: clipboard, key input and launches are recorded and each is printed
// on stdout, as the demonstration shows them.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agents/core/hid_app.h"
#include "agents/px4/px4_wnd.h"
#include "platform/hid/hid_device.h"
#include "platform/win/desktop_services.h"
#include "platform/win/message_socket.h"
#include "platform/win/text.h"
#include "platform/win/window.h"
#if QM_HAVE_LINUX_DESKTOP
#include "platform/win/desktop_linux/desktop_linux.h"
#endif

namespace {

using namespace qm;

std::string Utf8(std::u16string_view text) { return win::Utf16ToUtf8(text); }

// One printed line per action: line breaks shown as \r and \n.
std::string Escaped(std::u16string_view text) {
  std::string out;
  for (char c : Utf8(text)) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Prints each desktop action on stdout after the recorder has taken it.
class PrintingClipboard final : public win::Clipboard {
 public:
  bool SetUnicodeText(win::HWND owner, std::u16string_view text) override {
    const bool set = recorder_.SetUnicodeText(owner, text);
    std::printf("PX4HID: clipboard := \"%s\"\n", Escaped(text).c_str());
    std::fflush(stdout);
    return set;
  }

 private:
  win::ClipboardRecorder recorder_;
};

class PrintingKeyInput final : public win::KeyInput {
 public:
  uint32_t SendInput(std::span<const win::KEYBDINPUT> inputs) override {
    std::string line = "PX4HID: key input";
    for (const win::KEYBDINPUT& input : inputs) {
      char item[48];
      std::snprintf(item, sizeof item, " %02X%s", input.wVk, (input.dwFlags & win::KEYEVENTF_KEYUP) ? "-up" : "-down");
      line += item;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return recorder_.SendInput(inputs);
  }

 private:
  win::KeyInputRecorder recorder_;
};

class PrintingShell final : public win::ShellLauncher {
 public:
  bool OpenPath(std::u16string_view path) override {
    std::printf("PX4HID: open path \"%s\"\n", Utf8(path).c_str());
    std::fflush(stdout);
    return recorder_.OpenPath(path);
  }
  bool OpenUrl(std::u16string_view url) override {
    const bool started = recorder_.OpenUrl(url);
    std::printf("PX4HID: open url \"%s\"%s\n", Utf8(url).c_str(), started ? "" : " (refused)");
    std::fflush(stdout);
    return started;
  }

 private:
  win::ShellLauncherRecorder recorder_;
};

}  // namespace

int main() {
  std::unique_ptr<hid::HidDevice> device = hid::CreateHidDeviceFromEnvironment();
  if (!device) {
    std::fprintf(stderr, "PX4HID: no HID backend (QUELLMARK_HID)\n");
    return 1;
  }
  const char* desktopChoice = std::getenv("QUELLMARK_DESKTOP");
  const bool record = desktopChoice && std::string_view(desktopChoice) == "record";

  PrintingClipboard clipboard;
  PrintingKeyInput keyInput;
  PrintingShell shell;
  win::EndpointVolumeRecorder endpointVolume;
#if QM_HAVE_LINUX_DESKTOP
  const std::unique_ptr<win::LinuxDesktop> linuxDesktop = record ? nullptr : std::make_unique<win::LinuxDesktop>();
  const win::DesktopServices desktopServices =
      linuxDesktop ? linuxDesktop->Services() : win::DesktopServices{clipboard, keyInput, shell, endpointVolume};
#else
  win::PosixShellLauncher posixShell;
  const win::DesktopServices desktopServices{
      clipboard, keyInput, record ? static_cast<win::ShellLauncher&>(shell) : posixShell, endpointVolume};
#endif

  win::Desktop desktop(std::make_unique<win::SocketTransport>());
  win::ScopedDesktop scoped(desktop);
  const DriverServices services{*device, desktop.clock(), desktopServices};

  CHidApp app(Px4AgentModel(), [&](const SettingsRoot& root, const std::u16string& programFolder) {
    return std::make_unique<px4::CPx4HidWnd>(services, root, programFolder);
  });
  return win::AfxWinMain(app);
}
