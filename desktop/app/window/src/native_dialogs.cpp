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
#include "common/utf8.hpp"
#include "gtk_api.hpp"
#include "tavrin/build_info.hpp"
#include "tavrin/window/desktop.hpp"
#include "page_operations.hpp"
#include "portal_file_chooser.hpp"

namespace tavrin_app_lib::window {

namespace {

namespace args = page_operations::args;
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

// The options' filters, each its name and the patterns of its extensions; a filter without a list of
// extensions, and an extension that is not a text, are left out.
std::vector<std::pair<std::string, std::vector<std::string>>> filters_of(const Value& options) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& f : args::given<std::vector<Value>>(options, "filters").value_or(std::vector<Value>{})) {
    auto extensions = args::given<std::vector<Value>>(f, "extensions");
    if (!extensions) continue;
    std::vector<std::string> globs;
    for (const auto& e : *extensions)
      if (auto text = common::from_json<std::string>(e)) globs.push_back(any_case(*text));
    out.emplace_back(args::given<std::string>(f, "name").value_or(""), std::move(globs));
  }
  return out;
}

void add_filters(GtkFileChooser* chooser, const Value& options) {
  const auto& g = GtkApi::get();
  for (const auto& [name, globs] : filters_of(options)) {
    GtkFileFilter* filter = g.gtk_file_filter_new();
    g.gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& glob : globs) g.gtk_file_filter_add_pattern(filter, glob.c_str());
    g.gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter
  }
}

// The portal's chooser: the paths as the page's dialog answers them.
OperationAnswer portal_chooser(bool save, bool multiple, bool directory, const std::string& title, const Value& options) {
  PortalFileChooser::Request r;
  r.save = save;
  r.multiple = multiple;
  r.directory = directory;
  r.title = title;
  if (const std::string where = args::given<std::string>(options, "defaultPath").value_or(""); !where.empty()) {
    std::error_code ec;
    const fs::path p(where);
    if (fs::is_directory(p, ec)) {
      r.current_folder = p.string();
    } else {
      if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) r.current_folder = p.parent_path().string();
      if (save && p.has_filename()) r.current_name = p.filename().string();
    }
  }
  r.filters = filters_of(options);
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

}  // namespace

