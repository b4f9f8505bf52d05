'use strict';
// An in-memory DaVinci Resolve that stands in for the plugin host's scripting
// module: projects, pages, timelines with tracks and items, media-pool folders
// and clips, a render queue whose renderer advances and fires RenderStart and
// RenderStop, a gallery, and fault switches.

class World {
  constructor() {
    this.version = '20.3.1.6';
    this.page = 'edit';
    this.faults = { slow: false, hang: false, notSupported: false };
    this.hung = []; // answers held back while "hang" is on, released when it goes off
    this.slowMs = 12000;
    this.scripted = new Map(); // method name -> queue of raw replies
    this.callbacks = new Map(); // event name -> host callback
    this.renderStepMs = 50;
    this.statusLang = 'en'; // "en" or "zh": the language of JobStatus texts
    this.renderOutcome = 'complete'; // "complete", "cancel" or "fail": how the next renders end
    // Grade capture: per-method faults ("error", "false" or "null", after `skip` good answers), what
    // happened to colour versions, and the size of exported stills.
    this.methodFaults = new Map(); // method name -> { mode, skip }
    this.history = [];
    this.stillSize = [3840, 2160];
    // Frames exported at the playhead: their size, the pictures made so far, how many were exported,
    // and a pending switch of the current timeline ({afterStills, to}) that the user makes mid-batch.
    this.frameSize = [640, 360];
    this.frameJpegs = new Map();
    this.exportedStills = 0;
    this.timelineSwitch = null;
    // Media-pool quirks of the real Resolve: one clip per distinct path in one import
    // (`importUnique`), and an audio item beside the video item of each appended clip (`appendWithAudio`).
    this.importUnique = false;
    this.appendWithAudio = false;
    this.projectManager = new ProjectManager(this);
  }
  fire(name) {
    const cb = this.callbacks.get(name);
    if (cb) cb();
  }
}

// Every scripting object goes through this wrapper: it applies the fault
// switches and answers scripted replies in place of the real method.
function scriptObject(world, obj) {
  return new Proxy(obj, {
    get(target, prop, receiver) {
      const value = Reflect.get(target, prop, receiver);
      if (typeof prop !== 'string' || prop.startsWith('_') || typeof value !== 'function' && !world.scripted.has(prop)) {
        return value;
      }
      return (...args) => {
        const queue = world.scripted.get(prop);
        let run;
        const mf = world.methodFaults.get(prop);
        if (mf && mf.skip > 0) mf.skip -= 1;
        else if (mf) {
          run = () => {
            if (mf.mode === 'error') throw new Error(`${prop} failed`);
            return mf.mode === 'false' ? false : null;
          };
        }
        if (run) { /* the fault answers */ } else if (queue && queue.length > 0) {
          const reply = queue.shift();
          if (queue.length === 0) world.scripted.delete(prop);
          run = () => {
            if (reply && typeof reply === 'object' && typeof reply.__throw === 'string') throw new Error(reply.__throw);
            return reply;
          };
        } else {
          run = () => value.apply(target, args);
        }
        if (world.faults.notSupported) throw new Error(`${prop}: Not supported on current page`);
        if (world.faults.hang) return new Promise((res) => world.hung.push(() => res(run())));
        if (world.faults.slow) return new Promise((res) => setTimeout(() => res(run()), world.slowMs));
        return run();
      };
    },
  });
}

const STATUS_TEXTS = {
  en: { ready: 'Ready', rendering: 'Rendering', complete: 'Complete', cancelled: 'Cancelled', failed: 'Failed' },
  zh: { ready: '就绪', rendering: '渲染中', complete: '完成', cancelled: '已取消', failed: '失败' },
};
const statusText = (world, key) => (STATUS_TEXTS[world.statusLang] || STATUS_TEXTS.en)[key];

// An audio-only job leaves a real WAV file (half a second of a tone, made by sox) where Resolve would.
function writeRenderOutput(job) {
  if (!job._audioOnly) return true;
  try {
    require('child_process').execFileSync('sox', ['-n', '-r', '48000', '-b', '16', '-c', '2',
      require('path').join(job.TargetDir, job.OutputFilename), 'synth', '0.5', 'sine', '440'], { stdio: 'ignore' });
    return true;
  } catch (_) {
    return false;
  }
}

