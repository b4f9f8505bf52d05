#pragma once
// The page's own operations, which the interface calls as "plugin:<plugin>|<operation>" with the
// arguments of the web-view shell's plugins. Each is declared once, in the lists declared.inc gathers
// (one line an operation: its name and what answers it); those lists are the table the run loop
// serves and the operations the access table grants. An operation answers what its name says on
// Linux, or a refusal that names why it cannot be done here.
//
// An operation's arguments are read as a command's are, each through its type's own reader:
//
//   TAVRIN_PAGE_OPERATION("plugin:store|get", {"rid", "key"}, get)
//   OperationAnswer get(const OperationCall& call, StoreId, std::string key);
//
// in order, the first that is missing or of another type answering the call with the commands'
// words ("invalid args `rid` for command `get`: invalid type: floating point `1.5`, expected i64").
// A type with checks of its own beyond its JSON reads itself: a static
// `read_argument(std::string_view name, const common::json::Value& args, std::string_view key)`.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/result.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::page_operations {

// One call of an operation: the wire name ("plugin:store|get"), its arguments and the calling window.
struct OperationCall {
  shell::App& app;
  std::string_view name;
  const common::json::Value& args;
  std::string_view window_label;
};

// The answer as JSON text, or the refusal's message.
using OperationAnswer = common::Expected<std::string, std::string>;
using OperationHandler = std::function<OperationAnswer(const OperationCall&)>;
// Takes a call's answer, once, from any thread.
using OperationResponder = std::function<void(OperationAnswer)>;
// An operation that waits on a peer under a bound of its own (the desktop's notification server on
// the session bus): it returns at once, with the call's answer when it has it then (a refusal before
// anything is asked), else nothing and gives the answer to the responder when the peer has answered
// or failed, so that the call holds no thread meanwhile. It keeps nothing of the call.
using DeferredOperationHandler = std::function<std::optional<OperationAnswer>(const OperationCall&, OperationResponder)>;

// Reading an operation's arguments.
namespace args {

// The operation's own part of a wire name ("get" of "plugin:store|get"), as the refusals name it.
std::string_view operation(std::string_view name);

namespace detail {
// The argument's value; the refusal when the key is missing.
common::Expected<const common::json::Value*, std::string> member(std::string_view name, const common::json::Value& args,
                                                                 std::string_view key);
// The refusal of an argument of another type, for `why` (its type's reader's words).
std::string invalid(std::string_view name, std::string_view key, std::string_view why);
}  // namespace detail

// The argument `key` of the operation `name` as T, or the refusal in the commands' words.
template <class T>
common::Expected<T, std::string> read(std::string_view name, const common::json::Value& args, std::string_view key) {
  if constexpr (requires { T::read_argument(name, args, key); }) {
    return T::read_argument(name, args, key);
  } else {
    const common::json::Value* value = TAVRIN_TRY(detail::member(name, args, key));
    return TAVRIN_TRY_MAP(common::from_json<T>(*value), [&](const std::string& why) { return detail::invalid(name, key, why); });
  }
}
template <class T>
common::Expected<T, std::string> read(const OperationCall& call, std::string_view key) {
  return read<T>(call.name, call.args, key);
}

// An argument the operation does without: its value when it is given as a T, else nothing (missing,
// or of another type).
template <class T>
std::optional<T> given(const common::json::Value& args, std::string_view key) {
  const auto* value = args.find(key);
  if (!value) return std::nullopt;
  auto read = common::from_json<T>(*value);
  return read ? std::optional<T>(std::move(*read)) : std::nullopt;
}
template <class T>
std::optional<T> given(const OperationCall& call, std::string_view key) {
  return given<T>(call.args, key);
}

std::string json_text(const common::json::Value& value);

}  // namespace args

namespace detail {

// Reads the keyed parameters `Rest` of a call (anything with its operation's `name` and `args`) one
// after the other, then calls `fn` with them; the first that cannot be read is the result, as R (an
// answer).
template <class... Rest>
struct ReadInOrder;
template <>
struct ReadInOrder<> {
  template <class R, class Call, class F, class... Read>
  static R then(const Call& /*call*/, const std::string* /*keys*/, const F& fn, Read&&... read) {
    return fn(std::forward<Read>(read)...);
  }
};
template <class Next, class... Rest>
struct ReadInOrder<Next, Rest...> {
  template <class R, class Call, class F, class... Read>
  static R then(const Call& call, const std::string* keys, const F& fn, Read&&... read) {
    auto next = TAVRIN_TRY(args::read<std::remove_cvref_t<Next>>(call.name, call.args, *keys));
    return ReadInOrder<Rest...>::template then<R>(call, keys + 1, fn, std::forward<Read>(read)..., std::move(next));
  }
};

// An operation's parameters: its call (of type Call), the responder when it is deferred, then the
// keyed ones.
template <class Call, class Tuple>
struct Parameters;
template <class Call, class First, class... Keyed>
struct Parameters<Call, std::tuple<First, Keyed...>> {
  static_assert(std::is_same_v<std::remove_cvref_t<First>, Call>, "an operation takes its call first");
  static constexpr bool deferred = false;
  static constexpr std::size_t keyed = sizeof...(Keyed);
  using Reader = ReadInOrder<Keyed...>;
};
template <class Call, class First, class... Keyed>
struct Parameters<Call, std::tuple<First, OperationResponder, Keyed...>> : Parameters<Call, std::tuple<First, Keyed...>> {
  static constexpr bool deferred = true;
};

}  // namespace detail

