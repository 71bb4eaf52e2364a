#include "codex/install.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codex/app_server/process.hpp"
#include "codex/config.hpp"
#include "codex/host_locks.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/task_handle.hpp"
#include "fakes/fake_download_host.hpp"
#include "models/install/download.hpp"
#include "models/install/progress.hpp"
#include "platform/framework/app.hpp"
#include "support/scoped_env.hpp"

namespace tavrin::codex {
namespace {
namespace fs = std::filesystem;
namespace fw = platform::framework;
using test::ArchiveEntrySpec;

const std::string kTarget(build_runtime_target());
const std::string kPackagePath = "/@openai/codex/-/codex-0.165.0-linux-x64.tgz";

void put_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(atomic_write_file(path, text, {.mode = 0755}));
}

std::string manifest_json(std::string_view version, std::string_view target) {
  return nlohmann::json{{"layoutVersion", 1}, {"version", version}, {"target", target}, {"entrypoint", "bin/codex"}}.dump();
}

// A package archive laid out as the runtime's own (manifest at the top) or as its npm tarball.
std::string package_archive(std::string_view version, std::string_view target, bool npm_layout = false) {
  const std::string top = npm_layout ? "package/vendor/" + std::string(target) + "/" : "";
  return test::make_zip({{.name = top + "codex-package.json", .data = manifest_json(version, target)},
                         {.name = top + "bin/codex", .data = "#!/bin/sh\n", .mode = 0755}},
                        /*tar_gz=*/true);
}

TEST(CodexRuntimePin, VersionsAndPackageChecks) {
  EXPECT_EQ(parse_runtime_version("0.165.0"), (RuntimeVersion{0, 165, 0}));
  EXPECT_EQ(parse_runtime_version("01.2.3"), (RuntimeVersion{1, 2, 3}));
  EXPECT_EQ(parse_runtime_version("18446744073709551615.0.0"), (RuntimeVersion{UINT64_MAX, 0, 0}));
  for (std::string_view bad : {"1.2", "1.2.3.4", "1.-2.3", "1..3", " 1.2.3", "1.2.3 ", "", "a.b.c", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_runtime_version(bad)) << bad;
  }

  const std::string digest(64, 'a');
  struct Case {
    RuntimePackage package;
    bool ok;
  };
  const std::string v40 = "1.1." + std::string(36, '0');
  const std::vector<Case> cases = {
      {{"0.165.0", kTarget, digest}, true},
      {{"0.165.0", kTarget, std::string(64, 'F')}, true},
      {{v40, kTarget, digest}, true},
      {{v40 + "0", kTarget, digest}, false},
      {{"0.165.0", kTarget, std::string(63, 'a')}, false},
      {{"0.165.0", kTarget, std::string(65, 'a')}, false},
      {{"0.165.0", kTarget, std::string(63, 'a') + "g"}, false},
      {{"0.165", kTarget, digest}, false},
      {{"0.165.0", "x86_64-pc-windows-msvc", digest}, false},
      {{"0.165.0", "aarch64-apple-darwin", digest}, false},
  };
  for (const auto& c : cases) {
    Status checked = validate_runtime_package(c.package);
    EXPECT_EQ(checked.has_value(), c.ok) << c.package.version << " " << c.package.target << " " << c.package.sha256;
    if (!checked) {
      EXPECT_EQ(checked.error().what(), "invalid Codex runtime requirement");
    }
  }

  auto pinned = pinned_runtime_package();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->version, "0.165.0");
  EXPECT_EQ(pinned->target, kTarget);
  EXPECT_TRUE(validate_runtime_package(*pinned)) << "the pin must pass its own check";
  EXPECT_EQ(load_runtime_pin().size(), 5u);
  EXPECT_EQ(&load_runtime_pin(), &load_runtime_pin());
  EXPECT_EQ(nlohmann::json::parse(runtime_pin_text()).at("version"), "0.165.0");
  {
    test::ScopedEnv unset("TAVRIN_CODEX_DOWNLOAD_BASE", std::nullopt);
    EXPECT_EQ(runtime_package_url(*pinned), "https://registry.npmjs.org/@openai/codex/-/codex-0.165.0-linux-x64.tgz");
  }
  test::ScopedEnv moved("TAVRIN_CODEX_DOWNLOAD_BASE", "https://127.0.0.1:9/mirror/");
  EXPECT_EQ(runtime_package_url(*pinned), "https://127.0.0.1:9/mirror/@openai/codex/-/codex-0.165.0-linux-x64.tgz");
}

