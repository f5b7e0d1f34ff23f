/*
 * Builds the device list from the subkeys of the machine key and each device's config.ini, and
 * answers questions about it through one current index. The constructor loads the list and the
 * destructor records the current device's key name in the user key. So the list is read before any
 * lookup, and the name saved is the one current when the object ends. The plugged state comes from
 * two places: Plug from config.ini drives the next and previous scans, while IsDevicePlugged reads
 * DevicePlug from the user key.
 */
#include "mainframe/switch_device.h"

#include "platform/win/ini.h"
#include "platform/win/shell_folders.h"

namespace qm {

namespace {

// A string value read whole (its size asked first), as UTF-16 up to its first terminator; empty
// when it is missing or not text.
std::u16string ReadText(win::HKEY key, std::u16string_view name) {
  uint32_t type = 0;
  uint32_t size = 0;
  if (win::RegQueryValueEx(key, name, &type, nullptr, &size) != win::ERROR_SUCCESS) return {};
  if (type != win::REG_SZ && type != win::REG_EXPAND_SZ) return {};
  // The second query fills a buffer sized by the first; a size of 0 returns empty before it is
  // read.
  std::vector<uint8_t> bytes(size);
  if (size == 0 || win::RegQueryValueEx(key, name, &type, bytes.data(), &size) != win::ERROR_SUCCESS) return {};
  // Two little-endian bytes make one character, so an odd byte count drops its last byte.
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return text.substr(0, text.find(u'\0'));
}

// Device key names become a folder name below "Kalden": a name that is not one plain folder name
// has no config file.
bool IsPlainFolderName(std::u16string_view name) {
  return !name.empty() && name != u"." && name != u".." && name.find_first_of(u"/\\:") == std::u16string_view::npos;
}

}  // namespace

uint32_t ReadDevicePlug(std::u16string_view subKeyPath) {
  win::HKEY key = 0;
  if (win::RegOpenKeyEx(win::HKEY_CURRENT_USER, subKeyPath, win::KEY_READ, &key) != win::ERROR_SUCCESS) return 0;
  uint8_t bytes[4] = {0, 0, 0, 0};
  uint32_t size = sizeof bytes;
  uint32_t word = 0;
  // A value longer than four bytes fails this query and leaves word 0; a shorter one leaves its
  // upper bytes 0.
  if (win::RegQueryValueEx(key, u"DevicePlug", nullptr, bytes, &size) == win::ERROR_SUCCESS)
    word = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  win::RegCloseKey(key);
  if (word >= 0x30) word -= 0x30;
  return word;
}

CSwitchDevice::CSwitchDevice() { LoadDeviceList(); }

CSwitchDevice::~CSwitchDevice() { SaveExitDeviceName(); }

win::LSTATUS CSwitchDevice::LoadDeviceList() {
  devices_.clear();
  win::HKEY list = 0;
  const win::LSTATUS opened = win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kDeviceListKey, win::KEY_READ, &list);
  if (opened != win::ERROR_SUCCESS) return opened;
  const std::optional<std::u16string> appData = win::GetAppDataFolder();
  win::LSTATUS status = win::ERROR_SUCCESS;
  for (uint32_t index = 0;; ++index) {
    std::u16string name;
    status = win::RegEnumKeyEx(list, index, &name);
    if (status == win::ERROR_NO_MORE_ITEMS) break;
    // An index that fails for another reason is skipped and the walk goes on with the next one.
    if (status != win::ERROR_SUCCESS) continue;
    // An empty name ends the walk with status still ERROR_SUCCESS.
    if (name.empty()) break;
    win::HKEY device = 0;
    // A device whose subkey cannot be opened is left out of the list altogether.
    if (win::RegOpenKeyEx(list, name, win::KEY_READ, &device) != win::ERROR_SUCCESS) continue;
    TAVRIX_DEVICE_INFO info;
    info.KeyName = name;
    info.Dll = ReadText(device, u"Dll");
    info.Name = ReadText(device, u"Name");
    info.Path = ReadText(device, u"Path");
    info.DeviceType = ReadText(device, u"DeviceType");
    info.SoftwareVersion = ReadText(device, u"Software Version");
    // Without an app-data folder, or for a name such as "..", FWVersion stays empty and Plug stays
    // 0.
    if (appData && IsPlainFolderName(name)) {
      const std::u16string config = *appData + u"\\Kalden\\" + name + u"\\config.ini";
      info.FWVersion = win::GetPrivateProfileString(u"Setting", u"FWVersion", u"", 4096, config);
      info.Plug = win::GetPrivateProfileInt(u"Setting", u"Plug", 0, config);
    }
    devices_.push_back(info);
    win::RegCloseKey(device);
  }
  win::RegCloseKey(list);
  // Once the list key has opened, the result is always success, because the loop leaves only on
  // ERROR_NO_MORE_ITEMS or an empty name.
  return status == win::ERROR_NO_MORE_ITEMS ? win::ERROR_SUCCESS : status;
}

