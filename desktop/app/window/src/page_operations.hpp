#pragma once
// The page operations that the window form answers itself (the lines of desktop/app/page_operations'
// lists declared TAVRIN_WINDOW_OPERATION): a window's place, size and state, the monitors, the theme,
// the saved window state and the dialogs. Called on the main thread only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "tavrin/page_operations/operations.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tavrin_app_lib::window {

using page_operations::OperationAnswer;

// What the answers act on beside the calling window: the front end's windows.
class WindowHost {
 public:
  // Every window's place and size into the state file.
  virtual void save_all() = 0;
  // The file of saved window geometry.
  virtual const std::filesystem::path& state_file() const = 0;
  // The window of `label` goes (its state closed).
  virtual void close_window(std::string_view label) = 0;

 protected:
  ~WindowHost() = default;
};

// One call of a window operation: its wire name and arguments, and the window it is for (its label,
// its GTK window and web view).
struct WindowCall {
  std::string_view name;
  const common::json::Value& args;
  std::string_view label;
  GtkWidget* window;
  GtkWidget* view;
  WindowHost& host;
};

// The window form's answer to the operation `name` for the window `label` (`window` and `view` null
// where there is none of that label); nothing for an operation the lists do not declare as the window
// form's.
std::optional<OperationAnswer> answer_page_operation(std::string_view name, const common::json::Value& args, std::string_view label,
                                                     GtkWidget* window, GtkWidget* view, WindowHost& host);

class NativeDialogs {
 public:
  // The message box of plugin:dialog|message with the text `message`, over the window `parent`.
  static OperationAnswer message(const common::json::Value& args, const std::string& message, GtkWidget* parent);
  // The file chooser of plugin:dialog|open (`save` false) and save, over the window `parent`: through
  // the desktop portal where one runs, else GtkFileChooserNative.
  static OperationAnswer choose_file(bool save, const common::json::Value& args, GtkWidget* parent);
  // Ends every dialog still open as if cancelled: the application's end does not wait for the user.
  static void cancel_all();
};

}  // namespace tavrin_app_lib::window
