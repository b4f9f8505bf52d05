/*
 * Registers the language-model commands and keeps the user's endpoints in step across three
 * places: the list in memory, the list in the settings and the keys in the secret store. At
 * start-up load_llm_state joins the stored list with its keys; saves and deletes then change the
 * shared state under its change mutex and write the whole list again through persist, putting the
 * old list back when that write fails. A chat is routed by endpoint id, to the cloud client or to
 * an HTTP client made for that call, and both report through the same progress channel.
 */
#include "common/result.hpp"
#include "tavrin/llm/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/log.hpp"
#include "common/uuid.hpp"
#include "tavrin/llm/cloud_client.hpp"
#include "tavrin/llm/openai_client.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/storage/secure_storage.hpp"

namespace tavrin_app_lib::llm::commands {

namespace {

constexpr std::string_view kCommandsTarget = "tavrin_app_lib::llm";
using types::LlmCustomEndpoint;

// White space alone counts as blank, Unicode spaces included, so a name of two spaces is refused
// like an empty one.
bool blank(std::string_view s) { return openai_client::trim_unicode(s).empty(); }

// The key step of a save: a present key (an empty one too) is written, an absent one removed. When
// the secret store cannot remove it, a save of an endpoint that had no key in memory goes on (there
// is nothing of ours to remove); one whose earlier key would come back after a restart fails.
::tavrin_app_lib::error::Result<void> store_key(const LlmCustomEndpoint& endpoint,
                                                          const std::optional<LlmCustomEndpoint>& before) {
  const std::string name = key_name(endpoint.id);
  // Returns at once, so a save with a key fails when the store cannot write it, before the list is
  // touched.
  if (endpoint.api_key) return secure_storage::set_secure(name, *endpoint.api_key);
  auto removed = secure_storage::delete_secure(name);
  // Only the case left over is an error: the removal failed and the endpoint had a key in memory.
  // Reporting success there would let load_llm_state read the old key again at the next start.
  if (removed || !before || !before->api_key) {
    if (!removed) common::log::warn(kCommandsTarget, "[llm] 删除 endpoint 密钥失败: id={}, {}", endpoint.id, removed.error().display());
    return {};
  }
  return removed;
}

// Maps the roles by name rather than by casting, so the two enums need not keep the same order.
// The messages keep theirs.
std::vector<openai_types::ChatMessage> to_openai(const std::vector<types::LlmChatMessage>& messages) {
  std::vector<openai_types::ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    openai_types::ChatRole role = openai_types::ChatRole::User;
    switch (m.role) {
      case types::LlmChatRole::System: role = openai_types::ChatRole::System; break;
      case types::LlmChatRole::User: role = openai_types::ChatRole::User; break;
      case types::LlmChatRole::Assistant: role = openai_types::ChatRole::Assistant; break;
    }
    out.push_back({role, m.content});
  }
  return out;
}

// Builds the picker's view of a saved endpoint. The models get no display name and default_model
// stays absent, which tells the picker to fall back on the id and on the first model.
types::LlmUnifiedEndpoint unified(const LlmCustomEndpoint& e) {
  types::LlmUnifiedEndpoint u;
  u.id = e.id;
  u.name = e.name;
  u.kind = types::LlmEndpointKind::Custom;
  for (const auto& m : e.models) u.models.push_back({m, std::nullopt});
  return u;
}

}  // namespace

// Saving, loading and deleting must all use this name. A change to it would leave the keys already
// stored under the old one unfound.
std::string key_name(std::string_view endpoint_id) { return std::string(kKeyPrefix) + std::string(endpoint_id); }

// Turns the client's error kinds into the app's. Only an upstream error gets its status put in
// front: status 429 with the text "slow down" becomes "upstream 429: slow down".
AppError map_llm_err(const error::LlmError& e) {
  using K = error::LlmError::Kind;
  switch (e.kind) {
    case K::Http: return AppError::network(e.text);
    case K::Json: return AppError::other(e.text);
    case K::InvalidEndpoint: return AppError::invalid_parameters(e.text);
    case K::Upstream: return AppError::other(fmt::format("upstream {}: {}", e.status, e.text));
    case K::Incomplete: return AppError::other(e.text);
  }
  return AppError::other(e.text);
}