// The cues of an SRT file: times in milliseconds and the text lines joined by a line feed.
function readSrt(path) {
  let text;
  try { text = require('fs').readFileSync(path, 'utf8'); } catch (_) { return []; }
  const ms = (h, m, s, f) => ((Number(h) * 60 + Number(m)) * 60 + Number(s)) * 1000 + Number(f);
  const cues = [];
  for (const block of text.replace(/\r/g, '').split(/\n\n+/)) {
    const lines = block.split('\n').filter((l) => l.length > 0);
    const t = lines.length >= 2 && /^(\d+):(\d\d):(\d\d),(\d{3}) --> (\d+):(\d\d):(\d\d),(\d{3})$/.exec(lines[1]);
    if (!t) continue;
    cues.push({ startMs: ms(t[1], t[2], t[3], t[4]), endMs: ms(t[5], t[6], t[7], t[8]), text: lines.slice(2).join('\n') });
  }
  return cues;
}

// The JPEG that ExportCurrentFrameAsStill writes when no picture is set: made by ffmpeg once per size.
function frameJpeg(world) {
  const [w, h] = world.frameSize;
  const key = `${w}x${h}`;
  if (!world.frameJpegs.has(key)) {
    const fs = require('fs');
    const os = require('os');
    const dir = fs.mkdtempSync(require('path').join(os.tmpdir(), 'fake-resolve-frame-'));
    const file = require('path').join(dir, `frame_${key}.jpg`);
    require('child_process').execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
      `testsrc2=s=${key}`, '-frames:v', '1', file]);
    process.on('exit', () => { try { fs.rmSync(dir, { recursive: true, force: true }); } catch (_) { /* gone */ } });
    world.frameJpegs.set(key, file);
  }
  return world.frameJpegs.get(key);
}

class Resolve {
  constructor(world) { this._w = world; }
  GetProjectManager() { return this._w.projectManager; }
  GetCurrentPage() { return this._w.page; }
  OpenPage(name) {
    if (!['media', 'cut', 'edit', 'fusion', 'color', 'fairlight', 'deliver'].includes(name)) return false;
    this._w.page = name;
    return true;
  }
  GetVersionString() { return this._w.version; }
  GetProductName() { return 'DaVinci Resolve Studio'; }
}

class ProjectManager {
  constructor(world) {
    this._w = world;
    this._projects = new Map();
    const p = new Project(world, 'Demo Project');
    this._projects.set(p._name, p);
    this._current = p;
    return scriptObject(world, this);
  }
  GetCurrentProject() { return this._current; }
  LoadProject(name) {
    const p = this._projects.get(name);
    if (!p) return null;
    this._current = p;
    return p;
  }
  CreateProject(name) {
    if (this._projects.has(name)) return null;
    const p = new Project(this._w, name);
    this._projects.set(name, p);
    this._current = p;
    return p;
  }
  SaveProject() { return this._current !== null; }
  CloseProject(p) {
    if (this._current === p) this._current = null;
    return true;
  }
  _closeAll() { this._current = null; }
}

let uid = 0;
const nextUid = (prefix) => `${prefix}-${(++uid).toString(16).padStart(8, '0')}`;

