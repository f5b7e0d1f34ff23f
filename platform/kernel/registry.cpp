/*
 * Implements the registry as one tree of RegNode keys behind a mutex, each holding named typed
 * values and child keys, with names compared case-blind. Zw calls first resolve an absolute
 * "\Registry..." path, or a path relative to an open key handle, to a node. They then act on the
 * node under the lock and hand back or use KeyObject handles. Each KeyObject holds a shared
 * pointer to the tree's root as well as its node, so RegistryReset can swap in a fresh tree while
 * old handles keep working on the detached one. The qm::kernel helpers take absolute paths only
 * and create every missing key on the way.
 */
#include "platform/kernel/registry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/kernel/irql.h"
#include "platform/win/text.h"

namespace {

// The platform's limits: a key name component of 255 characters, a value name of 16383.
constexpr size_t kMaxKeyComponent = 255;
constexpr size_t kMaxValueName = 16383;

// One key: its own name, its values in insertion order and its subkeys, which it owns. Lookups are
// linear scans.
struct RegNode {
  std::u16string name;
  std::vector<std::pair<std::u16string, qm::kernel::RegistryValue>> values;
  std::vector<std::unique_ptr<RegNode>> children;

  RegNode* Child(std::u16string_view childName) {
    for (auto& child : children)
      if (qm::win::EqualsNoCase(child->name, childName)) return child.get();
    return nullptr;
  }
  qm::kernel::RegistryValue* Value(std::u16string_view valueName) {
    for (auto& entry : values)
      if (qm::win::EqualsNoCase(entry.first, valueName)) return &entry.second;
    return nullptr;
  }
};

// The body behind a key handle. node points into the tree that hive owns, so it stays valid for as
// long as the handle's object lives.
struct KeyObject {
  std::shared_ptr<RegNode> hive;  // keeps the tree alive for open handles across a reset
  RegNode* node;
};

OBJECT_TYPE g_keyType{"Key"};

// The single store; every read and write of the tree happens under mutex.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<RegNode> root;
};

// A fresh tree holding only "\Registry" with its "Machine" and "User" children.
std::shared_ptr<RegNode> NewRoot() {
  auto root = std::make_shared<RegNode>();
  root->name = u"Registry";
  for (const char16_t* name : {u"Machine", u"User"}) {
    auto child = std::make_unique<RegNode>();
    child->name = name;
    root->children.push_back(std::move(child));
  }
  return root;
}

Registry& Store() {
  // Allocated once on first use and never deleted.
  static Registry* registry = [] {
    auto* r = new Registry;
    r->root = NewRoot();
    return r;
  }();
  return *registry;
}

std::u16string_view View(PCUNICODE_STRING s) {
  // Length counts bytes, so it is halved to get characters; a null string or buffer gives an empty
  // view.
  if (!s || !s->Buffer) return {};
  return std::u16string_view(s->Buffer, s->Length / 2);
}

// Splits a path at '\'; false for an empty component or one too long.
bool Split(std::u16string_view path, std::vector<std::u16string_view>& parts) {
  // "Machine\Foo" gives {"Machine", "Foo"}; "Machine\\Foo", a trailing '\' or an empty path each
  // produce an empty component and return false.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(start, end - start);
    if (part.empty() || part.size() > kMaxKeyComponent) return false;
    parts.push_back(part);
    start = end + 1;
  }
  return true;
}

struct Target {
  std::shared_ptr<RegNode> hive;
  // The path components still to walk below base.
  RegNode* parent = nullptr;                // the key that holds the last component
  std::vector<std::u16string_view> parts;   // components still to walk below base
  RegNode* base = nullptr;
};

