"use strict";
// Routes live in the hash so that reload and the back button work without
// the gateway knowing them:
//   #/          the roots
//   #/f/ID      a folder
//   #/p/ID      one file, played when the browser can
// ID is the whole identifier through encodeURIComponent. Names from the
// server reach the page through textContent only, never as markup.

const $ = (id) => document.getElementById(id);

const VIDEO = new Set([
  "mp4", "m4v", "mkv", "webm", "mov", "avi", "wmv", "flv", "mpg", "mpeg", "ts", "m2ts", "3gp", "ogv",
]);
const AUDIO = new Set([
  "mp3", "flac", "ogg", "oga", "opus", "m4a", "aac", "wav", "wma", "mka",
]);
const SUBS = new Set(["srt", "vtt", "ass", "ssa", "sub", "idx", "smi"]);
const IMAGES = new Set(["jpg", "jpeg", "png", "gif", "webp", "bmp"]);

const REQUEST_MS = 15000;
const SIZE_FETCHES = 3; // HEADs in flight for the sizes of visible rows
const DETAIL_FETCHES = 4; // probes asked at once (the gateway runs two, the rest wait there)
const RETRY_MS = [2000, 4000, 8000, 15000];

// Each route change bumps this; answers for an older one are dropped.
let generation = 0;
let retryTimer = 0;
let retries = 0;

// ---- identifiers and URLs ----