class Project {
  constructor(world, name) {
    this._w = world;
    this._name = name;
    this._id = nextUid('proj');
    this._settings = {
      timelineFrameRate: 24, timelineResolutionWidth: '1920', timelineResolutionHeight: '1080',
      colorScienceMode: 'davinciYRGBColorManagedv2', colorSpaceTimeline: 'Rec.709 Gamma 2.4',
    };
    this._mediaPool = new MediaPool(world, this);
    this._timelines = [];
    this._currentTimeline = null;
    this._gallery = new Gallery(world);
    this._renderSettings = {};
    this._jobs = [];
    this._rendering = null;
    const self = scriptObject(world, this);
    const tl = this._mediaPool.CreateEmptyTimeline('Timeline 1');
    tl._addDemoItems(3);
    return self;
  }
  GetName() { return this._name; }
  GetUniqueId() { return this._id; }
  GetSetting(name) {
    const v = this._settings[name];
    if (v !== null && typeof v === 'object' && v.fail) throw new Error(`GetSetting ${name} failed`);
    return name === undefined ? { ...this._settings } : (v ?? '');
  }
  SetSetting(name, value) { this._settings[name] = value; return true; }
  GetTimelineCount() { return this._timelines.length; }
  GetTimelineByIndex(i) { return this._timelines[i - 1] ?? null; }
  GetMediaPool() { return this._mediaPool; }
  GetCurrentTimeline() { return this._currentTimeline; }
  SetCurrentTimeline(tl) {
    if (!this._timelines.includes(tl)) return false;
    this._currentTimeline = tl;
    return true;
  }
  GetGallery() { return this._gallery; }
  ExportCurrentFrameAsStill(path) {
    if (typeof path !== 'string' || path.length === 0) return false;
    const fs = require('fs');
    const nodePath = require('path');
    if (!fs.existsSync(nodePath.dirname(path))) return false;
    // The frame under the playhead: a copy of the picture set("frameStill", file) names, else a JPEG
    // made by ffmpeg (of the size set("frameSize", [w, h]), 640 × 360 by default), made once.
    fs.copyFileSync(this._w.frameStill || frameJpeg(this._w), path);
    this._w.exportedStills += 1;
    const sw = this._w.timelineSwitch;
    if (sw && --sw.afterStills <= 0) {
      // The user picks another timeline in Resolve while the stills are being taken.
      this._w.timelineSwitch = null;
      const to = this._timelines.find((t) => t._name === sw.to);
      if (to) this._currentTimeline = to;
    }
    return true;
  }
  LoadRenderPreset(name) { return name === 'H.264 Master' || name === 'Audio Only'; }
  SetRenderSettings(settings) {
    if (settings === null || typeof settings !== 'object') return false;
    Object.assign(this._renderSettings, settings);
    return true;
  }
  GetRenderSettings() { return { ...this._renderSettings }; }
  AddRenderJob() {
    const tl = this._currentTimeline;
    const s = this._renderSettings;
    const audioOnly = s.IsExportVideo === false && s.IsExportAudio === true;
    const job = {
      JobId: nextUid('job'), RenderJobName: `Job ${this._jobs.length + 1}`,
      TimelineName: tl ? tl._name : '', PresetName: 'Custom',
      TargetDir: s.TargetDir ?? '/tmp',
      OutputFilename: `${s.CustomName ?? 'render'}.${audioOnly ? 'wav' : (s.Format ?? 'mov')}`,
      VideoFormat: s.Format ?? 'mov', VideoCodec: s.VideoCodec ?? 'H264',
      FormatWidth: s.VideoWidth ?? 1920, FormatHeight: s.VideoHeight ?? 1080, FrameRate: '24',
      PixelAspectRatio: 1.0, EncodingProfile: 'Main', MultiPassEncode: false, NetworkOptimization: false,
      ExportAlpha: false, AudioCodec: 'aac', AudioBitDepth: 16, AudioSampleRate: 48000,
      MarkIn: s.MarkIn ?? 0, MarkOut: s.MarkOut ?? 100, ClipStartFrame: 0, TimelineStartTimecode: '01:00:00:00',
      IsExportVideo: s.IsExportVideo ?? true, IsExportAudio: s.IsExportAudio ?? true, RenderMode: 'Single clip',
      _status: { JobStatus: statusText(this._w, 'ready'), CompletionPercentage: 0 },
      _audioOnly: audioOnly,
    };
    this._jobs.push(job);
    return job.JobId;
  }
  GetRenderJobList() {
    return this._jobs.map((j) => {
      const { _status, ...rest } = j;
      return rest;
    });
  }
  GetRenderJobStatus(id) {
    const j = this._jobs.find((x) => x.JobId === id);
    return j ? { ...j._status } : {};
  }
  DeleteRenderJob(id) {
    const i = this._jobs.findIndex((x) => x.JobId === id);
    if (i < 0 || this._rendering) return false;
    this._jobs.splice(i, 1);
    return true;
  }
  IsRenderingInProgress() { return this._rendering !== null; }
  StartRendering(...args) {
    if (this._rendering) return false;
    const ids = args.filter((a) => typeof a === 'string');
    const jobs = ids.length > 0 ? this._jobs.filter((j) => ids.includes(j.JobId)) : this._jobs.slice();
    if (jobs.length === 0) return false;
    this._rendering = jobs;
    this._w.fire('RenderStart');
    const started = Date.now();
    let pct = 0;
    const outcome = this._w.renderOutcome;
    const timer = setInterval(() => {
      pct += 25;
      const ended = pct >= 100 || outcome !== 'complete';
      for (const j of jobs) {
        if (!ended) {
          j._status = { JobStatus: statusText(this._w, 'rendering'), CompletionPercentage: pct, EstimatedTimeRemainingInMs: (100 - pct) * 10 };
        } else if (outcome === 'cancel') {
          j._status = { JobStatus: statusText(this._w, 'cancelled'), CompletionPercentage: pct };
        } else if (outcome === 'fail') {
          j._status = { JobStatus: statusText(this._w, 'failed'), CompletionPercentage: pct, Error: 'Render failed' };
        } else {
          j._status = writeRenderOutput(j)
            ? { JobStatus: statusText(this._w, 'complete'), CompletionPercentage: 100, TimeTakenToRenderInMs: Date.now() - started }
            : { JobStatus: statusText(this._w, 'failed'), CompletionPercentage: 100, Error: 'cannot write output' };
        }
      }
      if (ended) {
        clearInterval(timer);
        this._rendering = null;
        this._w.fire('RenderStop');
      }
    }, this._w.renderStepMs);
    return true;
  }
  StopRendering() {
    this._rendering = null;
    return true;
  }
}

