#include "platform/kernel/objects.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/win/text.h"

namespace {

OBJECT_TYPE g_threadType{"Thread"};
OBJECT_TYPE g_callbackType{"Callback"};
POBJECT_TYPE g_threadTypePointer = &g_threadType;
POBJECT_TYPE g_callbackTypePointer = &g_callbackType;

struct ObjectHeader {
  POBJECT_TYPE type;
  std::u16string name;
  LONG references;
  qm::kernel::ObjectDestroy destroy;
  uint64_t serial;
  LONG handles = 0;
  bool permanent = false;  // the namespace holds one of the references
};

struct ObjectManager {
  std::mutex mutex;
  std::map<const void*, ObjectHeader> objects;
  std::map<uintptr_t, void*> handles;
  uintptr_t nextHandle = 4;
  uint64_t nextSerial = 1;
};

ObjectManager& Manager() {
  static ObjectManager* manager = new ObjectManager;
  return *manager;
}

}  // namespace

POBJECT_TYPE* PsThreadType = &g_threadTypePointer;
POBJECT_TYPE* ExCallbackObjectType = &g_callbackTypePointer;

void ObReferenceObject(PVOID object) {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  auto it = m.objects.find(object);
  if (it == m.objects.end()) qm::kernel::BugCheck("INVALID_OBJECT_REFERENCE", "ObReferenceObject of a non-object");
  ++it->second.references;
}

namespace {

// Drops one reference under the manager's lock; returns the destroy routine to run (after the lock
// is open) when it was the last.
qm::kernel::ObjectDestroy DropReference(ObjectManager& m, std::map<const void*, ObjectHeader>::iterator it) {
  if (--it->second.references != 0) return nullptr;
  qm::kernel::ObjectDestroy destroy = it->second.destroy;
  m.objects.erase(it);
  return destroy;
}

}  // namespace

void ObDereferenceObject(PVOID object) {
  ObjectManager& m = Manager();
  qm::kernel::ObjectDestroy destroy = nullptr;
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    auto it = m.objects.find(object);
    if (it == m.objects.end())
      qm::kernel::BugCheck("INVALID_OBJECT_REFERENCE", "ObDereferenceObject of a non-object or a freed object");
    destroy = DropReference(m, it);
  }
  if (destroy) destroy(object);
}

void ObMakeTemporaryObject(PVOID object) {
  ObjectManager& m = Manager();
  qm::kernel::ObjectDestroy destroy = nullptr;
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    auto it = m.objects.find(object);
    if (it == m.objects.end())
      qm::kernel::BugCheck("INVALID_OBJECT_REFERENCE", "ObMakeTemporaryObject of a non-object");
    if (!it->second.permanent) return;
    it->second.permanent = false;
    destroy = DropReference(m, it);  // the namespace's reference
  }
  if (destroy) destroy(object);
}

NTSTATUS ZwMakeTemporaryObject(HANDLE handle) {
  void* body;
  {
    ObjectManager& m = Manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto h = m.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (h == m.handles.end()) return STATUS_INVALID_HANDLE;
    body = h->second;
  }
  ObMakeTemporaryObject(body);  // the open handle keeps the object alive meanwhile
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE objectType, CCHAR, PVOID* object,
                                   OBJECT_HANDLE_INFORMATION* handleInformation) {
  if (!object) return STATUS_INVALID_PARAMETER;
  *object = nullptr;
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  auto h = m.handles.find(reinterpret_cast<uintptr_t>(handle));
  if (h == m.handles.end()) return STATUS_INVALID_HANDLE;
  auto it = m.objects.find(h->second);
  if (it == m.objects.end()) return STATUS_INVALID_HANDLE;
  if (objectType && it->second.type != objectType) return STATUS_OBJECT_TYPE_MISMATCH;
  ++it->second.references;
  *object = h->second;
  if (handleInformation) *handleInformation = OBJECT_HANDLE_INFORMATION{0, 0};
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
  void* body;
  {
    ObjectManager& m = Manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto h = m.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (h == m.handles.end()) return STATUS_INVALID_HANDLE;
    body = h->second;
    m.handles.erase(h);
    auto it = m.objects.find(body);
    if (it != m.objects.end()) --it->second.handles;
  }
  ObDereferenceObject(body);
  return STATUS_SUCCESS;
}

namespace qm::kernel {

void ObjectCreate(void* body, POBJECT_TYPE type, std::u16string_view name, ObjectDestroy destroy, ULONG attributes) {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  bool permanent = (attributes & OBJ_PERMANENT) != 0 && !name.empty();
  m.objects[body] = ObjectHeader{type, std::u16string(name), permanent ? 2 : 1, destroy, m.nextSerial++, 0, permanent};
}

void* ObjectLookup(POBJECT_TYPE type, std::u16string_view name) {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  for (auto& [body, header] : m.objects) {
    // A temporary object leaves the namespace with its last handle, whoever still references it.
    bool named = header.permanent || header.handles > 0;
    if (named && header.type == type && !header.name.empty() && qm::win::EqualsNoCase(header.name, name)) {
      ++header.references;
      return const_cast<void*>(body);
    }
  }
  return nullptr;
}

HANDLE ObjectCreateHandle(void* body) {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  auto it = m.objects.find(body);
  if (it == m.objects.end()) BugCheck("INVALID_OBJECT_REFERENCE", "a handle to a non-object");
  ++it->second.references;
  ++it->second.handles;
  uintptr_t value = m.nextHandle;
  m.nextHandle += 4;
  m.handles[value] = body;
  return reinterpret_cast<HANDLE>(value);
}

void* ObjectFromHandle(HANDLE handle, POBJECT_TYPE type) {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  auto h = m.handles.find(reinterpret_cast<uintptr_t>(handle));
  if (h == m.handles.end()) return nullptr;
  auto it = m.objects.find(h->second);
  if (it == m.objects.end() || (type && it->second.type != type)) return nullptr;
  return h->second;
}

LONG ObjectReferenceCount(const void* body) {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  auto it = m.objects.find(body);
  return it == m.objects.end() ? 0 : it->second.references;
}

std::string LiveObjectReport() {
  ObjectManager& m = Manager();
  std::vector<std::pair<uint64_t, std::string>> lines;
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    for (const auto& [body, header] : m.objects) {
      char line[96];
      std::snprintf(line, sizeof line, "%s '", header.type->Name);
      std::string text = line + qm::win::Utf16ToUtf8(header.name);
      std::snprintf(line, sizeof line, "' refs %d%s at %p\n", header.references,
                    header.permanent ? " permanent" : "", body);
      lines.emplace_back(header.serial, text + line);
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string report;
  for (auto& line : lines) report += line.second;
  return report;
}

size_t LiveObjectCount() {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  return m.objects.size();
}

size_t OpenHandleCount() {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  return m.handles.size();
}

}  // namespace qm::kernel
