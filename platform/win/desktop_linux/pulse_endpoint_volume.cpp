// The PulseAudio backend of the endpoint volume: the server's default sink is the playback
// endpoint, its default source the recording endpoint. The level scalar is the volume relative to
// 100 % (PA_VOLUME_NORM), as the desktop's own volume controls show it.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "platform/win/debug_log.h"
#include "platform/win/desktop_linux/desktop_linux.h"

namespace qm::win {
namespace {

constexpr const char* kDefaultSink = "@DEFAULT_SINK@";
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";

// What one endpoint reports.
struct EndpointInfo {
  bool found = false;
  std::string name;
  pa_cvolume volume{};
  bool mute = false;
};

class PulseEndpointVolume final : public EndpointVolume {
 public:
  ~PulseEndpointVolume() override {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    Disconnect();
    pa_threaded_mainloop_free(loop_);
  }

  // False when no server answers.
  bool Start() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) return false;
    Locked lock(loop_);
    return ConnectLocked();
  }

  bool HasDefaultEndpoint(EDataFlow flow) override {
    std::lock_guard<std::mutex> guard(mutex_);
    return Query(flow).found;
  }

  std::optional<float> GetMasterVolumeLevelScalar(EDataFlow flow) override {
    std::lock_guard<std::mutex> guard(mutex_);
    const EndpointInfo info = Query(flow);
    if (!info.found) return std::nullopt;
    return std::clamp(static_cast<float>(pa_cvolume_max(&info.volume)) / PA_VOLUME_NORM, 0.0f, 1.0f);
  }

  bool SetMasterVolumeLevelScalar(EDataFlow flow, float level) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (std::isnan(level)) return false;
    EndpointInfo info = Query(flow);
    if (!info.found) return false;
    const auto volume = static_cast<pa_volume_t>(std::lround(std::clamp(level, 0.0f, 1.0f) * PA_VOLUME_NORM));
    // Scaling keeps the balance between the channels.
    pa_cvolume_scale(&info.volume, volume);
    Locked lock(loop_);
    if (!ReadyLocked()) return false;
    pa_operation* op = flow == eRender
                           ? pa_context_set_sink_volume_by_name(context_, info.name.c_str(), &info.volume, OnSuccess, this)
                           : pa_context_set_source_volume_by_name(context_, info.name.c_str(), &info.volume, OnSuccess, this);
    return FinishLocked(op);
  }

  std::optional<bool> GetMute(EDataFlow flow) override {
    std::lock_guard<std::mutex> guard(mutex_);
    const EndpointInfo info = Query(flow);
    if (!info.found) return std::nullopt;
    return info.mute;
  }

  bool SetMute(EDataFlow flow, bool mute) override {
    std::lock_guard<std::mutex> guard(mutex_);
    const EndpointInfo info = Query(flow);
    if (!info.found) return false;
    Locked lock(loop_);
    if (!ReadyLocked()) return false;
    pa_operation* op = flow == eRender
                           ? pa_context_set_sink_mute_by_name(context_, info.name.c_str(), mute, OnSuccess, this)
                           : pa_context_set_source_mute_by_name(context_, info.name.c_str(), mute, OnSuccess, this);
    return FinishLocked(op);
  }

 private:
  class Locked {
   public:
    explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Locked() { pa_threaded_mainloop_unlock(loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  static void OnState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseEndpointVolume*>(self)->loop_, 0);
  }
  static void OnSuccess(pa_context*, int success, void* self) {
    auto* me = static_cast<PulseEndpointVolume*>(self);
    me->success_ = success != 0;
    pa_threaded_mainloop_signal(me->loop_, 0);
  }
  template <typename Info>
  static void OnInfo(pa_context*, const Info* info, int eol, void* self) {
    auto* me = static_cast<PulseEndpointVolume*>(self);
    if (eol == 0 && info) {
      me->info_.found = true;
      me->info_.name = info->name ? info->name : "";
      me->info_.volume = info->volume;
      me->info_.mute = info->mute != 0;
    }
    pa_threaded_mainloop_signal(me->loop_, 0);
  }

  void Disconnect() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  // Connects (again) and waits for the outcome; the server is never started for us.
  bool ConnectLocked() {
    Disconnect();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quellmark");
    if (!context_) return false;
    pa_context_set_state_callback(context_, OnState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      Disconnect();
      return false;
    }
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        Disconnect();
        return false;
      }
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // A server that went away (or restarted) is reached again on the next call.
  bool ReadyLocked() {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
    return ConnectLocked();
  }

  // Waits for the operation; true when it ran and the server reported success.
  bool FinishLocked(pa_operation* op) {
    if (!op) return false;
    success_ = false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    return success_;
  }

  EndpointInfo Query(EDataFlow flow) {
    info_ = {};
    if (flow != eRender && flow != eCapture) return info_;
    Locked lock(loop_);
    if (!ReadyLocked()) return info_;
    pa_operation* op = flow == eRender
                           ? pa_context_get_sink_info_by_name(context_, kDefaultSink, OnInfo<pa_sink_info>, this)
                           : pa_context_get_source_info_by_name(context_, kDefaultSource, OnInfo<pa_source_info>, this);
    if (!op) return info_;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    return info_;
  }

  std::mutex mutex_;  // one call at a time: the callbacks fill the members below
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  EndpointInfo info_;
  bool success_ = false;
};

}  // namespace

std::unique_ptr<EndpointVolume> OpenPulseEndpointVolume() {
  auto volume = std::make_unique<PulseEndpointVolume>();
  if (!volume->Start()) {
    DebugPrintf("PulseAudio: no sound server\n");
    return nullptr;
  }
  return volume;
}

}  // namespace qm::win
