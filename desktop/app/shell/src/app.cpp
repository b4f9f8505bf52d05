/*
 * Ties together the two worker pools, the states kept by type, the event listeners and page
 * carriers, the settings store and the exit and restart handlers. Work enters through spawn or
 * spawn_blocking and runs on its pool under a guard, while events go out on the thread that emits
 * them. Each group of shared state has a mutex of its own. Listeners, carriers, state makers and
 * the exit and restart handlers are copied or pinned under the lock and called after it is
 * released, so they may call back in.
 */
#include "tavrin/shell/app.hpp"

#include <vector>

#include "common/log.hpp"
#include "common/thread_pool.hpp"
#include "tavrin/events.hpp"
#include "tavrin/shell/panic.hpp"

namespace tavrin_app_lib::shell {

namespace {
// Runner of both pools: an exception escaping a task ends in the panic log, and neither the worker
// nor whoever posted the task sees it.
void guarded(const std::string& name, const std::function<void()>& task) { run::run_guarded(name, task); }
}  // namespace

App::App(Options options)
    : paths_(std::move(options.paths)),
      clock_(options.clock ? std::move(options.clock) : common::system_clock()),
      commands_(std::make_unique<common::ThreadPool>(common::ThreadPool::Options{
          .name = "tavrin-command", .threads = options.command_threads, .runner = guarded, .waiting_forbidden = true})),
      blocking_(std::make_unique<common::ThreadPool>(common::ThreadPool::Options{.name = "tavrin-blocking",
                                                                                 .threads = options.blocking_threads,
                                                                                 .max_threads = options.max_blocking_threads,
                                                                                 .runner = guarded})) {
  // Libraries below the shell (the Resolve client) put their blocking calls on this pool too.
  common::install_blocking_pool(blocking_.get());
}

App::~App() {
  // Uninstalled while the pool still exists, so that no library is left holding a pointer to a
  // destroyed one.
  common::uninstall_blocking_pool(blocking_.get());
  // Let running work end before the state it uses goes away.
  commands_.reset();
  // Second, because a command still finishing may post blocking work.
  blocking_.reset();
  // Last, so that changes the final tasks left with set_deferred are written too.
  if (settings_) (void)settings_->flush();  // a failure is logged there
}

struct App::Lazy {
  std::once_flag once;
  std::function<std::shared_ptr<void>()> make;
};

bool App::manage_lazy_erased(std::type_index type, std::function<std::shared_ptr<void>()> make) {
  std::lock_guard lock(state_m_);
  // The lazies_ entry stays once its state is made, so a type is accepted only once.
  if (states_.count(type) || lazies_.count(type)) return false;
  auto l = std::make_shared<Lazy>();
  l->make = std::move(make);
  lazies_.emplace(type, std::move(l));
  return true;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::shared_ptr<Lazy> l;
  {
    std::lock_guard lock(state_m_);
    if (auto it = states_.find(type); it != states_.end()) return it->second;
    auto it = lazies_.find(type);
    if (it == lazies_.end()) return nullptr;
    // The shared pointer keeps the entry alive after the lock is released.
    l = it->second;
  }
  // Made outside the lock: making one state may ask for another.
  std::call_once(l->once, [&] {
    // Callers racing for the same type wait here for one result. If make throws, the flag stays
    // unset and the next caller tries again; if it returns null, that is final and later calls
    // answer null. A maker must not ask for its own type, which would wait on itself.
    auto value = l->make();
    l->make = nullptr;
    if (value) {
      std::lock_guard lock(state_m_);
      // emplace keeps a state already stored under this type, and the lookup below then answers
      // that one.
      states_.emplace(type, std::move(value));
    }
  });
  std::lock_guard lock(state_m_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

int App::listen(Listener l) {
  std::lock_guard lock(listen_m_);
  // Listeners and carriers draw from one counter, so an id names one entry across both maps and
  // unlisten can erase from both.
  int id = next_listener_++;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(l)));
  return id;
}

void App::unlisten(int id) {
  std::lock_guard lock(listen_m_);
  listeners_.erase(id);
  carriers_.erase(id);
}

int App::carry_to_pages(PageCarrier c) {
  std::lock_guard lock(listen_m_);
  int id = next_listener_++;
  carriers_.emplace(id, std::make_shared<PageCarrier>(std::move(c)));
  return id;
}

std::size_t App::emit_to_pages(std::string_view event, const std::string& payload_json, std::optional<std::string_view> target) {
  std::vector<std::shared_ptr<PageCarrier>> carriers;
  {
    std::lock_guard lock(listen_m_);
    for (auto& [id, c] : carriers_) carriers.push_back(c);
  }
  std::size_t reached = 0;
  // Carriers answering 1 and 0 give 1; with no carrier the result is 0.
  for (auto& c : carriers) reached += (*c)(target, event, payload_json);
  return reached;
}

void App::emit_json(std::string_view event, const std::string& payload_json) {
  // Every event name comes from the one table; a name outside it would reach no listener the
  // interface knows of, so it is refused where it is made.
  if (!events::is_known_event(event)) {
    common::log::error("tavrin_app_lib::shell", "[Events] refused an event that is not in the event table: {}", event);
    return;
  }
  std::vector<std::shared_ptr<Listener>> targets;
  std::vector<std::shared_ptr<PageCarrier>> carriers;
  {
    std::lock_guard lock(listen_m_);
    for (auto& [id, l] : listeners_) targets.push_back(l);
    for (auto& [id, c] : carriers_) carriers.push_back(c);
  }
  // Called from the copies, so a listener removed meanwhile by another thread may still get this
  // event.
  for (auto& l : targets) (*l)(event, payload_json);
  for (auto& c : carriers) (void)(*c)(std::nullopt, event, payload_json);
}

SettingsStore& App::settings() {
  std::lock_guard lock(settings_m_);
  if (!settings_) {
    settings_ = std::make_unique<SettingsStore>(paths_.app_data / "store.bin");
    // Runs once, under settings_m_, on the store just made; a check set after the first settings()
    // call is never run.
    if (settings_check_) settings_check_(*settings_);
  }
  return *settings_;
}

void App::set_settings_check(std::function<void(const SettingsStore&)> check) {
  std::lock_guard lock(settings_m_);
  settings_check_ = std::move(check);
}

void App::spawn(std::function<void()> task) { commands_->post(std::move(task)); }
void App::spawn_blocking(std::function<void()> task) { blocking_->post(std::move(task)); }

bool App::on_blocking_pool() const { return blocking_->on_worker(); }

void App::before_waiting(const char* what) const { common::check_may_wait(what); }

void App::run_here_as_command(const std::function<void()>& f) { commands_->run_here(f); }

void App::run_here_as_blocking(const std::function<void()>& f) { blocking_->run_here(f); }

// Tries at least one round, even with a limit of 0, and looks at the limit only between rounds:
// with commands always busy and a limit of 25 ms, rounds end near 10, 20 and 30 ms, and the third
// answers false. The limit is measured on clock_, so it runs out only as that clock advances.
bool App::wait_idle_for(std::chrono::milliseconds limit) {
  const auto start = clock_->now();
  for (;;) {
    bool idle = commands_->wait_idle_for(std::chrono::milliseconds(10)) && blocking_->wait_idle_for(std::chrono::milliseconds(10));
    // A blocking task may have posted a command after the commands were found idle.
    if (idle && commands_->wait_idle_for(std::chrono::milliseconds(0))) return true;
    if (clock_->now() - start >= limit) return false;
  }
}

// Three rounds settle a chain of six hops that starts with a command and alternates between the
// pools; a seventh may still be running on return.
void App::wait_idle() {
  // A command may hand work to the blocking pool and back; settle both a few times.
  for (int i = 0; i < 3; ++i) {
    commands_->wait_idle();
    blocking_->wait_idle();
  }
}

void App::set_exit_handler(std::function<void(int)> handler) {
  std::lock_guard lock(exit_m_);
  exit_handler_ = std::move(handler);
}

void App::request_exit(int code) {
  std::function<void(int)> h;
  {
    std::lock_guard lock(exit_m_);
    // Copied so that the handler runs without exit_m_ and may itself set a handler or request a
    // restart. Without a handler the request does nothing.
    h = exit_handler_;
  }
  if (h) h(code);
}

void App::set_restart_handler(std::function<void()> handler) {
  std::lock_guard lock(exit_m_);
  restart_handler_ = std::move(handler);
}

void App::request_restart() {
  std::function<void()> h;
  {
    std::lock_guard lock(exit_m_);
    h = restart_handler_;
  }
  if (h) h();
}

}  // namespace tavrin_app_lib::shell
