// Following cloud tasks against the fake cloud on a manual clock: the polling loop of each kind, the
// task stream, and the follow-up that falls back from the one to the other.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/task_poller/task_poller.hpp"
#include "tavrin/task_stream/task_stream.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin_app_lib;
using cloud_test::CloudFixture;
using fake_cloud::Reply;
using task_poller::StatusCallback;
using task_poller::TaskRuntime;
using task_poller::TaskStatusSnapshot;
using TS = task_poller::TaskStatus;

// Test kinds with the rows of the four real ones; their completion step counts its runs.
struct Counter {
  // Held by pointer, so copies of a kind count into the number that the test reads, and the const
  // on_completed can still raise it.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
};
// Each use makes a separate type, because the rows are static constants read from the type. The
// event names come from joining string literals, so prefix must be a literal: "asr" gives
// asr_task_progress. The run is counted before finished() is called, so whatever follows
// finished() finds the count already raised.
#define TEST_KIND(Name, interval, attempts, prefix, timeout, query)                                         \
  struct Name : Counter {                                                                                  \
    static constexpr std::chrono::milliseconds poll_interval{interval};                                   \
    static constexpr std::uint32_t max_attempts = attempts;                                               \
    static constexpr std::string_view progress_event = prefix "_task_progress";                           \
    static constexpr std::string_view failed_event = prefix "_task_failed";                               \
    static constexpr std::string_view timeout_error = timeout;                                            \
    void query_status(shell::App& app, const std::string& id, StatusCallback done) const {                \
      task_poller::query(app, id, std::move(done));                                                       \
    }                                                                                                      \
    void on_completed(shell::App&, const std::string&, std::function<void()> finished) const {           \
      ++*runs;                                                                                             \
      finished();                                                                                          \
    }                                                                                                      \
  };
// Interval times attempts is the time limit that the failure text names: 2000 ms x 300 is 600 s or
// 10 minutes, 2000 ms x 120 is 4 minutes, 3000 ms x 60 is 3 minutes and 5000 ms x 120 is 10
// minutes. A change to one of the three must be carried to the others.
TEST_KIND(AsrKind, 2000, 300, "asr", "转写超时（超过10分钟）", query_asr_task_status)
TEST_KIND(TtsKind, 2000, 120, "tts", "合成超时（超过 4 分钟）", query_tts_task_status)
TEST_KIND(ImageKind, 3000, 60, "image", "生成超时（超过 3 分钟）", query_image_task_status)
TEST_KIND(VideoKind, 5000, 120, "video", "生成超时（超过 10 分钟）", query_video_task_status)
#undef TEST_KIND
static_assert(task_poller::TaskPoller<VideoKind>);

// Waits (in real time, bounded) for `done`; whenever nothing runs but a timer waits, moves the clock to it.
bool drive(CloudFixture& f, const std::function<bool()>& done, bool advance = true) {
  auto rt = TaskRuntime::of(*f.app);
  // Each unsuccessful round sleeps about a millisecond, which bounds the wait at some 20 seconds
  // of real time. Pass advance as false when the test sets the clock itself or when the outcome
  // must not need a timer.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    if (advance && rt->pending() > 0) {
      std::this_thread::sleep_for(1ms);  // let a running callback finish before the next tick
      // A callback may have set or dropped timers during the sleep, so pending() is read again. A
      // due time at or before now needs no move.
      if (auto due = rt->next_due(); due && rt->pending() > 0 && *due > f.clock->now()) f.clock->advance(*due - f.clock->now());
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return done();
}

// progress and message are raw JSON, so a string needs its own quotes: a, pending, nullptr, 0 and
// a quoted empty string give
// {"taskId":"a","status":"pending","lifecycle":null,"progress":0,"message":""}. Payloads are
// compared as text, so the key order here has to match what the application writes.
std::string progress(std::string_view id, std::string_view status, const char* lifecycle = nullptr,
                     std::string progress = "null", std::string message = "null") {
  return "{\"taskId\":\"" + std::string(id) + "\",\"status\":\"" + std::string(status) + "\",\"lifecycle\":" +
         (lifecycle ? "\"" + std::string(lifecycle) + "\"" : std::string("null")) + ",\"progress\":" + progress +
         ",\"message\":" + message + "}";
}

