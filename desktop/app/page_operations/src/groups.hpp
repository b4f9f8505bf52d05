#pragma once
// The groups of operations, each in a file of its own that registers the lines of its list
// (include/tavrin/page_operations/<group>.inc): the line's name, then what answers it.
#include <string_view>

#include "tavrin/page_operations/operations.hpp"

namespace tavrin_app_lib::page_operations {

void declare_store_operations(Operations& table);
void declare_notification_operations(Operations& table);
void declare_window_operations(Operations& table);
void declare_system_operations(Operations& table);

// An operation only the window's front end answers: refused with `in_browser` in the browser form, and
// with `not_now` when the front end has no answer of its own.
OperationHandler front_end(std::string_view in_browser, std::string_view not_now);

}  // namespace tavrin_app_lib::page_operations
