// Zebrill, the audio chip maker's configuration library: its binary interface as the headset agent
// binds it by name at run time, shared by the agent and the project's stand-in library
// (tools/zebrill). Every export is a plain C function; property names are UTF-16 text.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// One audio device of the library's list. The agent passes it back unchanged and reads only the
// type and the flag.
struct CONF_DEVICE_INFO {
  uint32_t DeviceId;
  uint32_t DeviceType;
  uint32_t Reserved;
  uint32_t Flag;
};
static_assert(sizeof(CONF_DEVICE_INFO) == 16);

// The library's notices; the agent registers one that does nothing.
using ZebrillCallbackFunction = void (*)(uint32_t, uint32_t, uint32_t, uint32_t);

using PFN_ZebrillInit = int32_t (*)();
using PFN_ZebrillUnInit = int32_t (*)();
using PFN_CreateDeviceList = int32_t (*)();
// Writes the number of devices of a flow (kZebrillRender, kZebrillCapture).
using PFN_GetDeviceCount = int32_t (*)(int32_t flow, uint32_t* count);
// Fills the record of device `index` (from 0) of a flow.
using PFN_GetDeviceById = int32_t (*)(int32_t flow, uint32_t index, CONF_DEVICE_INFO* info);
using PFN_RegisterCallbackFunction = int32_t (*)(ZebrillCallbackFunction callback, uint32_t context);
// Gets or sets a property of a device by name. `value` points at the pointer of the caller's
// first buffer (kZebrillValueBytes): a set reads a 32-bit integer or float at its start, a get
// writes the value there as terminated UTF-16 text. `value2` is a second buffer's pointer or null.
// 0 on success.
using PFN_PropertyControl = int32_t (*)(CONF_DEVICE_INFO device, const char16_t* name, uint8_t** value,
                                        uint8_t** value2, int32_t set);
using PFN_ShowAsioPanel = int32_t (*)();
using PFN_PlayTestSound = int32_t (*)();
using PFN_StopTestSound = int32_t (*)();
using PFN_CloseTestSound = int32_t (*)();

}  // extern "C"

namespace qm::zebrill {

inline constexpr int32_t kZebrillRender = 0;
inline constexpr int32_t kZebrillCapture = 1;
inline constexpr int32_t kZebrillGet = 0;
inline constexpr int32_t kZebrillSet = 1;
inline constexpr int32_t kZebrillOk = 0;
// The size of each value buffer the caller hands PropertyControl.
inline constexpr size_t kZebrillValueBytes = 1024;

// The stand-in library's test control, an export the agent never binds:
//   int32_t ZebrillStandInControl(const char* command, char* answer, uint32_t answerBytes)
// runs one command (see tools/zebrill) and writes its terminated answer; 0 on success.
using PFN_ZebrillStandInControl = int32_t (*)(const char* command, char* answer, uint32_t answerBytes);
inline constexpr const char* kStandInControlExport = "ZebrillStandInControl";

}  // namespace qm::zebrill