class CodexInstallTest : public ::testing::Test {
 protected:
  CodexInstallTest() {
    runtime_.start(1);
    fw::AppBuilder builder(fw::AppConfig{});
    builder.bridge(false).executor(runtime_.executor());
    builder.manage(std::make_shared<RuntimeDownloadSource>(RuntimeDownloadSource{.base = host_.url("")}));
    builder.manage(std::make_shared<CodexHostLocks>());
    builder.manage(std::make_shared<models::install::InstallSettings>(
        models::install::InstallSettings{.extra_ca_pem = host_.certificate_pem()}));
    auto built = std::move(builder).build();
    EXPECT_TRUE(built) << built.error().what();
    app_.emplace(std::move(*built));
    handle_ = app_->handle();
    handle_.listen(std::string(models::install::kModelInstallProgressEvent), [this](const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      progress_.push_back(payload);
    });
  }

  fs::path root() const { return temp_.path() / "Tavrin" / "codex"; }
  fs::path version_folder(std::string_view version = "0.165.0") const { return root() / "runtime" / std::string(version); }

  // Serves `archive` and returns the package that names it.
  RuntimePackage serve(const std::string& archive) {
    host_.put(kPackagePath, archive);
    return RuntimePackage{"0.165.0", kTarget, test::sha256_of(archive)};
  }
  Status install(RuntimePackage package) { return run_current_thread(install_runtime_package(handle_, root(), std::move(package))); }

  std::vector<std::string> staging_folders() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".install-")) names.push_back(name);
    }
    return names;
  }
  std::vector<nlohmann::json> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }

  test::TempDir temp_;
  test::ScopedEnv data_{"XDG_DATA_HOME", temp_.path().string()};
  test::FakeDownloadHost host_;
  Runtime runtime_;  // the application's; stopped after it, before the folder goes back
  std::optional<fw::Application> app_;
  fw::AppHandle handle_{nullptr};
  std::mutex mutex_;
  std::vector<nlohmann::json> progress_;  // guarded by mutex_
};

TEST_F(CodexInstallTest, InstallsOnceThenRecognisesTheInstalledPackage) {
  for (bool npm_layout : {false, true}) {
    SCOPED_TRACE(npm_layout ? "npm layout" : "package layout");
    fs::remove_all(root());
    const RuntimePackage package = serve(package_archive("0.165.0", kTarget, npm_layout));
    const auto requests_before = host_.requests_for(kPackagePath);
    ASSERT_TRUE(install(package));
    auto manifest = read_codex_package_manifest(version_folder());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->target, kTarget);
    EXPECT_TRUE(staging_folders().empty());
    EXPECT_EQ(host_.requests_for(kPackagePath), requests_before + 1);

    ASSERT_TRUE(install(package)) << "already installed";
    EXPECT_EQ(host_.requests_for(kPackagePath), requests_before + 1) << "no second download";
  }
  auto records = progress();
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    EXPECT_EQ(record.at("component"), "codex_runtime");
    EXPECT_LE(record.at("percent").get<double>(), 90.0);
  }
}