int32_t CSwitchDevice::FindIndexByName(std::u16string_view name) const {
  for (size_t i = 0; i < devices_.size(); ++i)
    if (devices_[i].KeyName.view() == name) return static_cast<int32_t>(i);
  return -1;
}

int32_t CSwitchDevice::SelectByName(std::u16string_view name) {
  const int32_t index = FindIndexByName(name);
  // A name that is not found leaves the current index as it was.
  if (index != -1) current_ = index;
  return index;
}

std::u16string CSwitchDevice::GetNextDeviceName(int32_t index) const {
  // The scan starts inside the list: after the list shrinks the current index may lie past its end.
  std::u16string result;
  const int64_t count = static_cast<int64_t>(devices_.size());
  // The start is widened to 64 bits so current_ + 1 cannot overflow. For example, with Plug values
  // 0, 1, 0, 1 and current 0, the scan covers indexes 1 to 3 and keeps overwriting, ending on
  // index 3.
  for (int64_t i = std::max<int64_t>(index == -1 ? int64_t{current_} + 1 : index, 0); i < count; ++i)
    if (devices_[static_cast<size_t>(i)].Plug != 0) result = devices_[static_cast<size_t>(i)].KeyName.str();
  return result;
}

std::u16string CSwitchDevice::GetPrevDeviceName(int32_t index) const {
  std::u16string result;
  const int64_t count = static_cast<int64_t>(devices_.size());
  // With current 0 and index -1 the start is -1, so nothing is scanned and the result is empty.
  for (int64_t i = std::min<int64_t>(index == -1 ? int64_t{current_} - 1 : index, count - 1); i >= 0; --i)
    if (devices_[static_cast<size_t>(i)].Plug != 0) result = devices_[static_cast<size_t>(i)].KeyName.str();
  return result;
}

int32_t CSwitchDevice::IsDevicePlugged(std::u16string_view name) const {
  // The path is relative to HKEY_CURRENT_USER, because ReadDevicePlug opens it there.
  std::u16string path(kDeviceListKey);
  path += u'\\';
  path += name;
  return static_cast<int32_t>(ReadDevicePlug(path));
}

std::u16string CSwitchDevice::GetDeviceKey(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= devices_.size()) return {};
  return devices_[static_cast<size_t>(index)].KeyName.str();
}

std::u16string CSwitchDevice::GetDevicePath(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= devices_.size()) return {};
  return devices_[static_cast<size_t>(index)].Path.str();
}

void CSwitchDevice::SaveExitDeviceName() const {
  // A current index outside the list gives an empty name, and that empty name is what gets
  // written.
  const std::u16string name = GetDeviceKey(current_);
  win::HKEY key = 0;
  // When the user key does not exist or cannot be opened for writing, nothing is recorded.
  if (win::RegOpenKeyEx(win::HKEY_CURRENT_USER, kDeviceListKey, win::KEY_WRITE, &key) != win::ERROR_SUCCESS) return;
  win::RegSetString(key, u"ExitDeviceName", name);
  win::RegCloseKey(key);
}

}  // namespace qm