std::vector<std::string> payloads(const cloud_test::EventRecorder& events, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : events.named(name)) out.push_back(e.payload);
  return out;
}

// Replies are used in order, one per call, and the last one answers the calls after it as well;
// tests below rely on this to query more often than they have replies.
std::vector<Reply> statuses(const std::vector<std::string>& messages) {
  std::vector<Reply> out;
  for (const auto& m : messages) out.push_back(Reply::message(m));
  return out;
}

// ---------------------------------------------------------------- snapshot tables

TEST(task_poller, SnapshotTablesOfEveryKind) {
  // The index is the number the cloud sends. Recognition singles out 2, 3 and 4; the rest,
  // including 5 to 8 that mean something for videos, count as pending.
  const TS asr[] = {TS::Pending, TS::Pending, TS::Processing, TS::Completed, TS::Failed,
                    TS::Pending, TS::Pending, TS::Pending,    TS::Pending,   TS::Pending};
  const TS basic[] = {TS::Processing, TS::Processing, TS::Processing, TS::Completed, TS::Failed,
                      TS::Processing, TS::Processing, TS::Processing, TS::Processing, TS::Processing};
  // A video folds its states into processing, completed and failed and keeps the finer one in
  // lifecycle: 5 is processing with queued, while 7 and 8 are both failed but differ as cancelled
  // and expired. 9 is unknown and reads like 0.
  const std::pair<TS, const char*> video[] = {
      {TS::Processing, "pending"}, {TS::Processing, "pending"}, {TS::Processing, "processing"},
      {TS::Completed, "completed"}, {TS::Failed, "failed"},     {TS::Processing, "queued"},
      {TS::Processing, "running"}, {TS::Failed, "cancelled"},   {TS::Failed, "expired"},
      {TS::Processing, "pending"}};
  for (int n = 0; n <= 9; ++n) {
    EXPECT_EQ(task_poller::asr_snapshot(n, "m", std::nullopt, 40).status, asr[n]) << n;
    EXPECT_EQ(task_poller::tts_image_snapshot(n), (TaskStatusSnapshot{.status = basic[n]})) << n;
    auto v = task_poller::video_snapshot(n, "");
    EXPECT_EQ(v.status, video[n].first) << n;
    EXPECT_EQ(v.lifecycle, video[n].second) << n;
    // An empty video error becomes no error, even for the failed numbers; the recognition error
    // checked after the loop stays present though empty.
    EXPECT_EQ(v.error, std::nullopt) << n;
  }
  EXPECT_EQ(task_poller::video_snapshot(-1, "boom").error, "boom");
  EXPECT_EQ(task_poller::asr_snapshot(4, "", std::string(), 0).error, "");
}

// ---------------------------------------------------------------- polling

