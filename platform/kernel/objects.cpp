/*
 * Keeps a registry of kernel objects and handles. Each body is registered under its address with a
 * header holding its type, name, reference count, handle count, destroy routine and creation
 * serial. Handles live in a second map keyed by (table, value): table 0 is the kernel's and any
 * other table is a process's address. Each handle holds one object reference. Close procedures and
 * destroy routines run only after the manager lock is released, so they can call back into these
 * functions. A permanent named object holds one extra reference for the namespace until it is made
 * temporary.
 */
#include "platform/kernel/objects.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/process.h"
#include "platform/win/text.h"

namespace {

OBJECT_TYPE g_threadType{"Thread"};
OBJECT_TYPE g_callbackType{"Callback"};
OBJECT_TYPE g_eventType{"Event"};
// The exported type variables below point at these pointers, so callers compare an object's type
// against *PsThreadType and the like.
POBJECT_TYPE g_threadTypePointer = &g_threadType;
POBJECT_TYPE g_callbackTypePointer = &g_callbackType;
POBJECT_TYPE g_eventTypePointer = &g_eventType;

// Kernel handles look like the platform's: the upper half set, so a 32-bit user handle widened with
// zeros can never name one.
constexpr uintptr_t kKernelHandleBase = static_cast<uintptr_t>(0xFFFFFFFF80000000ULL);
// Kernel handles are created with every access bit granted.
constexpr ACCESS_MASK kAllAccess = 0xFFFFFFFF;

// With a 64-bit uintptr_t, no zero-extended 32-bit value reaches this threshold, so user handle
// values and kernel handle values never collide.
bool IsKernelHandle(HANDLE handle) { return reinterpret_cast<uintptr_t>(handle) >= kKernelHandleBase; }

struct ObjectHeader {
  POBJECT_TYPE type;
  std::u16string name;
  // references counts handles as well as direct references; the header is erased when it reaches
  // 0.
  LONG references;
  ULONG handles;
  qm::kernel::ObjectDestroy destroy;
  // Sets the creation order that LiveObjectReport sorts by.
  uint64_t serial;
  bool permanent;  // the namespace holds one of the references
};

struct HandleEntry {
  void* body;
  ACCESS_MASK granted;
};

// A handle's table (0 for the kernel's, else the owning process's address) and its value.
using HandleKey = std::pair<uintptr_t, uintptr_t>;

// A null process yields table 0, the kernel's table.
uintptr_t TableOf(const EPROCESS* process) { return reinterpret_cast<uintptr_t>(process); }

struct ObjectManager {
  std::mutex mutex;
  std::map<const void*, ObjectHeader> objects;
  std::map<HandleKey, HandleEntry> handles;
  // The next value to hand out in each table; it only grows, so handle values are never reused
  // within a table.
  std::map<uintptr_t, uintptr_t> nextHandle;  // per table
  uint64_t nextSerial = 1;
};

// Allocated once and never freed, so code running during static destruction can still use it.
ObjectManager& Manager() {
  static ObjectManager* manager = new ObjectManager;
  return *manager;
}

// The table a handle value names when used by the current process.
HandleKey KeyOf(HANDLE handle) {
  // The same numeric value used in two processes selects different entries, while kernel values
  // select table 0 from any process.
  uintptr_t table = IsKernelHandle(handle) ? 0 : TableOf(PsGetCurrentProcess());
  return {table, reinterpret_cast<uintptr_t>(handle)};
}

// Under the manager lock.
HANDLE AddHandle(ObjectManager& m, void* body, const EPROCESS* process, ACCESS_MASK granted) {
  auto it = m.objects.find(body);
  // Registering a handle also adds an object reference, so the object outlives every open handle.
  if (it == m.objects.end()) qm::kernel::BugCheck("INVALID_OBJECT_REFERENCE", "a handle to a non-object");
  ++it->second.references;
  ++it->second.handles;
  uintptr_t& next = m.nextHandle[TableOf(process)];
  // Values start at 4 and step by 4. Example: the kernel table hands out base + 4, then base + 8;
  // a process table hands out 4, then 8.
  if (next == 0) next = process ? 4 : kKernelHandleBase + 4;
  uintptr_t value = next;
  next += 4;
  m.handles[{TableOf(process), value}] = HandleEntry{body, granted};
  return reinterpret_cast<HANDLE>(value);
}

NTSTATUS CloseHandleKey(HandleKey key, PEPROCESS closer) {
  void* body;
  POBJECT_TYPE type;
  ULONG left;
  {
    ObjectManager& m = Manager();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto h = m.handles.find(key);
    if (h == m.handles.end()) return STATUS_INVALID_HANDLE;
    body = h->second.body;
    m.handles.erase(h);
    ObjectHeader& header = m.objects.at(body);
    type = header.type;
    // left is the number of handles that remain. For example, it is 0 when this was the object's
    // last handle, which also takes the object out of ObjectLookup unless it is permanent.
    left = --header.handles;
  }
  // Runs before the handle's reference is dropped, so the body is still alive during the close
  // procedure.
  if (type->CloseProcedure) type->CloseProcedure(body, closer, left);
  ObDereferenceObject(body);
  return STATUS_SUCCESS;
}

}  // namespace

