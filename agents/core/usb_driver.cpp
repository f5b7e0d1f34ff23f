/*
 * Implements the device connection. OpenDevice registers the filter, the input callback and the
 * monitor. The monitor callback, on the library's thread, queues each record under noticeMutex_
 * and posts WM_HID_NOTIFY to the connection's own window. WindowProc then pops one record per
 * message and hands it to OnHidNotify on the window thread. OnHidNotify keeps list_ under
 * listMutex_, sets or clears ready_ and posts the arrival or removal WM_DEVICE_PLUG to
 * notifyWindow_. Each transfer checks IsReady, picks its collection through GetCollectionId and
 * then pauses on the services' clock.
 */
#include "agents/core/usb_driver.h"

#include <algorithm>
#include <array>

#include "platform/win/debug_log.h"

namespace qm {

namespace {

constexpr uint32_t kNotifyOpened = 1;
constexpr uint32_t kNotifyClosed = 0;

// Two records are the same collection when their usage (high 16 bits of Usage) and usage page (low
// 16 bits of UsagePage) agree. DeviceId is not compared, so a collection reopened under a new id
// replaces its old entry.
bool SameCollection(const DEVICE_STATE& a, const DEVICE_STATE& b) {
  return (a.Usage >> 16) == (b.Usage >> 16) && (a.UsagePage & 0xFFFF) == (b.UsagePage & 0xFFFF);
}

bool IsCollection(const DEVICE_STATE& entry, hid::HidUsage wanted) { return entry.UsagePair() == wanted; }

}  // namespace

// runner_ is given root_ and profileName_, which are declared before it and so are already
// constructed; moving runner_ above them in the class would hand it unconstructed members.
CUSBDriver::CUSBDriver(const AgentModel& model, DriverServices services, SettingsRoot root)
    : model_(model),
      services_(services),
      root_(std::move(root)),
      runner_(root_, model.modelCode, model.keyOrder, model.firstKeyId, profileName_, services.desktop) {
  // The 1x1 popup window, created without WS_VISIBLE, must exist before SetOwnerWindow and before
  // OpenDevice, which names m_hWnd as the WM_HID_NOTIFY target.
  CreateEx(0, u"", win::WS_POPUP, 1, 1, 1, 1, 0);
  runner_.SetOwnerWindow(m_hWnd);
}

CUSBDriver::~CUSBDriver() {
  // Unregisters the monitor and input callbacks, whose lambdas capture this, before the window and
  // members go.
  CloseDevice();
  DestroyWindow();
}

bool CUSBDriver::OpenDevice(win::HWND notifyWindow) {
  // Only models that ask for it stop an earlier monitor; otherwise a new monitor is started over
  // it.
  if (monitor_ != 0 && model_.stopMonitorOnReopen) hid::HidDevice_StopMonitor(services_.device);
  notifyWindow_ = notifyWindow;
  hid::HidDevice_SetDeviceFilter(services_.device, model_.filter);
  hid::HidDevice_SetInputCallback(services_.device, [this](uint32_t collectionId, std::span<const uint8_t> report) {
    OnInputReport(report, collectionId);
  });
  const win::HWND self = m_hWnd;
  monitor_ = hid::HidDevice_StartMonitor(
      services_.device, self, hid::WM_HID_NOTIFY,
      [this](hid::HidNotifyWindow window, uint32_t message, uint64_t wParam, const hid::HidDeviceStateRecord& r) {
        {
          std::lock_guard<std::mutex> guard(noticeMutex_);
          notices_.push_back({r.State, r.DeviceId, r.Usage, r.UsagePage});
        }
        win::PostMessageW(static_cast<win::HWND>(window), message, static_cast<win::WPARAM>(wParam), 0);
      });
  // With openAlwaysSucceeds a failed StartMonitor (handle 0) still reports success.
  return monitor_ != 0 || model_.openAlwaysSucceeds;
}

void CUSBDriver::CloseDevice() {
  hid::HidDevice_StopMonitor(services_.device);
  hid::HidDevice_SetInputCallback(services_.device, {});
  monitor_ = 0;
  ready_.store(false);
}

uint16_t CUSBDriver::GetCollectionId(int kind) const {
  const hid::HidUsage wanted = kind == 1 ? model_.dataCollection : model_.commandCollection;
  std::lock_guard<std::mutex> guard(listMutex_);
  for (const DEVICE_STATE& entry : list_) {
    if (IsCollection(entry, wanted)) return entry.CollectionId();
  }
  // When neither wanted usage is listed, the last entry is used. For example, a list holding only
  // collection 3 yields 3 for either kind.
  return list_.empty() ? 0 : list_.back().CollectionId();
}

std::vector<DEVICE_STATE> CUSBDriver::Collections() const {
  std::lock_guard<std::mutex> guard(listMutex_);
  return list_;
}

uint16_t CUSBDriver::GetFirmwareVersion() {
  return static_cast<uint16_t>(hid::HidDevice_GetFirmwareVersion(services_.device) & 0xFFFF);
}

bool CUSBDriver::WriteCommand(std::span<const uint8_t> report) { return WriteCommand(report, model_.writePauseMs); }

bool CUSBDriver::WriteCommand(std::span<const uint8_t> report, uint32_t pauseMs) {
  if (!IsReady()) return false;
  hid::HidDevice_WriteReport(services_.device, GetCollectionId(0), report);
  Pause(pauseMs);
  return true;
}

bool CUSBDriver::WriteDataRow(std::span<const uint8_t> row) {
  if (!IsReady()) return false;
  hid::HidDevice_WriteData(services_.device, GetCollectionId(1), row);
  Pause(model_.writePauseMs);
  return true;
}

bool CUSBDriver::SendReport(std::span<const uint8_t> report) {
  if (!IsReady()) return false;
  hid::HidDevice_SendReport(services_.device, GetCollectionId(0), report);
  Pause(model_.writePauseMs);
  return true;
}

std::optional<size_t> CUSBDriver::ReadCommandReport(std::span<uint8_t> buffer) {
  if (!IsReady()) return std::nullopt;
  const int32_t result = hid::HidDevice_ReadReport(services_.device, GetCollectionId(0), buffer);
  Pause(model_.writePauseMs);
  // A backend that claims more than it was given has not answered this buffer.
  if (result < 0 || static_cast<size_t>(result) > buffer.size()) return std::nullopt;
  return static_cast<size_t>(result);
}

bool CUSBDriver::ExtraWritePause() {
  if (!IsReady()) return false;
  Pause(model_.writePauseMs);
  return true;
}

bool CUSBDriver::DeviceWait(uint32_t milliseconds) {
  if (!IsReady()) return false;
  Pause(milliseconds);
  return true;
}

void CUSBDriver::Pause(uint32_t milliseconds) {
  if (milliseconds != 0) services_.clock.Sleep(win::Milliseconds(milliseconds));
}

void CUSBDriver::ResetConnection() {
  ready_.store(false);
  {
    std::lock_guard<std::mutex> guard(listMutex_);
    list_.clear();
    // shrink_to_fit also releases the storage, not only the entries.
    list_.shrink_to_fit();
  }
  if (notifyWindow_) win::PostMessageW(notifyWindow_, WM_DEVICE_PLUG, model_.removalWParam, model_.removalLParam);
}

win::LRESULT CUSBDriver::OnHidNotify(const DEVICE_STATE& r) {
  const uint32_t id = r.DeviceId & 0xFFFF;
  const uint32_t usage = r.Usage >> 16;
  const uint32_t page = r.UsagePage & 0xFFFF;
  if (r.State == kNotifyOpened) {
    win::DebugPrintf("MONITOROPEN:dwDeviceID=%x,usage:0x%x,uagePage:0x%x\n", id, usage, page);
    size_t count = 0;
    {
      std::lock_guard<std::mutex> guard(listMutex_);
      auto found = std::find_if(list_.begin(), list_.end(),
                                [&](const DEVICE_STATE& entry) { return SameCollection(entry, r); });
      // A repeat open of a listed collection only refreshes the entry. It returns 1 without
      // touching ready_ or posting, and WindowProc then skips default processing.
      if (found != list_.end()) {
        *found = r;
        return 1;
      }
      list_.push_back(r);
      count = list_.size();
    }
    // With readyOnEvenCount, readiness comes on the 2nd, 4th and later new entries. With two
    // collections, the first open gives count 1 and nothing happens; the second gives count 2,
    // sets ready_ and posts the arrival.
    if (!model_.readyOnEvenCount || count % 2 == 0) {
      ready_.store(true);
      OnDeviceReady();
      if (notifyWindow_) {
        win::PostMessageW(notifyWindow_, WM_DEVICE_PLUG, model_.arrivalWParam, model_.arrivalLParam);
        if (model_.arrivalFollowUp != 0) win::PostMessageW(notifyWindow_, model_.arrivalFollowUp, 0, 0);
      }
    }
  } else if (r.State == kNotifyClosed) {
    win::DebugPrintf("MONITORCLOSE:dwDeviceID=%x,usage:0x%x,uagePage:0x%x\n", id, usage, page);
    bool wasEmpty = false;
    bool nowEmpty = false;
    {
      std::lock_guard<std::mutex> guard(listMutex_);
      wasEmpty = list_.empty();
      // Removal matches by collection id (DeviceId low 16 bits), unlike opening, which matches by
      // usage pair.
      auto found = std::find_if(list_.begin(), list_.end(),
                                [&](const DEVICE_STATE& entry) { return entry.CollectionId() == id; });
      if (found != list_.end()) list_.erase(found);
      nowEmpty = list_.empty();
    }
    // The monitor handle alone is not a device: only a connection that was ready (or a removal with
    // nothing listed) announces the removal.
    if (wasEmpty || (nowEmpty && ready_.load())) ResetConnection();
  }
  return 0;
}

win::LRESULT CUSBDriver::WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == hid::WM_HID_NOTIFY) {
    // Only the collection-change wParam takes a queued record, the oldest first; other
    // WM_HID_NOTIFY messages go straight to default processing.
    if (wParam == hid::kHidNotifyCollectionChange) {
      std::optional<DEVICE_STATE> notice;
      {
        std::lock_guard<std::mutex> guard(noticeMutex_);
        if (!notices_.empty()) {
          notice = notices_.front();
          notices_.pop_front();
        }
      }
      if (notice && OnHidNotify(*notice) == 1) return 1;
    }
  }
  return CWnd::WindowProc(message, wParam, lParam);
}

void CUSBDriver::ExecuteKeyFunction(uint8_t key) { runner_.ExecuteKeyFunction(key); }

int CUSBDriver::SystemVolumeControl(float value, int32_t flow) { return runner_.SystemVolumeControl(value, flow); }

}  // namespace qm