TEST(task_poller, StatusSequencesOfEachKindBecomeProgressAndFailedEvents) {
  CloudFixture f;
  f.sign_in();
  cloud_test::EventRecorder events(*f.app);
  // Every non-final number, then a failure with its text.
  f.script("DesktopAsrService/GetAsrTaskStatus",
           statuses({R"({"statuses":[{"taskId":"other","status":0,"progress":0,"message":""}]})",
                     R"({"statuses":[{"status":9,"progress":10,"message":"排队中"}]})",
                     R"({"statuses":[{"status":2,"progress":55,"message":"m"}]})",
                     R"({"statuses":[{"status":4,"progress":55,"message":"m","error":""}]})"}));
  f.script("DesktopTtsService/GetTtsTaskStatus",
           statuses({R"({"status":0})", R"({"status":7})", R"({"status":4,"errorMessage":"ignored"})"}));
  f.script("DesktopImageService/GetImageTaskStatus", statuses({R"({"status":1})", R"({"status":4})"}));
  f.script("DesktopVideoService/GetVideoTaskStatus",
           statuses({R"({"status":0})", R"({"status":9})", R"({"status":5})", R"({"status":6})",
                     R"({"status":7,"errorMessage":""})"}));
  auto& reg = task_poller::registry_of(*f.app);
  reg.start(*f.app, "a", AsrKind{});
  reg.start(*f.app, "t", TtsKind{});
  reg.start(*f.app, "i", ImageKind{});
  reg.start(*f.app, "v", VideoKind{});
  // Four loops with different intervals share the clock, which drive moves to the nearest timer
  // each time. Waiting for the failed events is enough for the progress lists too, because a loop
  // emits the progress of the final status before the failure.
  ASSERT_TRUE(drive(f, [&] {
    return events.count("asr_task_failed") && events.count("tts_task_failed") && events.count("image_task_failed") &&
           events.count("video_task_failed");
  }));
  // The first answer names the task other and the later ones name none, yet the events carry a:
  // the id comes from the loop, not from the answer. The unknown 9 shows as pending with its own
  // progress of 10.
  EXPECT_EQ(payloads(events, "asr_task_progress"),
            (std::vector<std::string>{progress("a", "pending", nullptr, "0", "\"\""),
                                      progress("a", "pending", nullptr, "10", "\"排队中\""),
                                      progress("a", "processing", nullptr, "55", "\"m\""),
                                      progress("a", "failed", nullptr, "55", "\"m\"")}));
  // The recognition error field is used whenever present, even empty.
  EXPECT_EQ(payloads(events, "asr_task_failed"), (std::vector<std::string>{R"({"taskId":"a","error":""})"}));
  EXPECT_EQ(payloads(events, "tts_task_progress"),
            (std::vector<std::string>{progress("t", "processing"), progress("t", "processing"), progress("t", "failed")}));
  EXPECT_EQ(payloads(events, "tts_task_failed"), (std::vector<std::string>{R"({"taskId":"t","error":"任务失败"})"}));
  EXPECT_EQ(payloads(events, "image_task_failed"), (std::vector<std::string>{R"({"taskId":"i","error":"任务失败"})"}));
  EXPECT_EQ(payloads(events, "video_task_progress"),
            (std::vector<std::string>{progress("v", "processing", "pending"), progress("v", "processing", "pending"),
                                      progress("v", "processing", "queued"), progress("v", "processing", "running"),
                                      progress("v", "failed", "cancelled")}));
  // An empty errorMessage counts as absent here, so the general text stands in, unlike the empty
  // recognition error above.
  EXPECT_EQ(payloads(events, "video_task_failed"), (std::vector<std::string>{R"({"taskId":"v","error":"任务失败"})"}));
  // Requests carry the one task id.
  auto asked = f.cloud->calls("DesktopAsrService/GetAsrTaskStatus");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].request_json, R"({"task_ids":["a"]})");
}

TEST(task_poller, ACompletedTaskEmitsProgressThenCompletesOnceAndLeavesTheRegistry) {
  CloudFixture f;
  f.sign_in();
  cloud_test::LogRecorder logs;
  cloud_test::EventRecorder events(*f.app);
  f.script("DesktopVideoService/GetVideoTaskStatus", statuses({R"({"taskId":"v","status":3})"}));
  VideoKind kind;
  std::atomic<std::size_t> progress_at_hook{0};
  // on_completed is not virtual: this version hides the one in VideoKind, and it is reached
  // because start() receives the object as a Watching. It notes how many progress events were out
  // when the hook ran.
  struct Watching : VideoKind {
    std::atomic<std::size_t>* seen;
    cloud_test::EventRecorder* ev;
    void on_completed(shell::App& app, const std::string& id, std::function<void()> finished) const {
      *seen = ev->count("video_task_progress");
      VideoKind::on_completed(app, id, std::move(finished));
    }
  };
  Watching w;
  w.runs = kind.runs;
  // These point to locals of the test, so the hooks must have run before the test returns; the
  // last wait, for the third run, sees to that.
  w.seen = &progress_at_hook;
  w.ev = &events;
  task_poller::registry_of(*f.app).start(*f.app, "v", w);
  // The clock stands still here, which shows that the first query goes out at the start and not
  // after one interval.
  ASSERT_TRUE(drive(f, [&] { return logs.count_containing("[TaskPoller] Removed task v from registry") == 1; }, false));
  EXPECT_EQ(*kind.runs, 1);
  // One progress event had been recorded when the hook ran, so completion is announced before the
  // completion step.
  EXPECT_EQ(progress_at_hook, 1u);
  EXPECT_EQ(payloads(events, "video_task_progress"), (std::vector<std::string>{progress("v", "completed", "completed")}));
  EXPECT_EQ(logs.count_containing("[TaskPoller:video_task_progress] Starting poll for task: v"), 1u);

  // Two starts for one id: two loops, two completions.
  task_poller::registry_of(*f.app).start(*f.app, "v", w);
  // The registry does not merge equal ids. The count goes from 1 to 3, both loops being answered
  // by the one scripted reply.
  task_poller::registry_of(*f.app).start(*f.app, "v", w);
  ASSERT_TRUE(drive(f, [&] { return *kind.runs == 3; }, false));
}

