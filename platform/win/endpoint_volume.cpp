/*
 * Implements the in-memory recorder: each level and mute call takes mutex_, looks its endpoint up
 * through Usable, appends one Call whose ok flag says whether the endpoint was usable, then reads
 * or changes that endpoint. The scripting setters and readers index endpoints_ with at(), so a
 * flow other than eRender or eCapture throws std::out_of_range there, while the service calls
 * answer it as absent.
 */
#include "platform/win/endpoint_volume.h"

#include <algorithm>
#include <cmath>

namespace qm::win {

// The range check must come before operator[], which does not check: an EDataFlow can hold any
// uint32_t value.
EndpointVolumeRecorder::Endpoint* EndpointVolumeRecorder::Usable(EDataFlow flow) {
  if (flow != eRender && flow != eCapture) return nullptr;
  Endpoint& endpoint = endpoints_[flow];
  return endpoint.present && !endpoint.failing ? &endpoint : nullptr;
}

bool EndpointVolumeRecorder::HasDefaultEndpoint(EDataFlow flow) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Unlike Usable, failing plays no part here: a present but failing endpoint still answers true,
  // and nothing is recorded.
  return (flow == eRender || flow == eCapture) && endpoints_[flow].present;
}

std::optional<float> EndpointVolumeRecorder::GetMasterVolumeLevelScalar(EDataFlow flow) {
  std::lock_guard<std::mutex> guard(mutex_);
  Endpoint* endpoint = Usable(flow);
  calls_.push_back({Op::kGetLevel, flow, 0.0f, false, endpoint != nullptr});
  if (!endpoint) return std::nullopt;
  return endpoint->level;
}

bool EndpointVolumeRecorder::SetMasterVolumeLevelScalar(EDataFlow flow, float level) {
  std::lock_guard<std::mutex> guard(mutex_);
  Endpoint* endpoint = Usable(flow);
  // The level is recorded as asked, before NaN is refused or the value clamped: 1.5 is recorded as
  // 1.5 and stored as 1.0.
  calls_.push_back({Op::kSetLevel, flow, level, false, endpoint != nullptr});
  if (!endpoint || std::isnan(level)) return false;
  endpoint->level = std::clamp(level, 0.0f, 1.0f);
  return true;
}

std::optional<bool> EndpointVolumeRecorder::GetMute(EDataFlow flow) {
  std::lock_guard<std::mutex> guard(mutex_);
  Endpoint* endpoint = Usable(flow);
  calls_.push_back({Op::kGetMute, flow, 0.0f, false, endpoint != nullptr});
  if (!endpoint) return std::nullopt;
  return endpoint->mute;
}

bool EndpointVolumeRecorder::SetMute(EDataFlow flow, bool mute) {
  std::lock_guard<std::mutex> guard(mutex_);
  Endpoint* endpoint = Usable(flow);
  calls_.push_back({Op::kSetMute, flow, 0.0f, mute, endpoint != nullptr});
  if (!endpoint) return false;
  endpoint->mute = mute;
  return true;
}

void EndpointVolumeRecorder::SetPresent(EDataFlow flow, bool present) {
  std::lock_guard<std::mutex> guard(mutex_);
  endpoints_.at(flow).present = present;
}

void EndpointVolumeRecorder::SetFailing(EDataFlow flow, bool failing) {
  std::lock_guard<std::mutex> guard(mutex_);
  endpoints_.at(flow).failing = failing;
}

void EndpointVolumeRecorder::SetLevel(EDataFlow flow, float level) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Stored unclamped, so a test can script a level outside 0..1 that GetMasterVolumeLevelScalar
  // then returns as it is.
  endpoints_.at(flow).level = level;
}

void EndpointVolumeRecorder::SetMuted(EDataFlow flow, bool mute) {
  std::lock_guard<std::mutex> guard(mutex_);
  endpoints_.at(flow).mute = mute;
}

float EndpointVolumeRecorder::Level(EDataFlow flow) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return endpoints_.at(flow).level;
}

bool EndpointVolumeRecorder::Muted(EDataFlow flow) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return endpoints_.at(flow).mute;
}

std::vector<EndpointVolumeRecorder::Call> EndpointVolumeRecorder::Calls() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

void EndpointVolumeRecorder::ClearCalls() {
  std::lock_guard<std::mutex> guard(mutex_);
  calls_.clear();
}

}  // namespace qm::win