// Resolves the object attributes to a base key and the remaining components. Under the lock.
NTSTATUS Resolve(Registry& r, POBJECT_ATTRIBUTES attributes, Target& target) {
  if (!attributes) return STATUS_INVALID_PARAMETER;
  std::u16string_view name = View(attributes->ObjectName);
  // Relative open: an empty name opens the handle's own key, and a leading '\' is rejected.
  if (attributes->RootDirectory) {
    auto* key = static_cast<KeyObject*>(qm::kernel::ObjectFromHandle(attributes->RootDirectory, &g_keyType));
    if (!key) return STATUS_INVALID_HANDLE;
    target.hive = key->hive;
    target.base = key->node;
    if (name.empty()) return STATUS_SUCCESS;
    if (name.front() == u'\\') return STATUS_OBJECT_NAME_INVALID;
  } else {
    constexpr std::u16string_view prefix = u"\\Registry";
    // The prefix match is case-blind, so "\REGISTRY\Machine" resolves. "\RegistryX" passes this
    // check but fails the '\' check below.
    if (name.size() < prefix.size() || !qm::win::EqualsNoCase(name.substr(0, prefix.size()), prefix))
      return STATUS_OBJECT_PATH_NOT_FOUND;
    name.remove_prefix(prefix.size());
    target.hive = r.root;
    target.base = r.root.get();
    if (name.empty()) return STATUS_SUCCESS;
    if (name.front() != u'\\') return STATUS_OBJECT_PATH_NOT_FOUND;
    name.remove_prefix(1);
  }
  if (!Split(name, target.parts)) return STATUS_OBJECT_NAME_INVALID;
  return STATUS_SUCCESS;
}

HANDLE NewKeyHandle(const std::shared_ptr<RegNode>& hive, RegNode* node) {
  auto* object = new KeyObject{hive, node};
  qm::kernel::ObjectCreate(object, &g_keyType, u"", [](void* body) { delete static_cast<KeyObject*>(body); });
  HANDLE handle = qm::kernel::ObjectCreateHandle(object);
  // The handle holds the only reference, so closing it frees the KeyObject and its share of the
  // tree.
  ObDereferenceObject(object);  // the handle holds the only reference
  return handle;
}

NTSTATUS OpenOrCreate(HANDLE* keyHandle, POBJECT_ATTRIBUTES attributes, bool create, PULONG disposition) {
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, create ? "ZwCreateKey" : "ZwOpenKey");
  if (!keyHandle) return STATUS_INVALID_PARAMETER;
  *keyHandle = nullptr;
  Registry& r = Store();
  std::shared_ptr<RegNode> hive;
  RegNode* node;
  bool created = false;
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    Target target;
    NTSTATUS status = Resolve(r, attributes, target);
    if (!NT_SUCCESS(status)) return status;
    node = target.base;
    // Only the last component may be created. Opening "\Registry\Machine\A\B" with create set and
    // A missing gives STATUS_OBJECT_NAME_NOT_FOUND, and nothing is added.
    for (size_t i = 0; i < target.parts.size(); ++i) {
      RegNode* child = node->Child(target.parts[i]);
      if (!child) {
        if (!create || i + 1 != target.parts.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
        auto fresh = std::make_unique<RegNode>();
        fresh->name = std::u16string(target.parts[i]);
        child = fresh.get();
        node->children.push_back(std::move(fresh));
        created = true;
      }
      node = child;
    }
    // The hive is copied out under the lock so the tree stays alive after unlocking, even if a
    // reset runs before the handle is made.
    hive = target.hive;
  }
  // created is true only when the last component was added by this call.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *keyHandle = NewKeyHandle(hive, node);
  return STATUS_SUCCESS;
}

KeyObject* KeyFromHandle(HANDLE handle) {
  return static_cast<KeyObject*>(qm::kernel::ObjectFromHandle(handle, &g_keyType));
}