POBJECT_TYPE* PsThreadType = &g_threadTypePointer;
POBJECT_TYPE* ExCallbackObjectType = &g_callbackTypePointer;
POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;

void ObReferenceObject(PVOID object) {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  auto it = m.objects.find(object);
  if (it == m.objects.end()) qm::kernel::BugCheck("INVALID_OBJECT_REFERENCE", "ObReferenceObject of a non-object");
  // Each reference must be matched by one ObDereferenceObject.
  ++it->second.references;
}

namespace {

// Drops one reference under the manager's lock; returns the destroy routine to run (after the lock
// is open) when it was the last.
qm::kernel::ObjectDestroy DropReference(ObjectManager& m, std::map<const void*, ObjectHeader>::iterator it) {
  if (--it->second.references != 0) return nullptr;
  qm::kernel::ObjectDestroy destroy = it->second.destroy;
  // Erased before the destroy routine runs, so no lookup can find an object that is being
  // destroyed.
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
  // The destroy routine runs outside the lock and may itself take it.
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
    // Repeated calls do nothing; only the first one drops the namespace's reference.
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
    auto h = m.handles.find(KeyOf(handle));
    if (h == m.handles.end()) return STATUS_INVALID_HANDLE;
    body = h->second.body;
  }
  ObMakeTemporaryObject(body);  // the open handle keeps the object alive meanwhile
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   CCHAR accessMode, PVOID* object, OBJECT_HANDLE_INFORMATION* handleInformation) {
  // Callers must be at PASSIVE_LEVEL.
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
  if (!object) return STATUS_INVALID_PARAMETER;
  *object = nullptr;
  // User-mode callers cannot use kernel handles, and only they are held to the handle's granted
  // access; kernel-mode callers skip that check.
  if (accessMode == UserMode && IsKernelHandle(handle)) return STATUS_INVALID_HANDLE;
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  auto h = m.handles.find(KeyOf(handle));
  if (h == m.handles.end()) return STATUS_INVALID_HANDLE;
  auto it = m.objects.find(h->second.body);
  if (it == m.objects.end()) return STATUS_INVALID_HANDLE;
  if (objectType && it->second.type != objectType) return STATUS_OBJECT_TYPE_MISMATCH;
  if (accessMode == UserMode && (h->second.granted & desiredAccess) != desiredAccess) return STATUS_ACCESS_DENIED;
  // The reference added on success belongs to the caller, who must drop it with
  // ObDereferenceObject.
  ++it->second.references;
  *object = h->second.body;
  if (handleInformation) *handleInformation = OBJECT_HANDLE_INFORMATION{0, h->second.granted};
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) { return CloseHandleKey(KeyOf(handle), PsGetCurrentProcess()); }