TEST(task_poller, QueriesThatAlwaysFailEndWithTheTimeoutTextOnTime) {
  CloudFixture f;  // signed out: every query fails before it is sent
  cloud_test::LogRecorder logs;
  cloud_test::EventRecorder events(*f.app);
  const auto start = f.clock->now();
  std::atomic<std::int64_t> failed_at_ms{-1};
  int id = f.app->listen([&](std::string_view name, const std::string&) {
    if (name == "image_task_failed") {
      failed_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.clock->now() - start).count();
    }
  });
  // One loop at a time, so that the clock moves only to that loop's ticks.
  task_poller::registry_of(*f.app).start(*f.app, "img", ImageKind{});
  // (The recorder hears the event before this listener does: both are waited for.)
  ASSERT_TRUE(drive(f, [&] { return events.count("image_task_failed") == 1 && failed_at_ms >= 0; }));
  f.app->unlisten(id);
  // Queries run at 0, 3, ... 177 s, which makes 60. The tick at 180 s is number 61, exceeds
  // max_attempts and ends the task without a query, hence 60 failed queries but 61 attempts in the
  // log lines below.
  EXPECT_EQ(failed_at_ms, 180'000);
  task_poller::registry_of(*f.app).start(*f.app, "asr", AsrKind{});
  ASSERT_TRUE(drive(f, [&] { return events.count("asr_task_failed") == 1; }));
  EXPECT_EQ(events.count("image_task_progress") + events.count("asr_task_progress"), 0u);
  EXPECT_EQ(payloads(events, "image_task_failed"),
            (std::vector<std::string>{R"({"taskId":"img","error":"生成超时（超过 3 分钟）"})"}));
  EXPECT_EQ(payloads(events, "asr_task_failed"),
            (std::vector<std::string>{R"({"taskId":"asr","error":"转写超时（超过10分钟）"})"}));
  // Recognition follows the same count: 300 failed queries, then tick 301 at 600 s.
  EXPECT_EQ(logs.count_containing("[TaskPoller] Task asr timed out after 301 attempts"), 1u);
  EXPECT_EQ(logs.count_containing("[TaskPoller] Task img timed out after 61 attempts"), 1u);
  EXPECT_EQ(logs.count_containing("[TaskPoller] Failed to query status for img: 网络错误: gRPC client: "), 60u);
  EXPECT_EQ(logs.count_containing("[TaskPoller] Failed to query status for asr: 网络错误: Failed to create gRPC client: "),
            300u);
}

