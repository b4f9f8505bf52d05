#include "tavrin/lib.hpp"

#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib {

error::Result<void> emit_toast(shell::App& app, std::string_view title, std::string_view message,
                                             NotificationType kind) {
  // Emission to in-process listeners and connections does not fail here; a failed delivery to one
  // connection is that connection's business.
  app.emit(kToastEvent, ToastNotification{std::string(title), std::string(message), kind});
  return {};
}

}  // namespace tavrin_app_lib