// Shortens a URL for the log by cutting out user information, query and fragment, the places where
// credentials may stand. From u:p@host/v1?k=1 the authority is u:p@host, which loses everything up
// to the "@", and the tail /v1?k=1 ends before the "?", leaving host/v1. A scheme is kept as
// written.
std::string redact_url(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
  }
  // find_first_of gives npos when there is no path, query or fragment; the minimum turns that into
  // the length of the text.
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  // Searches from the end, so that a password containing "@" is cut whole: a@b@host leaves host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.append(authority);
  std::string_view tail = rest.substr(authority_end);
  out.append(tail.substr(0, std::min(tail.find_first_of("?#"), tail.size())));
  return out;
}

::tavrin_app_lib::error::Result<void> persist(shell::App& app, const state::LlmState& state,
                                          const std::vector<LlmCustomEndpoint>& endpoints) {
  // The marks come from the state, not from the list passed in, so a caller must update them
  // before this call.
  const auto keep_inline = state.inline_keys();
  auto stored = common::json::Value::array();
  for (const auto& e : endpoints) {
    // Works on a copy because the key is cleared for storage only; the endpoints in memory go on
    // holding theirs.
    LlmCustomEndpoint copy = e;
    if (!keep_inline.contains(e.id)) copy.api_key.reset();
    // The record is written as text and parsed back to get a JSON value for the array. A failure
    // returns before the settings are touched.
    auto value = TAVRIN_TRY_MAP(common::json::parse(common::to_json_string(copy)),
                                [&](auto&& e) { return AppError::other(fmt::format("序列化 LLM endpoint 列表失败: {}", e)); });
    stored.push(std::move(value));
  }
  // The whole list replaces the stored value in one write, and an empty list is stored as an empty
  // array.
  if (auto written = app.settings().set_durably(std::string(kEndpointsKey), std::move(stored)); !written) {
    return std::unexpected(AppError::other(fmt::format("写入设置存储失败: {}", written.error().message())));
  }
  return {};
}

// Builds the state that the commands share. Problems with single keys are logged and do not stop
// the loading, so an endpoint stays in the list even when its key cannot be read.
std::shared_ptr<state::LlmState> load_llm_state(shell::App& app) {
  std::vector<LlmCustomEndpoint> endpoints;
  if (auto value = app.settings().get(kEndpointsKey)) {
    // A stored value that does not read as a list of endpoints leaves the list empty.
    if (auto read = common::from_json<std::vector<LlmCustomEndpoint>>(*value)) endpoints = std::move(*read);
  }
  std::set<std::string> inline_keys;
  bool moved = false;
  for (auto& e : endpoints) {
    if (e.api_key) {
      // A key stored inline by an earlier version: into the secret store, and out of the stored
      // value only once it is there.
      if (auto written = secure_storage::set_secure(key_name(e.id), *e.api_key); written) {
        moved = true;
      } else {
        // The mark makes persist keep this key in the settings. If one key is moved and a second
        // one is not, the rewrite below drops the first from the stored list and retains the
        // second.
        inline_keys.insert(e.id);
        common::log::warn(kCommandsTarget, "[llm] endpoint 密钥未能写入密钥链，保留原存储: id={}, {}", e.id,
                          written.error().display());
      }
      // The key is already in memory, so it is not read back from the store.
      continue;
    }
    auto key = secure_storage::get_secure(key_name(e.id));
    if (key) e.api_key = std::move(*key);
    else common::log::warn(kCommandsTarget, "[llm] 读取 endpoint 密钥失败: id={}, {}", e.id, key.error().display());
  }
  auto state = std::make_shared<state::LlmState>(std::move(endpoints), std::move(inline_keys));
  // The list is rewritten only when a key has reached the secret store, and only after the state
  // holds the inline marks that persist asks for.
  if (moved) {
    if (auto written = persist(app, *state, state->list()); !written)
      common::log::warn(kCommandsTarget, "[llm] 重写 endpoint 列表失败: {}", written.error().display());
  }
  return state;
}

