// The desktop services a program hands to its key-function runner: clipboard, synthetic key input,
// shell launch and the audio endpoints' volume; and the keyboard's repeat speed. Who serves them is chosen by `main` or the test.
#pragma once

#include "platform/win/clipboard.h"
#include "platform/win/endpoint_volume.h"
#include "platform/win/key_input.h"
#include "platform/win/keyboard_speed.h"
#include "platform/win/shell_execute.h"

namespace qm::win {

// Borrowed services: they outlive every user of the bundle.
struct DesktopServices {
  Clipboard& clipboard;
  KeyInput& keyInput;
  ShellLauncher& shell;
  EndpointVolume& endpointVolume;
  KeyboardSpeed& keyboardSpeed;
};

// A bundle of recorders, for tests and for a desktop without the real services.
struct DesktopRecorders {
  ClipboardRecorder clipboard;
  KeyInputRecorder keyInput;
  ShellLauncherRecorder shell;
  EndpointVolumeRecorder endpointVolume;
  KeyboardSpeedRecorder keyboardSpeed;

  DesktopServices Services() { return {clipboard, keyInput, shell, endpointVolume, keyboardSpeed}; }
};

}  // namespace qm::win
