#include "platform/registry.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "platform/app_icon.hpp"
#include "platform_test_util.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using platform_test::ScopedHome;

std::string registry_file_text(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string();
}

TEST(Registry, NativeMessagingManifestGoesToEveryBrowser) {
  ScopedHome home;
  const std::string manifest = R"({"name":"com.tavrin.nmhost"})";
  ASSERT_TRUE(register_native_messaging_host("com.tavrin.nmhost", manifest));
  for (const char* browser : {"google-chrome", "chromium", "microsoft-edge"})
    EXPECT_EQ(registry_file_text(home.root() / "config" / browser / "NativeMessagingHosts" / "com.tavrin.nmhost.json"), manifest)
        << browser;
  ASSERT_TRUE(unregister_native_messaging_host("com.tavrin.nmhost"));
  EXPECT_FALSE(fs::exists(home.root() / "config" / "chromium" / "NativeMessagingHosts" / "com.tavrin.nmhost.json"));
  EXPECT_TRUE(unregister_native_messaging_host("com.tavrin.nmhost"));  // nothing left: still fine

  for (const char* bad : {"", "../evil", "a/b", "Upper", ".hidden", "a..b"})
    EXPECT_FALSE(register_native_messaging_host(bad, manifest)) << bad;
}

TEST(Registry, LaunchAtLoginIsTheAutostartEntry) {
  ScopedHome home;
  EXPECT_FALSE(*launch_at_login_enabled());
  ASSERT_TRUE(set_launch_at_login(true, "/opt/Tavrin App/Tavrin", {"--minimized"}));
  EXPECT_TRUE(*launch_at_login_enabled());
  const std::string entry = registry_file_text(home.root() / "config" / "autostart" / "Tavrin.desktop");
  EXPECT_NE(entry.find("\nExec=\"/opt/Tavrin App/Tavrin\" --minimized\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=tavrin\n"), std::string::npos) << entry;
  ASSERT_TRUE(set_launch_at_login(false, "/opt/Tavrin App/Tavrin"));
  EXPECT_FALSE(*launch_at_login_enabled());
}

// "/proc/self/exe" is whichever program reads the entry (the session manager at login, the file manager
// for a bundle), and a bare name is found on the launcher's PATH: no entry is written for either.
TEST(Registry, AnEntryStartsOnlyAnAbsolutePathOutsideProc) {
  ScopedHome home;
  for (const char* program : {"/proc/self/exe", "/usr/../proc/1/exe", "Tavrin", "bin/Tavrin", ""}) {
    const Status launch = set_launch_at_login(true, program);
    ASSERT_FALSE(launch) << program;
    EXPECT_EQ(launch.error().what(),
              std::string("an entry must start this program by its own absolute path, not '") + program + "'");
    EXPECT_FALSE(register_url_scheme(kDeepLinkScheme, program)) << program;
    EXPECT_FALSE(register_file_type({.mime_type = "application/x-t", .extension = "t", .description = "T",
                                     .entry_name = "t"},
                                    program))
        << program;
  }
  EXPECT_FALSE(*launch_at_login_enabled());
  EXPECT_FALSE(fs::exists(home.root() / "config" / "autostart"));
  EXPECT_FALSE(fs::exists(home.root() / "data" / "applications"));
  ASSERT_TRUE(set_launch_at_login(true, "/procedures/Tavrin"));
  EXPECT_TRUE(*launch_at_login_enabled());
}

