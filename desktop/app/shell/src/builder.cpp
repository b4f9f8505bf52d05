#include "tavrin/shell/builder.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tavrin_app_lib::shell {

namespace detail {
void duplicate_event(const std::string& name) {
  std::fprintf(stderr, "Another event with name %s is already registered!\n", name.c_str());
  std::abort();
}
}  // namespace detail

const std::vector<CommandDesc>& Builder::descriptions() {
  if (!described_) {
    for (const CommandEntry* e : commands.in_list_order()) descriptions_.push_back(e->describe(types));
    described_ = true;
  }
  return descriptions_;
}

std::string Builder::commands_json() {
  using common::json::Value;
  Value out = Value::array();
  for (const auto& d : descriptions()) {
    Value c = Value::object();
    c.set("name", d.name);
    c.set("asynchronous", d.asynchronous);
    c.set("needsSettings", d.needs_settings);
    Value args = Value::array();
    for (const auto& [name, type] : d.args) {
      Value a = Value::object();
      a.set("name", name);
      a.set("key", common::to_camel_case(name));
      a.set("type", common::typedesc::to_json(type));
      args.push(std::move(a));
    }
    c.set("args", std::move(args));
    c.set("result", d.result ? common::typedesc::to_json(*d.result) : Value());
    c.set("docs", d.docs);
    out.push(std::move(c));
  }
  return common::json::dump_pretty(out);
}

namespace {

bool is_result(const common::typedesc::TypeRef& t) {
  return t.kind == common::typedesc::TypeRef::Kind::Named && t.name == "std::result::Result";
}

std::string doc_comment(const std::string& docs, const char* indent) {
  if (docs.empty()) return {};
  std::string out = fmt::format("{}/**\n", indent);
  std::size_t start = 0;
  while (start <= docs.size()) {
    auto end = docs.find('\n', start);
    if (end == std::string::npos) end = docs.size();
    out += fmt::format("{} *{}\n", indent, docs.substr(start, end - start));
    start = end + 1;
  }
  return out + fmt::format("{} */\n", indent);
}

// The transport the bindings speak: the interface's WebSocket beside the page's capability path
// ("/s/<token>/ws"), or an address given to `configure`. Requests are {type, id, cmd, args}; the back
// end answers {type:"response", id, ok, data|error} and pushes {type:"event"} and {type:"channel"}.
constexpr const char* kTransport = R"ts(// Transport: invoke and listen over the interface's WebSocket.
type TavrinPending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
type TavrinMessage = {
  type?: string; id?: number; ok?: boolean; data?: unknown; error?: unknown;
  event?: string; payload?: unknown; channel?: unknown; message?: unknown;
};
let TAVRIN_ADDRESS: string | null = null;
let TAVRIN_SOCKET: Promise<WebSocket> | null = null;
let TAVRIN_NEXT_ID = 1;
let TAVRIN_NEXT_CHANNEL = 1;
const TAVRIN_PENDING = new Map<number, TavrinPending>();
const TAVRIN_CHANNELS = new Map<number, Channel<any>>();
const TAVRIN_LISTENERS = new Map<string, Set<(payload: any) => void>>();

/** Sets the WebSocket address ("ws://127.0.0.1:PORT/s/TOKEN/ws"); by default it is derived from the page's address. */
export function configure(address: string): void {
  TAVRIN_ADDRESS = address;
  TAVRIN_SOCKET = null;
}

function TAVRIN_DEFAULT_ADDRESS(): string {
  const loc = (globalThis as { location?: { protocol: string; host: string; pathname: string } }).location;
  if (!loc) throw new Error("no page address: call configure() with the interface's WebSocket address");
  const base = (loc.pathname.match(/^\/s\/[^/]+\//) || ["/"])[0];
  return `${loc.protocol === "https:" ? "wss" : "ws"}://${loc.host}${base}ws`;
}

function TAVRIN_ON_MESSAGE(event: MessageEvent): void {
  let m: TavrinMessage;
  try {
    m = JSON.parse(String(event.data)) as TavrinMessage;
  } catch {
    return;
  }
  if (m.type === "response" && typeof m.id === "number") {
    const p = TAVRIN_PENDING.get(m.id);
    if (!p) return;
    TAVRIN_PENDING.delete(m.id);
    if (m.ok) p.resolve(m.data);
    else p.reject(m.error);
  } else if (m.type === "event" && typeof m.event === "string") {
    for (const cb of TAVRIN_LISTENERS.get(m.event) ?? []) cb(m.payload);
  } else if (m.type === "channel" && typeof m.channel === "number") {
    TAVRIN_CHANNELS.get(m.channel)?.onmessage(m.message);
  }
}

function TAVRIN_CONNECT(): Promise<WebSocket> {
  if (TAVRIN_SOCKET) return TAVRIN_SOCKET;
  const attempt = new Promise<WebSocket>((resolve, reject) => {
    const socket = new WebSocket(TAVRIN_ADDRESS ?? TAVRIN_DEFAULT_ADDRESS());
    socket.addEventListener("open", () => resolve(socket));
    socket.addEventListener("message", TAVRIN_ON_MESSAGE);
    socket.addEventListener("close", () => {
      TAVRIN_SOCKET = null;
      for (const p of TAVRIN_PENDING.values()) p.reject({ kind: "transport", message: "connection closed" });
      TAVRIN_PENDING.clear();
      reject(new Error("the interface's WebSocket closed"));
    });
  });
  TAVRIN_SOCKET = attempt;
  attempt.catch(() => {
    if (TAVRIN_SOCKET === attempt) TAVRIN_SOCKET = null;
  });
  return attempt;
}

async function TAVRIN_INVOKE<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const socket = await TAVRIN_CONNECT();
  return new Promise<T>((resolve, reject) => {
    const id = TAVRIN_NEXT_ID++;
    TAVRIN_PENDING.set(id, { resolve: (v) => resolve(v as T), reject });
    socket.send(JSON.stringify({ type: "invoke", id, cmd, args }));
  });
}

/** A progress channel bound to one call: the back end's messages arrive in `onmessage`. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = TAVRIN_NEXT_CHANNEL++;
    this.onmessage = onmessage;
    TAVRIN_CHANNELS.set(this.id, this);
  }
  toJSON(): number {
    return this.id;
  }
}

async function TAVRIN_LISTEN<T>(event: string, cb: (payload: T) => void): Promise<() => void> {
  await TAVRIN_CONNECT();
  let set = TAVRIN_LISTENERS.get(event);
  if (!set) TAVRIN_LISTENERS.set(event, (set = new Set()));
  const entry = cb as (payload: unknown) => void;
  set.add(entry);
  return () => {
    set?.delete(entry);
  };
}

async function TAVRIN_ONCE<T>(event: string, cb: (payload: T) => void): Promise<() => void> {
  const stop = await TAVRIN_LISTEN<T>(event, (payload) => {
    stop();
    cb(payload);
  });
  return stop;
}

/** Events come from the back end; the interface's socket takes none from the page. */
async function TAVRIN_EMIT<T>(event: string, payload: T): Promise<void> {
  throw new Error(`events are emitted by the back end, not the page (${event}: ${JSON.stringify(payload)})`);
}

)ts";

}  // namespace

