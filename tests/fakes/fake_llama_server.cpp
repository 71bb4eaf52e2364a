// A stand-in for llama.cpp's `llama-server` for tests and for trying the program without models. It takes the
// server's command line (unknown flags are refused, like the real server), serves HTTPS with the given key and
// certificate files (plain HTTP without them), checks the bearer key of --api-key-file on every route but /health,
// and answers:
//   GET  /health                    503 "Loading model" while FAKE_LLAMA_READY_FILE is set and that file is
//                                   missing, then 200 {"status":"ok"}
//   POST /v1/responses              the script FAKE_LLAMA_RESPONSES_SCRIPT (chunks separated by lines "---", each
//                                   written on its own), else a short built-in Responses stream or object;
//                                   FAKE_LLAMA_RESPONSES_STATUS sets the status
//   POST /v1/chat/completions       FAKE_LLAMA_CHAT_SCRIPT the same way, else a short built-in answer
//                                   (FAKE_LLAMA_CHUNK_DELAY_MS pauses between the chunks of every streamed answer)
//   POST /v1/embeddings             one small deterministic vector per input
//   POST /v1/audio/transcriptions   {"text": FAKE_LLAMA_TRANSCRIPT} (default a Qwen3-ASR style answer)
// With FAKE_LLAMA_RECORD_DIR set it writes launch-<port>.json (argv, working folder, environment, pid) and appends
// each request to requests-<port>.jsonl. FAKE_LLAMA_MODE holds comma-separated modes: "crash" exits at once with
// FAKE_LLAMA_EXIT_CODE (default 3); "grandchild" leaves two sleeping descendants, one in its own session
// (grandchild-<port>.pid) and one in the server's group (groupchild-<port>.pid); "ignore-term" ignores SIGTERM.
// With FAKE_LLAMA_MODE_FILE set, the modes are that file's text when it exists, read at each start: a test
// switches the modes of the servers it starts next by writing the file, with no change to its environment.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_server.hpp"
#include "core/runtime.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using tavrin::HttpRequest;
using tavrin::HttpResponse;
using tavrin::Task;

struct Options {
  std::map<std::string, std::string> values;
  std::vector<std::string> flags;
};

// Flags that take a value, and flags that stand alone, as the real server knows them.
const std::vector<std::string> kValueFlags = {"--model", "--host", "--port", "--ctx-size", "--n-gpu-layers", "--mmproj",
                                              "--parallel", "--api-key-file", "--ssl-key-file", "--ssl-cert-file",
                                              "--cache-ram", "--sleep-idle-seconds"};
const std::vector<std::string> kBareFlags = {"--embedding"};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  for (const auto& entry : list) {
    if (entry == item) return true;
  }
  return false;
}

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string g_record_dir;
std::uint16_t g_port = 0;
std::mutex g_log_mutex;

std::filesystem::path record_path(const std::string& stem, const std::string& extension) {
  return std::filesystem::path(g_record_dir) / (stem + "-" + std::to_string(g_port) + extension);
}

void record_launch(int argc, char** argv) {
  if (g_record_dir.empty()) return;
  json record;
  record["argv"] = json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["cwd"] = std::filesystem::current_path().string();
  record["env"] = json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq != std::string::npos) record["env"][text.substr(0, eq)] = text.substr(eq + 1);
  }
  record["pid"] = ::getpid();
  std::ofstream(record_path("launch", ".json")) << record.dump();
}

