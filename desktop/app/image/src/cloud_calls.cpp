/*
 * Opens the authenticated channel, putting the caller's prefix before the reason on failure, and
 * turns empty strings and absent timestamps into nullopt so that callers can tell missing from
 * zero.
 */
#include "tavrin/image/cloud_calls.hpp"

namespace tavrin_app_lib::image::cloud_calls {

error::Result<grpc_client::CloudChannel> signed_in(shell::App& app, std::string_view prefix) {
  auto channel = grpc_client::create_authenticated_client(app);
  if (!channel) return std::unexpected(error::Error::network(std::string(prefix) + channel.error()));
  return *channel;
}

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::int64_t> seconds_of(bool present, const ::google::protobuf::Timestamp& t) {
  if (!present) return std::nullopt;
  return t.seconds();
}

}  // namespace tavrin_app_lib::image::cloud_calls
