// The library's version, content forwarding (recorded), and the events of client processes.
#include <mutex>

#include "platform/portcls/ks_object.h"

namespace qm::portcls {
namespace {

std::atomic<DWORD> g_version{11};

struct ContentLog {
  std::mutex lock;
  std::vector<ForwardedContent> entries;
};

ContentLog& TheContentLog() {
  static ContentLog* log = new ContentLog;  // never destroyed: streams may forward from static destructors
  return *log;
}

}  // namespace

DWORD PortClsVersion() { return g_version.load(); }
void SetPortClsVersion(DWORD version) { g_version.store(version); }

std::vector<ForwardedContent> ForwardedContentLog() {
  ContentLog& log = TheContentLog();
  std::lock_guard<std::mutex> guard(log.lock);
  return log.entries;
}

void ClearForwardedContentLog() {
  ContentLog& log = TheContentLog();
  std::lock_guard<std::mutex> guard(log.lock);
  log.entries.clear();
}

}  // namespace qm::portcls

NTSTATUS PcForwardContentToDeviceObject(ULONG contentId, PVOID, PCDRMFORWARD drmForward) {
  if (!drmForward) return STATUS_INVALID_PARAMETER;
  qm::portcls::ContentLog& log = qm::portcls::TheContentLog();
  std::lock_guard<std::mutex> guard(log.lock);
  log.entries.push_back(qm::portcls::ForwardedContent{contentId, *drmForward});
  return STATUS_SUCCESS;
}