void record_request(const HttpRequest& request) {
  if (g_record_dir.empty()) return;
  json line;
  line["method"] = request.method;
  line["path"] = request.path;
  line["authorization"] = std::string(request.headers.get("authorization").value_or(""));
  line["body"] = request.body;
  line["body_bytes"] = request.body.size();
  std::lock_guard lock(g_log_mutex);
  // Audio uploads are binary: bytes that are not UTF-8 are written as U+FFFD.
  std::ofstream(record_path("requests", ".jsonl"), std::ios::app) << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

void write_pid(const std::string& stem, pid_t pid) {
  if (!g_record_dir.empty()) std::ofstream(record_path(stem, ".pid")) << pid;
}

// One descendant that moved to a session of its own and one that stayed in the server's group.
void leave_grandchildren() {
  pid_t escaped = ::fork();
  if (escaped == 0) {
    ::setsid();
    for (;;) ::pause();
  }
  write_pid("grandchild", escaped);
  pid_t in_group = ::fork();
  if (in_group == 0) {
    for (;;) ::pause();
  }
  write_pid("groupchild", in_group);
}

HttpResponse error_json(int status, const std::string& message, const std::string& type) {
  return HttpResponse::json(status, json{{"error", {{"code", status}, {"message", message}, {"type", type}}}});
}

std::vector<std::string> script_chunks(const std::string& path) {
  std::vector<std::string> chunks;
  std::string text = read_text(path);
  std::string current;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "---") {
      chunks.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += line;
    current += "\n";
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

HttpResponse chunked_reply(int status, std::string content_type, std::vector<std::string> chunks) {
  auto shared = std::make_shared<std::vector<std::string>>(std::move(chunks));
  const auto pause = std::chrono::milliseconds(std::atoi(env_or("FAKE_LLAMA_CHUNK_DELAY_MS", "0").c_str()));
  return HttpResponse::chunked(status, content_type, [shared, pause](tavrin::HttpStreamWriter& writer) -> Task<tavrin::Status> {
    for (std::size_t i = 0; i < shared->size(); ++i) {
      if (i > 0 && pause.count() > 0) co_await tavrin::sleep_for(pause);
      auto written = co_await writer.write((*shared)[i]);
      if (!written) co_return written;
    }
    co_return tavrin::Status{};
  });
}

std::string sse(const json& event) {
  return "event: " + event.at("type").get<std::string>() + "\ndata: " + event.dump() + "\n\n";
}

HttpResponse scripted_or(const char* script_env, const char* status_env, bool stream, HttpResponse fallback) {
  const std::string script = env_or(script_env, "");
  if (script.empty()) return fallback;
  const int status = std::atoi(env_or(status_env, "200").c_str());
  auto chunks = script_chunks(script);
  const bool looks_like_events = !chunks.empty() && (chunks[0].starts_with("event:") || chunks[0].starts_with("data:"));
  return chunked_reply(status, stream && looks_like_events ? "text/event-stream" : "application/json", std::move(chunks));
}

HttpResponse responses_reply(const json& body) {
  const bool stream = body.value("stream", false);
  const std::string model = body.value("model", "gemma");
  json completed = {{"id", "resp_fake"}, {"object", "response"}, {"status", "completed"}, {"model", model},
                    {"output", json::array({{{"type", "message"}, {"id", "msg_fake"}, {"role", "assistant"},
                                             {"content", json::array({{{"type", "output_text"}, {"text", "Hello from the fake"}}})}}})},
                    {"usage", {{"input_tokens", 5}, {"output_tokens", 4}, {"total_tokens", 9}}}};
  if (!stream) return HttpResponse::json(200, completed);
  std::vector<std::string> chunks = {
      sse({{"type", "response.created"}, {"response", {{"id", "resp_fake"}, {"status", "in_progress"}}}}),
      // The message item opens and closes around its text, as agent runtimes expect of a whole stream.
      sse({{"type", "response.output_item.added"},
           {"output_index", 0},
           {"item", {{"type", "message"}, {"id", "msg_fake"}, {"role", "assistant"}, {"content", json::array()}}}}),
      sse({{"type", "response.output_text.delta"}, {"item_id", "msg_fake"}, {"output_index", 0}, {"content_index", 0}, {"delta", "Hello"}}),
      sse({{"type", "response.output_text.delta"}, {"item_id", "msg_fake"}, {"output_index", 0}, {"content_index", 0}, {"delta", " from the fake"}}),
      sse({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", completed["output"][0]}}),
      sse({{"type", "response.completed"}, {"response", completed}}),
  };
  return chunked_reply(200, "text/event-stream", std::move(chunks));
}

HttpResponse chat_reply(const json& body) {
  const bool stream = body.value("stream", false);
  const std::string model = body.value("model", "gemma");
  if (!stream) {
    return HttpResponse::json(200, json{{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", 0}, {"model", model},
                                        {"choices", json::array({{{"index", 0},
                                                                  {"message", {{"role", "assistant"}, {"content", "Hello from the fake"}}},
                                                                  {"finish_reason", "stop"}}})},
                                        {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 4}, {"total_tokens", 9}}}});
  }
  auto chunk = [&](json delta, json finish) {
    json c = {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 0}, {"model", model},
              {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
    return "data: " + c.dump() + "\n\n";
  };
  std::vector<std::string> chunks = {chunk({{"role", "assistant"}, {"content", "Hello"}}, nullptr),
                                     chunk({{"content", " from the fake"}}, nullptr), chunk(json::object(), "stop"),
                                     "data: [DONE]\n\n"};
  return chunked_reply(200, "text/event-stream", std::move(chunks));
}

HttpResponse embeddings_reply(const json& body) {
  json inputs = body.value("input", json());
  if (inputs.is_string()) inputs = json::array({inputs});
  if (!inputs.is_array()) return error_json(400, "\"input\" must be a string or an array of strings", "invalid_request_error");
  json data = json::array();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string text = inputs[i].is_string() ? inputs[i].get<std::string>() : inputs[i].dump();
    json vector = json::array();
    for (int d = 0; d < 8; ++d) {
      unsigned sum = 0;
      for (std::size_t k = static_cast<std::size_t>(d); k < text.size(); k += 8) sum += static_cast<unsigned char>(text[k]);
      vector.push_back(static_cast<double>(sum % 1000) / 1000.0);
    }
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", std::move(vector)}});
  }
  return HttpResponse::json(200, json{{"object", "list"}, {"data", std::move(data)}, {"model", body.value("model", "embed")},
                                      {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}}}});
}

HttpResponse transcription_reply(const HttpRequest& request) {
  if (request.body.find("name=\"file\"") == std::string::npos) return error_json(400, "no audio file", "invalid_request_error");
  return HttpResponse::json(200, json{{"text", env_or("FAKE_LLAMA_TRANSCRIPT", "language English<asr_text>Hello from the fake.")}});
}

}  // namespace

