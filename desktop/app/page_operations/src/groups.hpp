#pragma once
// The groups of operations, each in a file of its own that registers the lines of its list
// (include/tavrin/page_operations/<group>.inc): the line's name, then what answers it.
namespace tavrin_app_lib::page_operations {

class Operations;

void declare_store_operations(Operations& table);
void declare_notification_operations(Operations& table);
void declare_window_operations(Operations& table);
void declare_system_operations(Operations& table);

}  // namespace tavrin_app_lib::page_operations