TEST(Registry, ExecQuotingKeepsEveryArgumentWhole) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec;
  } cases[] = {
      {{"/usr/bin/tavrin"}, R"(/usr/bin/tavrin)"},
      {{"/usr/bin/tavrin", "--minimized"}, R"(/usr/bin/tavrin --minimized)"},
      {{"/a b/t", "x y"}, R"("/a b/t" "x y")"},
      {{"/t", "$HOME", "`id`", "a\"b"}, R"(/t "\\$HOME" "\\`id\\`" "a\\"b")"},
      {{"/t", "back\\slash", "100%", "a;b"}, R"(/t "back\\\\slash" "100%%" "a;b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(*desktop_entry_exec(c.argv), c.exec) << c.argv.back();
  EXPECT_FALSE(desktop_entry_exec({"/t", "line\nbreak"}));
}

TEST(Registry, DeepLinkSchemeEntryIsTheDefaultHandlerAndOthersAreKept) {
  ScopedHome home;
  const fs::path list = home.root() / "config" / "mimeapps.list";
  fs::create_directories(list.parent_path());
  {
    std::ofstream out(list);
    out << "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nimage/png=gimp.desktop\n";
  }
  EXPECT_FALSE(*url_scheme_registered(kDeepLinkScheme));
  ASSERT_TRUE(register_url_scheme(kDeepLinkScheme, "/usr/bin/tavrin"));
  EXPECT_TRUE(*url_scheme_registered(kDeepLinkScheme));
  const std::string entry = registry_file_text(home.root() / "data" / "applications" / "tavrin-url-ai.tavrin.desktop");
  EXPECT_NE(entry.find("\nExec=/usr/bin/tavrin %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=tavrin\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/ai.tavrin;\n"), std::string::npos) << entry;
  EXPECT_EQ(registry_file_text(list),
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/ai.tavrin=tavrin-url-ai.tavrin.desktop\n"
            "\n[Added Associations]\nimage/png=gimp.desktop\n");
  ASSERT_TRUE(register_url_scheme(kDeepLinkScheme, "/usr/bin/tavrin"));  // again: one line, not two
  ASSERT_TRUE(unregister_url_scheme(kDeepLinkScheme));
  EXPECT_FALSE(*url_scheme_registered(kDeepLinkScheme));
  EXPECT_EQ(registry_file_text(list),
            "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nimage/png=gimp.desktop\n");
  EXPECT_FALSE(register_url_scheme("bad scheme/..", "/usr/bin/tavrin"));
}

TEST(Registry, AFileTypeIsKnownToXdgMimeAndOpensWithOurEntry) {
  ScopedHome home;
  const FileTypeRegistration type{.mime_type = "application/vnd.tavrin.workflow+zip",
                                  .extension = "tavrinworkflow",
                                  .description = "Tavrin Workflow",
                                  .entry_name = "tavrin-workflow"};
  ASSERT_TRUE(register_file_type(type, "/usr/bin/tavrin"));
  const std::string entry = registry_file_text(home.root() / "data" / "applications" / "tavrin-workflow.desktop");
  EXPECT_NE(entry.find("\nExec=/usr/bin/tavrin %f\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=tavrin\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=application/vnd.tavrin.workflow+zip;\n"), std::string::npos) << entry;
  // The desktop's own tools, reading only the private XDG folders.
  const std::string env = "XDG_DATA_DIRS=" + (home.root() / "data").string() + " XDG_CURRENT_DESKTOP= ";
  auto query = [&](const std::string& args) {
    std::string out;
    FILE* pipe = ::popen((env + "xdg-mime query " + args + " 2>/dev/null").c_str(), "r");
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  };
  EXPECT_EQ(query("default application/vnd.tavrin.workflow+zip"), "tavrin-workflow.desktop\n");
  EXPECT_EQ(std::system(("desktop-file-validate '" + (home.root() / "data" / "applications" / "tavrin-workflow.desktop").string() + "'").c_str()), 0);
  // update-mime-database compiled the package: the glob is in the user's MIME database.
  EXPECT_NE(registry_file_text(home.root() / "data" / "mime" / "globs2").find("application/vnd.tavrin.workflow+zip:*.tavrinworkflow"),
            std::string::npos);
  ASSERT_TRUE(register_file_type(type, "/usr/bin/tavrin"));  // again: still one default line
  const fs::path list = home.root() / "config" / "mimeapps.list";
  EXPECT_EQ(registry_file_text(list), "[Default Applications]\napplication/vnd.tavrin.workflow+zip=tavrin-workflow.desktop\n");
  // A handler the user chose since stays the default through the next start's registration.
  const std::string chosen = "[Default Applications]\napplication/vnd.tavrin.workflow+zip=file-roller.desktop\n";
  std::ofstream(list) << chosen;
  ASSERT_TRUE(register_file_type(type, "/opt/tavrin/tavrin"));
  EXPECT_EQ(registry_file_text(list), chosen);
  EXPECT_NE(registry_file_text(home.root() / "data" / "applications" / "tavrin-workflow.desktop").find("\nExec=/opt/tavrin/tavrin %f\n"),
            std::string::npos) << "the entry follows the program";
}

// The applications, icons and MIME folders are read by the whole desktop: under a umask of 0, what start-up
// puts there must still be writable by its owner alone, or another user could swap the ai.tavrin:// handler.
TEST(Registry, DesktopFilesStayOwnerWritableUnderAnOpenUmask) {
  ScopedHome home;
  const mode_t old_mask = ::umask(0);
  const bool scheme = static_cast<bool>(register_url_scheme(kDeepLinkScheme, "/usr/bin/tavrin"));
  const bool type = static_cast<bool>(register_file_type({.mime_type = "application/vnd.tavrin.workflow+zip",
                                                          .extension = "tavrinworkflow",
                                                          .description = "Tavrin Workflow",
                                                          .entry_name = "tavrin-workflow"},
                                                         "/usr/bin/tavrin"));
  const std::vector<std::uint8_t> pixels(16 * 16 * 4, 0x80);
  const bool icon = static_cast<bool>(install_theme_icon("tavrin", 16, 16, pixels));
  ::umask(old_mask);
  ASSERT_TRUE(scheme && type && icon);
  std::vector<std::string> open_to_others;
  for (const fs::path& top : {home.root() / "data", home.root() / "config"}) {
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      struct stat st{};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      if ((st.st_mode & 022) != 0) open_to_others.push_back(entry.path().lexically_relative(home.root()).string());
    }
  }
  EXPECT_TRUE(open_to_others.empty()) << ::testing::PrintToString(open_to_others);
}

