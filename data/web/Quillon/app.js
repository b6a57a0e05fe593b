// The browser client: connects to the server's command protocol over its
// WebSocket switch, uploads a data disc, an audio CD or an ISO image with
// the options chosen, follows the burn and writes a receipt.
import { Connection, encodeName, kMessageBytes } from "./protocol.js";
import { Sha256, hexOf } from "./sha256.js";

const $ = (id) => document.getElementById(id);
const kWindow = 256;                 // commands in flight, as Velclient keeps
const kPieceLimit = 2 ** 30;         // a putFile piece stays within 32-bit sizes
const kWholeHash = 64 << 20;         // files up to this are hashed by crypto.subtle
const kStatusEveryMs = 5000;         // the drive tables while nothing of this page runs
const kBurnStatusEveryMs = 1000;     // while a burn of this page runs
const kStatusGapMs = 300;            // between two status requests at the least
// The media of the server's setMedium (CD needs none: it is the default):
// the word, the choice's label, and the largest disc of the medium for the
// size check (its name and bytes, as Velclient's media table has them).
const kCDBytes = 360000 * 2048, kDVDBytes = 4700372992, kDVDDualBytes = 8547991552, kBDDualBytes = 50050629632;
const kMedia = [["CD", "CD", "CD of 80 minutes", kCDBytes], ["DVD+RW", "DVD+RW", "DVD+RW", kDVDBytes],
                ["DVD+R", "DVD+R", "DVD+R (dual layer)", kDVDDualBytes], ["DVD-R", "DVD-R", "DVD-R (dual layer)", kDVDDualBytes],
                ["DVD-RW", "DVD-RW", "DVD-RW", kDVDBytes], ["BD-R", "BD-R", "BD-R (dual layer)", kBDDualBytes],
                ["BD-RE", "BD-RE", "BD-RE (dual layer)", kBDDualBytes]];

let texts = {};
let conn = null;
let greeting = [];
let canAudio = false;
let items = [];                      // {name, file, kind, size, time, type, error, sha256}
let busy = false;
let burnState = null;

// ---- translations
function parseProperties(text) {
  const out = {};
  const joined = text.replace(/\\\r?\n[ \t]*/g, "");
  for (const raw of joined.split(/\r?\n/)) {
    const m = /^([^#!=\s][^=]*?)\s*=\s*(.*)$/.exec(raw);
    if (!m) continue;
    out[m[1]] = m[2].replace(/\\u([0-9a-fA-F]{4})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));
  }
  return out;
}

async function loadTexts() {
  let lang = document.documentElement.lang;
  if (!lang || lang.startsWith("@")) lang = "en";
  for (const name of [lang, "en"]) {
    try {
      const answer = await fetch(`i18n/Messages_${name}.properties`);
      if (answer.ok) {
        texts = parseProperties(await answer.text());
        document.documentElement.lang = name;
        return;
      }
    } catch (e) { /* next */ }
  }
}

function t(key, ...args) {
  let s = texts[key] ?? key;
  args.forEach((a, i) => { s = s.split(`{${i}}`).join(String(a)); });
  return s;
}

function translatePage() {
  for (const e of document.querySelectorAll("[data-t]")) e.textContent = t(e.dataset.t);
}

// ---- small helpers
function sizeText(bytes) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = bytes, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return (u === 0 ? v : v.toFixed(v < 10 ? 2 : 1)) + " " + units[u];
}

function durationText(seconds) {
  if (!isFinite(seconds)) return "?";
  seconds = Math.max(0, Math.round(seconds));
  const m = Math.floor(seconds / 60), s = seconds % 60;
  return m > 0 ? `${m} min ${s} s` : `${s} s`;
}

function kind() { return document.querySelector("input[name=kind]:checked").value; }

function addLine(list, text) {
  const li = document.createElement("li");
  li.textContent = text;
  list.appendChild(li);
  while (list.children.length > 500) list.removeChild(list.firstChild);
  list.scrollTop = list.scrollHeight;
}

// ---- connecting and logging in
async function connect() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  conn = new Connection(`${scheme}//${location.host}/Quillon/velp`);
  $("connState").textContent = t("connecting");
  conn.onClose = () => {
    $("connState").textContent = t("disconnected");
    $("burnButton").disabled = true;
  };
  conn.onLine = (line) => {
    addLine($("serverLines"), line);
    if (burnState) burnLine(line);
  };
  const reply = await conn.open();
  greeting = reply.lines;
  $("greeting").textContent = "";
  for (const line of reply.lines) addLine($("greeting"), line);
  addLine($("greeting"), reply.line);
  canAudio = reply.lines.includes("HINT audioCDSupport");
  if (!reply.ok) throw new Error(reply.text);
  const version = await conn.command("setProtocol 4");
  if (!version.ok) throw new Error(version.text);
  $("connState").textContent = t("connected");
}

