/*
 * Turns a Kind into a poll description and hands it, with the watch kind and tag, to the task
 * stream, which follows the task to completion.
 */
#include "tavrin/image/gen_follow.hpp"

#include "tavrin/task_stream/task_stream.hpp"

namespace tavrin_app_lib::image::gen_follow {

void follow(shell::App& app, std::string task_id, const Kind& kind) {
  task_poller::PollKind poll{kind.poll_interval,
                             kind.max_attempts,
                             kind.progress_event,
                             kind.failed_event,
                             kind.timeout_error,
                             kind.query_status,
                             [complete = kind.complete](shell::App& a, const std::string& id, std::function<void()> finished) {
                               // complete must return before finished runs, so finished reports a
                               // task whose completion work has already been done.
                               complete(a, id);
                               finished();
                             }};
  task_stream::follow_kind_to_completion(app, std::move(task_id), kind.watch, std::move(poll),
                                         {kind.tag, "; no fallback needed"});
}

}  // namespace tavrin_app_lib::image::gen_follow
