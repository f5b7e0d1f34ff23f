// A fault that the sanitizer of this build reports, committed on purpose by the test libraries that
// the real programs load (a page "Setting.dll", a "Zebrill.dll"): it shows that a report in a program
// a test starts fails that test. Nothing is committed in a build without a sanitizer.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define QM_TEST_FAULT_RACE 1
#elif defined(__SANITIZE_ADDRESS__)
#define QM_TEST_FAULT_OVERFLOW 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_TEST_FAULT_RACE 1
#elif __has_feature(address_sanitizer)
#define QM_TEST_FAULT_OVERFLOW 1
#endif
#endif

namespace qm::test {

// The start of the summary line of the report on CommitSanitizerFault in this build; null when there
// is no sanitizer to report it.
#if defined(QM_TEST_FAULT_RACE)
inline constexpr const char* kSanitizerFaultSummary = "SUMMARY: ThreadSanitizer: data race";
#elif defined(QM_TEST_FAULT_OVERFLOW)
inline constexpr const char* kSanitizerFaultSummary = "SUMMARY: AddressSanitizer: heap-buffer-overflow";
#else
inline constexpr const char* kSanitizerFaultSummary = nullptr;
#endif

#if defined(QM_TEST_FAULT_RACE)
// What the two writes of the race write to.
inline int g_raced = 0;
#endif

// ThreadSanitizer: a thread and the caller write one value with nothing ordering the two writes (the
// caller learns of the thread's write through a relaxed atomic, which orders nothing), so the race is
// found on every run. AddressSanitizer: a write one byte past a heap block.
inline void CommitSanitizerFault() {
#if defined(QM_TEST_FAULT_RACE)
  static std::atomic<bool> written{false};
  std::thread writer([] {
    g_raced = 1;
    written.store(true, std::memory_order_relaxed);
  });
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  g_raced = 2;
  writer.join();
#elif defined(QM_TEST_FAULT_OVERFLOW)
  volatile size_t size = 4;
  char* block = new char[size];
  block[size] = 1;
  delete[] block;
#endif
}

}  // namespace qm::test
