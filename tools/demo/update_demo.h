// The updater's part of the demonstration: a version file and an update archive served from
// 127.0.0.1, Update run against a temporary program folder with the agents and the frame running,
// then a tampered archive that installs nothing.
#pragma once

#include <string>

namespace qm::demo {

// Where the programs the updater's part starts live (the build tree).
struct UpdateDemoPrograms {
  std::string update;  // "Update"
  std::string httpd;   // qmhttpd
  std::string qmsg;
  std::string qmpack;
  std::string px4hid;
  std::string pw6hid;
  std::string frame;  // "Quellmark VOX Software"
  std::string page;   // the sample "Setting.dll"
};

// scratch: a private folder for the program folder, the served files and the settings. 0 when it
// ran to its end.
int RunUpdateDemo(const UpdateDemoPrograms& programs, const std::string& scratch);

}  // namespace qm::demo
