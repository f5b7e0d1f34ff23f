// The system's version as GetVersionExW reports it. Here it is a setting of the process: 6.1 by
// default (a system of the "Vista or later" family), changeable by tests and by `main`.
#pragma once

#include <cstdint>

#include "platform/win/window_types.h"

namespace qm::win {

struct OSVERSIONINFOW {
  uint32_t dwMajorVersion = 0;
  uint32_t dwMinorVersion = 0;
  uint32_t dwBuildNumber = 0;
};

// Fills the version; TRUE (it cannot fail here).
BOOL GetVersionExW(OSVERSIONINFOW* info);
void SetOsVersion(uint32_t major, uint32_t minor);

// The major version alone (as the key-function runner asks it); setting it keeps the minor.
uint32_t OsMajorVersion();
void SetOsMajorVersion(uint32_t major);

}  // namespace qm::win
