'use strict';
// Runs the real Bridge plugin (desktop/app/bridge/plugin/main.js) under
// Node.js against the in-memory Resolve, on the socket given by --socket.
// A control socket at "<socket>.ctl" takes one JSON command per line:
//   {"cmd":"fault","name":"slow"|"hang"|"notSupported"|"close"|"garbage","on":true}
//                                                   ("hang": no answer until the fault goes off)
//   {"cmd":"script","path":"GetName","reply":<json>,"times":1}
//   {"cmd":"script","path":"GetName","raw":"24.0"}   -> the answer's result is exactly this text
//   {"cmd":"rawRequests","path":"SetRenderSettings"} -> request lines as sent
//   {"cmd":"requests","path":"Handle.Release"}   -> params of each request seen
//   {"cmd":"count","path":"Handle.Release"}      -> number of requests seen
//   {"cmd":"fire","event":"ResolveQuit"}         -> the host fires an event
//   {"cmd":"fill","items":5000}                  -> items appended to the current timeline
//   {"cmd":"handles"}                            -> number of live handles in the plugin
//   {"cmd":"set","key":"version"|"page"|"slowMs"|"renderStepMs","value":...}
//   {"cmd":"closeProject"}                       -> no project open
//   {"cmd":"script","path":"SaveProject","error":"disk full"} -> the next call fails with that text
//   {"cmd":"set","key":"statusLang","value":"zh"}   -> JobStatus texts in Chinese ("完成", "已取消")
//   {"cmd":"set","key":"renderOutcome","value":"cancel"|"fail"|"complete"}
// The live scenes (current project, current timeline):
//   {"cmd":"timelineSetting","key":"timelineFrameRate","value":"23.976"} ("projectSetting" likewise)
//   {"cmd":"timecode","value":"01:00:04:04"}    -> the playhead
//   {"cmd":"addTracks","type":"audio","count":16}
//   {"cmd":"placeItem","type":"video","track":3,"start":86400,"end":86500,"srcStart":0,
//    "name":"Title","props":{...}|null}          -> props null: an item without media (a title)
//    ("textPlus":"Old" gives the item a Text+ composition showing that text)
//   {"cmd":"trackItems","type":"subtitle","track":1} -> [{name,start,end,color,text,font,style,rgb}]
//   {"cmd":"set","key":"templateFps","value":"50"} -> frame rate of the imported Text+ template clip
//   {"cmd":"trackStates","type":"audio"}         -> enabled flags, track 1 first
//   {"cmd":"addFolder","path":["Shots"]}         -> media-pool folders below the root
//   {"cmd":"mediaPool"}                          -> the pool as {name, clips, children}
//   {"cmd":"addRenderJob"}                       -> a job from the current settings; its id
//   {"cmd":"renderSettings"}                     -> the settings SetRenderSettings left
//   {"cmd":"methodFault","path":"AddVersion","mode":"error"|"false"|"null"|null,"skip":0}
//                                                   -> the method fails or answers false/null (after
//                                                      `skip` good answers) until mode is null
//   {"cmd":"setting","name":"colorSpaceInput","value":"Rec.709"|100|{"fail":true}|null}
//                                                   -> a setting of the current project (null: unset)
//   {"cmd":"history"}                            -> grade resets with the version they hit
//   {"cmd":"order"}                              -> every request path, in arrival order
//   {"cmd":"clip"}                               -> versions of the clip under the playhead
//   {"cmd":"stills"}                             -> number of stills in the current album
//   {"cmd":"set","key":"frameStill","value":"/x.jpg"} -> ExportCurrentFrameAsStill copies that picture
//                                                   (without it: a JPEG made by ffmpeg, "frameSize" [w, h])
//   {"cmd":"set","key":"importUnique","value":true} -> ImportMedia gives one clip per distinct path
//   {"cmd":"set","key":"appendWithAudio","value":true} -> AppendToTimeline adds an audio item per clip
//   {"cmd":"switchTimeline","afterStills":2,"to":"Timeline 1"} -> the current timeline becomes that
//                                                   one right after the 2nd further exported still
//   {"cmd":"addTimeline","name":"Edit B","current":true} -> a further (empty) timeline of the project
//   {"cmd":"timelines"}                          -> {names, current}
//   {"cmd":"exportedStills"}                     -> number of frames exported at the playhead
// It prints "READY" once both sockets listen.