class MediaPool {
  constructor(world, project) {
    this._w = world;
    this._project = project;
    this._root = new Folder(world, 'Master', null);
    this._current = this._root;
    return scriptObject(world, this);
  }
  GetRootFolder() { return this._root; }
  GetCurrentFolder() { return this._current; }
  AddSubFolder(parent, name) {
    if (!(parent instanceof Folder) || typeof name !== 'string') return null;
    const f = new Folder(this._w, name, parent);
    parent._folders.push(f);
    return f;
  }
  SetCurrentFolder(f) {
    if (!(f instanceof Folder)) return false;
    this._current = f;
    return true;
  }
  DeleteFolders(list) {
    if (!Array.isArray(list)) return false;
    for (const f of list) {
      if (!f._parent) return false;
      f._parent._folders = f._parent._folders.filter((x) => x !== f);
    }
    return true;
  }
  ImportMedia(items) {
    if (!Array.isArray(items)) return [];
    const out = [];
    const seen = new Set();
    for (const it of items) {
      const path = typeof it === 'string' ? it : it && it.FilePath;
      if (typeof path !== 'string' || path.length === 0) continue;
      if (this._w.importUnique && seen.has(path)) continue;
      seen.add(path);
      const clip = new MediaPoolItem(this._w, path.split('/').pop(), { 'File Path': path });
      if (/\.srt$/i.test(path)) clip._cues = readSrt(path);
      this._current._clips.push(clip);
      out.push(clip);
    }
    return out;
  }
  // A bin file that exists imports as the subtitle template bin: folder "Tavrin" holding the Text+
  // title "Text+" (its timeline items carry a composition with a "TextPlus" tool).
  ImportFolderFromFile(path) {
    if (typeof path !== 'string' || !path.endsWith('.drb') || !require('fs').existsSync(path)) return false;
    const f = new Folder(this._w, 'Tavrin', this._current);
    const clip = new MediaPoolItem(this._w, 'Text+', { FPS: this._w.templateFps ?? '24.000', Type: 'Fusion Title' });
    clip._textPlus = true;
    f._clips.push(clip);
    this._current._folders.push(f);
    return true;
  }
  AppendToTimeline(items) {
    const tl = this._project._currentTimeline;
    if (!tl || !Array.isArray(items)) return [];
    const placed = [];
    for (const it of items) {
      const clip = it instanceof MediaPoolItem ? it : it && it.mediaPoolItem;
      if (!(clip instanceof MediaPoolItem)) continue;
      if (clip._cues) {
        placed.push(...tl._placeSubtitles(clip._cues));
        continue;
      }
      const type = it.mediaType === 2 ? 'audio' : 'video';
      const track = it.trackIndex ?? 1;
      // The clip's sound comes first in the answer, as its own item on the audio track.
      if (this._w.appendWithAudio && it instanceof MediaPoolItem) placed.push(tl._place(clip, 'audio', 1));
      const item = tl._place(clip, type, track, it.recordFrame, it.startFrame, it.endFrame);
      if (clip._textPlus) item._giveTextPlus('Custom Title');
      placed.push(item);
    }
    return placed;
  }
  DeleteClips(list) {
    if (!Array.isArray(list)) return false;
    const gone = new Set(list);
    const walk = (f) => {
      f._clips = f._clips.filter((c) => !gone.has(c));
      f._folders.forEach(walk);
    };
    walk(this._root);
    return true;
  }
  CreateEmptyTimeline(name) {
    const p = this._project;
    if (typeof name !== 'string' || p._timelines.some((t) => t._name === name)) return null;
    const tl = new Timeline(this._w, name);
    p._timelines.push(tl);
    p._currentTimeline = tl;
    return tl;
  }
  DeleteTimelines(list) {
    if (!Array.isArray(list)) return false;
    const p = this._project;
    p._timelines = p._timelines.filter((t) => !list.includes(t));
    if (list.includes(p._currentTimeline)) p._currentTimeline = p._timelines[0] ?? null;
    return true;
  }
}

class Folder {
  constructor(world, name, parent) {
    this._w = world;
    this._name = name;
    this._parent = parent;
    this._folders = [];
    this._clips = [];
    return scriptObject(world, this);
  }
  GetName() { return this._name; }
  GetClipList() { return this._clips.slice(); }
  GetSubFolderList() { return this._folders.slice(); }
  GetUniqueId() { return `folder-${this._name}`; }
}