async function logIn(anonymous) {
  try {
    if (!conn || conn.closed) await connect();
    let reply;
    if (anonymous) {
      reply = await conn.command("system " + encodeName(navigator.platform || "browser"));
      if (reply.ok) reply = await conn.command("user noID browser");
    } else {
      reply = await conn.command("login " + encodeName($("user").value) + " " + encodeName($("password").value));
    }
    addLine($("greeting"), reply.line);
    if (!reply.ok) {
      $("connState").textContent = reply.text;
      return;
    }
    $("connState").textContent = anonymous ? t("anonymousIn") : t("loggedIn", $("user").value);
    $("burnButton").disabled = false;
  } catch (e) {
    $("connState").textContent = e.message;
  }
}

// ---- choosing what to burn
function audioType(name) {
  const m = /\.(wav|mp3|ogg)$/i.exec(name);
  return m ? m[1].toLowerCase() : null;
}

function addFile(file, path) {
  const name = (path || file.webkitRelativePath || file.name).replace(/^\/+/, "");
  const k = kind();
  if (k === "data") {
    items.push({ kind: "file", name, file, size: file.size, time: Math.floor(file.lastModified / 1000) });
  } else if (k === "audio") {
    const type = audioType(file.name);
    if (type) items.push({ kind: "track", name: file.name, file, size: file.size, type });
  } else {
    items = [{ kind: "track", name: file.name, file, size: file.size, type: "iso" }];
  }
}

function addDirectory(path, when) {
  const time = when ? Math.floor(when.getTime() / 1000) : undefined;
  items.push({ kind: "dir", name: path.replace(/^\/+/, ""), size: 0, time });
}

// Folders dropped on the page: every entry below them, read in full.
async function readEntry(entry) {
  if (entry.isFile) {
    const file = await new Promise((ok, bad) => entry.file(ok, bad));
    addFile(file, entry.fullPath);
    return;
  }
  if (kind() !== "data") return;
  const meta = await new Promise((ok) => entry.getMetadata(ok, () => ok(null)));
  addDirectory(entry.fullPath, meta && meta.modificationTime);
  const reader = entry.createReader();
  for (;;) {
    const batch = await new Promise((ok, bad) => reader.readEntries(ok, bad));
    if (batch.length === 0) break;
    for (const child of batch) await readEntry(child);
  }
}

// The folders a data disc needs, each before what it holds.
function withFolders(list) {
  // A folder's time as the browser gave it (dropped folders), else now.
  const folders = new Map(list.filter((i) => i.kind === "dir").map((i) => [i.name, i.time]));
  for (const item of list) {
    const parts = item.name.split("/");
    for (let n = 1; n < parts.length; n++) {
      const name = parts.slice(0, n).join("/");
      if (!folders.has(name)) folders.set(name, undefined);
    }
  }
  const now = Math.floor(Date.now() / 1000);
  const dirs = [...folders.keys()].sort().map((name) => ({ kind: "dir", name, size: 0, time: folders.get(name) ?? now }));
  return dirs.concat(list.filter((i) => i.kind !== "dir").sort(byPath));
}

// Files in the order Velclient walks a folder: depth first, the names of
// each folder sorted, so both receipts list them alike.
function byPath(a, b) {
  const x = a.name.split("/"), y = b.name.split("/");
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return x.length - y.length;
}

function showItems() {
  const list = $("itemList");
  list.textContent = "";
  const shown = items.filter((i) => i.kind !== "dir");
  const total = shown.reduce((s, i) => s + i.size, 0);
  const counted = shown.length === 1 ? "summaryOne" : "summary";
  $("summary").textContent = shown.length ? t(counted, shown.length, sizeText(total)) : t("nothing");
  shown.slice(0, 2000).forEach((item) => {
    const li = document.createElement("li");
    const name = document.createElement("span");
    name.textContent = item.kind === "track" && item.type !== "iso" ? `${item.name} (${item.type})` : item.name;
    const size = document.createElement("span");
    size.className = "size";
    size.textContent = sizeText(item.size);
    li.append(name, size);
    if (kind() === "audio") makeDraggable(li, item);
    list.appendChild(li);
  });
}

