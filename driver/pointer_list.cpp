/*
 * Implements the list as nodes from non-paged pool linked both ways, with head and tail pointers
 * and an interlocked count that GetCount reads without the owner's lock. Insertions get a node
 * from NewNode and link it in; removals unlink and free the node but leave the item alone. The
 * three helpers at the end drain a list and either release or free its items.
 */
#include "driver/pointer_list.h"

CPointerList* CPointerList::Init() {
  m_pHead = nullptr;
  m_pTail = nullptr;
  // The count is set with an interlocked call because readers may load it through GetCount without
  // the owner's lock.
  InterlockedExchange(&m_lCount, 0);
  return this;
}

POINTER_LIST_POSITION CPointerList::NewNode(PVOID item) {
  auto* node = static_cast<CPointerListNode*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CPointerListNode), POINTER_LIST_TAG));
  if (!node) return nullptr;
  node->next = nullptr;
  node->previous = nullptr;
  node->item = item;
  return node;
}

POINTER_LIST_POSITION CPointerList::AddTail(PVOID item) {
  CPointerListNode* node = NewNode(item);
  if (!node) return nullptr;
  // An empty list has a null tail, so the first AddTail makes the new node both head and tail.
  node->previous = m_pTail;
  if (m_pTail) m_pTail->next = node;
  else m_pHead = node;
  m_pTail = node;
  InterlockedIncrement(&m_lCount);
  return node;
}

POINTER_LIST_POSITION CPointerList::AddHead(PVOID item) {
  CPointerListNode* node = NewNode(item);
  if (!node) return nullptr;
  node->next = m_pHead;
  if (m_pHead) m_pHead->previous = node;
  else m_pTail = node;
  m_pHead = node;
  InterlockedIncrement(&m_lCount);
  return node;
}

POINTER_LIST_POSITION CPointerList::InsertBefore(POINTER_LIST_POSITION position, PVOID item) {
  // In both of these cases the new node becomes the head, so AddHead does the linking. Any other
  // node of the list has a previous node, which the linking below relies on.
  if (!position || position == m_pHead) return AddHead(item);
  CPointerListNode* node = NewNode(item);
  if (!node) return nullptr;
  node->next = position;
  node->previous = position->previous;
  position->previous->next = node;
  position->previous = node;
  InterlockedIncrement(&m_lCount);
  return node;
}

void CPointerList::RemoveAt(POINTER_LIST_POSITION position) {
  if (!position) return;
  if (position->previous) position->previous->next = position->next;
  else m_pHead = position->next;
  if (position->next) position->next->previous = position->previous;
  else m_pTail = position->previous;
  // Only the node is freed; the item it pointed to stays with the caller.
  ExFreePoolWithTag(position, POINTER_LIST_TAG);
  InterlockedDecrement(&m_lCount);
}

ULONG CPointerList::RemoveHead(PVOID* item) {
  if (!item || !m_pHead) return 0;
  *item = m_pHead->item;
  RemoveAt(m_pHead);
  return 1;
}

ULONG CPointerList::GetHead(PVOID* item) const {
  if (!item) return 0;
  *item = m_pHead ? m_pHead->item : nullptr;
  return m_pHead ? 1 : 0;
}

ULONG CPointerList::GetTail(PVOID* item) const {
  if (!item) return 0;
  *item = m_pTail ? m_pTail->item : nullptr;
  return m_pTail ? 1 : 0;
}

ULONG CPointerList::GetAt(ULONG index, PVOID* item) const {
  if (!item || index >= GetCount()) return 0;
  CPointerListNode* node = m_pHead;
  // Walks index steps from the head; for example, index 2 follows next twice.
  for (ULONG i = 0; node && i < index; ++i) node = node->next;
  if (!node) return 0;
  *item = node->item;
  return 1;
}

ULONG CPointerList::GetNext(POINTER_LIST_POSITION* position, PVOID* item) const {
  if (!position || !*position) return 0;
  if (item) *item = (*position)->item;
  *position = (*position)->next;
  return 1;
}

CPointerList* NewPointerList(POOL_TYPE poolType, ULONG tag) {
  // ExAllocatePoolZero clears the memory, and Init then sets the head, tail and count explicitly.
  auto* list = static_cast<CPointerList*>(ExAllocatePoolZero(poolType, sizeof(CPointerList), tag));
  return list ? list->Init() : nullptr;
}

void ReleaseCountedItems(CPointerList* list) {
  if (!list) return;
  PVOID item;
  // Null items are dropped without a Release.
  while (list->RemoveHead(&item))
    if (item) static_cast<IUnknown*>(item)->Release();
}

void DeleteCountedList(CPointerList* list) {
  if (!list) return;
  ReleaseCountedItems(list);
  ExFreePool(list);
}

void DeleteRecordList(CPointerList* list) {
  if (!list) return;
  PVOID item;
  // Each item here is freed as pool memory, whereas ReleaseCountedItems calls Release on each
  // item.
  while (list->RemoveHead(&item))
    if (item) ExFreePool(item);
  ExFreePool(list);
}
