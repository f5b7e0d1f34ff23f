/*
 * Runs an agent program, and wraps the platform's desktop recorders so that each action is also
 * printed as one stdout line with the program's name in front. RunAgentProgram answers any
 * command-line arguments first. It then requires the runtime folder and a HID backend, and picks
 * real or printing desktop services. Next it builds the desktop over a socket transport and hands
 * a window factory to CHidApp and the message loop. The printing objects, the desktop and the
 * services are locals that the factory closure refers to, so they stay valid for as long as
 * AfxWinMain runs inside this frame.
 */
#include "agents/core/agent_main.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "agents/core/hid_app.h"
#include "platform/hid/hid_device.h"
#include "platform/win/message_socket.h"
#include "platform/win/shell_folders.h"
#include "platform/win/text.h"
#include "platform/win/usage.h"
#include "platform/win/window.h"
#if QM_HAVE_LINUX_DESKTOP
#include "platform/win/desktop_linux/desktop_linux.h"
#endif

namespace qm {
namespace {

std::string Utf8(std::u16string_view text) { return win::Utf16ToUtf8(text); }

// One printed line per action: line breaks shown as \r and \n.
std::string Escaped(std::u16string_view text) {
  std::string out;
  // Converts to UTF-8 first and then walks the bytes. For example, the text a, CR, LF, b prints as
  // the six characters a\r\nb, so one action stays on one line. UTF-8 multibyte sequences pass
  // through untouched, because none of their bytes equals CR or LF.
  for (char c : Utf8(text)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Flushes after every line so that a reader on a pipe sees each action as it happens, not when
  // the buffer fills.
  std::fflush(stdout);
}

}  // namespace

bool PrintingClipboard::SetUnicodeText(win::HWND owner, std::u16string_view text) {
  // The recorder runs before the line is printed, and its result is returned unchanged; the line
  // is printed whether or not the set succeeded.
  const bool set = recorder_.SetUnicodeText(owner, text);
  PrintLine(program_ + ": clipboard := \"" + Escaped(text) + "\"");
  return set;
}

uint32_t PrintingKeyInput::SendInput(std::span<const win::KEYBDINPUT> inputs) {
  std::string line = program_ + ": key input";
  for (const win::KEYBDINPUT& input : inputs) {
    char item[48];
    // Each input prints as its virtual-key code in two hex digits plus -down or -up, taken from
    // KEYEVENTF_KEYUP. For example, a press and release of code 0x2A gives " 2A-down 2A-up".
    std::snprintf(item, sizeof item, " %02X%s", input.wVk, (input.dwFlags & win::KEYEVENTF_KEYUP) ? "-up" : "-down");
    line += item;
  }
  PrintLine(line);
  return recorder_.SendInput(inputs);
}

bool PrintingShell::OpenPath(std::u16string_view path) {
  PrintLine(program_ + ": open path \"" + Utf8(path) + "\"");
  return recorder_.OpenPath(path);
}

bool PrintingShell::OpenUrl(std::u16string_view url) {
  // A false result from the recorder shows as " (refused)" after the url; OpenPath prints no such
  // marker.
  const bool started = recorder_.OpenUrl(url);
  PrintLine(program_ + ": open url \"" + Utf8(url) + "\"" + (started ? "" : " (refused)"));
  return started;
}

bool PrintingKeyboardSpeed::SetKeyboardSpeed(uint32_t speed) {
  const bool set = recorder_.SetKeyboardSpeed(speed);
  // Only the printed value is clamped to kMaxKeyboardSpeed: the recorder got the speed as passed,
  // and the repeat interval is computed from the clamped value.
  const uint32_t kept = std::min(speed, win::kMaxKeyboardSpeed);
  PrintLine(program_ + ": keyboard speed := " + std::to_string(kept) + " (a repeat every " +
            std::to_string(win::KeyRepeatIntervalMs(kept)) + " ms)");
  return set;
}

namespace {

std::optional<int> AnswerAgentArguments(std::string_view program, std::string_view device, int argc, char** argv) {
  // Nothing past the program name means there is nothing to answer, and the caller goes on to
  // start the agent.
  if (argc <= 1) return std::nullopt;
  const std::string name(program);
  const std::string usage =
      "usage: " + name + "\n"
      "  The agent of " + std::string(device) + ": one per user, it applies the profiles in the settings folder\n"
      "  to the device when asked, runs the key functions the device reports and answers the suite's\n"
      "  programs. It takes no arguments. QUELLMARK_HID names the HID backend (hidraw, or sim:<socket>\n"
      "  for a simulated device), QUELLMARK_RUNTIME the folder of the message sockets and locks,\n"
      "  APPDATA the application data that holds the settings; QUELLMARK_DESKTOP=record records the\n"
      "  key functions and prints them instead.\n";
  return win::AnswerNoArguments(argc, argv, usage.c_str());
}

}  // namespace

int RunAgentProgram(int argc, char** argv, std::string_view program, std::string_view deviceName,
                    const AgentModel& model, const AgentWindowMaker& makeWindow) {
  // Any argument ends the program here with the answer's exit code, before the runtime folder, the
  // device or the window are touched.
  if (const std::optional<int> answered = AnswerAgentArguments(program, deviceName, argc, argv)) return *answered;
  const std::string name(program);
  if (!win::RequireRuntimeFolder(name)) return 1;
  std::unique_ptr<hid::HidDevice> device = hid::CreateHidDeviceFromEnvironment();
  if (!device) {
    std::fprintf(stderr, "%s: no HID backend (QUELLMARK_HID)\n", name.c_str());
    return 1;
  }
  const char* desktopChoice = std::getenv("QUELLMARK_DESKTOP");
  // Only the exact value record selects recording; an unset or different value uses the real
  // desktop where one is built in.
  const bool record = desktopChoice && std::string_view(desktopChoice) == "record";

  PrintingDesktop printing(name);
#if QM_HAVE_LINUX_DESKTOP
  // In record mode no Linux desktop is built, so the null pointer selects the printing services on
  // the next line.
  const std::unique_ptr<win::LinuxDesktop> linuxDesktop = record ? nullptr : std::make_unique<win::LinuxDesktop>();
  const win::DesktopServices desktopServices = linuxDesktop ? linuxDesktop->Services() : printing.Services();
#else
  win::PosixShellLauncher posixShell;
  // Without the Linux desktop, clipboard, key input, volume and keyboard speed are always the
  // printing recorders. Record mode decides only whether shell launches go to the printer or to
  // the POSIX launcher.
  const win::DesktopServices desktopServices{printing.clipboard, printing.keyInput,
                                             record ? static_cast<win::ShellLauncher&>(printing.shell) : posixShell,
                                             printing.endpointVolume, printing.keyboardSpeed};
#endif

  win::Desktop desktop(std::make_unique<win::SocketTransport>());
  win::ScopedDesktop scoped(desktop);
  const DriverServices services{*device, desktop.clock(), desktopServices};

  // The factory captures services, and through them the device and the desktop, by reference. They
  // stay valid because AfxWinMain runs and returns inside this frame.
  CHidApp app(model, [&](const SettingsRoot& root, const std::u16string& programFolder) {
    return makeWindow(services, root, programFolder);
  });
  return win::AfxWinMain(app);
}

}  // namespace qm