function encodeParts(id) {
  return id.split("/").map(encodeURIComponent).join("/");
}
const mediaUrl = (id) => "/media/" + encodeParts(id);
const m3uUrl = (id) => "/m3u/" + encodeParts(id);
const subsUrl = (id) => "/subs/" + encodeParts(id);
const folderApi = (id) => "/api/folder?id=" + encodeURIComponent(id);
// For a command line: every character a shell might take encoded too.
const strictUrl = (id) =>
  location.origin +
  "/media/" +
  id
    .split("/")
    .map((p) =>
      encodeURIComponent(p).replace(
        /[!'()*]/g,
        (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase(),
      ),
    )
    .join("/");
const shellWord = (s) => "'" + s.replace(/'/g, "'\\''") + "'";
const probeApi = (id) => "/api/probe?id=" + encodeURIComponent(id);
const thumbUrl = (id, w) => "/thumb/" + encodeParts(id) + "?w=" + w;

function parentOf(id) {
  const cut = id.lastIndexOf("/");
  return cut < 0 ? null : id.slice(0, cut);
}
function lastPart(id) {
  return id.slice(id.lastIndexOf("/") + 1);
}
function extOf(name) {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}
function kindOf(name) {
  const ext = extOf(name);
  if (VIDEO.has(ext)) return "video";
  if (AUDIO.has(ext)) return "audio";
  if (SUBS.has(ext)) return "subtitles";
  if (IMAGES.has(ext)) return "image";
  return "file";
}

function route() {
  const h = location.hash;
  const m = /^#\/([fp])\/(.*)$/s.exec(h);
  if (!m) return { view: "roots" };
  let id;
  try {
    id = decodeURIComponent(m[2]);
  } catch (e) {
    return { view: "roots" }; // a hand-typed hash that does not decode
  }
  return { view: m[1] === "f" ? "folder" : "file", id };
}
const folderHref = (id) => "#/f/" + encodeURIComponent(id);
const fileHref = (id) => "#/p/" + encodeURIComponent(id);

// A link the server gave us is followed only when it stays on this gateway.
function sameOrigin(url) {
  try {
    const u = new URL(url, location.href);
    return u.origin === location.origin ? u.pathname + u.search : null;
  } catch (e) {
    return null;
  }
}

function formatSize(n) {
  if (!Number.isFinite(n) || n < 0) return "";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return (i === 0 || n >= 100 ? Math.round(n) : n.toFixed(1)) + " " + units[i];
}

// ---- requests ----

// The gateway answers errors as {"error": "..."}; a network failure means
// the gateway itself is gone. read, when given, takes the body inside the
// same time bound, so a stalled answer cannot hang a view.
async function request(url, opts = {}, read = null) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), REQUEST_MS);
  try {
    const r = await fetch(url, { ...opts, signal: ctl.signal, cache: "no-store" });
    if (!r.ok) {
      let msg = "";
      if (opts.method !== "HEAD") {
        try {
          const doc = await r.json();
          if (doc && typeof doc.error === "string") msg = doc.error;
        } catch (e) {
          // not JSON: fall back to the status
        }
      }
      const err = new Error(msg || "the gateway answered " + r.status + " " + r.statusText);
      err.status = r.status;
      throw err;
    }
    return read ? await read(r) : r;
  } catch (e) {
    if (e.name === "AbortError") throw new Error("no answer from the gateway in time");
    if (e instanceof TypeError) throw new Error("the gateway cannot be reached");
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

function getJson(url) {
  return request(url, {}, (r) =>
    r.json().catch((e) => {
      throw e.name === "AbortError" ? e : new Error("the gateway sent something that is not JSON");
    }),
  );
}

// ---- building blocks ----

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function showProblem(message, again) {
  $("problem-text").textContent = message;
  $("problem").hidden = false;
  clearTimeout(retryTimer);
  const wait = RETRY_MS[Math.min(retries, RETRY_MS.length - 1)];
  retries++;
  const gen = generation;
  // Try again by itself too, so the page recovers when the server is back.
  retryTimer = setTimeout(() => {
    if (gen === generation) again();
  }, wait);
  $("retry").onclick = () => {
    clearTimeout(retryTimer);
    retries = 0;
    again();
  };
}

function clearProblem() {
  clearTimeout(retryTimer);
  $("problem").hidden = true;
}

function setCrumbs(id) {
  const ol = $("crumbs");
  ol.textContent = "";
  const add = (text, href) => {
    const li = el("li");
    const a = el("a", "", text);
    if (href) a.href = href;
    else a.setAttribute("aria-current", "page");
    li.appendChild(a);
    ol.appendChild(li);
  };
  if (id === null) {
    add("Roots", null);
    return;
  }
  add("Roots", "#/");
  const parts = id.split("/");
  for (let i = 0; i < parts.length; i++) {
    const prefix = parts.slice(0, i + 1).join("/");
    const last = i === parts.length - 1;
    add(parts[i] || "(empty)", last ? null : folderHref(prefix));
  }
}

function setTitle(text) {
  document.title = text ? text + " \u2013 dova3s" : "dova3s";
}

// ---- work for the rows on screen: sizes, details ----

// Runs work(row) for each row watched once it comes near the screen, at
// most `limit` at a time, in the order the rows came into view; a long
// folder costs nothing for the rows never seen.
function rowQueue(limit, work) {
  const queue = [];
  let busy = 0;
  const pump = () => {
    while (busy < limit && queue.length > 0) {
      const row = queue.shift();
      if (!row.isConnected) continue; // the folder was left
      busy++;
      work(row).finally(() => {
        busy--;
        pump();
      });
    }
  };
  const observer =
    "IntersectionObserver" in window
      ? new IntersectionObserver(
          (entries) => {
            for (const en of entries) {
              if (!en.isIntersecting) continue;
              observer.unobserve(en.target);
              queue.push(en.target);
            }
            pump();
          },
          { rootMargin: "200px" },
        )
      : null;
  return {
    watch(row) {
      if (observer) {
        observer.observe(row);
      } else {
        queue.push(row);
        pump();
      }
    },
    reset() {
      if (observer) observer.disconnect();
      queue.length = 0;
    },
  };
}

const sizes = new Map(); // identifier -> bytes, for this page's life
const sizeRows = rowQueue(SIZE_FETCHES, fillSize);

// The file's size from the gateway, asked once for the page's life.
async function knownSize(id) {
  if (!sizes.has(id)) {
    const r = await request(mediaUrl(id), { method: "HEAD" });
    const n = parseInt(r.headers.get("Content-Length"), 10);
    if (Number.isFinite(n)) sizes.set(id, n);
  }
  return sizes.get(id);
}

async function fillSize(row) {
  const cell = row.querySelector(".size");
  try {
    cell.textContent = formatSize(await knownSize(row.dataset.id));
  } catch (e) {
    cell.textContent = "?";
    cell.title = e.message;
    // 403: the server cannot open this file at all; the HEAD had no text
    // to say why, one byte asked for has.
    if (e.status === 403) {
      const why = await fileProblem(row.dataset.id);
      if (why && row.isConnected) {
        cell.textContent = "";
        row.querySelector("a.row").appendChild(el("span", "note", why));
      }
    }
  }
}

// The gateway's message for a file it cannot serve; "" when it serves it.
async function fileProblem(id) {
  try {
    await request(mediaUrl(id), { headers: { Range: "bytes=0-0" } }, (r) => r.arrayBuffer());
    return "";
  } catch (e) {
    return e.message;
  }
}

function watchSize(row) {
  const id = row.dataset.id;
  if (sizes.has(id)) {
    row.querySelector(".size").textContent = formatSize(sizes.get(id));
  } else {
    sizeRows.watch(row);
  }
}

// ---- what is inside the files, probed by the gateway ----

const details = new Map(); // identifier -> the probe's document, or null when it found none

async function getDetails(id) {
  if (details.has(id)) return details.get(id);
  let doc = null;
  try {
    doc = await getJson(probeApi(id));
    if (!doc || typeof doc !== "object") doc = null;
  } catch (e) {
    // Busy: asked again the next time the file is shown. Anything else: none.
    if (/busy/.test(e.message)) return null;
  }
  details.set(id, doc);
  return doc;
}

function formatDuration(s) {
  if (!Number.isFinite(s) || s < 0) return "";
  s = Math.floor(s);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? h + ":" + String(m).padStart(2, "0") + ":" + ss : m + ":" + ss;
}

const CODEC_NAMES = {
  h264: "H.264", hevc: "H.265", mpeg4: "MPEG-4 Part 2", mpeg2video: "MPEG-2", vp8: "VP8",
  vp9: "VP9", av1: "AV1", aac: "AAC", mp3: "MP3", opus: "Opus", vorbis: "Vorbis", flac: "FLAC",
  ac3: "AC-3", eac3: "E-AC-3", dts: "DTS", mjpeg: "JPEG", png: "PNG",
};
const codecName = (c) => CODEC_NAMES[c] || String(c).toUpperCase();

// One line for the player: length, picture, codecs, rate.
function describe(doc) {
  const parts = [];
  const v = doc.video, a = doc.audio;
  if (Number.isFinite(doc.duration) && (a || (v && v.codec !== "mjpeg" && v.codec !== "png")))
    parts.push(formatDuration(doc.duration));
  if (v && v.width && v.height) parts.push(v.width + "\u00d7" + v.height);
  if (v && v.codec) parts.push(codecName(v.codec) + (v.profile ? " (" + v.profile + ")" : ""));
  if (v && Number.isFinite(v.fps) && v.fps > 0 && v.fps < 1000 && v.codec !== "mjpeg")
    parts.push(Math.round(v.fps * 100) / 100 + " fps");
  if (a && a.codec) {
    let t = codecName(a.codec);
    if (a.channels) t += ", " + a.channels + " ch";
    if (a.sample_rate) t += ", " + a.sample_rate / 1000 + " kHz";
    parts.push(t);
  }
  if (Number.isFinite(doc.bit_rate) && doc.bit_rate > 0)
    parts.push(doc.bit_rate >= 1e6 ? (doc.bit_rate / 1e6).toFixed(1) + " Mbit/s" : Math.round(doc.bit_rate / 1e3) + " kbit/s");
  const t = doc.tags || {};
  const tagged = [t.artist, t.album].filter((x) => typeof x === "string").join(" \u2013 ");
  if (tagged) parts.push(tagged);
  return parts.join(" \u00b7 ");
}

// The codecs as a media type's codecs parameter names them, so that the
// browser can say before it tries whether it plays them.
const H264_PROFILES = {
  Baseline: "4200", "Constrained Baseline": "42E0", Main: "4D40", Extended: "5800",
  High: "6400", "High 10": "6E00", "High 4:2:2": "7A00", "High 4:4:4 Predictive": "F400",
};
function codecString(c) {
  if (!c || typeof c.codec !== "string") return null;
  switch (c.codec) {
    case "h264": {
      const level = Number.isFinite(c.level) && c.level > 0 ? c.level : 40;
      return "avc1." + (H264_PROFILES[c.profile] || "6400") + level.toString(16).padStart(2, "0").toUpperCase();
    }
    case "hevc": return "hvc1.1.6.L93.B0";
    case "mpeg4": return "mp4v.20.9";
    case "vp8": return "vp8";
    case "vp9": return "vp09.00.10.08";
    case "av1": return "av01.0.04M.08";
    case "aac": return "mp4a.40.2";
    case "mp3": return "mp3";
    case "opus": return "opus";
    case "vorbis": return "vorbis";
    case "flac": return "flac";
    case "ac3": return "ac-3";
    case "eac3": return "ec-3";
    default: return c.codec; // one no browser names: it cannot play it
  }
}
// The container's type where browsers answer for its codecs; null where
// the page lets the browser try (Matroska, AVI, ...).
function containerType(name, kind) {
  const ext = extOf(name);
  if (["mp4", "m4v", "mov", "m4a", "3gp"].includes(ext)) return kind + "/mp4";
  if (ext === "webm") return kind + "/webm";
  if (["ogg", "oga", "ogv", "opus"].includes(ext)) return kind + "/ogg";
  if (ext === "mp3") return "audio/mpeg";
  if (ext === "flac") return "audio/flac";
  return null;
}
// What of the file the browser says it will not play, or "".
function unplayable(name, kind, doc, media) {
  const type = containerType(name, kind);
  if (!type || !media.canPlayType) return "";
  const tracks = [];
  if (kind === "video" && doc.video) tracks.push(["video", doc.video]);
  if (doc.audio) tracks.push(["audio", doc.audio]);
  const refused = [];
  for (const [what, c] of tracks) {
    const cs = codecString(c);
    if (cs && media.canPlayType(type + '; codecs="' + cs + '"') === "")
      refused.push(codecName(c.codec) + " " + what);
  }
  return refused.join(" and ");
}

const detailRows = rowQueue(DETAIL_FETCHES, fillDetails);

async function fillDetails(row) {
  const id = row.dataset.id;
  const doc = await getDetails(id);
  if (!doc || !row.isConnected) return;
  if (Number.isFinite(doc.duration)) row.querySelector(".dur").textContent = formatDuration(doc.duration);
  if (Array.isArray(doc.posters) && doc.posters.includes(160)) {
    const img = el("img");
    img.alt = "";
    img.loading = "lazy";
    img.src = thumbUrl(id, 160);
    row.querySelector(".thumb").appendChild(img);
  }
}

// Rows of media files get their length and poster as they come; the rows
// on screen ask first.
const watchDetails = (row) => detailRows.watch(row);

// ---- where each video was left, kept in this browser ----

const POSITION = "dova3s.position:";
const RESUME_FROM_S = 5; // less than this in: nothing to resume

function savedPosition(id) {
  try {
    const v = parseFloat(localStorage.getItem(POSITION + id));
    return Number.isFinite(v) ? v : 0;
  } catch (e) {
    return 0; // storage refused (private mode): nothing remembered
  }
}

function keepPosition(id, media) {
  let last = -1;
  const save = () => {
    const t = media.currentTime, d = media.duration;
    try {
      // Watched to the end, or hardly begun: nothing to come back to.
      if (t < RESUME_FROM_S || (Number.isFinite(d) && t > d * 0.95)) localStorage.removeItem(POSITION + id);
      else localStorage.setItem(POSITION + id, String(Math.floor(t)));
    } catch (e) {
      // storage refused
    }
  };
  media.addEventListener("timeupdate", () => {
    if (Math.abs(media.currentTime - last) < 5) return;
    last = media.currentTime;
    save();
  });
  media.addEventListener("pause", save);
  media.addEventListener("ended", save);
}

function offerResume(id, media) {
  const at = savedPosition(id);
  const box = $("resume");
  box.hidden = !(at >= RESUME_FROM_S);
  if (box.hidden) return;
  $("resume-at").textContent = "Resume at " + formatDuration(at);
  $("resume-at").onclick = () => {
    box.hidden = true;
    const go = () => {
      media.currentTime = at;
      media.play().catch(() => {});
    };
    if (media.readyState >= 1) go();
    else media.addEventListener("loadedmetadata", go, { once: true });
  };
  $("start-over").onclick = () => {
    box.hidden = true;
    try {
      localStorage.removeItem(POSITION + id);
    } catch (e) {
      // storage refused
    }
    media.currentTime = 0;
    media.play().catch(() => {});
  };
}

async function showDetails(id, kind, media) {
  const gen = generation;
  const doc = await getDetails(id);
  if (gen !== generation || !doc) return;
  $("details").textContent = describe(doc);
  $("details").hidden = false;
  if (kind === "video" && Array.isArray(doc.posters) && doc.posters.includes(320) && media.paused)
    media.poster = thumbUrl(id, 320);
  const refused = media ? unplayable(lastPart(id), kind, doc, media) : "";
  if (refused) {
    const w = $("codec-warning");
    w.textContent =
      "This browser does not play " + refused + ": download the file, or open the link below in a player (VLC, mpv).";
    w.hidden = false;
  }
}

// ---- the listing ----

const byName = (a, b) => a.Name.localeCompare(b.Name, undefined, { numeric: true });
const records = (arr) =>
  (Array.isArray(arr) ? arr : []).filter(
    (r) => r && typeof r.Name === "string" && typeof r.FullName === "string",
  );

function row(href, name, kind, id) {
  const li = el("li");
  const a = el("a", "row " + kind);
  a.href = href;
  // Room for the poster and the length from the start: rows never move
  // when they arrive.
  a.appendChild(el("span", "thumb"));
  a.appendChild(el("span", "name", name));
  a.appendChild(el("span", "dur"));
  a.appendChild(el("span", "kind", kind));
  a.appendChild(el("span", "size"));
  li.appendChild(a);
  li.dataset.name = name.toLowerCase();
  if (id !== undefined) li.dataset.id = id;
  return li;
}

function applyFilter() {
  const q = $("filter").value.trim().toLowerCase();
  const items = $("list").children;
  let shown = 0;
  for (const li of items) {
    li.hidden = q !== "" && !li.dataset.name.includes(q);
    if (!li.hidden) shown++;
  }
  const empty = $("empty");
  if (items.length === 0) {
    empty.textContent = "This folder is empty.";
    empty.hidden = false;
  } else if (shown === 0) {
    empty.textContent = "Nothing here matches \u201c" + $("filter").value + "\u201d.";
    empty.hidden = false;
  } else {
    empty.hidden = true;
  }
}

async function showListing(id) {
  const gen = generation;
  const doc = await getJson(id === null ? "/api/roots" : folderApi(id));
  if (gen !== generation) return;
  clearProblem();
  retries = 0;
  const list = $("list");
  list.textContent = "";
  sizeRows.reset();
  detailRows.reset();
  for (const f of records(doc.folders).sort(byName)) {
    list.appendChild(row(folderHref(f.FullName), f.Name, "folder"));
  }
  let playable = false;
  for (const f of records(doc.files).sort(byName)) {
    const kind = kindOf(f.Name);
    if (kind === "video" || kind === "audio") playable = true;
    const li = row(fileHref(f.FullName), f.Name, kind, f.FullName);
    list.appendChild(li);
    watchSize(li);
    if (kind === "video" || kind === "audio") watchDetails(li);
  }
  // A playlist only where it would hold something.
  const m3u = $("m3u");
  m3u.hidden = id === null || !playable;
  if (id !== null) m3u.href = m3uUrl(id);
  const deep = $("m3u-deep");
  deep.hidden = id === null || records(doc.folders).length === 0;
  if (id !== null) deep.href = m3uUrl(id) + "?recursive=1";
  $("browse").hidden = false;
  applyFilter();
}

// ---- the player ----

// The gateway lists a video's subtitles in the order to offer them: its own
// ("exact", then "labelled" with a language or a label such as "forced"),
// then other files whose names merely hold its stem, which are never shown
// by default: they may well be another film's.
async function loadSubtitles(id, media) {
  const gen = generation;
  const box = $("subs-box");
  const ul = $("subs");
  const other = $("subs-other");
  ul.textContent = "";
  other.textContent = "";
  $("subs-other-box").hidden = true;
  box.hidden = true;
  let doc;
  try {
    doc = await getJson(subsUrl(id));
  } catch (e) {
    if (gen !== generation) return;
    ul.appendChild(el("li", "quiet", "Subtitles unavailable: " + e.message));
    box.hidden = false;
    return;
  }
  if (gen !== generation || !Array.isArray(doc)) return;
  let chosen = false;
  let pick = null;
  for (const s of doc) {
    if (!s || typeof s.name !== "string" || typeof s.url !== "string") continue;
    const url = sameOrigin(s.url);
    if (url === null) continue;
    const own = s.match === "exact" || s.match === "labelled";
    const label = s.match === "labelled" && typeof s.label === "string" ? s.label : "";
    const li = el("li");
    const a = el("a", "", s.name);
    a.href = url;
    a.setAttribute("download", "");
    li.appendChild(a);
    if (label) li.appendChild(el("span", "sub-label", label));
    (own ? ul : other).appendChild(li);
    if (s.default === true && typeof s.file_url === "string") pick = sameOrigin(s.file_url);
    if (s.type === "text/vtt" && media) {
      const t = document.createElement("track");
      t.kind = "subtitles";
      t.label = label || s.name;
      t.src = url;
      if (typeof s.lang === "string" && /^[A-Za-z0-9-]{2,20}$/.test(s.lang)) t.srclang = s.lang;
      if (own && !chosen) t.default = true;
      chosen = chosen || own;
      media.appendChild(t);
    }
  }
  $("subs-other-box").hidden = other.children.length === 0;
  box.hidden = ul.children.length === 0 && other.children.length === 0;
  if (pick !== null) showCommands(id, location.origin + pick);
}

// One line each for the players most people have, with the subtitle the
// gateway picked, since neither finds it beside a URL by itself.
function showCommands(id, sub) {
  const video = shellWord(strictUrl(id));
  $("cmd-mpv").value = "mpv " + video + (sub ? " --sub-file=" + shellWord(sub) : "");
  $("cmd-vlc").value =
    "vlc " + video + (sub ? " --input-slave=" + shellWord(sub) + " --sub-track=0" : "");
  $("commands").hidden = false;
}

async function showSize(id) {
  const gen = generation;
  const p = $("file-size");
  p.textContent = "";
  try {
    const n = await knownSize(id);
    if (gen === generation) p.textContent = formatSize(n);
  } catch (e) {
    // The player's own error line says what went wrong.
  }
}

// A media element reports a failed request only as "not supported"; asking
// for one byte tells the gateway's own message (server down) from a format
// the browser cannot play. Not a HEAD: its error would carry no text.
async function explainMediaError(id, media) {
  const gen = generation;
  const p = $("play-problem");
  const at = media.currentTime;
  try {
    await request(mediaUrl(id), { headers: { Range: "bytes=0-0" } }, (r) => r.arrayBuffer());
  } catch (e) {
    if (gen !== generation) return;
    // A file the server can never open: trying again changes nothing.
    if (e.status === 403) {
      p.textContent = e.message;
      p.hidden = false;
      return;
    }
    showProblem(e.message, () => {
      clearProblem();
      p.hidden = true;
      resumeMedia(media, id, at);
      // Opened while the server was down: its subtitles never came either.
      if (media.tagName === "VIDEO" && !media.querySelector("track")) loadSubtitles(id, media);
    });
    return;
  }
  if (gen !== generation) return;
  if (media.error && media.error.code === MediaError.MEDIA_ERR_SRC_NOT_SUPPORTED) {
    p.textContent =
      "This browser cannot play this file. Download it, or open the link below in a player.";
  } else {
    p.textContent = "Playback stopped: the file did not arrive whole. Press play to try again.";
    media.addEventListener("play", () => resumeMedia(media, id, at), { once: true });
  }
  p.hidden = false;
}

function resumeMedia(media, id, at) {
  media.src = mediaUrl(id);
  media.addEventListener(
    "loadedmetadata",
    () => {
      if (at > 0) media.currentTime = at;
      media.play().catch(() => {});
    },
    { once: true },
  );
  media.load();
}

function showFile(id) {
  const name = lastPart(id);
  const kind = kindOf(name);
  setTitle(name);
  $("title").textContent = name;
  const stage = $("stage");
  stage.textContent = "";
  $("play-problem").hidden = true;
  $("details").hidden = true;
  $("details").textContent = "";
  $("codec-warning").hidden = true;
  $("resume").hidden = true;
  let media = null;
  if (kind === "video" || kind === "audio") {
    media = document.createElement(kind);
    media.controls = true;
    media.preload = "metadata";
    if (kind === "video") media.playsInline = true;
    media.id = "media";
    media.src = mediaUrl(id);
    media.addEventListener("error", () => explainMediaError(id, media));
    media.addEventListener("playing", () => {
      $("play-problem").hidden = true;
      $("resume").hidden = true;
    });
    stage.appendChild(media);
    if (kind === "video") {
      offerResume(id, media);
      keepPosition(id, media);
    }
    showDetails(id, kind, media);
  } else if (kind === "image") {
    const img = el("img", "picture");
    img.alt = name;
    img.src = mediaUrl(id);
    stage.appendChild(img);
  } else {
    stage.appendChild(el("p", "quiet", "Not a file this page plays: download it or open it."));
  }
  $("download").href = mediaUrl(id) + "?download=1";
  const parent = parentOf(id);
  const fm = $("folder-m3u");
  fm.hidden = parent === null;
  if (parent !== null) fm.href = m3uUrl(parent);
  $("media-url").value = location.origin + mediaUrl(id);
  $("copied").textContent = "";
  $("commands").hidden = kind !== "video" && kind !== "audio";
  if (kind === "video" || kind === "audio") showCommands(id, "");
  showSize(id);
  $("player").hidden = false;
  $("subs-box").hidden = true;
  // Subtitles beside a video become its tracks; nothing else has any.
  return kind === "video" ? loadSubtitles(id, media) : Promise.resolve();
}

async function copyField(input) {
  try {
    await navigator.clipboard.writeText(input.value);
  } catch (e) {
    // Plain http to a LAN address is not a secure context: no clipboard API.
    input.select();
    if (!document.execCommand("copy")) {
      $("copied").textContent = "Selected: copy it with Ctrl-C.";
      return;
    }
  }
  $("copied").textContent = "Copied.";
}

// ---- the router ----

function stopMedia() {
  const m = $("media");
  if (m) {
    m.pause();
    m.removeAttribute("src");
    m.load(); // lets go of the connection
  }
}

async function render(fresh) {
  const r = route();
  if (fresh) {
    generation++;
    retries = 0;
    clearProblem();
    stopMedia();
    $("filter").value = "";
    $("browse").hidden = true;
    $("player").hidden = true;
  }
  const gen = generation;
  const again = () => render(false);
  try {
    if (r.view === "file") {
      setCrumbs(r.id);
      if (fresh) await showFile(r.id);
      else clearProblem();
    } else {
      const id = r.view === "folder" ? r.id : null;
      setCrumbs(id);
      setTitle(id === null ? "" : lastPart(id));
      await showListing(id);
    }
  } catch (e) {
    if (gen === generation) showProblem(e.message, again);
  }
}

window.addEventListener("hashchange", () => {
  render(true);
  // Keyboard users start the new view at its top, not on a stale link.
  $("content").focus({ preventScroll: true });
});
document.addEventListener("keydown", (e) => {
  // "/" reaches the filter from anywhere but a text field.
  const t = e.target;
  if (e.key !== "/" || e.ctrlKey || e.metaKey || e.altKey) return;
  if (t.closest && t.closest("input, textarea, select, [contenteditable]")) return;
  if ($("browse").hidden) return;
  e.preventDefault();
  $("filter").focus();
});
$("filter").addEventListener("input", applyFilter);
for (const b of document.querySelectorAll("button.copy")) {
  const input = $(b.dataset.for);
  b.addEventListener("click", () => copyField(input));
  input.addEventListener("focus", (e) => e.target.select());
}
render(true);