std::string Builder::bindings_typescript() {
  const auto& descs = descriptions();
  std::string out;
  out += "// Generated by `tavrin bindings`. Do not edit.\n\n";
  out += kTransport;
  out += "export const commands = {\n";
  for (const auto& d : descs) {
    std::string params, args;
    for (const auto& [name, type] : d.args) {
      std::string key = common::to_camel_case(name);
      if (!params.empty()) {
        params += ", ";
        args += ", ";
      }
      params += fmt::format("{}: {}", key, common::typedesc::to_typescript(type, types));
      args += key;
    }
    auto call_as = [&](const std::string& type) {
      return d.args.empty() ? fmt::format("TAVRIN_INVOKE<{}>(\"{}\")", type, d.name)
                            : fmt::format("TAVRIN_INVOKE<{}>(\"{}\", {{ {} }})", type, d.name, args);
    };
    std::string fn = common::to_camel_case(d.name);
    out += doc_comment(d.docs, "  ");
    if (d.result && is_result(*d.result)) {
      auto ok = common::typedesc::to_typescript(d.result->args.at(0), types);
      auto err = common::typedesc::to_typescript(d.result->args.at(1), types);
      const std::string call = call_as(ok);
      out += fmt::format("  async {}({}): Promise<Result<{}, {}>> {{\n", fn, params, ok, err);
      out += fmt::format("    try {{\n      return {{ status: \"ok\", data: await {} }};\n", call);
      out += "    } catch (e) {\n      if (e instanceof Error) throw e;\n      else return { status: \"error\", error: e as any };\n    }\n  },\n";
    } else {
      auto ret = d.result ? common::typedesc::to_typescript(*d.result, types) : std::string("void");
      const std::string call = call_as(ret);
      out += fmt::format("  async {}({}): Promise<{}> {{\n    return await {};\n  }},\n", fn, params, ret, call);
    }
  }
  out += "};\n\n";

  out += "export const events = {\n";
  for (const auto& [name, ev] : events_) {
    auto payload = common::typedesc::to_typescript(ev.payload, types);
    out += fmt::format("  {}: {{\n", ev.binding);
    out += fmt::format("    listen: (cb: (e: {}) => void) => TAVRIN_LISTEN(\"{}\", cb),\n", payload, name);
    out += fmt::format("    once: (cb: (e: {}) => void) => TAVRIN_ONCE(\"{}\", cb),\n", payload, name);
    out += fmt::format("    emit: (payload: {}) => TAVRIN_EMIT(\"{}\", payload),\n", payload, name);
    out += "  },\n";
  }
  out += "};\n\n";

  out += "export type Result<T, E> = { status: \"ok\"; data: T } | { status: \"error\"; error: E };\n";
  for (const auto& t : types.entries()) {
    if (t->identity == "std::result::Result" || t->identity == "tavrin_app_lib::shell::Channel") continue;
    out += common::typedesc::typescript_definition(*t, types);
  }
  return out;
}

}  // namespace tavrin_app_lib::shell
