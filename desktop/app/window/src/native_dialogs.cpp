// The dialogs the page asks for, over its window: a message box, and the file chooser as
// GtkFileChooserNative, which goes through the desktop portal where one runs and is GTK's own dialog
// otherwise. Each runs until the user answers; the page's call waits for that answer.
#define G_DISABLE_CAST_CHECKS 1
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/glib_api.hpp"
#include "gtk_api.hpp"
#include "tavrin/build_info.hpp"
#include "tavrin/window/desktop.hpp"
#include "native_operations.hpp"
#include "portal_file_chooser.hpp"

namespace tavrin_app_lib::window {

namespace {

using common::json::Value;
namespace fs = std::filesystem;

// The dialogs running now, each with what cancels it; touched on the main thread only.
std::vector<std::pair<void*, std::function<void()>>>& open_dialogs() {
  static std::vector<std::pair<void*, std::function<void()>>> open;
  return open;
}
struct Open {
  void* dialog;
  Open(void* d, std::function<void()> cancel) : dialog(d) { open_dialogs().emplace_back(d, std::move(cancel)); }
  ~Open() { std::erase_if(open_dialogs(), [this](const auto& e) { return e.first == dialog; }); }
};

std::string taken(char* text) {
  std::string out = text ? text : "";
  if (text) common::glib::GlibApi::get().g_free(text);
  return out;
}

// "mxf" matches clip.mxf and CLIP.MXF: GTK's patterns are case-sensitive.
std::string any_case(const std::string& extension) {
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (unsigned char c : extension)
    pattern += std::isalpha(c) ? std::string("[") + static_cast<char>(std::tolower(c)) + static_cast<char>(std::toupper(c)) + "]"
                               : std::string(1, static_cast<char>(c));
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const Value& options) {
  const auto& g = GtkApi::get();
  const Value* filters = options.find("filters");
  if (!filters || !filters->is_array()) return;
  for (const auto& f : filters->as_array()) {
    const Value* extensions = f.is_object() ? f.find("extensions") : nullptr;
    if (!extensions || !extensions->is_array()) continue;
    GtkFileFilter* filter = g.gtk_file_filter_new();
    g.gtk_file_filter_set_name(filter, std::string(f.string_or("name")).c_str());
    for (const auto& e : extensions->as_array())
      if (e.is_string()) g.gtk_file_filter_add_pattern(filter, any_case(e.as_string()).c_str());
    g.gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter
  }
}

// The portal's chooser: the paths as the page's dialog answers them.
run::OperationAnswer portal_chooser(bool save, bool multiple, bool directory, const std::string& title, const Value& options) {
  PortalFileChooser::Request r;
  r.save = save;
  r.multiple = multiple;
  r.directory = directory;
  r.title = title;
  if (const std::string where(options.string_or("defaultPath")); !where.empty()) {
    std::error_code ec;
    const fs::path p(where);
    if (fs::is_directory(p, ec)) {
      r.current_folder = p.string();
    } else {
      if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) r.current_folder = p.parent_path().string();
      if (save && p.has_filename()) r.current_name = p.filename().string();
    }
  }
  if (const Value* filters = options.find("filters"); filters && filters->is_array())
    for (const auto& f : filters->as_array()) {
      const Value* extensions = f.is_object() ? f.find("extensions") : nullptr;
      if (!extensions || !extensions->is_array()) continue;
      std::vector<std::string> globs;
      for (const auto& e : extensions->as_array())
        if (e.is_string()) globs.push_back(any_case(e.as_string()));
      r.filters.emplace_back(std::string(f.string_or("name")), std::move(globs));
    }
  auto chosen = PortalFileChooser::choose(r, [](std::function<void()> cancel) -> std::shared_ptr<void> {
    // Listed under an address of its own for as long as the portal's answer is waited for.
    struct Waiting {
      int key = 0;
      std::optional<Open> open;
    };
    auto waiting = std::make_shared<Waiting>();
    waiting->open.emplace(&waiting->key, std::move(cancel));
    return waiting;
  });
  if (!chosen) return std::unexpected("plugin:dialog|" + std::string(save ? "save" : "open") + ": the desktop portal's file chooser failed: " + chosen.error());
  if (!*chosen || (*chosen)->empty()) return std::string("null");
  if (!multiple) return common::json::dump(Value((*chosen)->front()));
  Value all = Value::array();
  for (const auto& p : **chosen) all.push(Value(p));
  return common::json::dump(all);
}

run::OperationAnswer file_chooser(bool save, const Value& args, GtkWidget* parent) {
  const auto& g = GtkApi::get();
  const Value& options = args.find("options") && args.find("options")->is_object() ? *args.find("options") : args;
  const bool directory = !save && options.find("directory") && options.find("directory")->is_bool() &&
                         options.find("directory")->as_bool();
  const bool multiple = !save && options.find("multiple") && options.find("multiple")->is_bool() &&
                        options.find("multiple")->as_bool();
  const std::string title(options.string_or("title", save ? "保存" : directory ? "选择文件夹" : "打开"));
  if (PortalFileChooser::available()) return portal_chooser(save, multiple, directory, title, options);
  const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = g.gtk_file_chooser_native_new(title.c_str(), reinterpret_cast<GtkWindow*>(parent), action,
                                                               nullptr, nullptr);
  auto* chooser = reinterpret_cast<GtkFileChooser*>(native);
  g.gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) g.gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (const Value* create = options.find("canCreateDirectories"); create && create->is_bool())
    g.gtk_file_chooser_set_create_folders(chooser, create->as_bool());
  if (const std::string where(options.string_or("defaultPath")); !where.empty()) {
    std::error_code ec;
    const fs::path p(where);
    if (fs::is_directory(p, ec)) {
      g.gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
        g.gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save && p.has_filename()) g.gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  add_filters(chooser, options);
  gint response = GTK_RESPONSE_CANCEL;
  {
    Open open(native, [native] { GtkApi::get().gtk_native_dialog_hide(reinterpret_cast<GtkNativeDialog*>(native)); });
    response = g.gtk_native_dialog_run(reinterpret_cast<GtkNativeDialog*>(native));
  }
  Value out;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (multiple) {
      out = Value::array();
      GSList* names = g.gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n; n = n->next) out.push(Value(taken(static_cast<char*>(n->data))));
      common::glib::GlibApi::get().g_slist_free(names);
    } else {
      out = Value(taken(g.gtk_file_chooser_get_filename(chooser)));
    }
  }
  common::glib::GobjectApi::get().g_object_unref(native);
  return common::json::dump(out);
}

