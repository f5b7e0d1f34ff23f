// The driver tests' fixture: a functional device whose "Settings" key lives in a fresh registry, the
// kernel's virtual clock, and nothing left alive at teardown.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/fake/fake_entity.h"
#include "driver/new_object.h"
#include "platform/kernel/pool_check.h"
#include "platform/kernel/registry.h"

namespace qm::driver_test {

// One reference to a new pool object of the driver, given back at the end of the scope.
template <class T>
class Counted {
 public:
  template <class... Args>
  explicit Counted(Args&&... args)
      : object_(NewCountedObject<T>(NonPagedPool, PoolTag("Test"), std::forward<Args>(args)...)) {}
  ~Counted() { reset(); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  T* operator->() const { return object_; }
  T* get() const { return object_; }
  void reset() {
    if (object_) object_->NonDelegatingRelease();
    object_ = nullptr;
  }

 private:
  T* object_;
};

inline constexpr char16_t kDriverKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0007";

class DriverTest : public qm::kernel::KernelCheckedTest {
 protected:
  void SetUp() override {
    KernelCheckedTest::SetUp();
    qm::kernel::RegistryReset();
    node_.hardwareIds = {u"USB\\VID_2E97&PID_2004&REV_0100"};
    node_.driverKey = kDriverKey;
    device_.DeviceNode = &node_;
  }
  void TearDown() override {
    qm::kernel::RegistryReset();
    KernelCheckedTest::TearDown();
  }

  static std::u16string SettingsKey() { return std::u16string(kDriverKey) + u"\\Settings"; }
  // A stored "Settings" value's bytes, or nothing.
  static std::optional<std::vector<uint8_t>> Stored(std::u16string_view name) {
    auto value = qm::kernel::RegistryRead(SettingsKey(), name);
    if (!value) return std::nullopt;
    return value->data;
  }
  template <typename T>
  static std::optional<T> StoredAs(std::u16string_view name) {
    auto bytes = Stored(name);
    if (!bytes || bytes->size() != sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes->data(), sizeof(T));
    return value;
  }
  template <typename T>
  static void Store(std::u16string_view name, T value) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    qm::kernel::RegistryWrite(SettingsKey(), name, 3 /* REG_BINARY */, bytes);
  }

  qm::kernel::DeviceNode node_;
  DEVICE_OBJECT device_{};
};

// DriverTest with fake entities that live until the end of the test.
class EntityTest : public DriverTest {
 protected:
  // A feature unit with one control of that many channels, all at value.
  CFakeEntity* Unit(ULONG control, ULONG channels, LONG value = 0, LONG maximum = 0, LONG minimum = 0, LONG step = 0) {
    CFakeEntity* entity = Entity();
    entity->AddControl(control, channels, value, maximum, minimum, step);
    return entity;
  }
  // An entity with no state yet.
  CFakeEntity* Entity() {
    auto* entity = NewCountedObject<CFakeEntity>(NonPagedPool, FAKE_ENTITY_TAG, nullptr, 50);
    entities_.push_back(entity);
    return entity;
  }
  void TearDown() override {
    for (CFakeEntity* e : entities_) e->NonDelegatingRelease();
    entities_.clear();
    DriverTest::TearDown();
  }
  std::vector<CFakeEntity*> entities_;
};

}  // namespace qm::driver_test
