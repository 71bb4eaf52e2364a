// The audio capture back end on the sound server's client library (PulseAudio, or PipeWire through its
// PulseAudio service): introspection names the default sink's monitor, the default source and the clients
// recording from a source; a record stream of the simple API reads the chosen source on a thread of its own.
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "status/loopback.hpp"

namespace tavrin::status {
namespace {

// One blocking conversation with the server: connected on construction, each request run to its end.
class PulseQuery {
 public:
  PulseQuery() {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Tavrin");
    if (context_ == nullptr || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        ready_ = true;
        return;
      }
      if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(loop_, 1, nullptr) < 0) return;
    }
  }
  ~PulseQuery() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  PulseQuery(const PulseQuery&) = delete;
  PulseQuery& operator=(const PulseQuery&) = delete;

  bool ready() const { return ready_; }
  pa_context* context() const { return context_; }
  void run(pa_operation* operation) {
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
    pa_operation_unref(operation);
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
};

struct SourceFacts {
  std::string name;
  pa_sample_spec spec{};
  bool monitor = false;
};

struct Defaults {
  std::string sink;
  std::string source;
};

std::optional<Defaults> server_defaults(PulseQuery& query) {
  std::optional<Defaults> defaults;
  auto on_info = [](pa_context*, const pa_server_info* info, void* out) {
    if (info == nullptr) return;
    static_cast<std::optional<Defaults>*>(out)->emplace(
        Defaults{info->default_sink_name ? info->default_sink_name : "", info->default_source_name ? info->default_source_name : ""});
  };
  query.run(pa_context_get_server_info(query.context(), on_info, &defaults));
  return defaults;
}

std::optional<SourceFacts> source_named(PulseQuery& query, const std::string& name) {
  std::optional<SourceFacts> facts;
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* out) {
    if (eol != 0 || info == nullptr) return;
    static_cast<std::optional<SourceFacts>*>(out)->emplace(
        SourceFacts{info->name, info->sample_spec, info->monitor_of_sink != PA_INVALID_INDEX});
  };
  query.run(pa_context_get_source_info_by_name(query.context(), name.c_str(), on_source, &facts));
  return facts;
}

std::optional<std::string> monitor_of_sink(PulseQuery& query, const std::string& sink) {
  std::optional<std::string> monitor;
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* out) {
    if (eol != 0 || info == nullptr || info->monitor_source_name == nullptr) return;
    *static_cast<std::optional<std::string>*>(out) = info->monitor_source_name;
  };
  query.run(pa_context_get_sink_info_by_name(query.context(), sink.c_str(), on_sink, &monitor));
  return monitor;
}

SampleFormat sample_format_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE: return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::F32;
    default: return SampleFormat::I32;  // 24- and 32-bit integers and big-endian forms: not taken
  }
}

pa_sample_format_t pulse_format_of(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::U16: return PA_SAMPLE_S16LE;
    default: return PA_SAMPLE_FLOAT32LE;
  }
}

std::size_t sample_bytes(SampleFormat format) { return format == SampleFormat::F32 ? 4 : 2; }

// 100 ms of samples per read, so a stop is noticed within that.
std::size_t read_bytes(const OutputConfig& config) {
  return std::max<std::size_t>(config.sample_rate / 10, 1) * config.channels * sample_bytes(config.format);
}

class PulseStream final : public LoopbackStream {
 public:
  PulseStream(pa_simple* simple, OutputConfig config, LoopbackData on_data, LoopbackError on_error)
      : simple_(simple), config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  ~PulseStream() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    pa_simple_free(simple_);
  }

  Status start() override {
    reader_ = std::thread([this] {
      std::vector<unsigned char> buffer(read_bytes(config_));
      const std::size_t count = buffer.size() / sample_bytes(config_.format);
      while (!stop_) {
        int error = 0;
        if (pa_simple_read(simple_, buffer.data(), buffer.size(), &error) < 0) {
          on_error_(pa_strerror(error));
          return;
        }
        on_data_(buffer.data(), count);
      }
    });
    return {};
  }

 private:
  pa_simple* simple_;
  const OutputConfig config_;
  LoopbackData on_data_;
  LoopbackError on_error_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// One source as the capture loop sees it: `device` is the name the status shows and the change check
// compares, `source` the one recorded from.
class PulseSourceDevice final : public LoopbackDevice {
 public:
  PulseSourceDevice(std::string device, std::string source, pa_sample_spec spec, std::string stream_name)
      : device_(std::move(device)), source_(std::move(source)), spec_(spec), stream_name_(std::move(stream_name)) {}