TEST(task_poller, BadAnswersAreFailedQueriesAndSlowOnesDelayTicksWithoutSkipping) {
  CloudFixture f;
  f.sign_in();
  cloud_test::LogRecorder logs;
  cloud_test::EventRecorder events(*f.app);
  // An undecodable answer, an empty recognition list, then a slow answer.
  Reply slow = Reply::message(R"({"statuses":[{"status":2,"message":""}]})");
  // The delay is real time, while the loop's ticks run on the manual clock, so the test can move
  // the clock while the query is under way.
  slow.delay = 300ms;
  f.script("DesktopAsrService/GetAsrTaskStatus",
           {Reply::raw(fake_cloud::malformed::truncated_varint(1)), Reply::message(R"({"statuses":[]})"), slow,
            Reply::message(R"({"statuses":[{"status":2,"message":""}]})")});
  task_poller::registry_of(*f.app).start(*f.app, "a", AsrKind{});
  auto rt = TaskRuntime::of(*f.app);
  const auto start = f.clock->now();
  // The clock has moved two ticks by the end of this wait, to start + 4 s: the queries at 0 and 2
  // s failed, and the third is out.
  ASSERT_TRUE(drive(f, [&] { return f.cloud->calls("DesktopAsrService/GetAsrTaskStatus").size() == 3; }));
  EXPECT_EQ(logs.count_containing("[TaskPoller] Failed to query status for a: 网络错误: Failed to get task status: failed to decode Protobuf message"), 1u);
  EXPECT_EQ(logs.count_containing("[TaskPoller] Failed to query status for a: 网络错误: No status returned for task"), 1u);
  // The third query is slow: while it runs the clock passes three more ticks, which then fire back to back.
  f.clock->advance(3 * 2000ms + 500ms);
  // Four progress events come from queries 3 to 6, the last scripted reply having served 4, 5 and
  // 6. The clock stays put so that the next due time can be checked.
  ASSERT_TRUE(drive(f, [&] { return events.count("asr_task_progress") == 4; }, false));
  ASSERT_TRUE(drive(f, [&] { return rt->pending() == 1; }, false));
  EXPECT_EQ(f.cloud->calls("DesktopAsrService/GetAsrTaskStatus").size(), 6u);
  // The schedule counts from the start and not from the end of the slow query: 6 x 2 s gives 12 s.
  EXPECT_EQ(*rt->next_due(), start + 6 * 2000ms);
  EXPECT_EQ(logs.count_containing("[TaskPoller] Task a still running (attempt 6/300)"), 1u);
  f.clock->advance(3000ms);  // past the poll that is due: one more query (a real one)
  ASSERT_TRUE(drive(f, [&] { return events.count("asr_task_progress") == 5; }, false));
}

// ---------------------------------------------------------------- stream

struct Follow {
  explicit Follow(CloudFixture& f, std::string id, std::vector<std::string>* order = nullptr)
      : f(f), id(std::move(id)), order(order) {}
  CloudFixture& f;
  std::string id;
  std::vector<std::string>* order;
  // One counter for both ways to completion: the stream's handler and the polling kind each raise
  // it, so 1 means that the task completed once, whichever way it went.
  std::shared_ptr<std::atomic<int>> hooks = std::make_shared<std::atomic<int>>(0);
  task_stream::TaskStreamHandlers handlers() {
    return {"video_task_progress", "video_task_failed",
            [hooks = hooks](shell::App&, const std::string&) { ++*hooks; }};
  }
  void start() {
    VideoKind poller;
    poller.runs = hooks;
    // The label and the ending shape the log lines that tests wait for, as in [Video:vt-s] stream
    // delivered all events; no fallback needed.
    task_stream::follow_task(*f.app, id, grpc_client::WatchTaskKind::Video, handlers(), poller,
                             {"Video", "; no fallback needed"});
  }
};