class MediaPoolItem {
  constructor(world, name, props) {
    this._w = world;
    this._props = { 'Clip Name': name, FPS: '24.000', 'Input Color Space': '', ...props };
    return scriptObject(world, this);
  }
  GetName() { return this._props['Clip Name']; }
  GetClipProperty(name) { return name === undefined ? { ...this._props } : (this._props[name] ?? ''); }
  SetClipProperty(name, value) {
    if (typeof name !== 'string') return false;
    this._props[name] = value;
    return true;
  }
}

class Timeline {
  constructor(world, name) {
    this._w = world;
    this._name = name;
    this._start = 86400;
    this._tracks = { video: [[]], audio: [[]], subtitle: [] };
    this._trackNames = { video: ['Video 1'], audio: ['Audio 1'], subtitle: [] };
    this._enabled = { video: [true], audio: [true], subtitle: [] };
    this._timecode = '01:00:00:00';
    this._marks = {};
    this._settings = { timelineFrameRate: '24', timelineResolutionWidth: '1920', timelineResolutionHeight: '1080' };
    return scriptObject(world, this);
  }
  _addDemoItems(n) {
    for (let i = 0; i < n; i++) {
      const clip = new MediaPoolItem(this._w, `clip_${i + 1}.mov`, { 'File Path': `/media/clip_${i + 1}.mov` });
      this._place(clip, 'video', 1);
    }
  }
  _place(clip, type, track, record, start, end) {
    while (this._tracks[type].length < track) this.AddTrack(type);
    const list = this._tracks[type][track - 1];
    const last = list.length ? list[list.length - 1]._end : this._start;
    const len = (end ?? 48) - (start ?? 0);
    const at = record ?? last;
    const item = new TimelineItem(this._w, clip, type, track, at, at + len, start ?? 0, end ?? 48);
    list.push(item);
    return item;
  }
  // An SRT clip's cues land on the last subtitle track (one is added when there is none), one item
  // per cue named by its text, at the cue's time from the timeline's start.
  _placeSubtitles(cues) {
    if (this._tracks.subtitle.length === 0) this.AddTrack('subtitle');
    const track = this._tracks.subtitle.length;
    const rate = Number.parseFloat(this._settings.timelineFrameRate) || 24;
    const out = [];
    for (const c of cues) {
      const start = this._start + Math.floor(c.startMs / 1000 * rate);
      const end = Math.max(start + 1, this._start + Math.floor(c.endMs / 1000 * rate));
      const item = new TimelineItem(this._w, null, 'subtitle', track, start, end, 0, end - start);
      item._name = c.text;
      this._tracks.subtitle[track - 1].push(item);
      out.push(item);
    }
    return out;
  }
  GetName() { return this._name; }
  SetName(n) { this._name = n; return true; }
  GetSetting(name) { return name === undefined ? { ...this._settings } : (this._settings[name] ?? ''); }
  GetStartFrame() { return this._start; }
  GetEndFrame() {
    let end = this._start;
    for (const t of Object.values(this._tracks)) for (const l of t) for (const it of l) end = Math.max(end, it._end);
    return end;
  }
  GetTrackCount(type) { return (this._tracks[type] || []).length; }
  AddTrack(type, subType) {
    if (!this._tracks[type]) return false;
    this._tracks[type].push([]);
    this._trackNames[type].push(`${type[0].toUpperCase()}${type.slice(1)} ${this._tracks[type].length}${subType ? ` (${subType})` : ''}`);
    this._enabled[type].push(true);
    return true;
  }
  GetTrackName(type, i) { return (this._trackNames[type] || [])[i - 1] ?? ''; }
  GetIsTrackEnabled(type, i) { return (this._enabled[type] || [])[i - 1] ?? null; }
  SetTrackEnable(type, i, on) {
    if (!this._enabled[type] || i < 1 || i > this._enabled[type].length) return false;
    this._enabled[type][i - 1] = !!on;
    return true;
  }
  GetCurrentTimecode() { return this._timecode; }
  SetCurrentTimecode(tc) {
    if (!/^\d\d:\d\d:\d\d[:;]\d\d$/.test(tc)) return false;
    this._timecode = tc;
    return true;
  }
  GetCurrentVideoItem() {
    const head = this._playheadFrame();
    if (head === null) return (this._tracks.video[0] || [])[0] ?? null;
    for (let t = this._tracks.video.length - 1; t >= 0; t--) {
      const hit = this._tracks.video[t].find((it) => it._start <= head && head < it._end);
      if (hit) return hit;
    }
    return null;
  }
  _playheadFrame() {
    const m = /^(\d+)[:;](\d+)[:;](\d+)[:;](\d+)$/.exec(this._timecode);
    const rate = Math.round(parseFloat(this._settings.timelineFrameRate));
    if (!m || !(rate >= 1)) return null;
    return ((Number(m[1]) * 60 + Number(m[2])) * 60 + Number(m[3])) * rate + Number(m[4]);
  }
  GetItemListInTrack(type, i) { return ((this._tracks[type] || [])[i - 1] || []).slice(); }
  GetStartTimecode() { return '01:00:00:00'; }
  GetMarkInOut() { return { ...this._marks }; }
  SetMarkInOut(i, o, type = 'all') {
    for (const t of type === 'all' ? ['video', 'audio'] : [type]) this._marks[t] = { in: i, out: o };
    return true;
  }
  GrabStill() { return this._w.projectManager._current._gallery._album._grab(this); }
  _fill(n) {
    const list = this._tracks.video[0];
    for (let i = 0; i < n; i++) {
      const clip = new MediaPoolItem(this._w, `shot_${i + 1}.mov`, { 'File Path': `/media/shot_${i + 1}.mov` });
      this._place(clip, 'video', 1);
    }
    return list.length;
  }
}