// Tracks are reordered by dragging their rows.
let dragged = null;
function makeDraggable(li, item) {
  li.draggable = true;
  li.addEventListener("dragstart", (e) => { dragged = item; li.classList.add("dragging"); e.dataTransfer.effectAllowed = "move"; });
  li.addEventListener("dragend", () => { dragged = null; li.classList.remove("dragging"); });
  li.addEventListener("dragover", (e) => { if (dragged) e.preventDefault(); });
  li.addEventListener("drop", (e) => {
    if (!dragged || dragged === item) return;
    e.preventDefault();
    e.stopPropagation();
    items.splice(items.indexOf(dragged), 1);
    items.splice(items.indexOf(item), 0, dragged);
    showItems();
  });
}

function kindChanged() {
  items = [];
  const k = kind();
  for (const e of document.querySelectorAll(".dataOnly")) e.hidden = k !== "data";
  // Audio tracks go onto a CD only, as with Velclient's audio.
  for (const e of document.querySelectorAll(".notAudio")) e.hidden = k === "audio";
  $("folderButton").hidden = k !== "data";
  $("dropText").textContent = t(k === "data" ? "dropHere" : k === "audio" ? "dropTracks" : "dropImage");
  $("fileInput").accept = k === "audio" ? ".wav,.mp3,.ogg" : k === "image" ? ".iso" : "";
  $("fileInput").multiple = k !== "image";
  if (k === "audio" && conn && !canAudio) $("summary").textContent = t("noAudio");
  else showItems();
}

// ---- the upload
function optionCommands() {
  const k = kind(), c = [];
  if (!$("multi").checked) c.push("setCloseCD");
  if (k === "data") {
    const joliet = $("joliet").checked, rock = $("rockRidge").checked;
    if (joliet || !rock) c.push("setJoliet");
    if (rock || !joliet) c.push("setRockRidge");
    const volume = $("volume").value.trim();
    if (volume) c.push("setVolumeID " + encodeName(encodeName(volume)));
  }
  const speed = parseInt($("speed").value, 10);
  if (speed > 0) c.push("setSpeed " + speed);
  const copies = parseInt($("copies").value, 10);
  if (copies > 1) c.push("setCopies " + copies);
  if ($("verify").checked) c.push("setVerify");
  if ($("simulation").checked) c.push("setLaserOff");
  if (k !== "audio" && $("medium").value !== "CD") c.push("setMedium " + $("medium").value);
  return c;
}

// The check Velclient makes before it sends anything: the disc's size
// (estimated for a data disc as Velclient estimates it) against the largest
// disc of the medium. Audio CDs are not checked: the tracks change size as
// they are decoded.
function estimatedImageBytes(list) {
  let blocks = 300;  // system area, descriptors, path tables, root folders
  for (const item of list) blocks += item.kind === "dir" ? 2 : Math.ceil(item.size / 2048);
  return (blocks + Math.floor(list.length / 8)) * 2048;
}

function checkFits(k, list) {
  if (k === "audio") return;
  const [, , name, largest] = kMedia.find(([word]) => word === $("medium").value);
  const bytes = k === "image" ? list[0].size : estimatedImageBytes(list);
  if (bytes > largest) throw new Error(t("tooBig", sizeText(bytes), name, sizeText(largest)));
}

class Upload {
  constructor(list, hashing) {
    this.items = list;
    this.hashing = hashing;
    this.total = list.reduce((s, i) => s + i.size, 0);
    this.done = 0;
    this.start = performance.now();
    this.shownAt = 0;
  }

  expect(promise, item) {
    promise.then((reply) => { if (!reply.ok && !item.error) item.error = reply.text; }, () => {});
  }

  command(line, item) {
    this.expect(conn.send(line), item);
  }

  async run() {
    for (const item of this.items) {
      await conn.below(kWindow);
      const name = item.kind === "track" ? "" : encodeName(item.name);
      if (name === null) { item.error = "a character above U+FFFF"; this.total -= item.size; continue; }
      if (item.kind === "dir") this.command(`mkdir ${name} 755 ${item.time}`, item);
      else if (item.kind === "track") await this.track(item);
      else await this.file(item, name);
      this.show();
    }
    conn.flush();
    await conn.below(1);
    this.show(true);
  }

