#pragma once
// GLib, GObject and GIO, loaded when first needed rather than at process start: the one table of each
// library for the whole program (the windows and the tray, the desktop portal's file chooser,
// notifications, the scheme handler's lookup, the icons of files). Add the functions a feature needs to
// the list of the library that defines them; every function listed is in Debian 12's GLib 2.74.
// The target common_glib brings GLib's headers with this one.
#include <gio/gio.h>

#include <string>

#include "common/shared_library.hpp"

namespace common::glib {

#define TAVRIN_GLIB_FUNCTIONS(X)                                                                             \
  X(g_bytes_new) X(g_bytes_unref) X(g_error_free) X(g_error_matches) X(g_free) X(g_idle_add_full)            \
  X(g_main_context_invoke_full) X(g_main_context_new) X(g_main_context_push_thread_default)                  \
  X(g_main_loop_new) X(g_main_loop_quit) X(g_main_loop_run) X(g_main_loop_unref) X(g_random_int)             \
  X(g_set_application_name) X(g_set_prgname) X(g_slist_free) X(g_variant_builder_add)                       \
  X(g_variant_builder_init) X(g_variant_get) X(g_variant_get_boolean) X(g_variant_get_child_value)           \
  X(g_variant_get_string) X(g_variant_get_uint32) X(g_variant_lookup) X(g_variant_n_children)                \
  X(g_variant_new) X(g_variant_new_parsed) X(g_variant_ref_sink) X(g_variant_unref)
TAVRIN_LAZY_API(GlibApi, "libglib-2.0.so.0", "libglib2.0-0", TAVRIN_GLIB_FUNCTIONS)

// g_object_ref is also a macro of GLib's: a call is written `(gobject.g_object_ref)(object)`.
#define TAVRIN_GOBJECT_FUNCTIONS(X)                                                                          \
  X(g_object_get) X(g_object_new) X(g_object_ref) X(g_object_set) X(g_object_unref)                          \
  X(g_signal_connect_data) X(g_type_check_instance_is_a)
TAVRIN_LAZY_API(GobjectApi, "libgobject-2.0.so.0", "libglib2.0-0", TAVRIN_GOBJECT_FUNCTIONS)

#define TAVRIN_GIO_FUNCTIONS(X)                                                                              \
  X(g_app_info_get_default_for_type) X(g_app_info_get_id) X(g_bus_get_sync) X(g_cancellable_cancel)          \
  X(g_cancellable_new) X(g_content_type_get_icon) X(g_content_type_guess) X(g_dbus_connection_add_filter)    \
  X(g_dbus_connection_call) X(g_dbus_connection_call_finish) X(g_dbus_connection_call_sync)                  \
  X(g_dbus_connection_get_unique_name) X(g_dbus_connection_is_closed) X(g_dbus_connection_remove_filter)     \
  X(g_dbus_connection_send_message) X(g_dbus_connection_signal_subscribe)                                    \
  X(g_dbus_connection_signal_unsubscribe) X(g_dbus_message_get_flags) X(g_dbus_message_get_interface)        \
  X(g_dbus_message_get_member) X(g_dbus_message_get_message_type) X(g_dbus_message_new_method_reply)         \
  X(g_file_get_path) X(g_file_new_for_uri) X(g_io_error_quark) X(g_memory_input_stream_new_from_bytes)       \
  X(g_themed_icon_get_names) X(g_themed_icon_get_type)
TAVRIN_LAZY_API(GioApi, "libgio-2.0.so.0", "libglib2.0-0", TAVRIN_GIO_FUNCTIONS)

// Why GIO, with the GLib and GObject it stands on, cannot be used (GIO's own failure first); empty
// when the three tables are complete.
inline const std::string& gio_failure() {
  static const std::string none;
  for (const std::string* error : {&GioApi::get().error, &GobjectApi::get().error, &GlibApi::get().error})
    if (!error->empty()) return *error;
  return none;
}

}  // namespace common::glib