const char* const kUsage =
    "usage: fake_llama_server [--host ADDRESS] [--port N] [--api-key-file FILE]\n"
    "                         [--ssl-key-file FILE --ssl-cert-file FILE]\n"
    "A stand-in for llama.cpp's llama-server on this machine, for tests and trials:\n"
    "short fixed answers on /v1/responses, /v1/chat/completions, /v1/embeddings and\n"
    "/v1/audio/transcriptions, and /health. It takes the real server's other flags\n"
    "too (--model, --ctx-size, ...) and says \"listening on\" on standard error once\n"
    "it serves. --port defaults to 8080; FAKE_LLAMA_* variables script its answers\n"
    "(the head of its source, tests/fakes/fake_llama_server.cpp, lists them).\n";

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (contains(kBareFlags, arg)) {
      options.flags.push_back(arg);
    } else if (contains(kValueFlags, arg) && i + 1 < argc) {
      options.values[arg] = argv[++i];
    } else {
      std::fprintf(stderr, "error: invalid argument: %s\n", arg.c_str());
      return 1;
    }
  }
  const std::string port = options.values.count("--port") ? options.values["--port"] : "8080";
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  // A port that does not read as one would be taken for 0, a free port the caller would not know.
  if (port.empty() || *end != '\0' || number < 0 || number > 65535) {
    std::fprintf(stderr, "error: --port takes a number from 0 (a free port) to 65535, not %s\n", port.c_str());
    return 1;
  }
  g_port = static_cast<std::uint16_t>(number);
  g_record_dir = env_or("FAKE_LLAMA_RECORD_DIR", "");
  std::string mode_list = env_or("FAKE_LLAMA_MODE", "");
  if (const std::string mode_file = env_or("FAKE_LLAMA_MODE_FILE", ""); !mode_file.empty()) {
    if (std::ifstream in(mode_file); in) std::getline(in, mode_list);
  }
  const std::string modes = "," + mode_list + ",";
  record_launch(argc, argv);
  if (modes.find(",crash,") != std::string::npos) return std::atoi(env_or("FAKE_LLAMA_EXIT_CODE", "3").c_str());
  if (modes.find(",grandchild,") != std::string::npos) leave_grandchildren();

  std::string api_key;
  if (options.values.count("--api-key-file")) {
    api_key = read_text(options.values["--api-key-file"]);
    if (api_key.empty()) {
      std::fprintf(stderr, "error: empty API key file\n");
      return 1;
    }
  }
  tavrin::HttpServerOptions server_options;
  server_options.port = g_port;
  server_options.body_limit = 64 << 20;
  if (options.values.count("--ssl-key-file") != options.values.count("--ssl-cert-file")) {
    std::fprintf(stderr, "error: --ssl-key-file and --ssl-cert-file go together\n");
    return 1;
  }
  if (options.values.count("--ssl-key-file")) {
    server_options.tls = tavrin::TlsServerIdentity{read_text(options.values["--ssl-cert-file"]),
                                                  read_text(options.values["--ssl-key-file"])};
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  if (modes.find(",ignore-term,") == std::string::npos) sigaddset(&stop_signals, SIGTERM);
  else ::signal(SIGTERM, SIG_IGN);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tavrin::Runtime runtime;
  runtime.start(2);
  tavrin::HttpServer server(runtime.executor(), server_options);
  const std::string ready_file = env_or("FAKE_LLAMA_READY_FILE", "");
  server.route("GET", "/health", [ready_file](const HttpRequest&) -> Task<HttpResponse> {
    if (!ready_file.empty() && !std::filesystem::exists(ready_file)) co_return error_json(503, "Loading model", "unavailable_error");
    co_return HttpResponse::json(200, json{{"status", "ok"}});
  });
  auto guarded = [api_key](auto answer) {
    return [api_key, answer](const HttpRequest& request) -> Task<HttpResponse> {
      record_request(request);
      if (!api_key.empty() && request.headers.get("authorization").value_or("") != "Bearer " + api_key) {
        co_return error_json(401, "Invalid API Key", "authentication_error");
      }
      co_return answer(request);
    };
  };
  auto parsed = [](const HttpRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    return body.is_object() ? body : json::object();
  };
  server.route("POST", "/v1/responses", guarded([parsed](const HttpRequest& request) {
                 json body = parsed(request);
                 return scripted_or("FAKE_LLAMA_RESPONSES_SCRIPT", "FAKE_LLAMA_RESPONSES_STATUS", body.value("stream", false),
                                    responses_reply(body));
               }));
  server.route("POST", "/v1/chat/completions", guarded([parsed](const HttpRequest& request) {
                 json body = parsed(request);
                 return scripted_or("FAKE_LLAMA_CHAT_SCRIPT", "FAKE_LLAMA_CHAT_STATUS", body.value("stream", false), chat_reply(body));
               }));
  server.route("POST", "/v1/embeddings", guarded([parsed](const HttpRequest& request) { return embeddings_reply(parsed(request)); }));
  server.route("POST", "/v1/audio/transcriptions", guarded([](const HttpRequest& request) { return transcription_reply(request); }));
  server.route("GET", "/v1/models", guarded([](const HttpRequest&) {
                 return HttpResponse::json(200, json{{"object", "list"}, {"data", json::array({{{"id", "gemma"}, {"object", "model"}}})}});
               }));
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "error: %s\n", started.error().what().c_str());
    runtime.stop();
    return 1;
  }
  // The port the system chose for --port 0, so that a caller can find it.
  std::fprintf(stderr, "fake llama-server listening on 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stderr);
  int received = 0;
  sigwait(&stop_signals, &received);
  server.stop_blocking(std::chrono::milliseconds(200));
  runtime.stop();
  return 0;
}
