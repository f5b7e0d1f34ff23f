/*
 * Implements the real clock over std::chrono::steady_clock, the virtual clock that moves only on
 * Sleep or Advance, and the process-wide default clock slot. The virtual clock changes time under
 * its mutex, then calls the observers with the new time after releasing the lock, so an observer
 * may read the clock or register observers without deadlocking.
 */
#include "platform/win/clock.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace qm::win {

Milliseconds RealClock::Now() const {
  return std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void RealClock::Sleep(Milliseconds duration) {
  // Zero or negative durations return at once.
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

Milliseconds VirtualClock::Now() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return now_;
}

void VirtualClock::Sleep(Milliseconds duration) {
  Milliseconds now;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Every sleep is recorded, even a zero or negative one, but only positive durations move time;
    // the observers are notified in every case.
    sleeps_.push_back(duration);
    if (duration.count() > 0) now_ += duration;
    now = now_;
  }
  Notify(now);
}

void VirtualClock::Advance(Milliseconds duration) {
  Milliseconds now;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (duration.count() > 0) now_ += duration;
    now = now_;
  }
  Notify(now);
}

std::vector<Milliseconds> VirtualClock::Sleeps() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sleeps_;
}

void VirtualClock::ClearSleeps() {
  std::lock_guard<std::mutex> guard(mutex_);
  sleeps_.clear();
}

int VirtualClock::AddObserver(Observer observer) {
  std::lock_guard<std::mutex> guard(mutex_);
  int id = nextObserver_++;
  observers_.emplace_back(id, std::move(observer));
  return id;
}

void VirtualClock::RemoveObserver(int id) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void VirtualClock::Notify(Milliseconds now) {
  std::vector<std::pair<int, Observer>> observers;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The list is copied so observers run without the lock; an observer removed during this
    // notification may still receive this call.
    observers = observers_;
  }
  for (auto& entry : observers) entry.second(now);
}

namespace {
RealClock g_realClock;
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Clock& DefaultClock() {
  // The acquire load pairs with the release store in SetDefaultClock, so a clock installed on
  // another thread is seen after it was fully set up.
  Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock ? *clock : g_realClock;
}

void SetDefaultClock(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

}  // namespace qm::win
