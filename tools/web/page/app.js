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

// ---- sizes, fetched lazily for the rows on screen ----

const sizes = new Map(); // identifier -> bytes, for this page's life
const sizeQueue = [];
let sizeBusy = 0;
const sizeObserver =
  "IntersectionObserver" in window
    ? new IntersectionObserver(
        (entries) => {
          for (const en of entries) {
            if (!en.isIntersecting) continue;
            sizeObserver.unobserve(en.target);
            sizeQueue.push(en.target);
          }
          pumpSizes();
        },
        { rootMargin: "200px" },
      )
    : null;

function pumpSizes() {
  while (sizeBusy < SIZE_FETCHES && sizeQueue.length > 0) {
    const row = sizeQueue.shift();
    if (!row.isConnected) continue; // the folder was left
    sizeBusy++;
    fillSize(row).finally(() => {
      sizeBusy--;
      pumpSizes();
    });
  }
}

async function fillSize(row) {
  const id = row.dataset.id;
  const cell = row.querySelector(".size");
  try {
    if (!sizes.has(id)) {
      const r = await request(mediaUrl(id), { method: "HEAD" });
      const n = parseInt(r.headers.get("Content-Length"), 10);
      if (Number.isFinite(n)) sizes.set(id, n);
    }
    cell.textContent = formatSize(sizes.get(id));
  } catch (e) {
    cell.textContent = "?";
    cell.title = e.message;
    // 403: the server cannot open this file at all; the HEAD had no text
    // to say why, one byte asked for has.
    if (e.status === 403) {
      const why = await fileProblem(id);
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
  } else if (sizeObserver) {
    sizeObserver.observe(row);
  } else {
    sizeQueue.push(row);
    pumpSizes();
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
  a.appendChild(el("span", "name", name));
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
  if (sizeObserver) sizeObserver.disconnect();
  sizeQueue.length = 0;
  for (const f of records(doc.folders).sort(byName)) {
    list.appendChild(row(folderHref(f.FullName), f.Name, "folder"));
  }
  for (const f of records(doc.files).sort(byName)) {
    const li = row(fileHref(f.FullName), f.Name, kindOf(f.Name), f.FullName);
    list.appendChild(li);
    watchSize(li);
  }
  const m3u = $("m3u");
  m3u.hidden = id === null;
  if (id !== null) m3u.href = m3uUrl(id);
  $("browse").hidden = false;
  applyFilter();
}

// ---- the player ----

function srclangOf(name) {
  // "Film.en.srt" -> "en"
  const parts = name.split(".");
  const lang = parts.length >= 3 ? parts[parts.length - 2].toLowerCase() : "";
  return /^[a-z]{2,3}$/.test(lang) ? lang : "";
}

async function loadSubtitles(id, media) {
  const gen = generation;
  const box = $("subs-box");
  const ul = $("subs");
  ul.textContent = "";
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
  let first = true;
  for (const s of doc) {
    if (!s || typeof s.name !== "string" || typeof s.url !== "string") continue;
    const url = sameOrigin(s.url);
    if (url === null) continue;
    const li = el("li");
    const a = el("a", "", s.name);
    a.href = url;
    a.setAttribute("download", "");
    li.appendChild(a);
    ul.appendChild(li);
    if (s.type === "text/vtt" && media) {
      const t = document.createElement("track");
      t.kind = "subtitles";
      t.label = s.name;
      t.src = url;
      const lang = srclangOf(s.name);
      if (lang) t.srclang = lang;
      if (first) t.default = true;
      first = false;
      media.appendChild(t);
    }
  }
  box.hidden = ul.children.length === 0;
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
    });
    stage.appendChild(media);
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
  $("player").hidden = false;
  $("subs-box").hidden = true;
  // Subtitles beside a video become its tracks; nothing else has any.
  return kind === "video" ? loadSubtitles(id, media) : Promise.resolve();
}

async function copyUrl() {
  const input = $("media-url");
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
$("copy").addEventListener("click", copyUrl);
$("media-url").addEventListener("focus", (e) => e.target.select());
render(true);
