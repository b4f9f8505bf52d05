/*
 * Lists the GTK and GDK functions the front end calls and makes of each list a table, GtkApi and
 * GdkApi, reached through get(). The GTK header supplies the types, constants and signatures,
 * while the calls themselves go through the tables. A table has to be checked before its first
 * call: open_display looks at each one's error, and primary_monitor at GdkApi's complete.
 */
#pragma once
// GTK 3 and GDK as the windows, their own answers to the window operations and the dialogs use them:
// the one table of each library (GLib's are in common/glib_api.hpp), loaded when a front end is made.
// Add the functions a feature needs to the list of the library that defines them.
#include <gtk/gtk.h>

#include "common/shared_library.hpp"

namespace tavrin_app_lib::window {

// Each X(name) is one entry, and the name is also the member that callers use, as in
// gtk().gtk_window_new(...), so it must match the library's symbol exactly. With its checks on, a
// cast macro such as GTK_WINDOW() calls gtk_window_get_type, which has no entry here;
// gtk_desktop.cpp turns those checks off and uses reinterpret_cast.
#define TAVRIN_GTK_FUNCTIONS(X)                                                                              \
  X(gtk_container_add) X(gtk_container_foreach) X(gtk_dialog_add_button) X(gtk_dialog_response)              \
  X(gtk_dialog_run) X(gtk_dialog_set_default_response) X(gtk_file_chooser_add_filter)                        \
  X(gtk_file_chooser_get_filename) X(gtk_file_chooser_get_filenames) X(gtk_file_chooser_native_new)          \
  X(gtk_file_chooser_set_create_folders) X(gtk_file_chooser_set_current_folder)                              \
  X(gtk_file_chooser_set_current_name) X(gtk_file_chooser_set_do_overwrite_confirmation)                     \
  X(gtk_file_chooser_set_select_multiple) X(gtk_file_filter_add_pattern) X(gtk_file_filter_new)              \
  X(gtk_file_filter_set_name) X(gtk_header_bar_new) X(gtk_header_bar_set_custom_title)                       \
  X(gtk_header_bar_set_show_close_button) X(gtk_init_check) X(gtk_label_new) X(gtk_label_set_selectable)     \
  X(gtk_menu_item_new_with_label) X(gtk_menu_new) X(gtk_menu_shell_append)                                   \
  X(gtk_message_dialog_get_message_area) X(gtk_message_dialog_new) X(gtk_native_dialog_hide)                 \
  X(gtk_native_dialog_run) X(gtk_separator_menu_item_new) X(gtk_settings_get_default) X(gtk_widget_destroy)  \
  X(gtk_widget_get_allocation) X(gtk_widget_get_scale_factor) X(gtk_widget_get_visible)                      \
  X(gtk_widget_get_window) X(gtk_widget_hide) X(gtk_widget_show) X(gtk_window_close)                         \
  X(gtk_window_get_position) X(gtk_window_get_resizable) X(gtk_window_get_size) X(gtk_window_iconify)        \
  X(gtk_window_is_active) X(gtk_window_is_maximized) X(gtk_window_maximize) X(gtk_window_move)               \
  X(gtk_window_new) X(gtk_window_present) X(gtk_window_resize) X(gtk_window_set_default_size)                \
  X(gtk_window_set_geometry_hints) X(gtk_window_set_icon_name) X(gtk_window_set_keep_above)                  \
  X(gtk_window_set_position) X(gtk_window_set_title) X(gtk_window_set_titlebar) X(gtk_window_unmaximize)
// The arguments are the table's type, the library's run-time name, the package that carries it and
// the function list. GDK is a library of its own, so it has its own table below, yet both name
// libgtk-3-0, the Debian package that holds the two.
TAVRIN_LAZY_API(GtkApi, "libgtk-3.so.0", "libgtk-3-0", TAVRIN_GTK_FUNCTIONS)

#define TAVRIN_GDK_FUNCTIONS(X)                                                                              \
  X(gdk_device_get_position) X(gdk_display_get_default) X(gdk_display_get_default_seat)                      \
  X(gdk_display_get_monitor) X(gdk_display_get_monitor_at_point) X(gdk_display_get_monitor_at_window)        \
  X(gdk_display_get_n_monitors) X(gdk_display_get_primary_monitor) X(gdk_monitor_get_geometry)               \
  X(gdk_monitor_get_model) X(gdk_monitor_get_scale_factor) X(gdk_monitor_get_workarea)                       \
  X(gdk_seat_get_pointer) X(gdk_set_program_class) X(gdk_window_get_origin) X(gdk_window_get_state)
TAVRIN_LAZY_API(GdkApi, "libgdk-3.so.0", "libgtk-3-0", TAVRIN_GDK_FUNCTIONS)

}  // namespace tavrin_app_lib::window