// `fn(const Call&, T1 a1, T2 a2, ...)` as an answer of the call alone: its arguments, named in order by
// `keys`, read as T1, T2, ... (see above). The window form's answers are made so too.
template <class Call, class F>
std::function<OperationAnswer(const Call&)> with_arguments(std::string_view name, std::initializer_list<std::string_view> keys,
                                                           F fn) {
  using P = detail::Parameters<Call, typename shell::detail::FnTraits<std::decay_t<F>>::args>;
  static_assert(!P::deferred, "an answer of the call alone");
  if (keys.size() != P::keyed)
    shell::detail::registration_error(name, "the number of argument names does not match the keyed parameters");
  return [fn = std::move(fn), names = std::vector<std::string>(keys.begin(), keys.end())](const Call& call) {
    return P::Reader::template then<OperationAnswer>(
        call, names.data(), [&](auto&&... read) { return fn(call, std::forward<decltype(read)>(read)...); });
  };
}

class Operations {
 public:
  // Every operation the shell serves: the declared lists, made once.
  static const Operations& served();

  // An operation answered from its call alone (or, deferred, later).
  void add(std::string_view name, OperationHandler handler);
  void add(std::string_view name, DeferredOperationHandler handler);
  // An operation `fn(const OperationCall&, T1 a1, T2 a2, ...)` (deferred: `fn(const OperationCall&,
  // OperationResponder, T1 a1, ...)`) whose arguments, named in order by `keys`, are read as T1, T2,
  // ... (see above).
  template <class F>
  void add(std::string_view name, std::initializer_list<std::string_view> keys, F fn) {
    using P = detail::Parameters<OperationCall, typename shell::detail::FnTraits<std::decay_t<F>>::args>;
    if constexpr (P::deferred) {
      if (keys.size() != P::keyed)
        shell::detail::registration_error(name, "the number of argument names does not match the keyed parameters");
      add(name, DeferredOperationHandler([fn = std::move(fn), names = std::vector<std::string>(keys.begin(), keys.end())](
                                             const OperationCall& call, OperationResponder respond) {
        return P::Reader::template then<std::optional<OperationAnswer>>(call, names.data(), [&](auto&&... read) {
          return fn(call, std::move(respond), std::forward<decltype(read)>(read)...);
        });
      }));
    } else {
      add(name, OperationHandler(with_arguments<OperationCall>(name, keys, std::move(fn))));
    }
  }

  std::vector<std::string> names() const;
  // Runs the operation's handler; a name without one is refused as not available. The answer goes
  // to `respond`, once: at once, or later from another thread for a deferred operation.
  void call(const OperationCall& call, OperationResponder respond) const;
  // The same, waiting for the answer.
  OperationAnswer call(const OperationCall& call) const;

 private:
  void declare(std::string_view name);
  const OperationHandler* find(std::string_view name) const;
  std::map<std::string, OperationHandler, std::less<>> handlers_;
  std::map<std::string, DeferredOperationHandler, std::less<>> deferred_;
};

// An operation that cannot be done here: refused with the operation's name and `why`.
OperationHandler refusal(std::string_view why);
// An operation with one fixed answer (its JSON text).
OperationHandler answer(std::string json);

// The desktop front end, which answers the operations only a window can (dialogs, a window's place
// and size, its theme): those its lists declare as the window form's (TAVRIN_WINDOW_OPERATION), from a
// thread of the blocking pool.
class WindowFrontEnd {
 public:
  virtual ~WindowFrontEnd() = default;
  // Nothing when the front end has no answer of its own for the operation.
  virtual std::optional<OperationAnswer> window_operation(std::string_view name, const common::json::Value& args,
                                                          std::string_view window_label) {
    (void)name, (void)args, (void)window_label;
    return std::nullopt;
  }
};

// Managed state of the window form: the front end that answers the window's own operations. Absent
// in the browser form.
class WindowForm {
 public:
  explicit WindowForm(WindowFrontEnd* front_end) : front_end_(front_end) {}
  // The front end's answer; nothing when it has none of its own for the operation, or is gone.
  std::optional<OperationAnswer> call(std::string_view name, const common::json::Value& args, std::string_view label);
  // Before the front end goes: later calls get no answer from it.
  void detach();

 private:
  std::shared_mutex m_;
  WindowFrontEnd* front_end_;
};

// The operations the lists declare as the window form's (TAVRIN_WINDOW_OPERATION), which its front end
// answers, each once.
std::vector<std::string_view> window_form_operations();

}  // namespace tavrin_app_lib::page_operations
