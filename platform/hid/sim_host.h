// The simulator host: holds simulated devices and serves the agents' sim: backends on a Unix socket.
// It announces plugs and unplugs, passes writes and reads to the devices and pushes their input
// reports to every connected agent. Tests run it in-process; hidsim runs it for people and the demo.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid/simulated_device.h"

namespace qm::hid {

class SimHost {
 public:
  // The socket is made at Start; a stale one at that path is replaced.
  explicit SimHost(std::string socketPath);
  ~SimHost();
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  // Binds the socket and starts the host's thread; false with the reason in `error`.
  bool Start(std::string* error = nullptr);
  // Disconnects every agent, removes the socket and joins the thread. Devices stay as they are.
  void Stop();
  const std::string& socketPath() const { return socketPath_; }

  // Adds a device, unplugged; returns its slot.
  size_t AddDevice(std::shared_ptr<SimulatedDevice> device);
  // Plugs the device in: every agent is told of it. False when the slot is unknown, already plugged
  // or its collections are past the limits.
  bool Plug(size_t slot);
  // Unplugs it: every agent is told it is gone. False when it was not plugged.
  bool Unplug(size_t slot);
  bool IsPlugged(size_t slot) const;
  // Pushes an input report of a plugged device's collection to every agent.
  bool SendInput(size_t slot, size_t collection, std::span<const uint8_t> report);
  // Agents connected now.
  size_t ClientCount() const;

 private:
  struct Client;
  struct Slot {
    std::shared_ptr<SimulatedDevice> device;
    bool plugged = false;
    uint32_t serial = 0;
    std::vector<SimCollection> collections;
  };

  void Run();
  void Accept();
  // Reads what a client sent; false when it is gone or sent a malformed frame.
  bool ReadFrom(const std::shared_ptr<Client>& client);
  void Handle(const std::shared_ptr<Client>& client, std::span<const uint8_t> body);
  bool SendInputFrom(size_t slot, uint32_t serial, size_t collection, std::span<const uint8_t> report);
  // Sends to every client; mutex_ held.
  void Broadcast(const std::vector<uint8_t>& frame);
  // The plugged device with that serial, and its collections; mutex_ held.
  const Slot* FindPlugged(uint32_t serial) const;

  const std::string socketPath_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;  // slots and clients
  std::vector<Slot> slots_;
  std::vector<std::shared_ptr<Client>> clients_;
  uint32_t nextSerial_ = 1;
};

}  // namespace qm::hid
