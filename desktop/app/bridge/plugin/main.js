'use strict';
// Tavrin Bridge: a Workflow Integration plugin that serves Resolve's scripting
// objects to the Tavrin application over a Unix socket, one JSON line per
// request and one per answer. Objects cross the socket as {"handle": id};
// events subscribed on a connection are written to it as {"event": name}.

const net = require('net');
const fs = require('fs');

const PLUGIN_ID = 'app.tavrin.bridge';
const BRIDGE_SOCKET = '/tmp/tavrin_bridge.sock';
const APP_SOCKET = '/tmp/tavrin_app.sock';

function isScriptObject(v) {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v);
  return proto !== null && proto !== Object.prototype;
}

function isHandleForm(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) &&
    Object.keys(v).length === 1 && typeof v.handle === 'string';
}

// Removes a socket file left by an earlier run, but only when it is a socket
// of this user: /tmp is shared.
function removeStaleSocket(path) {
  let st;
  try {
    st = fs.lstatSync(path);
  } catch (_) {
    return;
  }
  const uid = ownUid() ?? st.uid;
  if (!st.isSocket() || st.uid !== uid) {
    throw new Error(`refusing to replace ${path}: not a socket of this user`);
  }
  fs.unlinkSync(path);
}

function ownUid() {
  return typeof process.getuid === 'function' ? process.getuid() : null;
}

// The socket file this process bound, to remove it later only while it is still the same file
// (device, inode and change time: another instance may have bound the path since).
function recordSocket(path) {
  try {
    const st = fs.lstatSync(path, { bigint: true });
    return st.isSocket() ? { dev: st.dev, ino: st.ino, ctime: st.ctimeNs } : null;
  } catch (_) {
    return null;
  }
}

function removeOwnSocket(path, bound) {
  if (!bound) return false;
  let st;
  try {
    st = fs.lstatSync(path, { bigint: true });
  } catch (_) {
    return false;
  }
  if (!st.isSocket() || st.dev !== bound.dev || st.ino !== bound.ino || st.ctimeNs !== bound.ctime) return false;
  fs.unlinkSync(path);
  return true;
}

// The application's socket is trusted only when it is a socket of this user: /tmp is shared, and
// whoever binds the path first would otherwise answer for the application.
function checkAppSocket(path) {
  let st;
  try {
    st = fs.lstatSync(path);
  } catch (e) {
    throw new Error(`Tavrin App is not running (${e.code || e.message})`);
  }
  const uid = ownUid();
  if (!st.isSocket() || (uid !== null && st.uid !== uid)) {
    throw new Error(`refusing to use ${path}: not a socket of this user`);
  }
}

// Methods of Resolve's scripting objects are named in PascalCase and belong to the object's own
// classes: nothing inherited from Object or Function (toString, constructor, __proto__...) and no
// helper of the object's own ("_name") is ever called from the socket.
const SCRIPT_METHOD = /^[A-Z][A-Za-z0-9]*$/;
function scriptMethod(target, method) {
  if (typeof method !== 'string' || !SCRIPT_METHOD.test(method)) return null;
  if (target === null || (typeof target !== 'object' && typeof target !== 'function')) return null;
  for (let o = target; o !== null && o !== Object.prototype && o !== Function.prototype; o = Object.getPrototypeOf(o)) {
    if (Object.prototype.hasOwnProperty.call(o, method)) {
      const fn = target[method];
      return typeof fn === 'function' ? fn : null;
    }
  }
  return null;
}

// One JSON-RPC call to the application's own socket.
function callApp(method, params, appSocketPath) {
  return new Promise((resolve, reject) => {
    try {
      checkAppSocket(appSocketPath);
    } catch (e) {
      reject(e);
      return;
    }
    const sock = net.createConnection(appSocketPath);
    let buf = '';
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('Tavrin App did not answer')); }, 5000);
    sock.on('connect', () => {
      sock.write(JSON.stringify({ jsonrpc: '2.0', id: 1, method, params: params ?? null }) + '\n');
    });
    sock.on('data', (d) => {
      buf += d.toString('utf8');
      const nl = buf.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      sock.end();
      try {
        const msg = JSON.parse(buf.slice(0, nl));
        if (msg.error) reject(new Error(msg.error.message));
        else resolve(msg.result);
      } catch (e) {
        reject(e);
      }
    });
    sock.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