  async file(item, name) {
    const times = `644 ${item.time}`;
    if (item.size < kPieceLimit) {
      this.command(`putFile ${name} ${item.size} ${times}`, item);
      await this.bytes(item, 0, item.size, item.size);
      return;
    }
    this.command(`putFileStart ${name}`, item);
    for (let at = 0; at < item.size; at += kPieceLimit - 1) {
      const piece = Math.min(kPieceLimit - 1, item.size - at);
      this.command(`putFileContinue ${piece}`, item);
      await this.bytes(item, at, piece, item.size);
    }
    this.command(`putFileEnd ${times}`, item);
  }

  async track(item) {
    let type = item.type;
    let at = 0;
    do {
      const piece = Math.min(kPieceLimit - 1, item.size - at);
      this.command(`putTrack ${type} ${piece}`, item);
      await this.bytes(item, at, piece, item.size);
      at += piece;
      type = "continue";
    } while (at < item.size);
  }

  // Sends `count` bytes of the item's file from `from`, in slices, and
  // hashes them for the receipt.
  async bytes(item, from, count, whole) {
    if (from === 0 && this.hashing) item.hash = whole <= kWholeHash ? null : new Sha256();
    let buffer = null;
    if (this.hashing && whole <= kWholeHash && from === 0) {
      buffer = await item.file.arrayBuffer();
      item.sha256 = hexOf(await crypto.subtle.digest("SHA-256", buffer));
    }
    const slice = 4 * kMessageBytes;  // read from the file at a time
    for (let at = from; at < from + count; at += slice) {
      const end = Math.min(at + slice, from + count);
      const part = new Uint8Array(buffer ? buffer.slice(at, end) : await item.file.slice(at, end).arrayBuffer());
      if (part.length !== end - at) throw new Error(`${item.name}: the file changed while it was read`);
      if (item.hash) item.hash.update(part);
      conn.append(part);
      this.done += part.length;
      await conn.drain();
      this.show();
    }
    if (item.hash && from + count === whole) { item.sha256 = item.hash.hex(); item.hash = null; }
  }

  show(final) {
    const now = performance.now();
    if (!final && now - this.shownAt < 100) return;
    this.shownAt = now;
    const sent = Math.min(this.done, Math.max(0, this.done - (conn.ws.bufferedAmount || 0)));
    const seconds = (now - this.start) / 1000;
    const rate = seconds > 0 ? sent / seconds : 0;
    $("bar").value = this.total > 0 ? Math.round(1000 * sent / this.total) : 1000;
    $("figures").textContent = final
      ? t("uploadDone", sizeText(this.total), durationText(seconds))
      : t("uploadFigures", sizeText(sent), sizeText(this.total), sizeText(rate), durationText(rate > 0 ? (this.total - sent) / rate : Infinity));
  }
}

// ---- the burn
const kStages = {
  "writer reserved": "reserved", "CD detected": "detected", "blanking TOC": "blanking",
  "making image": "image", "image ready": "imageReady", "cdrecord started": "writing",
  "growisofs started": "writing", "dvd-format started": "formatting", "fixating": "fixating",
  "CD was closed": "closed", "verifying": "verifying",
};

function showStage() {
  const s = burnState;
  let text = s.stage === "queued" ? t("stage.queued", s.rank) : t("stage." + s.stage);
  if (s.copies > 1 && s.copy > 0) text = `${s.copy} / ${s.copies}: ${text}`;
  $("stage").textContent = text;
  const parts = [];
  if (s.written >= 0) parts.push(`${s.written} / ${s.total} MB`);
  if (s.percent >= 0) parts.push(`${Math.round(s.percent)}%`);
  if (s.fifo >= 0) parts.push(t("fifo", s.fifo));
  $("figures").textContent = parts.join(" \u00b7 ");
  $("bar").value = s.percent >= 0 ? Math.round(10 * s.percent) : $("bar").value;
  $("cancelButton").disabled = !["starting", "queued", "reserved"].includes(s.stage) || s.cancelled;
}

