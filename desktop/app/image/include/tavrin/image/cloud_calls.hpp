#pragma once
// What the generation modules (images, and videos over them) share in their cloud calls: the channel
// of the signed-in user, one request over it, the readings of optional fields of the replies and the
// start of a history row.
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
error::Result<grpc_client::CloudChannel> signed_in(shell::App& app, std::string_view prefix);

// One request on the signed-in channel: `call(channel)` makes it; its reply's message, or a network
// error (without a channel: `prefix` and the reason; a failed call: the call's message).
template <class Call>
[[nodiscard]] auto call_signed_in(shell::App& app, std::string_view prefix, Call&& call)
    -> error::Result<std::decay_t<decltype(call(std::declval<grpc_client::CloudChannel&>())->message)>> {
  auto channel = TAVRIN_TRY(signed_in(app, prefix));
  auto reply = TAVRIN_TRY_MAP(std::forward<Call>(call)(channel),
                              [&](auto&& e) { return error::Error::network(e.message); });
  return std::move(reply.message);
}

// The text, or nothing when it is empty.
std::optional<std::string> non_empty(const std::string& s);
// The seconds of a timestamp field, or nothing when the field is absent.
std::optional<std::int64_t> seconds_of(bool present, const ::google::protobuf::Timestamp& t);

// The facts a history row starts with (types::TaskRowBase), from the cloud's task message (an image
// or a video task's), with the task's state as the caller reads it.
template <class Row, class TaskInfo, class State>
void fill_task_row(Row& row, const TaskInfo& t, State status) {
  row.task_id = t.task_id();
  row.model_id = t.model_id();
  row.status = status;
  row.settled_balance = t.settled_balance();
  row.created_at = t.has_created_at() ? t.created_at().seconds() : 0;
  row.completed_at = seconds_of(t.has_completed_at(), t.completed_at());
  row.error_message = non_empty(t.error_message());
  row.expires_at = seconds_of(t.has_result_expires_at(), t.result_expires_at());
}

}  // namespace tavrin_app_lib::image::cloud_calls