const net = require('net');
const fs = require('fs');
const path = require('path');
const { createWorkflowIntegration } = require('./fake-resolve');

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const socketPath = arg('--socket', process.env.TAVRIN_BRIDGE_SOCKET || '/tmp/tavrin_bridge.sock');
const pluginPath = arg('--plugin', path.resolve(__dirname, '../../desktop/app/bridge/plugin/main.js'));
const appSocketPath = arg('--app-socket', undefined);
const quiet = process.argv.includes('--quiet');

const plugin = require(pluginPath);
const wi = createWorkflowIntegration();
const world = wi.world;
const transportFaults = { close: false, garbage: false };
const seen = new Map(); // path -> list of params
const seenRaw = new Map(); // path -> list of request lines
const rawScripts = new Map(); // path -> queue of result texts
const order = []; // request paths in arrival order

async function main() {
  const bridge = await plugin.start({
    workflowIntegration: wi,
    socketPath,
    appSocketPath,
    log: quiet ? () => {} : (...a) => console.error('[fake-bridge]', ...a),
    onRequest: (req, line) => {
      order.push(req.path);
      if (!seen.has(req.path)) seen.set(req.path, []);
      seen.get(req.path).push(req.params);
      if (!seenRaw.has(req.path)) seenRaw.set(req.path, []);
      seenRaw.get(req.path).push(line);
    },
    replyFilter: (line, path) => {
      const raw = rawScripts.get(path);
      if (raw && raw.length > 0) {
        const text = raw.shift();
        if (raw.length === 0) rawScripts.delete(path);
        return `{"id":1,"result":${text}}\n`;
      }
      if (transportFaults.close) return null;
      if (transportFaults.garbage) return 'this is not json\n';
      return line;
    },
    onQuit: () => process.exit(0),
  });

  const control = (c) => {
    switch (c.cmd) {
      case 'fault':
        if (c.name in transportFaults) transportFaults[c.name] = !!c.on;
        else world.faults[c.name] = !!c.on;
        if (c.name === 'hang' && !c.on) world.hung.splice(0).forEach((release) => release());
        return true;
      case 'script': {
        if (typeof c.raw === 'string') {
          const q = rawScripts.get(c.path) || [];
          for (let i = 0; i < (c.times ?? 1); i++) q.push(c.raw);
          rawScripts.set(c.path, q);
          return true;
        }
        const method = c.path.replace(/^Resolve\./, '');
        const q = world.scripted.get(method) || [];
        const reply = typeof c.error === 'string' ? { __throw: c.error } : c.reply;
        for (let i = 0; i < (c.times ?? 1); i++) q.push(reply);
        world.scripted.set(method, q);
        return true;
      }
      case 'rawRequests': return seenRaw.get(c.path) || [];
      case 'requests': return seen.get(c.path) || [];
      case 'count': return (seen.get(c.path) || []).length;
      case 'fire': world.fire(c.event); return true;
      case 'fill': {
        const tl = world.projectManager._current._currentTimeline;
        return tl._fill(c.items);
      }
      case 'handles': return bridge.handles.size;
      case 'set': world[c.key] = c.value; return true;
      case 'closeProject': world.projectManager._closeAll(); return true;
      case 'methodFault':
        if (c.mode === null || c.mode === undefined) world.methodFaults.delete(c.path.replace(/^Resolve\./, ''));
        else world.methodFaults.set(c.path.replace(/^Resolve\./, ''), { mode: c.mode, skip: c.skip ?? 0 });
        return true;
      case 'setting': {
        const p = world.projectManager._current;
        if (c.value === null || c.value === undefined) delete p._settings[c.name];
        else p._settings[c.name] = c.value;
        return true;
      }
      case 'history': return world.history;
      case 'order': return order;
      case 'clip': {
        const tl = world.projectManager._current && world.projectManager._current._currentTimeline;
        const item = tl && (tl._tracks.video[0] || [])[0];
        return item ? { current: item._versionName(), versions: item._versions.map((v) => v.versionName) } : null;
      }
      case 'stills': {
        const p = world.projectManager._current;
        return p ? p._gallery._album._stills.length : 0;
      }
      default: {
        const done = liveControl(c);
        if (done !== undefined) return done;
        throw new Error(`unknown command ${c.cmd}`);
      }
    }
  };

  // Scenes of the live Resolve commands.
  const liveControl = (c) => {
    const project = world.projectManager._current;
    const tl = project && project._currentTimeline;
    switch (c.cmd) {
      case 'timelineSetting': tl._settings[c.key] = c.value; return true;
      case 'projectSetting': project._settings[c.key] = c.value; return true;
      case 'timecode': tl._timecode = c.value; return true;
      case 'addTracks': for (let i = 0; i < c.count; i++) tl.AddTrack(c.type); return tl.GetTrackCount(c.type);
      case 'placeItem': {
        while (tl._tracks[c.type].length < c.track) tl.AddTrack(c.type);
        const clip = c.props === null ? null : new wi.classes.MediaPoolItem(world, c.name ?? 'clip', c.props ?? {});
        const item = new wi.classes.TimelineItem(world, clip, c.type, c.track, c.start, c.end, c.srcStart ?? 0,
          (c.srcStart ?? 0) + (c.end - c.start));
        if (clip === null && c.name) item._name = c.name;
        if (typeof c.textPlus === 'string') item._giveTextPlus(c.textPlus);
        tl._tracks[c.type][c.track - 1].push(item);
        return true;
      }
      // The items of one track in order: name, frames, clip colour and the Text+ inputs.
      case 'trackItems': return ((tl._tracks[c.type] || [])[c.track - 1] || []).map((it) => {
        const tool = it._comps && it._comps[0] && it._comps[0].FindToolByID('TextPlus');
        const input = (n) => (tool ? tool.GetInput(n) : null);
        return { name: it.GetName(), start: it._start, end: it._end, color: it._color, text: input('StyledText'),
          font: input('Font'), style: input('Style'), rgb: [input('Red1'), input('Green1'), input('Blue1')] };
      });
      case 'trackStates': return tl._enabled[c.type].slice();
      case 'switchTimeline': world.timelineSwitch = { afterStills: c.afterStills ?? 1, to: c.to }; return true;
      case 'addTimeline': {
        const made = project._mediaPool.CreateEmptyTimeline(c.name);
        if (!made) throw new Error(`cannot create timeline ${c.name}`);
        if (!c.current) project._currentTimeline = tl;
        return true;
      }
      case 'timelines': return { names: project._timelines.map((t) => t._name),
        current: project._currentTimeline ? project._currentTimeline._name : null };
      case 'exportedStills': return world.exportedStills;
      case 'addFolder': {
        let f = project._mediaPool._root;
        for (const name of c.path) {
          f = f._folders.find((x) => x._name === name) || project._mediaPool.AddSubFolder(f, name);
        }
        return true;
      }
      case 'mediaPool': {
        const dump = (f) => ({ name: f._name, clips: f._clips.map((x) => x._props['File Path']),
          children: f._folders.map(dump) });
        return dump(project._mediaPool._root);
      }
      case 'addRenderJob': return project.AddRenderJob();
      case 'renderSettings': return project.GetRenderSettings();
      // A clip with the given properties in a media-pool folder (the root, or the folder path given).
      case 'addClip': {
        let f = project._mediaPool._root;
        for (const name of c.path || []) {
          f = f._folders.find((x) => x._name === name) || project._mediaPool.AddSubFolder(f, name);
        }
        f._clips.push(new wi.classes.MediaPoolItem(world, c.name ?? 'clip', c.props ?? {}));
        return f._clips.length;
      }
      // The clip properties of every media-pool clip, depth first.
      case 'clipProps': {
        const out = [];
        const walk = (f) => { f._clips.forEach((x) => out.push({ ...x._props })); f._folders.forEach(walk); };
        walk(project._mediaPool._root);
        return out;
      }
      // The Fusion compositions of the item under the playhead (or of every video item with `all`).
      case 'fusion': {
        const items = c.all ? tl._tracks.video.flat() : [tl.GetCurrentVideoItem()].filter(Boolean);
        return items.map((it) => ({ name: it.GetName(), comps: (it._comps || []).map((x) => x._dump()) }));
      }
      default: return undefined;
    }
  };

  const ctlPath = `${socketPath}.ctl`;
  try { fs.unlinkSync(ctlPath); } catch (_) { /* none */ }
  const ctl = net.createServer((sock) => {
    let buf = '';
    sock.setEncoding('utf8');
    sock.on('data', (d) => {
      buf += d;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        let out;
        try {
          out = { ok: true, value: control(JSON.parse(line)) ?? null };
        } catch (e) {
          out = { ok: false, error: String(e.message) };
        }
        sock.write(JSON.stringify(out) + '\n');
      }
    });
    sock.on('error', () => {});
  });
  ctl.listen(ctlPath, () => {
    fs.chmodSync(ctlPath, 0o600);
    process.stdout.write('READY\n');
  });

  const shutdown = () => {
    try { fs.unlinkSync(ctlPath); } catch (_) { /* gone */ }
    bridge.stop().then(() => process.exit(0));
  };
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
  // The test that started us went away: do not linger.
  process.stdin.on('end', shutdown);
  process.stdin.resume();
}

main().catch((e) => {
  console.error('[fake-bridge] failed:', e);
  process.exit(1);
});
