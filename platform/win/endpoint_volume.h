// The master level and mute of the default playback and recording endpoints (Core Audio's
// IAudioEndpointVolume of the default endpoint for the multimedia role). The agents hand the service
// to their key-function runner; `main` picks the PulseAudio backend, tests the recorder.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::win {

// The data flow of an endpoint.
enum EDataFlow : uint32_t {
  eRender = 0,   // playback
  eCapture = 1,  // recording
};

class EndpointVolume {
 public:
  virtual ~EndpointVolume() = default;
  // True when flow has a default endpoint that can be controlled (false also when the sound
  // server cannot be reached).
  virtual bool HasDefaultEndpoint(EDataFlow flow) = 0;
  // The master level as a scalar 0.0..1.0; nothing when it cannot be read.
  virtual std::optional<float> GetMasterVolumeLevelScalar(EDataFlow flow) = 0;
  // Sets the master level (0.0..1.0, clamped), keeping the channels' balance; false on failure.
  virtual bool SetMasterVolumeLevelScalar(EDataFlow flow, float level) = 0;
  // The mute flag; nothing when it cannot be read.
  virtual std::optional<bool> GetMute(EDataFlow flow) = 0;
  virtual bool SetMute(EDataFlow flow, bool mute) = 0;
};

// Two endpoints in memory: records every call and answers as scripted.
class EndpointVolumeRecorder final : public EndpointVolume {
 public:
  enum class Op : uint8_t { kGetLevel, kSetLevel, kGetMute, kSetMute };
  struct Call {
    Op op = Op::kGetLevel;
    EDataFlow flow = eRender;
    float level = 0.0f;  // kSetLevel
    bool mute = false;   // kSetMute
    bool ok = false;     // what the call answered
    friend bool operator==(const Call&, const Call&) = default;
  };

  bool HasDefaultEndpoint(EDataFlow flow) override;
  std::optional<float> GetMasterVolumeLevelScalar(EDataFlow flow) override;
  bool SetMasterVolumeLevelScalar(EDataFlow flow, float level) override;
  std::optional<bool> GetMute(EDataFlow flow) override;
  bool SetMute(EDataFlow flow, bool mute) override;

  // Scripted state of an endpoint: present (default true), its level (default 1.0) and mute flag
  // (default false), and whether its operations fail (default false).
  void SetPresent(EDataFlow flow, bool present);
  void SetFailing(EDataFlow flow, bool failing);
  void SetLevel(EDataFlow flow, float level);
  void SetMuted(EDataFlow flow, bool mute);
  float Level(EDataFlow flow) const;
  bool Muted(EDataFlow flow) const;
  // Every level and mute call so far, in call order (HasDefaultEndpoint is not recorded).
  std::vector<Call> Calls() const;
  void ClearCalls();

 private:
  struct Endpoint {
    bool present = true;
    bool failing = false;
    float level = 1.0f;
    bool mute = false;
  };
  // Null when flow names no endpoint or the endpoint is absent or failing.
  Endpoint* Usable(EDataFlow flow);

  mutable std::mutex mutex_;
  std::array<Endpoint, 2> endpoints_{};
  std::vector<Call> calls_;
};

}  // namespace qm::win