// The options are the arguments' "options" where that is an object, else the arguments themselves.
OperationAnswer NativeDialogs::choose_file(bool save, const Value& arguments, GtkWidget* parent) {
  const auto& g = GtkApi::get();
  const Value* given_options = arguments.find("options");
  const Value& options = given_options && given_options->is_object() ? *given_options : arguments;
  const bool directory = !save && args::given<bool>(options, "directory").value_or(false);
  const bool multiple = !save && args::given<bool>(options, "multiple").value_or(false);
  const std::string title = args::given<std::string>(options, "title").value_or(save ? "保存" : directory ? "选择文件夹" : "打开");
  if (PortalFileChooser::available()) return portal_chooser(save, multiple, directory, title, options);
  const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = g.gtk_file_chooser_native_new(title.c_str(), reinterpret_cast<GtkWindow*>(parent), action,
                                                               nullptr, nullptr);
  auto* chooser = reinterpret_cast<GtkFileChooser*>(native);
  g.gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) g.gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto create = args::given<bool>(options, "canCreateDirectories")) g.gtk_file_chooser_set_create_folders(chooser, *create);
  if (const std::string where = args::given<std::string>(options, "defaultPath").value_or(""); !where.empty()) {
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
OperationAnswer NativeDialogs::message(const Value& arguments, const std::string& text, GtkWidget* parent) {
  const auto& g = GtkApi::get();
  const std::string kind = args::given<std::string>(arguments, "kind").value_or("info");
  const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWidget* box = g.gtk_message_dialog_new(reinterpret_cast<GtkWindow*>(parent),
                                            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                            GTK_BUTTONS_NONE, "%s", text.c_str());
  if (const std::string title = args::given<std::string>(arguments, "title").value_or(""); !title.empty())
    g.gtk_window_set_title(reinterpret_cast<GtkWindow*>(box), title.c_str());
  const std::string cancel = args::given<std::string>(arguments, "cancelButtonLabel").value_or("");
  // Buttons asked for, whatever they are: a cancel button beside OK.
  const bool asks = !cancel.empty() || args::given<Value>(arguments, "buttons");
  if (asks) g.gtk_dialog_add_button(reinterpret_cast<GtkDialog*>(box), cancel.empty() ? "取消" : cancel.c_str(), GTK_RESPONSE_CANCEL);
  const std::string ok = args::given<std::string>(arguments, "okButtonLabel").value_or("确定");
  g.gtk_dialog_add_button(reinterpret_cast<GtkDialog*>(box), ok.c_str(), GTK_RESPONSE_OK);
  gint response = GTK_RESPONSE_CANCEL;
  {
    Open open(box, [box] { GtkApi::get().gtk_dialog_response(reinterpret_cast<GtkDialog*>(box), GTK_RESPONSE_CANCEL); });
    response = g.gtk_dialog_run(reinterpret_cast<GtkDialog*>(box));
  }
  g.gtk_widget_destroy(box);
  return std::string(response == GTK_RESPONSE_OK ? "true" : "false");
}

namespace {

// Whether the start's boxes can be shown: a display, GTK loaded and initialised on it (once it is,
// again is free).
bool start_box_ready() {
  if (!display_available()) return false;
  const auto& g = GtkApi::get();
  if (!g.complete || !common::glib::GlibApi::get().complete || !common::glib::GobjectApi::get().complete) return false;
  // A box before the windows (or without them): nothing to gain from the accessibility bus, which GTK
  // would otherwise reach on its own.
  ::setenv("NO_AT_BRIDGE", "1", 0);
  return g.gtk_init_check(nullptr, nullptr);
}

GtkMessageType message_type(StartBoxKind kind) {
  switch (kind) {
    case StartBoxKind::Info: return GTK_MESSAGE_INFO;
    case StartBoxKind::Warning: return GTK_MESSAGE_WARNING;
    case StartBoxKind::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

// One box of the start, modal, with `title`, `text` (selectable: its way out is often a command to
// run, or a path) and the buttons (label, response) from left to right, `default_response` the one
// Enter answers wherever the focus is, the text included. The response.
gint run_start_box(StartBoxKind kind, const std::string& title, const std::string& text,
                   const std::vector<std::pair<std::string, gint>>& buttons, gint default_response) {
  const auto& g = GtkApi::get();
  // GTK shows UTF-8 only (a path in another encoding, as a Latin-1 home's, would leave the box empty):
  // such bytes are shown as U+FFFD.
  GtkWidget* box = g.gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(kind), GTK_BUTTONS_NONE, "%s",
                                            common::lossy_utf8(text).c_str());
  g.gtk_window_set_title(reinterpret_cast<GtkWindow*>(box), common::lossy_utf8(title).c_str());
  g.gtk_container_foreach(
      reinterpret_cast<GtkContainer*>(g.gtk_message_dialog_get_message_area(reinterpret_cast<GtkMessageDialog*>(box))),
      [](GtkWidget* label, gpointer) { GtkApi::get().gtk_label_set_selectable(reinterpret_cast<GtkLabel*>(label), TRUE); },
      nullptr);
  for (const auto& [label, response] : buttons) g.gtk_dialog_add_button(reinterpret_cast<GtkDialog*>(box), label.c_str(), response);
  g.gtk_dialog_set_default_response(reinterpret_cast<GtkDialog*>(box), default_response);
  const gint response = g.gtk_dialog_run(reinterpret_cast<GtkDialog*>(box));
  g.gtk_widget_destroy(box);
  return response;
}

}  // namespace

std::optional<bool> ask_at_start(StartBoxKind kind, const std::string& title, const std::string& text, const std::string& confirm,
                                 const std::string& cancel) {
  if (!start_box_ready()) return std::nullopt;
  // The confirming button on the right, as GTK's own dialogs place it; the cancelling one is the default.
  return run_start_box(kind, title, text, {{cancel, GTK_RESPONSE_CANCEL}, {confirm, GTK_RESPONSE_OK}}, GTK_RESPONSE_CANCEL) ==
         GTK_RESPONSE_OK;
}

bool tell_at_start(StartBoxKind kind, const std::string& title, const std::string& text) {
  if (!start_box_ready()) return false;
  run_start_box(kind, title, text, {{"确定", GTK_RESPONSE_OK}}, GTK_RESPONSE_OK);
  return true;
}

bool show_start_failure(const std::string& text) { return tell_at_start(StartBoxKind::Error, build_info::kProductName, text); }

void NativeDialogs::cancel_all() {
  auto open = open_dialogs();
  for (auto& [_, cancel] : open) cancel();
}

}  // namespace tavrin_app_lib::window
