/*
 * Emulates kernel callback objects in a user-mode process: named objects opened or created through
 * the object manager, each holding a mutex-guarded list of pool-allocated registrations.
 * ExNotifyCallback calls each live registration with the object's lock released, counting it busy
 * meanwhile; ExUnregisterCallback marks a registration removed and waits on the object's condition
 * variable until its busy count reaches zero before freeing it. Each registration holds a
 * reference on its object from registration until unregistration.
 */
#include "platform/kernel/callback.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kRegistrationTag = PoolTag("Cbrb");

struct Registration;

}  // namespace

struct CALLBACK_OBJECT {
  std::mutex mutex;
  std::condition_variable idle;
  std::vector<Registration*> registrations;
  bool allowMultiple = true;
};

namespace {

// busy counts calls now running its function; removed makes ExNotifyCallback skip it while
// ExUnregisterCallback waits for those calls to end.
struct Registration {
  CALLBACK_OBJECT* object;
  PCALLBACK_FUNCTION function;
  PVOID context;
  int busy;
  bool removed;
  std::thread::id caller;  // the last thread to enter the function
};

// Length counts bytes, so half of it is the number of UTF-16 units: a Length of 20 gives 10
// characters. A null string or buffer gives an empty view.
std::u16string_view View(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string_view(s->Buffer, s->Length / 2);
}

std::mutex g_createLock;  // makes open-or-create one step

}  // namespace

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* callbackObject, POBJECT_ATTRIBUTES objectAttributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks) {
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "ExCreateCallback");
  if (!callbackObject) return STATUS_INVALID_PARAMETER;
  *callbackObject = nullptr;
  std::u16string_view name = objectAttributes ? View(objectAttributes->ObjectName) : std::u16string_view();
  if (name.empty()) return STATUS_INVALID_PARAMETER;
  // Held across lookup and creation so two callers creating the same name cannot both create an
  // object.
  std::lock_guard<std::mutex> guard(g_createLock);
  if (void* existing = qm::kernel::ObjectLookup(*ExCallbackObjectType, name)) {
    *callbackObject = static_cast<PCALLBACK_OBJECT>(existing);
    return STATUS_SUCCESS;
  }
  if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* object = new CALLBACK_OBJECT;
  object->allowMultiple = allowMultipleCallbacks != 0;
  // The deleter frees the object with delete, matching the new above.
  qm::kernel::ObjectCreate(object, *ExCallbackObjectType, name,
                           [](void* body) { delete static_cast<CALLBACK_OBJECT*>(body); }, objectAttributes->Attributes);
  *callbackObject = object;
  return STATUS_SUCCESS;
}

PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION callbackFunction,
                         PVOID callbackContext) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "ExRegisterCallback");
  if (!callbackObject || !callbackFunction) return nullptr;
  auto* registration =
      static_cast<Registration*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Registration), kRegistrationTag));
  if (!registration) return nullptr;
  // Built in place in pool memory, so each path that frees it runs the destructor explicitly
  // before returning the block to the pool.
  new (registration) Registration{callbackObject, callbackFunction, callbackContext, 0, false, {}};
  {
    std::lock_guard<std::mutex> guard(callbackObject->mutex);
    // Checked under the object's lock so two concurrent registrations cannot both pass on a
    // single-registration object.
    if (!callbackObject->allowMultiple && !callbackObject->registrations.empty()) {
      registration->~Registration();
      ExFreePoolWithTag(registration, kRegistrationTag);
      return nullptr;
    }
    callbackObject->registrations.push_back(registration);
  }
  // ExUnregisterCallback drops this reference last, after the registration is freed.
  ObReferenceObject(callbackObject);
  return registration;
}

void ExUnregisterCallback(PVOID callbackRegistration) {
  qm::kernel::AssertIrqlAtMost(APC_LEVEL, "ExUnregisterCallback");
  auto* registration = static_cast<Registration*>(callbackRegistration);
  CALLBACK_OBJECT* object = registration->object;
  {
    std::unique_lock<std::mutex> lock(object->mutex);
    auto it = std::find(object->registrations.begin(), object->registrations.end(), registration);
    if (it == object->registrations.end())
      qm::kernel::BugCheck("INVALID_PARAMETER", "ExUnregisterCallback of an unknown registration");
    // Waiting for busy to reach zero from inside the function would never end, since this thread's
    // own call is still counted.
    if (registration->busy > 0 && registration->caller == std::this_thread::get_id())
      qm::kernel::BugCheck("INVALID_PARAMETER", "ExUnregisterCallback from inside its own callback");
    registration->removed = true;
    // The wait releases the mutex, letting running calls finish and decrement busy.
    object->idle.wait(lock, [&] { return registration->busy == 0; });
    // Searched again because other threads may have changed the list while the wait had the lock
    // released, invalidating the earlier iterator.
    object->registrations.erase(std::find(object->registrations.begin(), object->registrations.end(), registration));
  }
  registration->~Registration();
  ExFreePoolWithTag(registration, kRegistrationTag);
  ObDereferenceObject(object);
}

void ExNotifyCallback(PVOID callbackObject, PVOID argument1, PVOID argument2) {
  qm::kernel::AssertIrqlAtMost(DISPATCH_LEVEL, "ExNotifyCallback");
  auto* object = static_cast<CALLBACK_OBJECT*>(callbackObject);
  if (!object) return;
  std::unique_lock<std::mutex> lock(object->mutex);
  // Registrations added while notifying are not called this time; removed ones are skipped.
  std::vector<Registration*> current = object->registrations;
  for (Registration* registration : current) {
    // Another thread may have unregistered (and freed) it while the lock was open.
    auto& live = object->registrations;
    if (std::find(live.begin(), live.end(), registration) == live.end() || registration->removed) continue;
    ++registration->busy;
    registration->caller = std::this_thread::get_id();
    // The lock is dropped during the call so the function can register, unregister other
    // registrations or notify without blocking on this mutex.
    lock.unlock();
    registration->function(registration->context, argument1, argument2);
    lock.lock();
    --registration->busy;
  }
  lock.unlock();
  // Wakes unregistering threads so they re-check busy; sent once, after every registration has
  // been called.
  object->idle.notify_all();
}
