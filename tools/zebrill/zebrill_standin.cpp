// The project's stand-in for Zebrill, the audio chip maker's configuration library: the exports the
// headset agent binds, over a configurable device list and a property store, with a log of every
// call. Built as "Zebrill.dll" where the agent looks for it; it links no part of the suite.
//
// Every call is logged, one line each, in memory and (when QUELLMARK_ZEBRILL_LOG names a file)
// appended to that file, so that another process can print what the agent asked for.
// QUELLMARK_ZEBRILL_SETUP may hold control commands separated by ';', run when the library loads.
//
// Control commands (ZebrillStandInControl, which the agent never binds):
//   reset                      default devices and features, empty store and log, no failures
//   render [ID:TYPE:WORD:FLAG ...]   the render devices (none without arguments)
//   capture [ID:TYPE:WORD:FLAG ...]  the capture devices
//   features N                 GetSupportFeature answers N items (0..12)
//   fail-get NAME              every get of property NAME fails
//   get render|capture NAME    answers the stored value of the first device of that flow with it
//   log                        answers the log, one call a line
//   clear-log                  empties the log
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zebrill/zebrill.h"

namespace {

using qm::zebrill::kZebrillCapture;
using qm::zebrill::kZebrillRender;
using qm::zebrill::kZebrillValueBytes;

constexpr int32_t kFailed = -1;
constexpr size_t kMaxNameChars = 256;
constexpr const char* kFeatureNames[] = {"EQ",       "MICECHO", "MAGICVOICE", "SAMPLERATE", "MUTE",   "VOLUME",
                                         "ASIO",     "SURROUND", "LIMITER",   "SIDETONE",   "NOISE", "GAIN"};

struct State {
  std::vector<CONF_DEVICE_INFO> render;
  std::vector<CONF_DEVICE_INFO> capture;
  size_t features = 8;
  std::set<std::string> failingGets;
  bool initialised = false;
  bool listBuilt = false;
  ZebrillCallbackFunction callback = nullptr;
  std::map<std::pair<uint32_t, std::string>, std::string> store;  // (device id, property) -> text
  std::vector<std::string> log;