namespace qm::kernel {

void ObjectCreate(void* body, POBJECT_TYPE type, std::u16string_view name, ObjectDestroy destroy, ULONG attributes) {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  // OBJ_PERMANENT counts only with a name. Such an object starts with 2 references, the creator's
  // and the namespace's; any other object starts with 1.
  bool permanent = (attributes & OBJ_PERMANENT) != 0 && !name.empty();
  m.objects[body] = ObjectHeader{type, std::u16string(name), permanent ? 2 : 1, 0, destroy, m.nextSerial++, permanent};
}

void* ObjectLookup(POBJECT_TYPE type, std::u16string_view name) {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  for (auto& [body, header] : m.objects) {
    // A temporary object leaves the namespace with its last handle, whoever still references it.
    bool named = header.permanent || header.handles > 0;
    if (named && header.type == type && !header.name.empty() && qm::win::EqualsNoCase(header.name, name)) {
      // The match is case-insensitive and is the first in map (address) order; the caller owns the
      // added reference.
      ++header.references;
      return const_cast<void*>(body);
    }
  }
  return nullptr;
}

HANDLE ObjectCreateHandle(void* body) {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  return AddHandle(m, body, nullptr, kAllAccess);
}

HANDLE ObjectCreateUserHandle(void* body, PEPROCESS process, ACCESS_MASK grantedAccess) {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  return AddHandle(m, body, process, grantedAccess);
}

NTSTATUS ObjectCloseHandle(PEPROCESS process, HANDLE handle) {
  uintptr_t table = IsKernelHandle(handle) ? 0 : TableOf(process);
  return CloseHandleKey({table, reinterpret_cast<uintptr_t>(handle)}, process);
}

void ObjectCloseProcessHandles(PEPROCESS process) {
  // Each round closes the process's highest-valued handle, so handles close newest first. The lock
  // is released between rounds so close procedures can run, and the loop stops when the table is
  // empty.
  for (;;) {
    HandleKey newest;
    {
      ObjectManager& m = Manager();
      std::lock_guard<std::mutex> guard(m.mutex);
      // The key (table, UINTPTR_MAX) sorts after every entry of the table, so the entry before
      // upper_bound is the table's newest handle if it belongs to this table.
      auto it = m.handles.upper_bound({TableOf(process), UINTPTR_MAX});
      if (it == m.handles.begin() || (--it)->first.first != TableOf(process)) return;
      newest = it->first;
    }
    CloseHandleKey(newest, process);
  }
}

// No reference is added; the returned body is whatever the open handle names.
void* ObjectFromHandle(HANDLE handle, POBJECT_TYPE type) {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  auto h = m.handles.find(KeyOf(handle));
  if (h == m.handles.end()) return nullptr;
  auto it = m.objects.find(h->second.body);
  if (it == m.objects.end() || (type && it->second.type != type)) return nullptr;
  return h->second.body;
}

LONG ObjectReferenceCount(const void* body) {
  ObjectManager& m = Manager();
  std::lock_guard<std::mutex> guard(m.mutex);
  auto it = m.objects.find(body);
  // 0 for an address that is not registered, including one already destroyed.
  return it == m.objects.end() ? 0 : it->second.references;
}

std::string LiveObjectReport() {
  ObjectManager& m = Manager();
  std::vector<std::pair<uint64_t, std::string>> lines;
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    for (const auto& [body, header] : m.objects) {
      char line[96];
      // The line is built in pieces so a long name is never cut by the fixed buffer.
      std::snprintf(line, sizeof line, "%s '", header.type->Name);
      std::string text = line + qm::win::Utf16ToUtf8(header.name);
      std::snprintf(line, sizeof line, "' refs %d%s at %p\n", header.references,
                    header.permanent ? " permanent" : "", body);
      lines.emplace_back(header.serial, text + line);
    }
  }
  // Sorting by serial lists objects in creation order rather than by address.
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