RegNode* WalkAbsolute(Registry& r, std::u16string_view path, bool create) {
  constexpr std::u16string_view prefix = u"\\Registry";
  if (path.size() < prefix.size() || !qm::win::EqualsNoCase(path.substr(0, prefix.size()), prefix)) return nullptr;
  path.remove_prefix(prefix.size());
  RegNode* node = r.root.get();
  if (path.empty()) return node;
  if (path.front() != u'\\') return nullptr;
  std::vector<std::u16string_view> parts;
  if (!Split(path.substr(1), parts)) return nullptr;
  for (std::u16string_view part : parts) {
    RegNode* child = node->Child(part);
    if (!child) {
      if (!create) return nullptr;
      auto fresh = std::make_unique<RegNode>();
      fresh->name = std::u16string(part);
      child = fresh.get();
      node->children.push_back(std::move(fresh));
    }
    node = child;
  }
  return node;
}

}  // namespace

NTSTATUS ZwOpenKey(HANDLE* keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES objectAttributes) {
  return OpenOrCreate(keyHandle, objectAttributes, false, nullptr);
}

NTSTATUS ZwCreateKey(HANDLE* keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES objectAttributes, ULONG, PUNICODE_STRING,
                     ULONG, PULONG disposition) {
  return OpenOrCreate(keyHandle, objectAttributes, true, disposition);
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID keyValueInformation, ULONG length, PULONG resultLength) {
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
  if (infoClass != KeyValuePartialInformation || !resultLength) return STATUS_INVALID_PARAMETER;
  KeyObject* key = KeyFromHandle(keyHandle);
  if (!key) return STATUS_INVALID_HANDLE;
  Registry& r = Store();
  std::lock_guard<std::mutex> guard(r.mutex);
  qm::kernel::RegistryValue* value = key->node->Value(View(valueName));
  if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;
  // A 4-byte REG_DWORD needs 12 + 4 = 16 bytes. resultLength is stored even when the call then
  // fails for a short buffer.
  size_t needed = KEY_VALUE_PARTIAL_INFORMATION_HEADER + value->data.size();
  *resultLength = static_cast<ULONG>(needed);
  // Below 12 bytes nothing is written. With 14 bytes the header and 2 data bytes are written and
  // STATUS_BUFFER_OVERFLOW is returned.
  if (length < KEY_VALUE_PARTIAL_INFORMATION_HEADER || !keyValueInformation) return STATUS_BUFFER_TOO_SMALL;
  // Field by field: the caller's buffer need not be aligned for the record.
  auto* out = static_cast<UCHAR*>(keyValueInformation);
  // TitleIndex is always 0; DataLength is the full size, not the part copied.
  ULONG header[3] = {0, value->type, static_cast<ULONG>(value->data.size())};
  std::memcpy(out, header, sizeof header);
  size_t room = length - KEY_VALUE_PARTIAL_INFORMATION_HEADER;
  size_t copied = std::min(room, value->data.size());
  if (copied) std::memcpy(out + KEY_VALUE_PARTIAL_INFORMATION_HEADER, value->data.data(), copied);
  return copied < value->data.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data, ULONG dataSize) {
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
  std::u16string_view name = View(valueName);
  // A zero dataSize with null data is allowed and stores an empty value. A null or empty name
  // names the value whose name is empty.
  if (name.size() > kMaxValueName || (dataSize && !data)) return STATUS_INVALID_PARAMETER;
  KeyObject* key = KeyFromHandle(keyHandle);
  if (!key) return STATUS_INVALID_HANDLE;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The data is copied before taking the lock, so the caller's buffer is read outside it.
  qm::kernel::RegistryValue fresh{type, std::vector<uint8_t>(bytes, bytes + dataSize)};
  Registry& r = Store();
  std::lock_guard<std::mutex> guard(r.mutex);
  if (qm::kernel::RegistryValue* value = key->node->Value(name)) *value = std::move(fresh);
  else key->node->values.emplace_back(std::u16string(name), std::move(fresh));
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName) {
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteValueKey");
  KeyObject* key = KeyFromHandle(keyHandle);
  if (!key) return STATUS_INVALID_HANDLE;
  Registry& r = Store();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto& values = key->node->values;
  auto it = std::find_if(values.begin(), values.end(),
                         [&](const auto& entry) { return qm::win::EqualsNoCase(entry.first, View(valueName)); });
  if (it == values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  values.erase(it);
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryKey(HANDLE keyHandle, KEY_INFORMATION_CLASS infoClass, PVOID keyInformation, ULONG length,
                    PULONG resultLength) {
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "ZwQueryKey");
  if (infoClass != KeyBasicInformation || !resultLength) return STATUS_INVALID_PARAMETER;
  KeyObject* key = KeyFromHandle(keyHandle);
  if (!key) return STATUS_INVALID_HANDLE;
  Registry& r = Store();
  std::lock_guard<std::mutex> guard(r.mutex);
  const std::u16string& name = key->node->name;
  size_t nameBytes = name.size() * sizeof(char16_t);
  *resultLength = static_cast<ULONG>(KEY_BASIC_INFORMATION_HEADER + nameBytes);
  if (length < KEY_BASIC_INFORMATION_HEADER || !keyInformation) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<UCHAR*>(keyInformation);
  // Zeroing the header leaves LastWriteTime and TitleIndex at 0.
  std::memset(out, 0, KEY_BASIC_INFORMATION_HEADER);
  ULONG nameLength = static_cast<ULONG>(nameBytes);
  std::memcpy(out + offsetof(KEY_BASIC_INFORMATION, NameLength), &nameLength, sizeof nameLength);
  // For the key "Machine", nameBytes is 14 and resultLength is 16 + 14 = 30. A 20-byte buffer
  // receives 4 name bytes and gets STATUS_BUFFER_OVERFLOW.
  size_t copied = std::min<size_t>(length - KEY_BASIC_INFORMATION_HEADER, nameBytes);
  if (copied) std::memcpy(out + KEY_BASIC_INFORMATION_HEADER, name.data(), copied);
  return copied < nameBytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

namespace qm::kernel {

void RegistryReset() {
  Registry& r = Store();
  std::lock_guard<std::mutex> guard(r.mutex);
  // Handles opened before the reset still hold the old root and keep the old tree alive.
  r.root = NewRoot();
}

bool RegistryCreateKeyPath(std::u16string_view path) {
  Registry& r = Store();
  std::lock_guard<std::mutex> guard(r.mutex);
  // Unlike ZwCreateKey, this creates every missing component, not just the last one.
  return WalkAbsolute(r, path, true) != nullptr;
}

bool RegistryWrite(std::u16string_view keyPath, std::u16string_view name, ULONG type, std::vector<uint8_t> data) {
  Registry& r = Store();
  std::lock_guard<std::mutex> guard(r.mutex);
  RegNode* node = WalkAbsolute(r, keyPath, true);
  if (!node) return false;
  RegistryValue fresh{type, std::move(data)};
  // Replaces the value found by case-blind name, keeping that value's stored name; otherwise
  // appends the value.
  if (RegistryValue* value = node->Value(name)) *value = std::move(fresh);
  else node->values.emplace_back(std::u16string(name), std::move(fresh));
  return true;
}

std::optional<RegistryValue> RegistryRead(std::u16string_view keyPath, std::u16string_view name) {
  Registry& r = Store();
  std::lock_guard<std::mutex> guard(r.mutex);
  RegNode* node = WalkAbsolute(r, keyPath, false);
  if (!node) return std::nullopt;
  RegistryValue* value = node->Value(name);
  if (!value) return std::nullopt;
  // Returns a copy, so the caller's value is unaffected by later writes.
  return *value;
}

bool RegistryKeyExists(std::u16string_view keyPath) {
  Registry& r = Store();
  std::lock_guard<std::mutex> guard(r.mutex);
  return WalkAbsolute(r, keyPath, false) != nullptr;
}

}  // namespace qm::kernel
