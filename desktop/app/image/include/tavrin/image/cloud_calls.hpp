#pragma once
// What the generation modules (images, and videos over them) share in their cloud calls: the channel
// of the signed-in user, one request over it, and the readings of optional fields of the replies.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/timestamp.pb.h>

#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin/grpc_client/cloud.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::image::cloud_calls {

// The authenticated channel; without it, a network error whose text is `prefix` and the reason.
common::Expected<grpc_client::CloudChannel, error::Error> signed_in(shell::App& app, std::string_view prefix);

// One request on the signed-in channel: `call(channel)` makes it; its reply's message, or a network
// error (without a channel: `prefix` and the reason; a failed call: the call's message).
template <class Call>
[[nodiscard]] auto call_signed_in(shell::App& app, std::string_view prefix, Call&& call)
    -> common::Expected<std::decay_t<decltype(call(std::declval<grpc_client::CloudChannel&>())->message)>, error::Error> {
  auto channel = TAVRIN_TRY(signed_in(app, prefix));
  auto reply = TAVRIN_TRY_MAP(std::forward<Call>(call)(channel),
                              [&](auto&& e) { return error::Error::network(e.message); });
  return std::move(reply.message);
}

// The text, or nothing when it is empty.
std::optional<std::string> non_empty(const std::string& s);
// The seconds of a timestamp field, or nothing when the field is absent.
std::optional<std::int64_t> seconds_of(bool present, const ::google::protobuf::Timestamp& t);

}  // namespace tavrin_app_lib::image::cloud_calls
