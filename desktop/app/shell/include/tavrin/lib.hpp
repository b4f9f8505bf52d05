// Records of the library root: toasts and the render-completed payload.
#pragma once

#include "common/result.hpp"
#include "tavrin/events.hpp"
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/record_decl.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib {
namespace shell {
// Declares the payloads for toasts and finished renders, with macros that give their written
// names, and emit_toast, which takes the application handle by reference and so needs only this
// forward declaration.
class App;
}

enum class NotificationType { Success, Info, Warn, Error, Secondary, Contrast };
// Each quoted text is the kind's written form, so Warn is written as "warn"; a new enumerator
// needs its own entry here.
TAVRIN_ENUM(NotificationType, "tavrin_app_lib", "",
            TAVRIN_VARIANT(Success, "success"), TAVRIN_VARIANT(Info, "info"), TAVRIN_VARIANT(Warn, "warn"),
            TAVRIN_VARIANT(Error, "error"), TAVRIN_VARIANT(Secondary, "secondary"), TAVRIN_VARIANT(Contrast, "contrast"));

struct ToastNotification {
  std::string title;
  std::string message;
  // A toast whose kind is not set is an Info one.
  NotificationType notification_type = NotificationType::Info;
};
// The kind is keyed "type", not by its member name: a default toast carries "type" with "info".
TAVRIN_RECORD(ToastNotification, "tavrin_app_lib", "",
              TAVRIN_FIELD(title), TAVRIN_FIELD(message), TAVRIN_FIELD(notification_type, "type"));

struct RenderCompleted {
  // Nothing here ties the three counts together, so whoever fills the record keeps them
  // consistent.
  std::uint32_t total_jobs = 0;
  std::uint32_t success_jobs = 0;
  std::uint32_t failed_jobs = 0;
};
TAVRIN_RECORD(RenderCompleted, "tavrin_app_lib", "",
              TAVRIN_FIELD(total_jobs), TAVRIN_FIELD(success_jobs),
              TAVRIN_FIELD(failed_jobs));

using events::kRenderCompletedEvent;
using events::kToastEvent;

// The one way a back-end subsystem shows a toast.
error::Result<void> emit_toast(shell::App& app, std::string_view title, std::string_view message,
                                             NotificationType kind);

}  // namespace tavrin_app_lib
