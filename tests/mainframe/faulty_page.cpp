// A page library "Setting.dll" that commits the build's sanitizer fault when the frame calls its
// UnIntialPageInfo, as the updater's close ends the frame: the real program runs the fault and then
// ends at once. It exports nothing else, so the frame skips every other call.
#include "mainframe/page_api.h"
#include "tests/support/sanitizer_fault.h"

extern "C" __attribute__((visibility("default"))) void UnIntialPageInfo() { qm::test::CommitSanitizerFault(); }