function burnLine(line) {
  const s = burnState;
  s.lines.push(line);
  const blank = line.indexOf(" ");
  const tag = blank < 0 ? line : line.slice(0, blank);
  const text = blank < 0 ? "" : line.slice(blank + 1);
  let m;
  if (tag === "HINT") {
    if (kStages[text]) {
      if (kStages[text] === "reserved") s.copy++;
      s.stage = kStages[text];
      s.percent = s.written = s.total = s.fifo = -1;
      askForDrives();
    } else if ((m = /^rank (\d+)/.exec(text))) {
      s.stage = "queued"; s.rank = +m[1];
      askForDrives();
    } else if ((m = /^percentDone ([\d.]+)/.exec(text))) {
      s.percent = +m[1];
    } else if ((m = /^Track \d+: *(\d+) of *(\d+)/.exec(text))) {
      s.written = +m[1]; s.total = +m[2]; s.percent = s.total > 0 ? 100 * s.written / s.total : 100;
    } else return;
  } else if (tag === "CDRECORD" && (m = /\(fifo +(\d+)%/.exec(text))) {
    s.fifo = +m[1];
  } else if (tag === "Velverify" && text && !/^\d+\D?$/.test(text)) {
    s.verify = text; return;
  } else return;
  showStage();
}

function cancel() {
  if (!burnState || burnState.cancelled) return;
  burnState.cancelled = true;
  // Any line from the client ends the wait for a writer or a medium.
  burnState.cancelReply = conn.command("noop");
  showStage();
}

async function burn() {
  if (busy || !items.length) return;
  busy = true;
  scheduleDrives();
  $("burnButton").disabled = true;
  $("result").textContent = "";
  $("result").className = "result";
  $("errors").textContent = "";
  $("receiptLink").hidden = true;
  $("progress").scrollIntoView({ block: "nearest" });
  const k = kind();
  const list = k === "data" ? withFolders(items) : items.slice();
  list.forEach((i) => { i.error = ""; i.sha256 = ""; });
  try {
    checkFits(k, list);
    let reply = await conn.command("newSession");
    if (!reply.ok) throw new Error("newSession: " + reply.text);
    const options = optionCommands();
    for (const line of options) {
      reply = await conn.command(line);
      if (!reply.ok) throw new Error(line.split(" ")[0] + ": " + reply.text);
    }
    $("stage").textContent = t("uploading");
    const upload = new Upload(list, $("receiptWanted").checked);
    await upload.run();
    const failed = list.filter((i) => i.error);
    if (failed.length) {
      for (const i of failed) addLine($("errors"), t("fileError", i.name, i.error));
      throw new Error(t("uploadFailed", failed.length, list.length));
    }
    burnState = { stage: "starting", rank: 0, copy: 0, copies: parseInt($("copies").value, 10) || 1,
                  percent: -1, written: -1, total: -1, fifo: -1, lines: [], verify: "", cancelled: false };
    showStage();
    const multi = $("multi").checked;
    reply = await conn.command(multi ? "burnSession multi" : "burnSession");
    const state = burnState;
    burnState = null;
    $("cancelButton").disabled = true;
    if (state.cancelReply) await state.cancelReply.catch(() => {});
    if (reply.ok) {
      $("stage").textContent = t("stage.closed");
      $("bar").value = 1000;
      $("result").textContent = t("resultOK") + (state.verify ? " " + state.verify : "");
      $("result").className = "result ok";
      offerReceipt({ command: k === "data" ? "burn" : k === "audio" ? "audio" : "iso", options,
                     items: list, lines: state.lines, result: "OK " + reply.text, verify: state.verify });
    } else if (state.cancelled) {
      $("stage").textContent = t("idle");
      $("bar").value = 0;
      $("figures").textContent = "";
      $("result").textContent = t("resultCancelled") + " (" + reply.text + ")";
      $("result").className = "result bad";
    } else {
      $("result").textContent = t("resultFailed", reply.text);
      $("result").className = "result bad";
    }
  } catch (e) {
    burnState = null;
    $("result").textContent = e.message;
    $("result").className = "result bad";
  } finally {
    busy = false;
    $("burnButton").disabled = !conn || conn.closed;
    askForDrives();
  }
}

// ---- the receipt: the same text as Velclient --receipt writes
function oneLine(text) { return String(text).replace(/\\/g, "\\\\").replace(/\n/g, "\\n"); }

function receiptText(data) {
  const now = new Date().toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC");
  let out = "Velclient receipt\n";
  out += `date: ${now}\n`;
  out += `server: ${location.hostname}:${location.port || (location.protocol === "https:" ? 443 : 80)}\n`;
  out += `command: ${data.command}\n`;
  out += `result: ${oneLine(data.result)}\n`;
  out += `verify: ${data.verify ? oneLine(data.verify) : "not run"}\n`;
  const section = (title, lines) => { out += title + ":\n"; for (const l of lines) out += "  " + oneLine(l) + "\n"; };
  section("greeting", greeting);
  section("options", data.options);
  out += "files (SHA-256, size in bytes, name on the disc or track):\n";
  let track = 0;
  for (const item of data.items) {
    if (item.kind === "dir") continue;
    const name = item.kind === "track" ? `track ${++track} (${item.type}) ${item.name}` : item.name;
    out += `  ${item.sha256 || ""}  ${item.size}  ${oneLine(name)}\n`;
  }
  section("server lines during the burn", data.lines);
  return out;
}

function offerReceipt(data) {
  const link = $("receiptLink");
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(new Blob([receiptText(data)], { type: "text/plain" }));
  link.download = "receipt.txt";
  link.hidden = false;
}

// ---- the drives, from the status page the server gives
// The tables follow what changes them: every stage of this page's burn
// asks for them at once, and they are read every second while the burn
// runs, every five seconds otherwise (not while the page is hidden). One
// request at a time, at least kStatusGapMs apart: a burst of stages makes
// one more request, not one each.
const drives = { busy: false, again: false, last: 0, timer: 0 };

function askForDrives() {
  if (drives.busy) { drives.again = true; return; }
  clearTimeout(drives.timer);
  const wait = drives.last + kStatusGapMs - performance.now();
  if (wait > 0) { drives.timer = setTimeout(askForDrives, wait); return; }
  drives.busy = true;
  drives.last = performance.now();
  refreshDrives().finally(() => {
    drives.busy = false;
    if (drives.again) { drives.again = false; askForDrives(); } else scheduleDrives();
  });
}

function scheduleDrives() {
  clearTimeout(drives.timer);
  drives.timer = setTimeout(() => {
    if (busy || !document.hidden) askForDrives(); else scheduleDrives();
  }, busy ? kBurnStatusEveryMs : kStatusEveryMs);
}

async function refreshDrives() {
  try {
    const answer = await fetch("/status.html", { cache: "no-store" });
    if (!answer.ok) return;
    const page = new DOMParser().parseFromString(await answer.text(), "text/html");
    const tables = page.querySelectorAll("table");
    const place = $("driveTables");
    place.textContent = "";
    [["writers", 0], ["readers", 1], ["connections", 2]].forEach(([key, index]) => {
      const source = tables[index];
      if (!source) return;
      const table = document.createElement("table");
      table.className = "drives";
      table.createCaption().textContent = t(key);
      for (const row of source.querySelectorAll("tr")) {
        const tr = table.insertRow();
        for (const cell of row.querySelectorAll("th,td")) {
          const c = document.createElement(cell.tagName.toLowerCase());
          c.textContent = cell.textContent.trim();
          tr.appendChild(c);
        }
      }
      place.appendChild(table);
    });
  } catch (e) { /* the next refresh tries again */ }
}

// ---- wiring
function fillChoices() {
  for (const [value, label] of kMedia) $("medium").add(new Option(label, value));
  $("speed").add(new Option(t("speedAuto"), "0"));
  for (const s of [1, 2, 4, 8, 16, 24, 48]) $("speed").add(new Option(s + "x", String(s)));
}

function wire() {
  $("loginForm").addEventListener("submit", (e) => { e.preventDefault(); logIn(false); });
  $("anonymousButton").addEventListener("click", () => logIn(true));
  for (const r of document.querySelectorAll("input[name=kind]")) r.addEventListener("change", kindChanged);
  for (const input of [$("fileInput"), $("folderInput")]) {
    input.addEventListener("change", () => {
      for (const f of input.files) addFile(f);
      input.value = "";
      showItems();
    });
  }
  $("clearButton").addEventListener("click", () => { items = []; showItems(); });
  const zone = document.body;
  zone.addEventListener("dragover", (e) => { if (!dragged) { e.preventDefault(); $("dropZone").classList.add("over"); } });
  zone.addEventListener("dragleave", () => $("dropZone").classList.remove("over"));
  zone.addEventListener("drop", async (e) => {
    if (dragged) return;
    e.preventDefault();
    $("dropZone").classList.remove("over");
    const entries = [...e.dataTransfer.items].map((i) => i.webkitGetAsEntry && i.webkitGetAsEntry()).filter(Boolean);
    for (const entry of entries) await readEntry(entry);
    showItems();
  });
  $("burnButton").addEventListener("click", burn);
  $("cancelButton").addEventListener("click", cancel);
}

async function main() {
  await loadTexts();
  translatePage();
  fillChoices();
  wire();
  kindChanged();
  askForDrives();
  document.addEventListener("visibilitychange", () => { if (!document.hidden) askForDrives(); });
  document.body.dataset.ready = "1";
}

main();
