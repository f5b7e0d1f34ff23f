// A configuration library "Zebrill.dll" that commits the build's sanitizer fault when the headset
// agent initialises it at its start. It has the exports the agent needs and no device, so the agent
// runs on without audio control.
#include "platform/zebrill/zebrill.h"
#include "tests/support/sanitizer_fault.h"

#define QM_EXPORT extern "C" __attribute__((visibility("default")))

QM_EXPORT int32_t ZebrillInit() {
  qm::test::CommitSanitizerFault();
  return qm::zebrill::kZebrillOk;
}
QM_EXPORT int32_t CreateDeviceList() { return qm::zebrill::kZebrillOk; }
QM_EXPORT int32_t GetDeviceCount(int32_t, uint32_t* count) {
  if (count) *count = 0;
  return qm::zebrill::kZebrillOk;
}
QM_EXPORT int32_t GetDeviceById(int32_t, uint32_t, CONF_DEVICE_INFO*) { return -1; }
QM_EXPORT int32_t RegisterCallbackFunction(ZebrillCallbackFunction, uint32_t) { return qm::zebrill::kZebrillOk; }
QM_EXPORT int32_t PropertyControl(CONF_DEVICE_INFO, const char16_t*, uint8_t**, uint8_t**, int32_t) { return -1; }
