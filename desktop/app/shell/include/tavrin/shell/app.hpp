// The application handle: what every command body and background task reaches the shell through.
// Managed state by type, events to every listener, the settings store, folders, the clock, the
// command and blocking pools, and exit requests.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <type_traits>

#include "common/clock.hpp"
#include "common/record.hpp"
#include "tavrin/shell/paths.hpp"
#include "tavrin/shell/settings.hpp"

namespace common {
class ThreadPool;
}

namespace tavrin_app_lib::shell {

class App {
public:
  struct Options {
    Paths paths;
    std::shared_ptr<common::Clock> clock;  // the system clock when null
    unsigned command_threads = 4;
    unsigned blocking_threads = 8;       // always running
    unsigned max_blocking_threads = 64;  // while calls that wait on peers hold the others
  };
  explicit App(Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- managed state: one value per type, put under management once
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_m_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // State made on first use: `make` runs once, on the first thread that asks for T; when it gives
  // null, T stays unmanaged (and the next ask tries nothing again).
  template <class T>
  bool manage_lazy(std::function<std::shared_ptr<T>()> make) {
    return manage_lazy_erased(std::type_index(typeid(T)), [make = std::move(make)]() -> std::shared_ptr<void> { return make(); });
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // ---- events: delivered to every listener (the interface's connections and in-process listeners)
  using Listener = std::function<void(std::string_view event, const std::string& payload_json)>;
  int listen(Listener l);
  void unlisten(int id);
  void emit_json(std::string_view event, const std::string& payload_json);
  template <class T>
  void emit(std::string_view event, const T& payload) {
    emit_json(event, common::to_json_string(payload));
  }

  // ---- the pages' own events: names a page chose (plugin:event) or the shell's store gives, outside
  // the event table. They go to the pages only, never to the listeners above, which act on the
  // table's names. A carrier sends one event to every page, or only to the pages of window `target`,
  // and tells how many it reached; it also carries every event of the table (to every page).
  using PageCarrier = std::function<std::size_t(std::optional<std::string_view> target, std::string_view event,
                                                const std::string& payload_json)>;
  int carry_to_pages(PageCarrier c);  // `unlisten` with its id ends it
  // The pages the event reached: none when no page (or no page of window `target`) is there.
  std::size_t emit_to_pages(std::string_view event, const std::string& payload_json,
                            std::optional<std::string_view> target = std::nullopt);

  // ---- settings store "store.bin" in the application data folder, made when first asked for
  SettingsStore& settings();
  // `check` runs once, on the store as it is made (before any caller reads it): for a process that
  // makes it on demand and must not go on with one it could not read. Set before the first ask.
  void set_settings_check(std::function<void(const SettingsStore&)> check);

  const Paths& paths() const { return paths_; }
  common::Clock& clock() const { return *clock_; }
  std::shared_ptr<common::Clock> clock_ptr() const { return clock_; }

  // ---- work
  void spawn(std::function<void()> task);         // the command pool
  void spawn_blocking(std::function<void()> task);  // the blocking pool
  bool on_blocking_pool() const;
  // Runs f on the calling thread as a task of the command pool, or of the blocking pool (where
  // `on_blocking_pool` holds): for a process that runs one command and only waits for its answer.
  void run_here_as_command(const std::function<void()>& f);
  void run_here_as_blocking(const std::function<void()>& f);
  // Runs f on the blocking pool and waits for its result (at once when already there). Never from a
  // command-pool thread: a command that waits on a peer is declared `Mode::Blocking` and so already
  // runs on the blocking pool (debug builds abort when a command-pool thread waits here).
  template <class F>
  auto run_blocking(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_blocking_pool()) return f();
    before_waiting("App::run_blocking");
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut.get();
  }
  // The same, waiting at most `limit` on the application's clock, or until `stop` is requested:
  // nothing when f did not finish in time (it still runs to its end on the blocking pool). The same
  // rule as `run_blocking`: never from a command-pool thread.
  template <class F>
  auto run_blocking_for(std::chrono::milliseconds limit, F f, std::stop_token stop = {})
      -> std::optional<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    before_waiting("App::run_blocking_for");
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    if (!wait_future(fut, limit, stop)) return std::nullopt;
    return fut.get();
  }
  // Waits until both pools are idle (tests and the in-process command runner).
  void wait_idle();
  // The same, for at most `limit` (the exit's bound on running commands); false when work still runs.
  bool wait_idle_for(std::chrono::milliseconds limit);

  // ---- exit: the handler decides what an exit request means (the run loop's or the runner's)
  void set_exit_handler(std::function<void(int code)> handler);
  void request_exit(int code);
  void set_restart_handler(std::function<void()> handler);
  void request_restart();

private:
  struct Lazy;
  // Checks that the calling thread may wait for blocking-pool work (see `common::check_may_wait`).
  void before_waiting(const char* what) const;
  bool manage_lazy_erased(std::type_index type, std::function<std::shared_ptr<void>()> make);
  std::shared_ptr<void> state_erased(std::type_index type) const;
  template <class R>
  bool wait_future(std::future<R>& fut, std::chrono::milliseconds limit, const std::stop_token& stop) {
    const bool system = dynamic_cast<common::SystemClock*>(clock_.get()) != nullptr;
    const auto slice = std::chrono::milliseconds(system ? 20 : 5);
    const auto start = clock_->now();
    while (fut.wait_for(slice) != std::future_status::ready)
      if (stop.stop_requested() || clock_->now() - start >= limit) return false;
    return true;
  }

  Paths paths_;
  std::shared_ptr<common::Clock> clock_;
  mutable std::mutex state_m_;
  mutable std::map<std::type_index, std::shared_ptr<void>> states_;
  std::map<std::type_index, std::shared_ptr<Lazy>> lazies_;
  std::mutex listen_m_;
  std::map<int, std::shared_ptr<Listener>> listeners_;
  std::map<int, std::shared_ptr<PageCarrier>> carriers_;
  int next_listener_ = 1;
  std::mutex settings_m_;
  std::unique_ptr<SettingsStore> settings_;
  std::function<void(const SettingsStore&)> settings_check_;
  std::mutex exit_m_;
  std::function<void(int)> exit_handler_;
  std::function<void()> restart_handler_;
  std::unique_ptr<common::ThreadPool> commands_;
  std::unique_ptr<common::ThreadPool> blocking_;
};

}  // namespace tavrin_app_lib::shell
