// The driver's part of the demonstration: drvhost loads the driver on the fake headset, prints its
// filters and graph, plays a 48 kHz 16-bit stereo WAV file through the speaker's wave pin and writes
// what the fake stream received, which must equal the input bit for bit after the leading silence;
// a second run at -6 dB must halve it. Both runs end with no pool block left.
#pragma once

#include <string>

namespace qm::demo {

// drvhost: the driver host in the build tree; scratch: a private folder for the WAV files and the
// graph, which stay there. 0 when every check held.
int RunDriverDemo(const std::string& drvhost, const std::string& scratch);

}  // namespace qm::demo
