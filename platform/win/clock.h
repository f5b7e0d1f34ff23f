// Time: one clock interface with a real and a virtual implementation. Code that sleeps or reads the
// time is handed a Clock; tests hand it a VirtualClock, in which every sleep advances time at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace qm::win {

using Milliseconds = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary start.
  virtual Milliseconds Now() const = 0;
  // Blocks the calling thread for the duration (the platform's Sleep).
  virtual void Sleep(Milliseconds duration) = 0;
  // GetTickCount: Now() in 32 bits, wrapping.
  uint32_t TickCount() const { return static_cast<uint32_t>(Now().count()); }
};

class RealClock final : public Clock {
 public:
  Milliseconds Now() const override;
  void Sleep(Milliseconds duration) override;
};

// Time moves only when someone sleeps or calls Advance. Sleeps are recorded so tests can assert pauses.
// Thread-safe; observers run (outside the lock) after every change of time, e.g. to fire due timers.
class VirtualClock final : public Clock {
 public:
  Milliseconds Now() const override;
  void Sleep(Milliseconds duration) override;
  void Advance(Milliseconds duration);

  // Every Sleep call so far, in call order.
  std::vector<Milliseconds> Sleeps() const;
  void ClearSleeps();

  using Observer = std::function<void(Milliseconds now)>;
  // Returns an id for RemoveObserver.
  int AddObserver(Observer observer);
  void RemoveObserver(int id);

 private:
  void Notify(Milliseconds now);

  mutable std::mutex mutex_;
  Milliseconds now_{0};
  std::vector<Milliseconds> sleeps_;
  std::vector<std::pair<int, Observer>> observers_;
  int nextObserver_ = 1;
};

// The process's clock: a RealClock unless a program or test installs another. Code that can take a
// Clock& as a parameter does so; this is for the platform calls that have no room for one.
Clock& DefaultClock();
void SetDefaultClock(Clock* clock);  // null restores the real clock

}  // namespace qm::win