TEST(task_stream, ThreeFailedOpensWaitThenPollingTakesOver) {
  CloudFixture f;
  f.sign_in();
  f.load_scenario("task-stream-fails-then-polls.json");
  cloud_test::LogRecorder logs;
  cloud_test::EventRecorder events(*f.app);
  auto rt = TaskRuntime::of(*f.app);
  Follow follow(f, "vt-p");
  follow.start();
  ASSERT_TRUE(drive(f, [&] { return logs.count_containing("[TaskStream:vt-p] attempt 1/3 failed") == 1; }, false));
  EXPECT_EQ(logs.count_containing("[TaskStream:vt-p] attempt 1/3 failed: 网络错误: open stream: connection reset"), 1u);
  ASSERT_TRUE(drive(f, [&] { return rt->pending() == 1; }, false));
  EXPECT_EQ(*rt->next_due() - f.clock->now(), 500ms);
  f.clock->advance(500ms);
  ASSERT_TRUE(drive(f, [&] { return logs.count_containing("attempt 2/3 failed") == 1 && rt->pending() == 1; }, false));
  EXPECT_EQ(*rt->next_due() - f.clock->now(), 1500ms);
  EXPECT_EQ(logs.count_containing("[TaskStream:vt-p] retry #1 after 500ms"), 1u);
  // Retries wait 500 ms and then 1500 ms, so the third and last open comes 2000 ms after the
  // start. From here drive moves the clock, because polling has timers of its own.
  f.clock->advance(1500ms);
  ASSERT_TRUE(drive(f, [&] { return *follow.hooks == 1; }));
  EXPECT_EQ(logs.count_containing("[TaskStream:vt-p] attempt 3/3 failed"), 1u);
  EXPECT_EQ(logs.count_containing("[Video:vt-p] stream exhausted retries (网络错误: open stream: connection reset), falling back to polling"), 1u);
  EXPECT_EQ(f.cloud->calls("TaskStreamService/WatchTasks").size(), 3u);
  EXPECT_EQ(f.cloud->calls("TaskStreamService/WatchTasks")[0].request_json, R"({"task_type":1,"task_ids":["vt-p"]})");
  EXPECT_EQ(payloads(events, "video_task_progress"),
            (std::vector<std::string>{progress("vt-p", "processing", "queued"), progress("vt-p", "completed", "completed")}));
  // The hook runs before the registry lets the task go, so the end of the loop is waited for by
  // itself.
  ASSERT_TRUE(drive(f, [&] { return logs.count_containing("Removed task vt-p from registry") == 1; }, false));
}

TEST(task_stream, AStreamToItsEndNeedsNoPolling) {
  CloudFixture f;
  f.sign_in();
  f.load_scenario("task-stream-completes.json");
  cloud_test::LogRecorder logs;
  cloud_test::EventRecorder events(*f.app);
  Follow follow(f, "vt-s");
  follow.start();
  ASSERT_TRUE(drive(f, [&] { return logs.count_containing("[Video:vt-s] stream delivered all events; no fallback needed"); }, false));
  EXPECT_EQ(*follow.hooks, 1);
  EXPECT_EQ(payloads(events, "video_task_progress"),
            (std::vector<std::string>{progress("vt-s", "pending", "pending"), progress("vt-s", "processing", "processing"),
                                      progress("vt-s", "completed", "completed")}));
  EXPECT_TRUE(f.cloud->calls("DesktopVideoService/GetVideoTaskStatus").empty());
  EXPECT_EQ(logs.count_containing("[TaskStream:vt-s] stream opened"), 1u);
  EXPECT_EQ(logs.count_containing("[TaskStream:vt-s] stream closed by server"), 1u);
  EXPECT_EQ(logs.count_containing("[TaskStream:vt-s] event kind=1 status=Pending lifecycle=pending snapshot=true"), 1u);
}

TEST(task_stream, EveryEventKindAndRepeatedCompletions) {
  CloudFixture f;
  f.sign_in();
  cloud_test::LogRecorder logs;
  cloud_test::EventRecorder events(*f.app);
  // Eight items for one task: 0 and 9 are skipped, the other six each give a progress event. 7 and
  // 8 fail the task but do not stop the reading, so later items still count.
  f.script("TaskStreamService/WatchTasks",
           {Reply::stream({R"({"taskId":"x","status":5})", R"({"taskId":"x","status":7})",
                           R"({"taskId":"x","status":8,"errorMessage":"too late"})", R"({"taskId":"x","status":0})",
                           R"({"taskId":"x","status":9})", R"({"taskId":"x","status":6})",
                           R"({"taskId":"x","status":3})", R"({"taskId":"x","status":3})"})});
  Follow follow(f, "x");
  follow.start();
  ASSERT_TRUE(drive(f, [&] { return logs.count_containing("[Video:x] stream delivered all events"); }, false));
  EXPECT_EQ(payloads(events, "video_task_progress"),
            (std::vector<std::string>{progress("x", "pending", "queued"), progress("x", "failed", "cancelled"),
                                      progress("x", "failed", "expired"), progress("x", "processing", "running"),
                                      progress("x", "completed", "completed"), progress("x", "completed", "completed")}));
  // Unlike polling, the stream passes an empty errorMessage on as it is.
  EXPECT_EQ(payloads(events, "video_task_failed"),
            (std::vector<std::string>{R"({"taskId":"x","error":""})", R"({"taskId":"x","error":"too late"})"}));
  // Each completed item runs the handler, with no check for a repeat, so a handler given to
  // follow_task must bear being called twice.
  EXPECT_EQ(*follow.hooks, 2);
  EXPECT_EQ(logs.count_containing("[TaskStream:x] unknown status value 0, skipping"), 1u);
  EXPECT_EQ(logs.count_containing("[TaskStream:x] unknown status value 9, skipping"), 1u);
}

