// The driver on simulated USB audio devices: drvhost plays a short 48 kHz 24-bit stereo WAV file
// through a real audio class 1.0 device of the fixture folder (and records its microphone) and
// through a hand-made high-speed audio class 2.0 device steered by its explicit feedback, writes what
// each device received, and the demonstration shows where each received file first differs from the
// input after the leading silence (nowhere).
#pragma once

#include <string>

namespace qm::demo {

struct UsbDemoFiles {
  std::string drvhost;    // the driver host in the build tree
  std::string fixtures;   // the fixture folder of real devices (skipped when it is absent)
  std::string devices;    // the hand-made descriptor files beside drvhost
};

// scratch: a private folder for the WAV files, which stay there. 0 when every check held.
int RunUsbDemo(const UsbDemoFiles& files, const std::string& scratch);

}  // namespace qm::demo