TEST(Registry, OtherValuesLiveInAnOwnerOnlyJsonFile) {
  ScopedHome home;
  EXPECT_FALSE(registry_read("InstallPath")->has_value());
  ASSERT_TRUE(registry_write("InstallPath", "/opt/tavrin"));
  ASSERT_TRUE(registry_write("Count", 3));
  EXPECT_EQ(**registry_read("InstallPath"), "/opt/tavrin");
  EXPECT_EQ(**registry_read("Count"), 3);
  ASSERT_TRUE(registry_delete("Count"));
  EXPECT_FALSE(registry_read("Count")->has_value());

  const fs::path file = home.root() / "config" / "com.tavrin.desktop" / "registry.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(nlohmann::json::parse(registry_file_text(file)), nlohmann::json({{"InstallPath", "/opt/tavrin"}}));

  std::ofstream(file) << "not json";
  EXPECT_FALSE(registry_read("InstallPath"));
}

// The configuration folder kept elsewhere through a link of its own: the values go where it leads, and
// that folder becomes owner-only.
TEST(Registry, WritesThroughAConfigurationFolderThatIsALink) {
  ScopedHome home;
  const fs::path real = home.root() / "dotfiles" / "tavrin";
  fs::create_directories(real);
  fs::permissions(real, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_directories(home.root() / "config");
  fs::create_directory_symlink(real, home.root() / "config" / "com.tavrin.desktop");
  auto written = registry_write("InstallPath", "/opt/tavrin");
  ASSERT_TRUE(written) << written.error().what();
  EXPECT_EQ(**registry_read("InstallPath"), "/opt/tavrin");
  EXPECT_EQ(nlohmann::json::parse(registry_file_text(real / "registry.json")), nlohmann::json({{"InstallPath", "/opt/tavrin"}}));
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_symlink(home.root() / "config" / "com.tavrin.desktop"));

  // A link to nowhere says where it points cannot be reached, and nothing is made there.
  fs::remove(home.root() / "config" / "com.tavrin.desktop");
  fs::create_directory_symlink(home.root() / "gone", home.root() / "config" / "com.tavrin.desktop");
  auto dangling = registry_write("InstallPath", "/opt/other");
  ASSERT_FALSE(dangling);
  EXPECT_NE(dangling.error().what().find("symbolic link"), std::string::npos) << dangling.error().what();
  EXPECT_FALSE(fs::exists(home.root() / "gone"));
}

}  // namespace
}  // namespace tavrin::platform
