// A failed call in one line, with the error information a server put in the status details.
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "tavrin/grpc_client/status.hpp"

namespace tavrin_app_lib::grpc_client {

std::string format_grpc_status(const Status& status) {
  std::string out = "code=";
  out += status_code_name(status.code);
  out += ", message=\"";
  out += status.message;
  out += '"';
  if (status.details.empty()) return out;
  google::rpc::Status rich;
  if (!rich.ParseFromString(status.details)) return out;
  std::vector<std::string> rendered;
  for (const auto& any : rich.details()) {
    google::rpc::ErrorInfo info;
    if (!any.Is<google::rpc::ErrorInfo>() || !any.UnpackTo(&info)) continue;
    std::string d = "reason=\"" + info.reason() + "\", domain=\"" + info.domain() + "\"";
    if (!info.metadata().empty()) {
      d += ", metadata={";
      bool first = true;
      for (const auto& [k, v] : info.metadata()) {
        if (!first) d += ", ";
        first = false;
        d += k + "=\"" + v + "\"";
      }
      d += "}";
    }
    rendered.push_back(std::move(d));
    break;  // the rich-error form yields one error information
  }
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    out += i == 0 ? ", " : "; ";
    out += rendered[i];
  }
  return out;
}

}  // namespace tavrin_app_lib::grpc_client