// The page's message; OK answers true, anything else (cancel, closing the box) false.
run::OperationAnswer message(const Value& args, GtkWidget* parent) {
  const auto& g = GtkApi::get();
  const std::string text(args.string_or("message"));
  const std::string kind(args.string_or("kind", "info"));
  const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWidget* box = g.gtk_message_dialog_new(reinterpret_cast<GtkWindow*>(parent),
                                            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                            GTK_BUTTONS_NONE, "%s", text.c_str());
  if (const std::string title(args.string_or("title")); !title.empty()) g.gtk_window_set_title(reinterpret_cast<GtkWindow*>(box), title.c_str());
  const std::string cancel(args.string_or("cancelButtonLabel"));
  const bool asks = !cancel.empty() || args.find("buttons");
  if (asks) g.gtk_dialog_add_button(reinterpret_cast<GtkDialog*>(box), cancel.empty() ? "取消" : cancel.c_str(), GTK_RESPONSE_CANCEL);
  const std::string ok(args.string_or("okButtonLabel", "确定"));
  g.gtk_dialog_add_button(reinterpret_cast<GtkDialog*>(box), ok.c_str(), GTK_RESPONSE_OK);
  gint response = GTK_RESPONSE_CANCEL;
  {
    Open open(box, [box] { GtkApi::get().gtk_dialog_response(reinterpret_cast<GtkDialog*>(box), GTK_RESPONSE_CANCEL); });
    response = g.gtk_dialog_run(reinterpret_cast<GtkDialog*>(box));
  }
  g.gtk_widget_destroy(box);
  return std::string(response == GTK_RESPONSE_OK ? "true" : "false");
}

}  // namespace

std::optional<run::OperationAnswer> NativeDialogs::run(std::string_view name, const common::json::Value& args, GtkWidget* parent) {
  if (!name.starts_with("plugin:dialog|")) return std::nullopt;
  if (!GtkApi::get().complete || !common::glib::GlibApi::get().complete || !common::glib::GobjectApi::get().complete)
    return run::OperationAnswer(std::unexpected(std::string(name) + ": GTK's dialogs cannot be loaded"));
  if (name == "plugin:dialog|message") {
    if (auto text = run::operation_args::read<std::string>(name, args, "message"); !text) return run::OperationAnswer(std::unexpected(text.error()));
    return message(args, parent);
  }
  if (name == "plugin:dialog|open") return file_chooser(false, args, parent);
  if (name == "plugin:dialog|save") return file_chooser(true, args, parent);
  return std::nullopt;
}

bool show_start_failure(const std::string& text) {
  if (!display_available()) return false;
  const auto& g = GtkApi::get();
  if (!g.complete || !common::glib::GlibApi::get().complete || !common::glib::GobjectApi::get().complete) return false;
  // The process ends once the box is closed: nothing to gain from the accessibility bus, which GTK
  // would otherwise reach on its own.
  ::setenv("NO_AT_BRIDGE", "1", 0);
  if (!g.gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* box = g.gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", text.c_str());
  g.gtk_window_set_title(reinterpret_cast<GtkWindow*>(box), build_info::kProductName);
  g.gtk_dialog_add_button(reinterpret_cast<GtkDialog*>(box), "确定", GTK_RESPONSE_OK);
  g.gtk_dialog_run(reinterpret_cast<GtkDialog*>(box));
  g.gtk_widget_destroy(box);
  return true;
}

void NativeDialogs::cancel_all() {
  auto open = open_dialogs();
  for (auto& [_, cancel] : open) cancel();
}

}  // namespace tavrin_app_lib::window
