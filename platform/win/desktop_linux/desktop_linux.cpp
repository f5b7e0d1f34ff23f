#include "platform/win/desktop_linux/desktop_linux.h"

namespace qm::win {

LinuxDesktop::LinuxDesktop(LinuxDesktopOptions options) {
  if (options.clipboard) clipboard_ = OpenX11Clipboard();
  if (options.keyInput) keyInput_ = OpenXTestKeyInput();
  if (options.shell) shell_ = std::make_unique<PosixShellLauncher>();
  if (options.endpointVolume) endpointVolume_ = OpenPulseEndpointVolume();
  if (options.keyboardSpeed) keyboardSpeed_ = OpenX11KeyboardSpeed();
}

LinuxDesktop::~LinuxDesktop() = default;

DesktopServices LinuxDesktop::Services() {
  return {clipboard_ ? *clipboard_ : static_cast<Clipboard&>(recorders_.clipboard),
          keyInput_ ? *keyInput_ : static_cast<KeyInput&>(recorders_.keyInput),
          shell_ ? *shell_ : static_cast<ShellLauncher&>(recorders_.shell),
          endpointVolume_ ? *endpointVolume_ : static_cast<EndpointVolume&>(recorders_.endpointVolume),
          keyboardSpeed_ ? *keyboardSpeed_ : static_cast<KeyboardSpeed&>(recorders_.keyboardSpeed)};
}

}  // namespace qm::win
