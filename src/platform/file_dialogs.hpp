// The desktop's save dialog and the file manager's "show this file", for exports. The save dialog is the
// desktop portal's (org.freedesktop.portal.FileChooser SaveFile on the session bus), and where no portal
// answers `zenity --file-selection --save` (in a development build the program TAVRIN_SAVE_DIALOG names
// instead of both, which tests and drives script); the file manager is asked over D-Bus
// (org.freedesktop.FileManager1 ShowItems), and where none answers the file's folder opens with the
// user's opener.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "core/build_kind.hpp"
#include "core/error.hpp"

namespace tavrin::platform {

struct SaveDialogRequest {
  std::string default_name;
  std::string filter_name;  // "ZIP"
  std::string extension;    // "zip"
};

// The dialog program: `override_program` in a development build when set, else zenity.
std::string save_dialog_program(BuildKind build, const char* override_program);

// Where the dialog is asked for: the portal on the bus at `bus_address` (empty: none is asked), else
// `program` run as zenity.
struct SaveDialogRoad {
  std::string bus_address;
  std::string program = "zenity";
  // How long the program, told to close on a stop, may take before it is killed.
  std::chrono::milliseconds stop_grace{2000};
};

// Blocking until the user answers: the chosen path (a location that is no local file as its URI), none
// when dismissed, an error when no dialog runs.
// A stop requested meanwhile closes the dialog (the portal's request is closed, the program ended) and
// answers none at once.
[[nodiscard]] Result<std::optional<std::string>> show_save_dialog(const SaveDialogRequest& request,
                                                                  const SaveDialogRoad& road,
                                                                  std::stop_token stop = {});
// The road of this session (its bus, zenity; only the scripted program in a development build with
// TAVRIN_SAVE_DIALOG set).
[[nodiscard]] Result<std::optional<std::string>> show_save_dialog(const SaveDialogRequest& request,
                                                                  std::stop_token stop = {});

// Returns once the file manager (or the opener) has been asked; does not wait for it.
[[nodiscard]] Status show_file_in_file_manager(const std::filesystem::path& file);

}  // namespace tavrin::platform