class TimelineItem {
  constructor(world, clip, type, track, start, end, srcStart, srcEnd) {
    this._w = world;
    this._clip = clip;
    this._type = type;
    this._track = track;
    this._start = start;
    this._end = end;
    this._srcStart = srcStart;
    this._srcEnd = srcEnd;
    this._color = '';
    this._versions = [{ versionName: 'Version 1', versionType: 0 }];
    this._current = 0;
    this._graph = new Graph(world);
    this._graph._item = this;
    this._resetVersions = new Set(); // versions whose grades were reset
    return scriptObject(world, this);
  }
  _versionName() { return this._versions[this._current].versionName; }
  _isGraded() { return !this._resetVersions.has(this._versionName()); }
  _resetCurrent() {
    this._resetVersions.add(this._versionName());
    this._w.history.push({ op: 'ResetAllGrades', version: this._versionName() });
  }
  GetName() { return this._name ?? (this._clip ? this._clip.GetName() : 'Text+'); }
  SetClipColor(c) { this._color = c; return true; }
  GetClipColor() { return this._color; }
  GetStart() { return this._start; }
  GetEnd() { return this._end; }
  GetDuration() { return this._end - this._start; }
  GetSourceStartFrame() { return this._srcStart; }
  GetSourceEndFrame() { return this._srcEnd; }
  GetMediaPoolItem() { return this._clip; }
  GetTrackTypeAndIndex() { return [this._type, this._track]; }
  GetNodeGraph() { return this._graph; }
  GetCurrentVersion() { return { ...this._versions[this._current] }; }
  AddVersion(name, type) {
    if (this._versions.some((v) => v.versionName === name && v.versionType === type)) return false;
    this._versions.push({ versionName: name, versionType: type });
    return true;
  }
  LoadVersionByName(name, type) {
    const i = this._versions.findIndex((v) => v.versionName === name && v.versionType === type);
    if (i < 0) return false;
    this._current = i;
    return true;
  }
  DeleteVersionByName(name, type) {
    const i = this._versions.findIndex((v) => v.versionName === name && v.versionType === type);
    if (i < 0 || i === this._current) return false;
    this._versions.splice(i, 1);
    return true;
  }
}

class Graph {
  constructor(world) {
    this._w = world;
    this._grades = [];
    return scriptObject(world, this);
  }
  ApplyGradeFromDRX(path, mode) {
    if (typeof path !== 'string' || !path.endsWith('.drx')) return false;
    this._grades.push({ path, mode });
    return true;
  }
  ResetAllGrades() {
    this._grades = [];
    if (this._item) this._item._resetCurrent();
    return true;
  }
  GetNumNodes() { return Math.max(1, this._grades.length); }
}

class Gallery {
  constructor(world) {
    this._w = world;
    this._album = new GalleryStillAlbum(world);
    return scriptObject(world, this);
  }
  GetCurrentStillAlbum() { return this._album; }
  GetGalleryStillAlbums() { return [this._album]; }
}