TEST(task_stream, BreaksBadItemsAndEarlyEndsAreFailedAttempts) {
  CloudFixture f;
  f.sign_in();
  cloud_test::LogRecorder logs;
  cloud_test::EventRecorder events(*f.app);
  Reply bad;
  bad.items.push_back({fake_cloud::malformed::truncated_varint(3), 0ms});
  // A break after events, an item that does not decode, then an end before the task ended.
  f.script("TaskStreamService/WatchTasks",
           {Reply::stream({R"({"taskId":"e","status":1})", R"({"taskId":"e","status":2})"}, 14, "reset by peer"), bad,
            Reply::stream({R"({"taskId":"e","status":2})"})});
  // Used only after the third attempt: one running answer and one completed, hence the two queries
  // counted at the end.
  f.script("DesktopVideoService/GetVideoTaskStatus", statuses({R"({"status":2})", R"({"status":3})"}));
  Follow follow(f, "e");
  follow.start();
  // Events that arrive do not reset the attempt count: attempt 1 breaks after two of them, and the
  // next is still 2/3.
  ASSERT_TRUE(drive(f, [&] { return *follow.hooks == 1 && logs.count_containing("Removed task e from registry"); }));
  EXPECT_EQ(logs.count_containing("[TaskStream:e] attempt 1/3 failed: 网络错误: stream recv: reset by peer"), 1u);
  EXPECT_EQ(logs.count_containing("[TaskStream:e] attempt 2/3 failed: 网络错误: stream recv: failed to decode Protobuf message"), 1u);
  // The server ended this stream normally, but the last status, 2, is not final, so it counts as a
  // failure.
  EXPECT_EQ(logs.count_containing("[TaskStream:e] attempt 3/3 failed: 网络错误: stream closed before the task ended"), 1u);
  EXPECT_EQ(f.cloud->calls("DesktopVideoService/GetVideoTaskStatus").size(), 2u);
}

TEST(task_stream, AnEarlyNormalEndFallsBackToPolling) {
  CloudFixture f;
  f.sign_in();
  f.load_scenario("task-stream-ends-early.json");
  cloud_test::LogRecorder logs;
  Follow follow(f, "vt-e");
  follow.start();
  ASSERT_TRUE(drive(f, [&] { return logs.count_containing("Removed task vt-e from registry") == 1; }));
  EXPECT_EQ(*follow.hooks, 1);
  EXPECT_EQ(f.cloud->calls("TaskStreamService/WatchTasks").size(), 3u);
  EXPECT_EQ(logs.count_containing("failed: 网络错误: stream closed before the task ended"), 3u);
}

TEST(task_stream, SignedOutWatchFailsEachAttemptWithoutCallingTheCloud) {
  CloudFixture f;
  cloud_test::LogRecorder logs;
  // Empty until the watch reports, which tells not finished from failed. The callback and the
  // waiting test share it under m.
  std::optional<tavrin_app_lib::error::Result<void>> result;
  std::mutex m;
  task_stream::watch_tasks("s", 2, *f.app, {"image_task_progress", "image_task_failed", nullptr},
                           [&](tavrin_app_lib::error::Result<void> r) {
                             std::lock_guard lock(m);
                             result = std::move(r);
                           });
  ASSERT_TRUE(drive(f, [&] {
    std::lock_guard lock(m);
    return result.has_value();
  }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().variant(), error::Variant::Network);
  EXPECT_TRUE(result->error().text().starts_with("create stream client: ")) << result->error().text();
  EXPECT_TRUE(f.cloud->calls("TaskStreamService/WatchTasks").empty());
}

}  // namespace

