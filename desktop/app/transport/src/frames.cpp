#include "tavrin/transport/frames.hpp"

#include <atomic>
#include <memory>

#include "common/answer_parts.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

namespace tavrin_app_lib::transport {

namespace {
constexpr const char* kFramesTarget = "tavrin_app_lib::transport";

std::string text_json(std::string_view s) {
  std::string out;
  common::json::write_string(out, s);
  return out;
}
std::string_view or_null(std::string_view json) { return json.empty() ? std::string_view("null") : json; }

// The "id" of a message that does not parse as a whole (nested deeper than the reader goes, a lone
// surrogate in its arguments), read from its top level without going into the other values: its JSON
// text, or "null" where the message has none that reads. One pass over the text, however deep it is.
std::string id_of_refused(std::string_view text) {
  std::size_t pos = 0;
  const auto skip_space = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
  };
  skip_space();
  if (pos >= text.size() || text[pos] != '{') return "null";
  ++pos;
  std::string id = "null";  // the last "id", as the reader takes the last of a repeated name
  for (;;) {
    skip_space();
    std::string key;
    if (!common::json::read_string(text, pos, key)) return id;
    skip_space();
    if (pos >= text.size() || text[pos] != ':') return id;
    ++pos;
    skip_space();
    const std::size_t end = common::json::value_end(text, pos);
    if (end <= pos) return id;
    if (key == "id")
      if (auto v = common::json::parse(text.substr(pos, end - pos))) id = common::json::dump(*v);
    pos = end;
    skip_space();
    if (pos >= text.size() || text[pos] != ',') return id;
    ++pos;
  }
}
}  // namespace

std::string response_frame(std::string_view id_json, bool ok, std::string_view body_json) {
  std::string out = R"({"type":"response","id":)";
  out += or_null(id_json);
  out += ok ? R"(,"ok":true,"data":)" : R"(,"ok":false,"error":)";
  out += or_null(body_json);
  return out + "}";
}

std::string event_frame(std::string_view name, std::string_view payload_json) {
  std::string msg = R"({"type":"event","event":)";
  common::json::write_string(msg, name);
  msg += R"(,"payload":)";
  msg += or_null(payload_json);
  return msg + "}";
}

std::string channel_frame(std::string_view channel_ref_json, std::string_view body_json) {
  std::string msg = R"({"type":"channel","channel":)";
  msg += or_null(channel_ref_json);
  msg += R"(,"message":)";
  msg += or_null(body_json);
  return msg + "}";
}

void handle_frame(const std::string& text, std::string_view window_label, const Handlers& handlers,
                  std::function<void(std::string frame)> send, const CallBound* bound) {
  auto channel = send;
  handle_frame(text, window_label, handlers, std::move(send), std::move(channel), bound);
}

void handle_frame(const std::string& text, std::string_view window_label, const Handlers& handlers,
                  std::function<void(std::string frame)> send, std::function<void(std::string frame)> send_channel,
                  const CallBound* bound, const FrameParts* parts,
                  std::function<void(std::string_view channel_ref, std::string_view message_lines)> send_channel_lines) {
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_object()) {
    // Answered as any other message that cannot be served, so that the page's call ends: under the id
    // the message gave, where it can be read.
    const std::string why = parsed ? std::string("it is not a JSON object") : "it is not JSON that can be read: " + parsed.error();
    common::log::warn(kFramesTarget, "[Transport] Refused a message: {}", why);
    return send(response_frame(id_of_refused(text), false, text_json("the message was refused: " + why)));
  }
  const common::json::Value& m = *parsed;
  const std::string id = m.find("id") ? common::json::dump(*m.find("id")) : std::string("null");
  const std::string type(m.string_or("type"));
  if (type == "commands") {
    send(response_frame(id, true, handlers.describe ? handlers.describe() : "[]"));
    return;
  }
  if (type == "help") {
    const auto* cmd = m.find("cmd");
    if (!cmd || !cmd->is_string()) return send(response_frame(id, false, text_json("help without a command name")));
    auto text = handlers.help ? handlers.help(cmd->as_string()) : std::nullopt;
    if (!text) return send(response_frame(id, false, text_json("no command named '" + cmd->as_string() + "'")));
    return send(response_frame(id, true, text_json(*text)));
  }
  if (type != "invoke") return send(response_frame(id, false, text_json("unknown message type")));
  const auto* cmd = m.find("cmd");
  if (!cmd || !cmd->is_string()) return send(response_frame(id, false, text_json("invocation without a command name")));
  const auto* args = m.find("args");
  if (args && !args->is_null() && !args->is_object())
    return send(response_frame(id, false, text_json("arguments must be a JSON object")));
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
  if (bound && bound->in_flight) {
    if (bound->in_flight->load() >= bound->max)
      return send(response_frame(
          id, false, text_json("too many calls in progress on this connection; wait for their answers")));
    in_flight = bound->in_flight;
    ++*in_flight;
  }
  InvokeRequest req;
  req.name = cmd->as_string();
  req.args = args && !args->is_null() ? *args : common::json::Value::object();
  req.window_label = std::string(window_label);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // An answer that comes in pieces goes out as its response frame in parts, one such answer at a time
  // per carrier: a later one waits for its turn before anything of it is made.
  std::shared_ptr<common::AnswerParts> in_parts;
  if (parts) {
    std::string head = response_frame(id, true, "");
    head.resize(head.size() - std::string_view("null}").size());  // {"type":"response","id":…,"ok":true,"data":
    in_parts = std::make_shared<common::AnswerParts>(
        std::move(head), "}",
        common::AnswerParts::Carrier{parts->begin, [part = parts->part](std::string_view text, bool last) {
                                       return part(std::string(text), last);
                                     }});
  }
  req.respond = [send, id, answered, in_flight, in_parts, abort = parts ? parts->abort : nullptr](bool ok, std::string body) {
    if (answered->exchange(true)) return;
    if (in_flight) --*in_flight;
    // A failure after parts of the answer's frame were sent cannot be said in it: the page sees its
    // connection end.
    if (in_parts && in_parts->begun()) {
      if (abort) abort();
      return;
    }
    // An answer that took its turn and came whole after all gives the turn back with it.
    if (in_parts && in_parts->has_turn()) {
      in_parts->instead(response_frame(id, ok, body));
      return;
    }
    send(response_frame(id, ok, body));
  };
  if (in_parts)
    req.respond_piece = [answered, in_flight, in_parts](std::string_view piece, bool last) {
      if (last ? answered->exchange(true) : answered->load()) return false;
      if (last && in_flight) --*in_flight;
      return in_parts->piece(piece, last);
    };
  req.channel = [send_channel = std::move(send_channel)](const std::string& channel_ref, std::string body) {
    send_channel(channel_frame(channel_ref, body));
  };
  req.channel_lines = std::move(send_channel_lines);
  if (handlers.on_invoke) handlers.on_invoke(std::move(req));
  else req.respond(false, text_json("no command handler"));
}

}  // namespace tavrin_app_lib::transport