TEST_F(CodexInstallTest, RefusalsLeaveNoStagingAndTouchNothingThere) {
  const std::string digest(64, '0');
  EXPECT_EQ(install({"0.165", kTarget, digest}).error().what(), "invalid Codex runtime requirement");
  EXPECT_FALSE(fs::exists(root())) << "nothing touched before the check passed";

  // A package of another target in the version folder.
  put_text(version_folder() / "codex-package.json", manifest_json("0.165.0", "x86_64-pc-windows-msvc"));
  put_text(version_folder() / "bin" / "codex", "#!/bin/sh\n");
  EXPECT_EQ(install({"0.165.0", kTarget, digest}).error().what(),
            "installed Codex package does not match the required version/platform");
  EXPECT_EQ(read_file(version_folder() / "codex-package.json").value(), manifest_json("0.165.0", "x86_64-pc-windows-msvc"));
  EXPECT_EQ(host_.requests_for(kPackagePath), 0u);

  // A version folder without a manifest: downloaded and unpacked, then refused, and left as it was.
  fs::remove(version_folder() / "codex-package.json");
  auto incomplete = install(serve(package_archive("0.165.0", kTarget)));
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().what(),
            "the Codex runtime directory is incomplete or already installed; quit Tavrin before repairing it");
  EXPECT_FALSE(fs::exists(version_folder() / "codex-package.json"));
  EXPECT_TRUE(staging_folders().empty());
  fs::remove_all(version_folder());

  // The archive names another version.
  auto other = install(serve(package_archive("0.164.0", kTarget)));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().what(), "the package reports version 0.164.0 / " + kTarget + " but 0.165.0 / " + kTarget +
                                      " was requested");

  // Not a package at all.
  auto empty = install(serve(test::make_zip({{.name = "README", .data = "hi"}}, true)));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().what(), "the downloaded package has no readable codex-package.json");

  // A digest that does not match is never unpacked.
  RuntimePackage tampered = serve(package_archive("0.165.0", kTarget));
  tampered.sha256 = test::sha256_of("something else");
  auto mismatch = install(tampered);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().what().find("SHA-256 mismatch"), std::string::npos) << mismatch.error().what();

  // A hostile archive whose digest matches is still refused by the unpacker.
  auto hostile = install(serve(test::make_zip({{.name = "../../escape", .data = "x"}}, true)));
  ASSERT_FALSE(hostile);
  EXPECT_TRUE(hostile.error().what().starts_with("unpack the Codex package: ")) << hostile.error().what();
  EXPECT_FALSE(fs::exists(temp_.path() / "Tavrin" / "escape"));

  // In the npm layout only the vendor folder moves; a link from it to the rest of the tarball would point
  // beside the runtime folder once moved.
  const std::string vendor = "package/vendor/" + kTarget + "/";
  auto climbing = install(serve(test::make_zip(
      {{.name = vendor + "codex-package.json", .data = manifest_json("0.165.0", kTarget)},
       {.name = vendor + "bin/codex", .data = "#!/bin/sh\n", .mode = 0755},
       {.name = "package/helper", .data = "#!/bin/sh\n", .mode = 0755},
       {.name = vendor + "bin/helper", .data = "../../../helper", .kind = ArchiveEntrySpec::Kind::symlink}},
      true)));
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().what(), "unpack the Codex package: link entry leaves the package folder: bin/helper");

  EXPECT_TRUE(staging_folders().empty());
  EXPECT_FALSE(fs::exists(version_folder()));
}

TEST_F(CodexInstallTest, ConcurrentInstallsDownloadOnce) {
  const RuntimePackage package = serve(package_archive("0.165.0", kTarget));
  auto both = [](fw::AppHandle app, fs::path root, RuntimePackage package) -> Task<std::pair<Status, Status>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto first_result = std::make_shared<Status>();
    auto first_install = [](fw::AppHandle app, fs::path root, RuntimePackage package,
                            std::shared_ptr<Status> out) -> Task<void> {
      *out = co_await install_runtime_package(app, root, package);
    };
    TaskHandle first = spawn_with_handle(executor, first_install(app, root, package, first_result), "first install");
    Status second = co_await install_runtime_package(app, root, package);
    co_await first.join();
    co_return std::pair{*first_result, std::move(second)};
  };
  auto [first, second] = run_current_thread(both(handle_, root(), package));
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(host_.requests_for(kPackagePath), 1u);
}

