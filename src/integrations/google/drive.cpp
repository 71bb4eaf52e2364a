#include "integrations/google/drive.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.hpp"
#include "platform/process.hpp"

namespace tavrin::integrations::google {

namespace asio = boost::asio;

namespace {

using nlohmann::json;

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kUploadFields = "id,name,mimeType,size,webViewLink,parents";

Task<HelperOutcome> upload(const GoogleHelperServices& services, json arguments) {
  std::optional<std::string> path = text_argument(arguments, "file_path");
  if (!path) co_return fail(missing_parameter("file_path"));
  std::optional<std::string> parent = text_argument(arguments, "parent");
  std::optional<std::string> name = text_argument(arguments, "name");
  struct stat info {};
  // A NUL would cut the path short for the system, which would then check (and upload) another file.
  if (path->find('\0') != std::string::npos || ::stat(path->c_str(), &info) != 0)
    co_return fail("File not found: " + *path);
  std::string file_name;
  if (std::string_view trimmed = name ? trim_unicode_space(*name) : std::string_view(); !trimmed.empty()) {
    file_name = trimmed;
  } else if (std::optional<std::string> last = upload_file_name(*path)) {
    file_name = std::move(*last);
  } else {
    co_return fail("Could not determine filename for " + *path);
  }
  json metadata{{"name", std::move(file_name)}};
  if (parent) metadata["parents"] = json::array({*parent});
  // An unknown type still uploads, as bytes.
  Result<std::string> probed = fail(std::string("not probed"));
  if (services.probe_mime_type) {
    probed = co_await services.probe_mime_type(*path);
  } else {
    probed = co_await probe_mime_type(*path);
  }
  std::string content_type = probed ? std::move(*probed) : std::string(kOctetStream);
  auto pending = services.call_google_method("drive", {"files"}, "create",
                                             json{{"params", json{{"fields", kUploadFields}}},
                                                  {"json", std::move(metadata)},
                                                  {"upload_path", *path},
                                                  {"upload_content_type", std::move(content_type)}});
  co_return co_await std::move(pending);
}

}  // namespace

std::optional<std::string> upload_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

Task<Result<std::string>> probe_mime_type(std::string path) {
  platform::ProcessOptions options{.program = "file",
                                   .args = {"-b", "--mime-type", path.starts_with('-') ? "./" + path : path}};
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::pipe;
  // Its complaints are never read.
  options.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn_process(options);
  if (!child) co_return fail(child.error());
  const Executor executor = co_await asio::this_coro::executor;
  AsyncEvent exited;
  auto status = std::make_shared<std::atomic<std::uint32_t>>(0);
  child->on_exit([exited, status](std::uint32_t code) {
    status->store(code);
    exited.set();
  });
  std::string output;
  {
    asio::posix::stream_descriptor pipe(executor, child->stdout_pipe().release());
    std::array<char, 4096> buffer{};
    for (;;) {
      auto [error, read] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      output.append(buffer.data(), read);
      if (error) break;
    }
  }
  if (Status waited = co_await exited.wait(); !waited) co_return fail(waited.error());
  if (status->load() != 0) co_return fail("file exited with status " + std::to_string(status->load()));
  if (!is_valid_utf8(output)) co_return fail(std::string("file wrote text that is not UTF-8"));
  co_return std::string(trim_unicode_space(output));
}

std::vector<GoogleHelperOperation> drive_helper_operations() {
  return {
      {"drive.+upload", "Upload a local file to Google Drive.",
       helper_input_schema({{"file_path", "string"}, {"parent", "string"}, {"name", "string"}}, {"file_path"}), upload},
  };
}

Task<std::optional<HelperOutcome>> run_drive_helper(const GoogleHelperServices& services, std::string name,
                                                    json arguments) {
  co_return co_await run_helper_operation(drive_helper_operations(), services, name, std::move(arguments));
}

}  // namespace tavrin::integrations::google
