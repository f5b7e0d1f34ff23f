// CPointerList: the driver's doubly linked list of item pointers. The list does not own its items;
// its owner serialises access (the count alone may be read without the owner's lock).
#pragma once

#include "platform/kernel/wdm.h"

// A list node, from non-paged pool with the tag "Lis\0"; a position in the list is a node pointer.
struct CPointerListNode {
  CPointerListNode* next;
  CPointerListNode* previous;
  PVOID item;
};
using POINTER_LIST_POSITION = CPointerListNode*;

inline constexpr ULONG POINTER_LIST_TAG = PoolTag("Lis");

// No constructor: owners allocate the list (zeroed) or embed it and call Init.
// Callable at or below DISPATCH_LEVEL.
class CPointerList {
 public:
  // head, tail and count cleared (nodes still linked are forgotten, not freed).
  CPointerList* Init();
  // The new node after the tail; null when it cannot be allocated (the list unchanged).
  POINTER_LIST_POSITION AddTail(PVOID item);
  // The new node before the head; null when it cannot be allocated.
  POINTER_LIST_POSITION AddHead(PVOID item);
  // The new node before position; position null or the head: AddHead.
  POINTER_LIST_POSITION InsertBefore(POINTER_LIST_POSITION position, PVOID item);
  // Unlinks and frees a node of this list; null does nothing.
  void RemoveAt(POINTER_LIST_POSITION position);
  // 1 with the head's item stored and the head removed; 0 (item untouched) when empty or item is null.
  ULONG RemoveHead(PVOID* item);
  // 1 with the first item; 0 with null stored when empty; 0 when item is null.
  ULONG GetHead(PVOID* item) const;
  // 1 with the last item; 0 with null stored when empty; 0 when item is null.
  ULONG GetTail(PVOID* item) const;
  // 1 with the index-th item from the head; 0 (item untouched) when index >= count or item is null.
  ULONG GetAt(ULONG index, PVOID* item) const;
  // The head node, null when empty.
  POINTER_LIST_POSITION GetHeadPosition() const { return m_pHead; }
  // 0 when *position is null; else stores its item (when item is not null), moves on and returns 1.
  ULONG GetNext(POINTER_LIST_POSITION* position, PVOID* item) const;
  // Readable without the owner's lock.
  ULONG GetCount() const { return static_cast<ULONG>(__atomic_load_n(&m_lCount, __ATOMIC_SEQ_CST)); }
  // Nonzero when the count is zero.
  ULONG IsEmpty() const { return GetCount() == 0 ? 1 : 0; }

 private:
  POINTER_LIST_POSITION NewNode(PVOID item);

  CPointerListNode* m_pHead;
  CPointerListNode* m_pTail;
  LONG m_lCount;
};

// A list of its own from the pool, cleared; null when out of memory.
CPointerList* NewPointerList(POOL_TYPE poolType, ULONG tag);
// Empties a list of counted objects (each item an interface pointer, released) and frees the list.
// Null does nothing.
void DeleteCountedList(CPointerList* list);
// Empties a list of pool records (each item freed) and frees the list. Null does nothing.
void DeleteRecordList(CPointerList* list);
// Takes every item off the list and releases it; the list stays.
void ReleaseCountedItems(CPointerList* list);