function start(options = {}) {
  const wi = options.workflowIntegration;
  const socketPath = options.socketPath || process.env.TAVRIN_BRIDGE_SOCKET || BRIDGE_SOCKET;
  const appSocketPath = options.appSocketPath || process.env.TAVRIN_APP_SOCKET || APP_SOCKET;
  const log = options.log || ((...a) => console.log('[TavrinBridge]', ...a));
  const onRequest = options.onRequest || (() => {});
  const replyFilter = options.replyFilter || ((line) => line);
  const onQuit = options.onQuit || (() => { if (wi && wi.CleanUp) wi.CleanUp(); process.exit(0); });

  if (!wi || !wi.Initialize(PLUGIN_ID)) throw new Error('Workflow Integration could not be initialised');
  const resolve = wi.GetResolve();

  const handles = new Map();
  let nextId = 1;
  const subscribers = new Map(); // event name -> Set of sockets
  const hostRegistered = new Set();

  const register = (obj) => {
    const id = String(nextId++);
    handles.set(id, obj);
    return id;
  };
  const toWire = (v) => {
    if (v === undefined || v === null) return null;
    if (isScriptObject(v)) return { handle: register(v) };
    if (Array.isArray(v)) return v.map(toWire);
    if (typeof v === 'object') {
      const out = {};
      for (const [k, x] of Object.entries(v)) out[k] = toWire(x);
      return out;
    }
    return v;
  };
  const fromWire = (v) => {
    if (isHandleForm(v)) {
      if (!handles.has(v.handle)) throw new Error(`Invalid handle: ${v.handle}`);
      return handles.get(v.handle);
    }
    if (Array.isArray(v)) return v.map(fromWire);
    if (v !== null && typeof v === 'object') {
      const out = {};
      for (const [k, x] of Object.entries(v)) out[k] = fromWire(x);
      return out;
    }
    return v;
  };

  const broadcast = (name) => {
    const line = JSON.stringify({ event: name }) + '\n';
    for (const sock of subscribers.get(name) || []) {
      if (!sock.destroyed) sock.write(line);
    }
  };

  const subscribe = (name, sock) => {
    if (!subscribers.has(name)) subscribers.set(name, new Set());
    subscribers.get(name).add(sock);
    if (!hostRegistered.has(name)) {
      wi.RegisterCallback(name, () => broadcast(name));
      hostRegistered.add(name);
    }
  };

  const unsubscribe = (name) => {
    subscribers.delete(name);
    if (hostRegistered.delete(name)) wi.DeregisterCallback(name);
  };

  let server;
  let bound = null;
  const connections = new Set();
  const stop = () => new Promise((res) => {
    for (const s of connections) s.destroy();
    server.close(() => res());
    // Only the socket this plugin bound: another instance may serve the path by now.
    try { removeOwnSocket(socketPath, bound); } catch (_) { /* gone already */ }
  });

  async function dispatch(path, params, sock) {
    switch (path) {
      case 'Handle.Release':
        return handles.delete(String(params[0]));
      case 'Module.CleanUp':
        handles.clear();
        return true;
      case 'Bridge.Quit':
        setImmediate(() => stop().then(onQuit));
        return true;
      case 'Bridge.AppPing':
        return callApp('app.ping', null, appSocketPath);
      case 'Bridge.AuthCheck':
        return callApp('auth.check', null, appSocketPath);
      case 'WorkflowIntegration.RegisterCallback':
        subscribe(String(params[0]), sock);
        return true;
      case 'WorkflowIntegration.DeregisterCallback':
        unsubscribe(String(params[0]));
        return true;
      default:
        break;
    }
    let target;
    let method;
    let args;
    if (path.startsWith('Resolve.')) {
      target = resolve;
      method = path.slice('Resolve.'.length);
      args = params.map(fromWire);
    } else {
      if (params.length === 0 || !isHandleForm(params[0])) throw new Error(`Missing object handle for ${path}`);
      target = fromWire(params[0]);
      method = path;
      args = params.slice(1).map(fromWire);
    }
    const fn = scriptMethod(target, method);
    if (fn === null) throw new Error(`Method not found: ${path}`);
    return toWire(await fn.apply(target, args));
  }

  async function serveLine(line, sock) {
    let req;
    try {
      req = JSON.parse(line);
    } catch (e) {
      return { error: `Invalid request: ${e.message}` };
    }
    if (req === null || typeof req !== 'object' || typeof req.path !== 'string') {
      return { error: 'Invalid request: missing path' };
    }
    const params = Array.isArray(req.params) ? req.params : [];
    onRequest(req, line);
    try {
      const result = await dispatch(req.path, params, sock);
      return { id: typeof req.id === 'number' ? req.id : 0, result: result === undefined ? null : result };
    } catch (e) {
      return { error: String(e && e.message !== undefined ? e.message : e) };
    }
  }

  removeStaleSocket(socketPath);
  server = net.createServer((sock) => {
    connections.add(sock);
    let buf = '';
    let chain = Promise.resolve();
    sock.setEncoding('utf8');
    sock.on('data', (chunk) => {
      buf += chunk;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        let path = '';
        try { path = JSON.parse(line).path || ''; } catch (_) { /* answered as invalid */ }
        chain = chain.then(async () => {
          const answer = await serveLine(line, sock);
          if (sock.destroyed) return;
          const out = replyFilter(JSON.stringify(answer) + '\n', path);
          if (out === null) sock.destroy();
          else sock.write(out);
        });
      }
    });
    sock.on('error', () => {});
    sock.on('close', () => {
      connections.delete(sock);
      for (const set of subscribers.values()) set.delete(sock);
    });
  });

  // The socket is bound under a name of this process and then renamed into place: it is 0600 before
  // anyone can reach it, and the runtime's own clean-up on close (which unlinks the name it bound)
  // never removes the path, which another instance may serve by then.
  const bindPath = `${socketPath}.${process.pid}.tmp`;
  removeStaleSocket(bindPath);
  return new Promise((res, rej) => {
    server.once('error', rej);
    const oldMask = process.umask(0o077);
    try {
      server.listen(bindPath, () => {
        try {
          fs.chmodSync(bindPath, 0o600);
          fs.renameSync(bindPath, socketPath);
        } catch (e) {
          server.close();
          rej(e);
          return;
        }
        bound = recordSocket(socketPath);
        log(`listening on ${socketPath}`);
        res({ server, stop, handles, socketPath });
      });
    } finally {
      process.umask(oldMask);
    }
  });
}

module.exports = { start, callApp, scriptMethod, PLUGIN_ID, BRIDGE_SOCKET, APP_SOCKET };

if (require.main === module) {
  // Inside Resolve's plugin host.
  const workflowIntegration = require('./WorkflowIntegration.node');
  start({ workflowIntegration }).catch((e) => {
    console.error('[TavrinBridge] failed to start:', e);
  });
}
