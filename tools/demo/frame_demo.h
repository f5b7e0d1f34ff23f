// The main frame's part of the demonstration: two installed devices seeded with qmreg, the frame
// with a sample skin and the sample page under an Xvfb server the demo starts and stops, shown,
// photographed from the X server and by itself, switched to the other device by a plug notice,
// hidden and closed.
#pragma once

#include <string>

namespace qm::demo {

// Where the programs the frame's part starts live (the build tree).
struct FrameDemoPrograms {
  std::string frame;    // "Quellmark VOX Software"
  std::string page;     // the sample "Setting.dll"
  std::string qmsg;
  std::string qmreg;
};

// scratch: a private folder for the runtime, registry and frame folders; the pictures go to
// `output`. 0 when it ran to its end (also when Xvfb is missing: that part is then skipped).
int RunFrameDemo(const FrameDemoPrograms& programs, const std::string& scratch, const std::string& output);

}  // namespace qm::demo