// The names in braces are those of the handler's arguments, in the order of its parameters after
// the app and the state; the two must be changed together.
void register_llm_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  using shell::State;
  using state::LlmState;

  t.add("llm_list_endpoints", Mode::Blocking, {},
        [](App& app, State<LlmState> st) -> ::tavrin_app_lib::error::Result<std::vector<types::LlmUnifiedEndpoint>> {
          // Cloud comes first, then the user's endpoints in their saved order. A failed cloud
          // listing is just an empty start.
          auto out = cloud_client::list_cloud_endpoints(app);
          for (const auto& e : st->list()) out.push_back(unified(e));
          return out;
        },
        " picker 用：把 cloud（如有）+ custom 合并成统一列表。\n 服务端 `ListModels` 返回空 → 前端只看到 custom 分组（自然过滤）。");

  t.add("llm_list_custom_endpoints", Mode::Async, {},
        [](State<LlmState> st) -> ::tavrin_app_lib::error::Result<std::vector<LlmCustomEndpoint>> { return st->list(); },
        " 列出所有 custom endpoint（含 api_key，供设置页编辑）");

  t.add("llm_save_custom_endpoint", Mode::Blocking, {"endpoint"},
        [](App& app, State<LlmState> st, LlmCustomEndpoint endpoint) -> ::tavrin_app_lib::error::Result<LlmCustomEndpoint> {
          if (blank(endpoint.name)) return std::unexpected(AppError::invalid_parameters("名称不能为空"));
          if (blank(endpoint.base_url)) return std::unexpected(AppError::invalid_parameters("Endpoint URL 不能为空"));
          // The id must be settled before the key step, since the key's name in the secret store
          // is made from it.
          if (blank(endpoint.id)) endpoint.id = common::Uuid::new_v4().to_string();

          // Held to the end of the handler, so that no other save or delete comes between the key,
          // the list and the stored value. A std::mutex is not recursive: nothing called below may
          // lock it again.
          std::lock_guard change(st->change_mutex());
          TAVRIN_TRY_VOID(store_key(endpoint, st->find(endpoint.id)));
          // Both snapshots are taken before the change; they are what restore puts back if the
          // write fails.
          auto before = st->list();
          auto before_inline = st->inline_keys();
          st->save(endpoint);
          // The key step has succeeded, so the stored list need no longer carry the key. This has
          // to come before persist, which reads the marks.
          st->set_key_inline(endpoint.id, false);
          if (auto stored = persist(app, *st, st->list()); !stored) {
            st->restore(std::move(before), std::move(before_inline));
            return std::unexpected(stored.error());
          }
          common::log::info(kCommandsTarget, "[llm] 保存 custom endpoint: id={}, name={}, url={}", endpoint.id, endpoint.name,
                            redact_url(endpoint.base_url));
          // Returns the endpoint as saved, so the caller learns the id made for a new one.
          return endpoint;
        },
        " upsert：id 为空 → 生成 uuid 追加；id 已存在 → 整体替换");

  t.add("llm_delete_custom_endpoint", Mode::Blocking, {"id"},
        [](App& app, State<LlmState> st, std::string id) -> ::tavrin_app_lib::error::Result<void> {
          std::lock_guard change(st->change_mutex());
          auto before = st->list();
          auto before_inline = st->inline_keys();
          // An unknown id ends here, before anything is written.
          if (!st->remove(id)) return std::unexpected(AppError::not_found(fmt::format("LLM endpoint: {}", id)));
          if (auto stored = persist(app, *st, st->list()); !stored) {
            st->restore(std::move(before), std::move(before_inline));
            return std::unexpected(stored.error());
          }
          // The key goes last, after the list without the endpoint is stored. Removed earlier, it
          // would be missing for an endpoint that a failed write brings back. A failure is only
          // logged, because the endpoint itself is already gone.
          if (auto removed = secure_storage::delete_secure(key_name(id)); !removed)
            common::log::warn(kCommandsTarget, "[llm] 删除 endpoint 密钥失败: id={}, {}", id, removed.error().display());
          common::log::info(kCommandsTarget, "[llm] 删除 custom endpoint: id={}", id);
          return {};
        },
        " 删除 custom endpoint（同时清理 keychain）");

  // Works on the values passed in and not on the saved list, so an endpoint can be tested before
  // it is saved.
  t.add("llm_test_endpoint", shell::without_settings(Mode::Blocking), {"base_url", "api_key", "timeout_ms"},
        [](std::string base_url, std::optional<std::string> api_key,
           std::optional<std::uint64_t> timeout_ms) -> ::tavrin_app_lib::error::Result<types::LlmEndpointHealth> {
          auto client = TAVRIN_TRY_MAP(openai_client::OpenAiClient::create(base_url, std::move(api_key)), map_llm_err);
          // The argument is unsigned and 64 bits wide, while the duration is made from a signed
          // count. Capping at the signed maximum keeps a huge value from turning negative in the
          // cast.
          const std::uint64_t ms = std::min<std::uint64_t>(timeout_ms.value_or(kDefaultTestTimeoutMs),
                                                           std::numeric_limits<std::int64_t>::max());
          auto health = client.health_check(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
          types::LlmEndpointHealth out;
          out.reachable = health.reachable;
          out.latency_ms = health.latency_ms;
          out.error = std::move(health.error);
          for (auto& m : health.models) out.models.push_back(std::move(m.id));
          return out;
        },
        " 测试 endpoint 连通性（设置页\"测试连接\"按钮）");

  t.add("llm_chat_stream", Mode::Blocking, {"endpoint_id", "model", "messages", "options", "on_event"},
        [](App& app, State<LlmState> st, std::string endpoint_id, std::string model,
           std::vector<types::LlmChatMessage> messages, std::optional<types::LlmChatOptions> options,
           shell::Channel<types::LlmChatProgress> on_event) -> ::tavrin_app_lib::error::Result<void> {
          // Without options none of the three settings is present, so none is sent.
          const types::LlmChatOptions opts = options.value_or(types::LlmChatOptions{});
          auto send = [&](const types::LlmChatProgress& p) { on_event.send(p); };
          if (endpoint_id == cloud_client::kCloudEndpointId) {
            // The cloud call sends its own done or failed records, so only the error is passed on
            // here.
            TAVRIN_TRY_VOID_MAP(cloud_client::chat_stream(app, model, messages, opts, send), AppError::other);
            return {};
          }
          auto endpoint = st->find(endpoint_id);
          // An unknown endpoint, like a client that cannot be created below, is reported by the
          // command's result alone; no progress record is sent.
          if (!endpoint) return std::unexpected(AppError::not_found(fmt::format("LLM endpoint: {}", endpoint_id)));
          auto client = TAVRIN_TRY_MAP(openai_client::OpenAiClient::create(endpoint->base_url, endpoint->api_key), map_llm_err);
          // The deltas of each read of the answer are written one after another into one text, a line
          // each, and handed on together once the read's pieces are through. A piece that needs no
          // escapes goes between the quotation marks of the record's frame as it is: the frame is the
          // record of an empty delta as the channel writes it, so the text is the same.
          std::string frame;
          common::Codec<types::LlmChatProgress>::write(frame, types::LlmChatProgress::delta({}));
          // The two quotation marks in a row are the empty content of
          // {"event":"delta","data":{"content":""}}. The head ends before them with "content": and
          // the tail is what follows, }}. Both are views into `frame`, which must stay unchanged
          // while they are used.
          const std::size_t quotes = frame.rfind("\"\"");
          const std::string_view head = std::string_view(frame).substr(0, quotes);
          const std::string_view tail = std::string_view(frame).substr(quotes + 2);
          const std::string head_quote = std::string(head) + '"';
          const std::string tail_line = std::string(tail) + '\n';
          const std::string quote_tail_line = '"' + tail_line;
          std::string batch;
          auto hand_on = [&] {
            if (batch.empty()) return;
            on_event.send_written_lines(batch);
            batch.clear();
            constexpr std::size_t kKeptRoom = 1u << 20;
            // clear() keeps the capacity, which suits the next batch. After an unusually large
            // one, over 1 MiB, swapping with an empty string gives the memory back.
            if (batch.capacity() > kKeptRoom) std::string().swap(batch);
          };
          auto done = client.chat_stream(
              model, to_openai(messages), opts.temperature, opts.max_tokens, opts.top_p,
              [&](std::string_view piece, bool plain) {
                // For the piece hi, the quoted head, the piece and the quoted tail give
                // {"event":"delta","data":{"content":"hi"}} and a newline.
                if (plain) {
                  batch.append(head_quote);
                  batch.append(piece);
                  batch.append(quote_tail_line);
                } else {
                  // Here the head and tail without quotation marks are used, since write_string
                  // supplies them along with the escapes.
                  batch.append(head);
                  common::json::write_string(batch, piece);
                  batch.append(tail_line);
                }
              },
              hand_on);
          // Sends what the last read may have left in the batch, so that the text comes before the
          // closing record whether the chat failed or not. With an empty batch it does nothing.
          hand_on();
          if (!done) {
            // The channel gets the client's own wording, while the command's result carries the
            // same error mapped to the app's kinds.
            send(types::LlmChatProgress::failed(done.error().display()));
            return std::unexpected(map_llm_err(done.error()));
          }
          send(types::LlmChatProgress::done());
          return {};
        },
        " 流式 chat completion。按 endpoint_id 分发到 BYO（HTTP/SSE）或 cloud（gRPC stream）。\n 前端只看到统一的 `Channel<LlmChatProgress>`。");
}

}  // namespace tavrin_app_lib::llm::commands