class GalleryStillAlbum {
  constructor(world) {
    this._w = world;
    this._stills = [];
    return scriptObject(world, this);
  }
  _grab(timeline) {
    const s = new GalleryStill(this._w);
    const item = timeline && (timeline._tracks.video[0] || [])[0];
    s._graded = item ? item._isGraded() : true;
    s._n = this._stills.length + 1;
    this._stills.push(s);
    return s;
  }
  GetStills() { return this._stills.slice(); }
  ExportStills(stills, folder, prefix, format) {
    if (!Array.isArray(stills) || stills.length === 0) return false;
    const ok = stills.every((s) => this._stills.includes(s)) && typeof folder === 'string' &&
      typeof prefix === 'string' && ['drx', 'jpg', 'png', 'tif', 'dpx'].includes(format);
    if (!ok || !require('fs').existsSync(folder)) return ok && false;
    stills.forEach((s) => this._writeStill(s, `${folder}/${prefix}_1.${s._n}.1.${format}`, format));
    return true;
  }
  // A DRX stub, or a picture whose pixels tell a graded still from a reset one.
  _writeStill(still, path, format) {
    if (format === 'drx') {
      require('fs').writeFileSync(path, `<?xml version="1.0"?>\n<Drx graded="${still._graded}"/>\n`);
      return;
    }
    if (this._w.stillFile) {
      require('fs').copyFileSync(this._w.stillFile, path);
      return;
    }
    const [w, h] = this._w.stillSize;
    const src = still._graded ? `testsrc2=s=${w}x${h}` : `color=c=gray:s=${w}x${h}`;
    require('child_process').execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', src,
      '-frames:v', '1', path]);
  }
  DeleteStills(stills) {
    if (!Array.isArray(stills)) return false;
    this._stills = this._stills.filter((s) => !stills.includes(s));
    return true;
  }
}

class GalleryStill {
  constructor(world) {
    this._w = world;
    return scriptObject(world, this);
  }
}


// ---- Fusion: the compositions of timeline items, their tools, inputs, keyframes and expressions, as the
// Fusion scripting of the fuscript stand-in (testing/fuscript) drives them. Scripts reach fields through
// Member (what a name is: a method, a value or nothing) and SetMember (an assignment).

class FusionSpline {
  constructor(world) { this._w = world; return scriptObject(world, this); }
}

class FusionOutput {
  constructor(world, tool) { this._w = world; this._tool = tool; return scriptObject(world, this); }
  GetTool() { return this._tool; }
}

class FusionInput {
  constructor(world, tool, name) {
    this._w = world;
    this._tool = tool;
    this._name = name;
    this._value = null;
    this._keyframes = new Map(); // frame -> value
    this._animated = false;
    this._expression = null;
    this._source = null; // "Tool.Output" it is connected to
    return scriptObject(world, this);
  }
  ConnectTo(output) {
    if (!output || !output._tool) return false;
    this._source = `${output._tool._name}.Output`;
    return true;
  }
  SetExpression(expr) { this._expression = String(expr); return true; }
  GetExpression() { return this._expression; }
  Member(name) {
    if (typeof this[name] === 'function' && /^[A-Z]/.test(name)) return { kind: 'method' };
    return { kind: 'none' };
  }
  SetMember(key, value) {
    const frame = typeof key === 'number' ? key : Number.parseFloat(key);
    if (!Number.isFinite(frame)) throw new Error(`input ${this._tool._name}.${this._name} has no member ${key}`);
    if (this._animated) this._keyframes.set(frame, value);
    else this._value = value;
    return true;
  }
  _dump() {
    const out = { value: this._value };
    if (this._animated) out.keyframes = [...this._keyframes.entries()].sort((a, b) => a[0] - b[0]);
    if (this._expression !== null) out.expression = this._expression;
    if (this._source) out.source = this._source;
    return out;
  }
}

class FusionTool {
  constructor(world, comp, name, id, group) {
    this._w = world;
    this._comp = comp;
    this._name = name;
    this._id = id;
    this._group = group || null;
    this._inputs = new Map();
    this._attrs = { TOOLS_Name: name, TOOLS_RegID: id, TOOLB_PassThrough: false };
    this._main = new FusionOutput(world, this);
    return scriptObject(world, this);
  }
  _input(name) {
    if (!this._inputs.has(name)) this._inputs.set(name, new FusionInput(this._w, this, name));
    return this._inputs.get(name);
  }
  Delete() {
    for (const [n, t] of [...this._comp._tools]) if (n === this._name || t._group === this._name) this._comp._tools.delete(n);
    return true;
  }
  GetAttrs(name) { return name === undefined ? { ...this._attrs } : (this._attrs[name] ?? null); }
  SetAttrs(attrs) {
    if (attrs === null || typeof attrs !== 'object') return false;
    Object.assign(this._attrs, attrs);
    return true;
  }
  FindMainInput(i) { return i === 1 ? this._input(this._id === 'MediaOut' ? 'Input' : 'Background') : null; }
  FindMainOutput(i) { return i === 1 ? this._main : null; }
  SetInput(name, value) {
    this._input(String(name))._value = value;
    return true;
  }
  GetInput(name) { return this._inputs.has(name) ? this._inputs.get(name)._value : null; }
  Member(name) {
    if (typeof this[name] === 'function' && /^[A-Z]/.test(name)) return { kind: 'method' };
    return { kind: 'value', value: this._input(name) };
  }
  SetMember(name, value) {
    const input = this._input(String(name));
    if (value instanceof FusionSpline || (value && value._isSpline)) {
      input._animated = true;
      input._keyframes.clear();
    } else {
      input._value = value;
    }
    return true;
  }
}
FusionSpline.prototype._isSpline = true;

