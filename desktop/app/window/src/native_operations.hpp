#pragma once
// The shell operations that a GTK window answers itself: its place, size and state, the monitors, the
// theme, and the dialogs. Called on the main thread only, with the operation's window.
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "tavrin/lifecycle/shell_operations.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tavrin_app_lib::window {

class NativeWindowOperations {
 public:
  // The answer for the window `window` (its web view `view`); nothing for an operation this class
  // does not answer.
  static std::optional<run::OperationAnswer> answer(std::string_view name, const common::json::Value& args,
                                                    GtkWidget* window, GtkWidget* view);
};

class NativeDialogs {
 public:
  // plugin:dialog|message, open and save, over the window `parent`: the file chooser goes through the
  // desktop portal where one runs (GtkFileChooserNative). Nothing for another operation.
  static std::optional<run::OperationAnswer> run(std::string_view name, const common::json::Value& args, GtkWidget* parent);
  // Ends every dialog still open as if cancelled: the application's end does not wait for the user.
  static void cancel_all();
};

}  // namespace tavrin_app_lib::window