TEST_F(CodexInstallTest, PinnedInstallWithThePackagePresentOnlyPrunes) {
  put_text(version_folder() / "codex-package.json", manifest_json("0.165.0", kTarget));
  put_text(version_folder() / "bin" / "codex", "#!/bin/sh\n");
  for (std::string_view version : {"0.150.0", "0.160.0", "0.164.9", "0.170.0"}) {
    fs::create_directories(version_folder(version));
  }
  ASSERT_TRUE(run_current_thread(install_codex_runtime(handle_)));
  EXPECT_EQ(host_.requests_for(kPackagePath), 0u);
  EXPECT_FALSE(fs::exists(version_folder("0.150.0")));
  EXPECT_FALSE(fs::exists(version_folder("0.160.0")));
  for (std::string_view kept : {"0.164.9", "0.165.0", "0.170.0"}) EXPECT_TRUE(fs::exists(version_folder(kept))) << kept;
}

TEST(CodexRuntimeUnpack, UnpacksThroughALinkAmongTheDestinationsAncestors) {
  test::TempDir temp;
  fs::create_directories(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "linked");
  const fs::path archive = temp.path() / "package.tar.gz";
  put_text(archive, package_archive("0.165.0", kTarget));
  ASSERT_TRUE(unpack_codex_package(archive, temp.path() / "linked" / "out"));
  EXPECT_TRUE(read_codex_package_manifest(temp.path() / "real" / "out"));
}

TEST(CodexRuntimePrune, KeepsTheNewestOlderVersionAndWhatIsNotAVersion) {
  test::TempDir temp;
  const fs::path root = temp.path();
  const fs::path runtime = root / "runtime";
  for (std::string_view name : {"0.150.0", "0.164.9", "0.165.0", "1.2", "abc", ".repair-x1"}) {
    fs::create_directories(runtime / std::string(name) / "bin");
  }
  fs::create_directories(root / "outside");
  fs::create_directory_symlink(root / "outside", runtime / "0.100.0");
  put_text(runtime / "0.101.0", "a file named like a version");
  fs::create_directories(root / ".remove-old123" / "runtime");
  put_text(root / ".install-keep12" / "package.tar.gz", "an install in progress elsewhere");

  prune_codex_runtimes(root, "0.165.0");
  EXPECT_FALSE(fs::exists(runtime / "0.150.0"));
  EXPECT_TRUE(fs::exists(runtime / "0.164.9")) << "the newest older version stays";
  EXPECT_FALSE(fs::exists(runtime / ".repair-x1"));
  EXPECT_FALSE(fs::exists(root / ".remove-old123"));
  EXPECT_TRUE(fs::exists(root / ".install-keep12")) << "installs clean up their own staging";
  for (std::string_view kept : {"0.165.0", "1.2", "abc", "0.101.0"}) EXPECT_TRUE(fs::exists(runtime / std::string(kept))) << kept;
  EXPECT_TRUE(fs::is_symlink(runtime / "0.100.0"));
  EXPECT_TRUE(fs::exists(root / "outside")) << "a link named like an old version is left alone";
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".remove-")) << entry.path();
  }

  prune_codex_runtimes(root, "0.165.0");
  EXPECT_TRUE(fs::exists(runtime / "0.164.9")) << "a single older version is never pruned";

  prune_codex_runtimes(root, "0.166.0");
  EXPECT_FALSE(fs::exists(runtime / "0.164.9"));
  EXPECT_TRUE(fs::exists(runtime / "0.165.0"));

  prune_codex_runtimes(root, "not a version");
  EXPECT_TRUE(fs::exists(runtime / "0.165.0"));
}

TEST(CodexRuntimePrune, ARuntimeFolderThatIsALinkIsNotPruned) {
  // What the link leads to is not taken for old runtimes: folders there named like versions stay.
  test::TempDir temp;
  const fs::path root = temp.path() / "codex";
  const fs::path releases = temp.path() / "releases";
  for (std::string_view name : {"0.150.0", "0.160.0", ".repair-x1"}) fs::create_directories(releases / std::string(name));
  fs::create_directories(root);
  fs::create_directory_symlink(releases, root / "runtime");
  prune_codex_runtimes(root, "0.165.0");
  for (std::string_view name : {"0.150.0", "0.160.0", ".repair-x1"}) {
    EXPECT_TRUE(fs::exists(releases / std::string(name))) << name;
  }
}

}  // namespace
}  // namespace tavrin::codex
