// The Linux backends of the desktop services: the X11 clipboard, XTest key input, the PulseAudio
// default sink and source, and XKB's key repeat rate. A program's `main` builds a LinuxDesktop and hands its services on;
// tests never link this library.
#pragma once

#include <memory>

#include "platform/win/desktop_services.h"

namespace qm::win {

// The CLIPBOARD selection of the X display in DISPLAY, served by a thread of its own while the
// object lives (Ctrl+V in another program asks it for the text). Null without a display.
std::unique_ptr<Clipboard> OpenX11Clipboard();
// Key events through the XTest extension of the X display in DISPLAY. Null without a display or
// without the extension.
std::unique_ptr<KeyInput> OpenXTestKeyInput();
// The default sink (playback) and source (recording) of the PulseAudio server (PipeWire's too).
// Null when no server answers; a server that goes away later fails the calls until it is back.
std::unique_ptr<EndpointVolume> OpenPulseEndpointVolume();
// The auto-repeat rate of the core keyboard of the X display in DISPLAY (XKB). Null without a
// display or without the extension.
std::unique_ptr<KeyboardSpeed> OpenX11KeyboardSpeed();

// Which services may use their real backend; the rest are served by recorders.
struct LinuxDesktopOptions {
  bool clipboard = true;
  bool keyInput = true;
  bool shell = true;
  bool endpointVolume = true;
  bool keyboardSpeed = true;
};

// The desktop of a program: each real backend that is allowed and present, a recorder for the rest.
class LinuxDesktop {
 public:
  explicit LinuxDesktop(LinuxDesktopOptions options = {});
  ~LinuxDesktop();
  LinuxDesktop(const LinuxDesktop&) = delete;
  LinuxDesktop& operator=(const LinuxDesktop&) = delete;

  // Valid while this object lives.
  DesktopServices Services();
  // The recorders that stand in for absent or disallowed backends (and record nothing otherwise).
  DesktopRecorders& recorders() { return recorders_; }
  bool realClipboard() const { return clipboard_ != nullptr; }
  bool realKeyInput() const { return keyInput_ != nullptr; }
  bool realShell() const { return shell_ != nullptr; }
  bool realEndpointVolume() const { return endpointVolume_ != nullptr; }
  bool realKeyboardSpeed() const { return keyboardSpeed_ != nullptr; }

 private:
  DesktopRecorders recorders_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<KeyInput> keyInput_;
  std::unique_ptr<ShellLauncher> shell_;
  std::unique_ptr<EndpointVolume> endpointVolume_;
  std::unique_ptr<KeyboardSpeed> keyboardSpeed_;
};

}  // namespace qm::win
