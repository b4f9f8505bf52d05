// Tavrin's plain interface: lists the back end's commands, invokes one with JSON
// arguments and shows answers, events and channel messages. No framework, no network
// beyond the application's own channel: the window's ipc bridge where the page is shown in the
// application's window, else its WebSocket.
const $ = (id) => document.getElementById(id);
let socket;
let nextId = 1;
const pending = new Map();
let descriptions = [];
let nextChannel = 1;

function setStatus(text, ok) {
  const s = $("status");
  s.textContent = text;
  s.className = ok ? "ok" : "bad";
}

function log(kind, name, payload) {
  const li = document.createElement("li");
  li.dataset.kind = kind;
  // Times in the log's own language (the interface's), not the browser's.
  const time = new Date().toLocaleTimeString($("log").lang || undefined);
  li.textContent = `${time} ${kind} ${name}: ${JSON.stringify(payload)}`;
  $("log").prepend(li);
}

function send(message) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    socket.send(JSON.stringify({ ...message, id }));
  });
}

function commandName(d) {
  return typeof d === "string" ? d : d.name || d.command || "";
}

function renderCommands() {
  const filter = $("filter").value.trim().toLowerCase();
  const list = $("commands");
  list.replaceChildren();
  for (const d of descriptions) {
    const name = commandName(d);
    if (filter && !name.toLowerCase().includes(filter)) continue;
    const li = document.createElement("li");
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = name;
    b.dataset.cmd = name;
    b.addEventListener("click", () => selectCommand(d, b));
    li.append(b);
    list.append(li);
  }
}

// Builds an argument template from a description's parameters, whatever their shape.
function template(d) {
  const params = (d && (d.args || d.params || d.parameters)) || [];
  const args = {};
  for (const p of params) {
    const key = typeof p === "string" ? p : p.key || p.name;
    if (!key) continue;
    const channel = typeof p === "object" && /channel/i.test(JSON.stringify(p.type || p.kind || ""));
    // A channel argument may be any value; a number names it in the messages that follow.
    args[key] = channel ? nextChannel++ : null;
  }
  return args;
}

// The command's readable help (as `tavrin help NAME` prints it), beside its raw description.
async function showHelp(name) {
  const help = $("help");
  help.textContent = "";
  help.dataset.cmd = name;
  if (!name) return;
  let text;
  try {
    text = await send({ type: "help", cmd: name });
  } catch (error) {
    text = typeof error === "string" ? error : JSON.stringify(error);
  }
  // An answer for a command chosen before the current one is dropped.
  if (help.dataset.cmd === name) help.textContent = String(text);
}

function selectCommand(d, button) {
  for (const b of document.querySelectorAll("#commands button.selected")) b.classList.remove("selected");
  button.classList.add("selected");
  $("cmd").value = commandName(d);
  $("description").textContent = typeof d === "string" ? "" : JSON.stringify(d, null, 2);
  $("args").value = JSON.stringify(template(d), null, 2);
  showHelp(commandName(d));
}

async function invoke(event) {
  event.preventDefault();
  const answer = $("answer");
  let args;
  try {
    args = JSON.parse($("args").value || "{}");
  } catch (e) {
    answer.className = "error";
    answer.textContent = `arguments are not JSON: ${e.message}`;
    return;
  }
  answer.className = "";
  answer.textContent = "…";
  try {
    const data = await send({ type: "invoke", cmd: $("cmd").value.trim(), args });
    answer.dataset.state = "ok";
    answer.textContent = JSON.stringify(data, null, 2);
  } catch (error) {
    answer.className = "error";
    answer.dataset.state = "error";
    answer.textContent = JSON.stringify(error, null, 2);
  }
  answer.focus();
}

// Enter in the filter picks the command of exactly that name, else the first command shown, or takes
// the typed name as it is (an operation of the shell, "plugin:…", is not in the list); the arguments
// are next.
function pickFromFilter(event) {
  if (event.key !== "Enter") return;
  event.preventDefault();
  const typed = $("filter").value.trim();
  const shown = [...document.querySelectorAll("#commands button")];
  const pick = shown.find((b) => b.dataset.cmd === typed) ||
    shown.find((b) => b.dataset.cmd.toLowerCase() === typed.toLowerCase()) || shown[0];
  if (pick && typed) pick.click();
  else if (typed) {
    $("cmd").value = typed;
    $("description").textContent = "";
    showHelp("");
    $("args").value = "{}";
  } else return;
  $("args").focus();
  $("args").select();
}

// Escape anywhere goes back to the filter, its text selected.
function backToFilter(event) {
  if (event.key !== "Escape") return;
  $("filter").focus();
  $("filter").select();
}

// Ctrl+Enter in the arguments invokes.
function invokeFromArgs(event) {
  if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
    event.preventDefault();
    $("invoke").click();
  }
}

function onMessage(event) {
  let m;
  try {
    m = JSON.parse(event.data);
  } catch {
    return;
  }
  if (m.type === "response") {
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    m.ok ? p.resolve(m.data) : p.reject(m.error);
  } else if (m.type === "event") {
    log("event", m.event, m.payload);
  } else if (m.type === "channel") {
    log("channel", String(m.channel), m.message);
  }
}

// "#run=<command>" selects and invokes a command once the list is shown.
function runFromHash() {
  const params = new URLSearchParams(location.hash.slice(1));
  const name = params.get("run");
  if (!name) return;
  const button = document.querySelector(`#commands button[data-cmd="${CSS.escape(name)}"]`);
  if (!button) return;
  button.click();
  if (params.has("args")) $("args").value = params.get("args");
  $("invoke").click();
}

// The window's ipc bridge, or a WebSocket beside the page's capability path, behind one shape.
function openChannel() {
  const ipc = window.__TAVRIN_IPC__;
  if (ipc) {
    const channel = new EventTarget();
    channel.send = (text) => ipc.send(text);
    ipc.listen((text) => channel.dispatchEvent(new MessageEvent("message", { data: text })));
    setTimeout(() => channel.dispatchEvent(new Event("open")));
    return channel;
  }
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  // The page is served under its capability path ("/s/<token>/"); the socket lives beside it.
  const base = (location.pathname.match(/^\/s\/[^/]+\//) || ["/"])[0];
  return new WebSocket(`${scheme}://${location.host}${base}ws`);
}

function connect() {
  socket = openChannel();
  socket.addEventListener("open", async () => {
    setStatus("connected", true);
    try {
      descriptions = await send({ type: "commands" });
      if (!Array.isArray(descriptions)) descriptions = descriptions.commands || [];
    } catch (e) {
      log("error", "commands", e);
    }
    renderCommands();
    runFromHash();
  });
  socket.addEventListener("message", onMessage);
  socket.addEventListener("close", () => {
    setStatus("disconnected", false);
    for (const p of pending.values()) p.reject({ kind: "transport", message: "connection closed" });
    pending.clear();
  });
}

$("filter").addEventListener("input", renderCommands);
$("filter").addEventListener("keydown", pickFromFilter);
$("args").addEventListener("keydown", invokeFromArgs);
document.addEventListener("keydown", backToFilter);
$("invoke-form").addEventListener("submit", invoke);
$("clear-log").addEventListener("click", () => $("log").replaceChildren());
connect();