  void Reset() {
    // The headset's render device is the second one listed; its capture device the second too.
    render = {{1, 4, 0, 1}, {2, 1, 0, 1}};
    capture = {{3, 3, 0, 0}, {4, 2, 0, 1}};
    features = 8;
    failingGets.clear();
    initialised = false;
    listBuilt = false;
    callback = nullptr;
    store.clear();
    store[{4, "MuteControl"}] = "1";
    log.clear();
  }
};

std::mutex g_mutex;
State& TheState() {
  static State state = [] {
    State s;
    s.Reset();
    return s;
  }();
  return state;
}

void Log(State& state, const std::string& line) {
  state.log.push_back(line);
  if (const char* file = std::getenv("QUELLMARK_ZEBRILL_LOG"); file && *file) {
    if (FILE* out = std::fopen(file, "a")) {
      std::fprintf(out, "%s\n", line.c_str());
      std::fclose(out);
    }
  }
}

std::string FlowName(int32_t flow) { return flow == kZebrillRender ? "render" : flow == kZebrillCapture ? "capture" : "flow " + std::to_string(flow); }

const std::vector<CONF_DEVICE_INFO>* Devices(State& state, int32_t flow) {
  if (flow == kZebrillRender) return &state.render;
  if (flow == kZebrillCapture) return &state.capture;
  return nullptr;
}

// "render#2", or nothing for a record the library did not hand out.
std::string DeviceName(State& state, const CONF_DEVICE_INFO& device) {
  for (int32_t flow : {kZebrillRender, kZebrillCapture}) {
    for (const CONF_DEVICE_INFO& d : *Devices(state, flow)) {
      if (d.DeviceId == device.DeviceId && d.DeviceType == device.DeviceType && device.DeviceId != 0) {
        return FlowName(flow) + "#" + std::to_string(d.DeviceId);
      }
    }
  }
  return {};
}

// The property name as ASCII (the names are), read up to its terminator or kMaxNameChars.
std::string NameOf(const char16_t* name) {
  std::string out;
  if (!name) return out;
  for (size_t i = 0; i < kMaxNameChars && name[i] != 0; ++i) out += name[i] < 0x80 ? static_cast<char>(name[i]) : '?';
  return out;
}

std::string FeatureList(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::string(kFeatureNames[i]);
  return out;
}

bool ParseDevice(const std::string& text, CONF_DEVICE_INFO& device) {
  unsigned id = 0, type = 0, word = 0, flag = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u:%u:%u:%u%c", &id, &type, &word, &flag, &tail) != 4) return false;
  device = {id, type, word, flag};
  return true;
}

std::string Control(State& state, std::string_view line, bool& ok) {
  ok = true;
  std::istringstream in{std::string(line)};
  std::string word;
  in >> word;
  if (word == "reset") {
    state.Reset();
    return {};
  }
  if (word == "render" || word == "capture") {
    std::vector<CONF_DEVICE_INFO> devices;
    for (std::string item; in >> item;) {
      CONF_DEVICE_INFO device{};
      if (!ParseDevice(item, device)) {
        ok = false;
        return "bad device " + item + " (ID:TYPE:WORD:FLAG)";
      }
      devices.push_back(device);
    }
    (word == "render" ? state.render : state.capture) = std::move(devices);
    return {};
  }
  if (word == "features") {
    size_t count = 0;
    if (!(in >> count) || count > std::size(kFeatureNames)) {
      ok = false;
      return "features takes 0..12";
    }
    state.features = count;
    return {};
  }
  if (word == "fail-get") {
    std::string name;
    in >> name;
    state.failingGets.insert(name);
    return {};
  }
  if (word == "get") {
    std::string flow, name;
    in >> flow >> name;
    const std::vector<CONF_DEVICE_INFO>& devices = flow == "render" ? state.render : state.capture;
    for (const CONF_DEVICE_INFO& device : devices) {
      const auto found = state.store.find({device.DeviceId, name});
      if (found != state.store.end()) return found->second;
    }
    return {};
  }
  if (word == "clear-log") {
    state.log.clear();
    return {};
  }
  if (word == "log") {
    std::string out;
    for (const std::string& entry : state.log) out += entry + "\n";
    return out;
  }
  ok = false;
  return "unknown command";
}

void RunSetup() {
  const char* setup = std::getenv("QUELLMARK_ZEBRILL_SETUP");
  if (!setup) return;
  std::lock_guard lock(g_mutex);
  std::string_view rest(setup);
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    bool ok = false;
    Control(TheState(), rest.substr(0, end), ok);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

[[maybe_unused]] const bool g_setupDone = (RunSetup(), true);

int32_t Unused(const char* name) {
  std::lock_guard lock(g_mutex);
  Log(TheState(), name);
  return 0;
}

}  // namespace

// A test build can hide some exports: QM_ZEBRILL_OMIT_UNCALLED the five the agent binds but never
// calls, QM_ZEBRILL_OMIT_PROPERTY_CONTROL PropertyControl.
#ifdef QM_ZEBRILL_OMIT_UNCALLED
#define QM_UNCALLED_EXPORT __attribute__((visibility("hidden")))
#else
#define QM_UNCALLED_EXPORT __attribute__((visibility("default")))
#endif
#ifdef QM_ZEBRILL_OMIT_PROPERTY_CONTROL
#define QM_PROPERTY_CONTROL_EXPORT __attribute__((visibility("hidden")))
#else
#define QM_PROPERTY_CONTROL_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

__attribute__((visibility("default"))) int32_t ZebrillInit() {
  std::lock_guard lock(g_mutex);
  State& state = TheState();
  state.initialised = true;
  Log(state, "ZebrillInit");
  return 0;
}

QM_UNCALLED_EXPORT int32_t ZebrillUnInit() { return Unused("ZebrillUnInit"); }

__attribute__((visibility("default"))) int32_t CreateDeviceList() {
  std::lock_guard lock(g_mutex);
  State& state = TheState();
  state.listBuilt = state.initialised;
  Log(state, state.initialised ? "CreateDeviceList" : "CreateDeviceList before ZebrillInit");
  return state.initialised ? 0 : kFailed;
}

__attribute__((visibility("default"))) int32_t GetDeviceCount(int32_t flow, uint32_t* count) {
  std::lock_guard lock(g_mutex);
  State& state = TheState();
  const std::vector<CONF_DEVICE_INFO>* devices = Devices(state, flow);
  if (!count || !devices) return kFailed;
  *count = state.listBuilt ? static_cast<uint32_t>(devices->size()) : 0;
  Log(state, "GetDeviceCount " + FlowName(flow) + " -> " + std::to_string(*count));
  return 0;
}

__attribute__((visibility("default"))) int32_t GetDeviceById(int32_t flow, uint32_t index, CONF_DEVICE_INFO* info) {
  std::lock_guard lock(g_mutex);
  State& state = TheState();
  const std::vector<CONF_DEVICE_INFO>* devices = Devices(state, flow);
  if (!info || !devices || !state.listBuilt || index >= devices->size()) return kFailed;
  *info = (*devices)[index];
  return 0;
}

__attribute__((visibility("default"))) int32_t RegisterCallbackFunction(ZebrillCallbackFunction callback,
                                                                        uint32_t context) {
  std::lock_guard lock(g_mutex);
  State& state = TheState();
  state.callback = callback;
  Log(state, "RegisterCallbackFunction");
  return 0;
}

QM_PROPERTY_CONTROL_EXPORT int32_t PropertyControl(CONF_DEVICE_INFO device, const char16_t* name,
                                                               uint8_t** value, uint8_t** value2, int32_t set) {
  std::lock_guard lock(g_mutex);
  State& state = TheState();
  const std::string property = NameOf(name);
  const std::string who = DeviceName(state, device);
  const char* verb = set ? "set" : "get";
  if (who.empty()) {
    Log(state, std::string(verb) + " " + property + " on a device not in the list: refused");
    return kFailed;
  }
  if (!value || !*value || property.empty()) {
    Log(state, std::string(verb) + " " + who + " " + property + " without a buffer: refused");
    return kFailed;
  }
  uint8_t* buffer = *value;
  if (!set) {
    if (state.failingGets.count(property)) {
      Log(state, "get " + who + " " + property + " -> failed");
      return kFailed;
    }
    std::string text;
    if (property == "GetSupportFeature") {
      text = FeatureList(state.features);
    } else {
      const auto found = state.store.find({device.DeviceId, property});
      text = found == state.store.end() ? "0" : found->second;
    }
    const size_t chars = std::min(text.size(), kZebrillValueBytes / 2 - 1);
    for (size_t i = 0; i <= chars; ++i) {
      const char16_t c = i < chars ? static_cast<char16_t>(static_cast<unsigned char>(text[i])) : u'\0';
      std::memcpy(buffer + 2 * i, &c, sizeof c);
    }
    Log(state, "get " + who + " " + property + " -> " + text);
    return 0;
  }
  std::string text;
  if (property == "VolumeScalarControl") {
    float level = 0;
    std::memcpy(&level, buffer, sizeof level);
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.2f", level);
    text = printed;
  } else {
    int32_t number = 0;
    std::memcpy(&number, buffer, sizeof number);
    text = std::to_string(number);
  }
  state.store[{device.DeviceId, property}] = text;
  std::string line = "set " + who + " " + property + " = " + text;
  if (value2 && *value2) {
    uint32_t second = 0;
    std::memcpy(&second, *value2, sizeof second);
    char printed[32];
    std::snprintf(printed, sizeof printed, " (second 0x%X)", second);
    line += printed;
  }
  Log(state, line);
  return 0;
}

QM_UNCALLED_EXPORT int32_t ShowAsioPanel() { return Unused("ShowAsioPanel"); }
QM_UNCALLED_EXPORT int32_t PlayTestSound() { return Unused("PlayTestSound"); }
QM_UNCALLED_EXPORT int32_t StopTestSound() { return Unused("StopTestSound"); }
QM_UNCALLED_EXPORT int32_t CloseTestSound() { return Unused("CloseTestSound"); }

__attribute__((visibility("default"))) int32_t ZebrillStandInControl(const char* command, char* answer,
                                                                     uint32_t answerBytes) {
  if (!command) return kFailed;
  std::lock_guard lock(g_mutex);
  bool ok = false;
  const std::string text = Control(TheState(), command, ok);
  if (answer && answerBytes > 0) {
    const size_t n = std::min<size_t>(text.size(), answerBytes - 1);
    std::memcpy(answer, text.data(), n);
    answer[n] = '\0';
    if (n < text.size()) return kFailed;
  }
  return ok ? 0 : kFailed;
}

}  // extern "C"