  Result<std::string> name() override { return device_; }
  Result<OutputConfig> default_output_config() override {
    return OutputConfig{sample_format_of(spec_.format), spec_.channels, spec_.rate};
  }
  Result<std::unique_ptr<LoopbackStream>> build_capture_stream(const OutputConfig& config, LoopbackData on_data,
                                                                LoopbackError on_error) override {
    pa_sample_spec spec{};
    spec.format = pulse_format_of(config.format);
    spec.channels = static_cast<std::uint8_t>(config.channels);
    spec.rate = config.sample_rate;
    // The server's own fragment size for a stream that names none is about two seconds: each read would
    // wait for that much audio, and a stop or a pause for the read.
    pa_buffer_attr attr{};
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(read_bytes(config));
    int error = 0;
    pa_simple* simple = pa_simple_new(nullptr, "Tavrin", PA_STREAM_RECORD, source_.c_str(), stream_name_.c_str(), &spec,
                                      nullptr, &attr, &error);
    if (simple == nullptr) return fail(pa_strerror(error));
    return std::unique_ptr<LoopbackStream>(
        std::make_unique<PulseStream>(simple, config, std::move(on_data), std::move(on_error)));
  }

 private:
  const std::string device_;
  const std::string source_;
  const pa_sample_spec spec_;
  const std::string stream_name_;
};

class PulseHost final : public LoopbackHost {
 public:
  explicit PulseHost(CaptureRole role) : role_(role) {}

  std::unique_ptr<LoopbackDevice> default_device() override {
    PulseQuery query;
    if (!query.ready()) return nullptr;
    auto defaults = server_defaults(query);
    if (!defaults) return nullptr;
    if (role_ == CaptureRole::microphone) {
      if (defaults->source.empty()) return nullptr;
      auto source = source_named(query, defaults->source);
      if (!source || source->monitor) return nullptr;
      return std::make_unique<PulseSourceDevice>(source->name, source->name, source->spec, "Time machine microphone");
    }
    if (defaults->sink.empty()) return nullptr;
    auto monitor = monitor_of_sink(query, defaults->sink);
    if (!monitor) return nullptr;
    auto source = source_named(query, *monitor);
    if (!source) return nullptr;
    return std::make_unique<PulseSourceDevice>(defaults->sink, source->name, source->spec, "System audio loopback");
  }

 private:
  const CaptureRole role_;
};

}  // namespace

std::unique_ptr<LoopbackHost> pulse_loopback_host() { return std::make_unique<PulseHost>(CaptureRole::system_output); }
std::unique_ptr<LoopbackHost> pulse_microphone_host() { return std::make_unique<PulseHost>(CaptureRole::microphone); }

std::vector<std::string> pulse_microphone_users(std::uint32_t own_pid) {
  PulseQuery query;
  if (!query.ready()) return {};
  std::vector<std::uint32_t> monitors;
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* out) {
    if (eol != 0 || info == nullptr || info->monitor_of_sink == PA_INVALID_INDEX) return;
    static_cast<std::vector<std::uint32_t>*>(out)->push_back(info->index);
  };
  query.run(pa_context_get_source_info_list(query.context(), on_source, &monitors));
  struct Collect {
    std::vector<std::uint32_t> monitors;
    std::uint32_t own_pid;
    std::vector<std::string> users;
  } collect{std::move(monitors), own_pid, {}};
  auto on_output = [](pa_context*, const pa_source_output_info* info, int eol, void* out) {
    if (eol != 0 || info == nullptr) return;
    auto& into = *static_cast<Collect*>(out);
    if (std::ranges::find(into.monitors, info->source) != into.monitors.end()) return;
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (pid != nullptr && std::string(pid) == std::to_string(into.own_pid)) return;
    const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    if (binary == nullptr || *binary == '\0') return;
    if (std::ranges::find(into.users, binary) == into.users.end()) into.users.emplace_back(binary);
  };
  query.run(pa_context_get_source_output_info_list(query.context(), on_output, &collect));
  return collect.users;
}

Result<std::string> pulse_server_description() {
  PulseQuery query;
  if (!query.ready()) {
    const int error = query.context() != nullptr ? pa_context_errno(query.context()) : PA_ERR_INTERNAL;
    return fail(std::string("the sound server cannot be reached: ") + pa_strerror(error));
  }
  std::optional<std::string> described;
  auto on_info = [](pa_context*, const pa_server_info* info, void* out) {
    if (info == nullptr) return;
    *static_cast<std::optional<std::string>*>(out) =
        std::string(info->server_name ? info->server_name : "sound server") + " " +
        (info->server_version ? info->server_version : "");
  };
  query.run(pa_context_get_server_info(query.context(), on_info, &described));
  if (!described) return fail(std::string("the sound server did not describe itself"));
  return *described;
}

}  // namespace tavrin::status
