// The loopback back end on PulseAudio's simple API (PipeWire serves it too): a record stream on the
// monitor of the default sink, read by a thread of its own.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <thread>

#include "status/loopback.hpp"

namespace tavrin::status {
namespace {

constexpr OutputConfig kMonitorConfig{SampleFormat::F32, 2, 48'000};

class PulseStream final : public LoopbackStream {
 public:
  PulseStream(pa_simple* simple, LoopbackData on_data, LoopbackError on_error)
      : simple_(simple), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  ~PulseStream() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    pa_simple_free(simple_);
  }

  Status start() override {
    reader_ = std::thread([this] {
      // 100 ms of stereo float samples per read, so a stop is noticed within that.
      std::vector<float> buffer(kMonitorConfig.sample_rate / 10 * kMonitorConfig.channels);
      while (!stop_) {
        int error = 0;
        if (pa_simple_read(simple_, buffer.data(), buffer.size() * sizeof(float), &error) < 0) {
          on_error_(pa_strerror(error));
          return;
        }
        on_data_(buffer.data(), buffer.size());
      }
    });
    return {};
  }

 private:
  pa_simple* simple_;
  LoopbackData on_data_;
  LoopbackError on_error_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

class PulseMonitor final : public LoopbackDevice {
 public:
  // The simple API does not name the sink behind "@DEFAULT_MONITOR@": a change of default device is
  // noticed when the stream fails.
  Result<std::string> name() override { return fail("the default monitor's device name is not available"); }
  Result<OutputConfig> default_output_config() override { return kMonitorConfig; }

  Result<std::unique_ptr<LoopbackStream>> build_capture_stream(const OutputConfig& config, LoopbackData on_data,
                                                                LoopbackError on_error) override {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    spec.rate = config.sample_rate;
    int error = 0;
    pa_simple* simple = pa_simple_new(nullptr, "Tavrin", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "System audio loopback",
                                      &spec, nullptr, nullptr, &error);
    if (simple == nullptr) return fail(pa_strerror(error));
    return std::unique_ptr<LoopbackStream>(std::make_unique<PulseStream>(simple, std::move(on_data), std::move(on_error)));
  }
};

class PulseHost final : public LoopbackHost {
 public:
  std::unique_ptr<LoopbackDevice> default_output_device() override { return std::make_unique<PulseMonitor>(); }
};

}  // namespace

std::unique_ptr<LoopbackHost> pulse_loopback_host() { return std::make_unique<PulseHost>(); }

}  // namespace tavrin::status
