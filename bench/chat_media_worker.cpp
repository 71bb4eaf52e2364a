// Attachments through the media worker (the built program in its --prepare-media=1 mode, as preparation
// starts it) beside Debian's ffmpeg doing the same conversion in the same run: a large still image
// checked by a full decode, a 30 s H.264 clip sampled to four JPEG frames, and a two-minute voice note
// decoded to 16 kHz mono WAV. The inputs are made by ffmpeg at start-up. Compare the "x_ffmpeg" ratios
// between runs, not the absolute figures (a sanitizer build inflates the worker's side).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "chat/attachment_media.hpp"

namespace {

namespace fs = std::filesystem;

fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

struct Inputs {
  fs::path folder;
  std::map<std::string, std::string> bytes;  // by name
  Inputs() {
    char pattern[] = "/tmp/tavrin-bench-media-XXXXXX";
    folder = ::mkdtemp(pattern);
    const std::string f = "ffmpeg -v error -y ";
    const std::string in = folder.string() + "/";
    run(f + "-f lavfi -i testsrc=size=4000x3000 -frames:v 1 " + in + "image.png");
    run(f + "-f lavfi -i testsrc=size=640x360:rate=10 -t 30 -c:v libx264 -pix_fmt yuv420p -an " + in + "clip.mp4");
    run(f + "-f lavfi -i sine=frequency=300:sample_rate=48000 -t 120 -c:a libopus -b:a 16k -ac 1 " + in + "voice.ogg");
    for (const char* name : {"image.png", "clip.mp4", "voice.ogg"}) {
      std::ifstream file(folder / name, std::ios::binary);
      bytes[name] = std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
  }
  ~Inputs() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  }
  std::string path(const std::string& name) const { return (folder / name).string(); }
};

Inputs& inputs() {
  static Inputs made;
  return made;
}

void through_worker(benchmark::State& state, const std::string& extension, const std::string& name) {
  const std::string& bytes = inputs().bytes.at(name);
  const fs::path program = own_folder() / "Tavrin";
  for (auto _ : state) {
    auto converted = tavrin::chat::convert_media_via_worker(program, extension, bytes);
    if (!converted) {
      state.SkipWithError(converted.error().what().c_str());
      return;
    }
    benchmark::DoNotOptimize(converted->images.size());
  }
}

void through_ffmpeg(benchmark::State& state, const std::string& arguments) {
  for (auto _ : state) Inputs::run("ffmpeg -v error -y " + arguments);
}

void BM_Image_Worker(benchmark::State& state) { through_worker(state, "png", "image.png"); }
void BM_Image_Ffmpeg(benchmark::State& state) { through_ffmpeg(state, "-i " + inputs().path("image.png") + " -f null -"); }
void BM_Clip_Worker(benchmark::State& state) { through_worker(state, "mp4", "clip.mp4"); }
void BM_Clip_Ffmpeg(benchmark::State& state) {
  // The first, last and two evenly spaced frames of 300, shrunk into 1920 x 1920 (already within it).
  through_ffmpeg(state, "-threads 1 -i " + inputs().path("clip.mp4") +
                            " -vf \"select='eq(n\\,0)+eq(n\\,99)+eq(n\\,199)+eq(n\\,299)'\" -vsync 0 -q:v 4 -f image2pipe -c:v mjpeg -");
}
void BM_Voice_Worker(benchmark::State& state) { through_worker(state, "ogg", "voice.ogg"); }
void BM_Voice_Ffmpeg(benchmark::State& state) {
  through_ffmpeg(state, "-threads 1 -i " + inputs().path("voice.ogg") + " -ac 1 -ar 16000 -c:a pcm_s16le -f wav -");
}

BENCHMARK(BM_Image_Worker)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Image_Ffmpeg)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clip_Worker)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clip_Ffmpeg)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Voice_Worker)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Voice_Ffmpeg)->UseRealTime()->Unit(benchmark::kMillisecond);

// After the usual report, each worker row over its ffmpeg row as "x_ffmpeg".
class FfmpegRatios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* row : {"Image", "Clip", "Voice"}) {
      const double worker = times_["BM_" + std::string(row) + "_Worker/real_time"];
      const double ffmpeg = times_["BM_" + std::string(row) + "_Ffmpeg/real_time"];
      if (worker > 0 && ffmpeg > 0) std::printf("%s through the media worker: %.2f x_ffmpeg\n", row, worker / ffmpeg);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FfmpegRatios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