class FusionComp {
  constructor(world, item) {
    this._w = world;
    this._item = item;
    this._tools = new Map();
    this._currentTime = 0;
    this._renderStart = world.fusionRenderStart ?? 0;
    this._active = null;
    this._actions = [];
    const self = scriptObject(world, this);
    this._tools.set('MediaIn1', new FusionTool(world, self, 'MediaIn1', 'MediaIn'));
    this._tools.set('MediaOut1', new FusionTool(world, self, 'MediaOut1', 'MediaOut'));
    return self;
  }
  FindTool(name) { return this._tools.get(name) ?? null; }
  FindToolByID(id) {
    for (const t of this._tools.values()) if (t._id === id) return t;
    return null;
  }
  SetActiveTool(tool) { this._active = tool ? tool._name : null; return true; }
  GetAttrs(name) {
    const attrs = { COMPN_RenderStart: this._renderStart, COMPN_RenderEnd: this._renderStart + 1000 };
    return name === undefined ? attrs : (attrs[name] ?? null);
  }
  BezierSpline() { return new FusionSpline(this._w); }
  DoAction(name, args) { this._actions.push({ name, args }); return true; }
  // A setting the fuscript stand-in read: tools with their type, group and inputs.
  PasteSetting(tools) {
    if (!Array.isArray(tools)) return false;
    for (const d of tools) {
      const tool = new FusionTool(this._w, this, String(d.name), String(d.type), d.group);
      for (const [n, v] of Object.entries(d.inputs || {})) {
        const input = tool._input(n);
        if (v && typeof v === 'object' && !Array.isArray(v)) {
          if ('value' in v) input._value = v.value;
          if (v.sourceOp) input._source = `${v.sourceOp}.${v.source || 'Output'}`;
        } else {
          input._value = v;
        }
      }
      this._tools.set(tool._name, tool);
    }
    return true;
  }
  Member(name) {
    if (typeof this[name] === 'function' && /^[A-Z]/.test(name)) return { kind: 'method' };
    if (name === 'CurrentTime') return { kind: 'value', value: this._currentTime };
    const tool = this._tools.get(name);
    return tool ? { kind: 'value', value: tool } : { kind: 'none' };
  }
  SetMember(name, value) {
    if (name === 'CurrentTime') { this._currentTime = value; return true; }
    throw new Error(`composition has no member ${name}`);
  }
  _dump() {
    const tools = {};
    for (const [n, t] of this._tools) {
      const inputs = {};
      for (const [k, i] of t._inputs) inputs[k] = i._dump();
      tools[n] = { id: t._id, group: t._group, passThrough: !!t._attrs.TOOLB_PassThrough, inputs };
    }
    return { currentTime: this._currentTime, activeTool: this._active, tools };
  }
}

TimelineItem.prototype.GetFusionCompCount = function GetFusionCompCount() { return (this._comps || []).length; };
TimelineItem.prototype.AddFusionComp = function AddFusionComp() {
  if (!this._clip) return null;
  this._comps = this._comps || [];
  const comp = new FusionComp(this._w, this);
  this._comps.push(comp);
  return comp;
};
// A Text+ title: one composition whose "TextPlus" tool shows `text`.
TimelineItem.prototype._giveTextPlus = function giveTextPlus(text) {
  const comp = new FusionComp(this._w, this);
  const tool = new FusionTool(this._w, comp, 'Template', 'TextPlus');
  tool._input('StyledText')._value = text;
  comp._tools.set('Template', tool);
  this._comps = [comp];
};
TimelineItem.prototype.GetFusionCompByIndex = function GetFusionCompByIndex(i) { return (this._comps || [])[i - 1] ?? null; };

// The host module's interface as the plugin sees it.
function createWorkflowIntegration(world = new World()) {
  const resolve = scriptObject(world, new Resolve(world));
  return {
    world,
    classes: { MediaPoolItem, TimelineItem },
    Initialize(pluginId) { return typeof pluginId === 'string' && pluginId.length > 0; },
    GetResolve() { return resolve; },
    RegisterCallback(name, fn) { world.callbacks.set(name, fn); return true; },
    DeregisterCallback(name) { return world.callbacks.delete(name); },
    CleanUp() { world.callbacks.clear(); return true; },
  };
}

module.exports = { World, createWorkflowIntegration };