// ---------------------------------------------------------------- watch, else poll, then complete

namespace {
// Speech synthesis limits as in TtsKind, 2000 ms x 120 or 4 minutes, with a second counter for
// runs on the blocking pool.
struct CompletingKind {
  static constexpr std::chrono::milliseconds poll_interval{2000};
  static constexpr std::uint32_t max_attempts = 120;
  static constexpr std::string_view progress_event = "tts_task_progress";
  static constexpr std::string_view failed_event = "tts_task_failed";
  static constexpr std::string_view timeout_error = "合成超时（超过 4 分钟）";
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> on_pool = std::make_shared<std::atomic<int>>(0);
  void query_status(shell::App& app, const std::string& id, StatusCallback done) const {
    task_poller::query_tts_task_status(app, id, std::move(done));
  }
  void on_completed(shell::App& app, const std::string&, std::function<void()> finished) const {
    // Counted before runs, so a test that has seen runs reach 1 reads a final on_pool.
    if (app.on_blocking_pool()) ++*on_pool;
    ++*runs;
    finished();
  }
};
}  // namespace

TEST(task_stream, OneFollowUpCompletesOnTheBlockingPoolByStreamOrByPolling) {
  CloudFixture f;
  f.sign_in();
  cloud_test::LogRecorder logs;
  cloud_test::EventRecorder events(*f.app);
  f.script("TaskStreamService/WatchTasks",
           {[] {
              auto r = Reply::stream({R"({"taskId":"s","status":2})", R"({"taskId":"s","status":3})"});
              // Limits this reply to the watch of s; the watch of p gets the error after it, on
              // each of its three attempts. The match names the field taskIds, while recorded
              // requests show task_ids.
              r.match_json = R"({"taskIds":["s"]})";
              return r;
            }(),
            Reply::status(14, "unavailable")});
  f.script("DesktopTtsService/GetTtsTaskStatus", statuses({R"({"status":1})", R"({"status":3})"}));

  CompletingKind by_stream;
  // The kind serves both ways: its on_completed is the completion step for the stream as well as
  // for polling, so no separate handlers are passed as in follow_task.
  task_stream::follow_to_completion(*f.app, "s", grpc_client::WatchTaskKind::SpeechSynthesis, by_stream,
                                    {"TTS", "; no fallback needed"});
  ASSERT_TRUE(drive(f, [&] { return *by_stream.runs == 1 && logs.count_containing("[TTS:s] stream delivered all events; no fallback needed"); }, false));
  EXPECT_EQ(*by_stream.on_pool, 1);
  EXPECT_EQ(f.cloud->calls("TaskStreamService/WatchTasks")[0].request_json, R"({"task_type":3,"task_ids":["s"]})");

  CompletingKind by_polling;
  task_stream::follow_to_completion(*f.app, "p", grpc_client::WatchTaskKind::SpeechSynthesis, by_polling,
                                    {"TTS", "; no fallback needed"});
  // The clock must move this time: two retry waits come first, then one 2000 ms polling interval
  // between the two answers.
  ASSERT_TRUE(drive(f, [&] { return logs.count_containing("Removed task p from registry") == 1; }));
  EXPECT_EQ(logs.count_containing("[TTS:p] stream exhausted retries (网络错误: open stream: unavailable), falling back to polling"), 1u);
  EXPECT_EQ(*by_polling.runs, 1);
  EXPECT_EQ(*by_polling.on_pool, 1);
  // The stream fills in lifecycle for s, while the polled answers for p leave it null.
  EXPECT_EQ(payloads(events, "tts_task_progress"),
            (std::vector<std::string>{progress("s", "processing", "processing"), progress("s", "completed", "completed"),
                                      progress("p", "processing"), progress("p", "completed")}));
}
