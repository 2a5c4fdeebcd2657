// The console page: text page 0 and one row per channel, kept live from
// razu's event stream (/events: a snapshot on connect, then updates).
"use strict";

const rows = new Map();     // channel -> its <tr>
let selected = 0;

function text(el, value) { if (el.textContent !== value) el.textContent = value; }

function size(bytes) {
  if (bytes >= 10e6) return (bytes / 1e6).toFixed(1) + " MB";
  if (bytes >= 100e3) return (bytes / 1e3).toFixed(0) + " kB";
  if (bytes >= 10e3) return (bytes / 1e3).toFixed(1) + " kB";
  return bytes + " B";
}

function duration(seconds) {
  const s = Math.round(seconds);
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

function rowFor(channel) {
  let tr = rows.get(channel);
  if (tr) return tr;
  tr = document.createElement("tr");
  tr.dataset.channel = channel;
  for (const cls of ["num channel", "line", "variant", "status", "bar", "num bytes", "num percent", "num rate",
                     "num left", "event"]) {
    const td = document.createElement("td");
    td.className = cls;
    tr.appendChild(td);
  }
  tr.querySelector(".bar").appendChild(document.createElement("progress")).max = 100;
  const body = document.querySelector("#channels tbody");
  const after = [...rows.keys()].filter(n => n > channel).sort((a, b) => a - b)[0];
  body.insertBefore(tr, after === undefined ? null : rows.get(after));
  rows.set(channel, tr);
  return tr;
}

// A line-shunt channel on a websocket line can be called from the
// transfer page: its line links there.
function showLine(td, r) {
  const page = r.variant === "shunt" && r.line.startsWith("ws-listen:") ? "/transfer?channel=" + r.channel : "";
  const link = td.querySelector("a");
  if (!page) {
    if (link || td.textContent !== r.line) td.textContent = r.line;
    return;
  }
  if (link && link.getAttribute("href") === page) { text(link, r.line); return; }
  td.textContent = "";
  const a = td.appendChild(document.createElement("a"));
  a.href = page;
  a.title = "exchange files with this channel from the browser";
  a.textContent = r.line;
}

function showRow(r) {
  const tr = rowFor(r.channel);
  const cell = cls => tr.querySelector("." + cls.split(" ").pop());
  text(cell("channel"), String(r.channel));
  showLine(cell("line"), r);
  text(cell("variant"), r.variant + " " + r.mode);
  text(cell("status"), r.text);
  const bar = tr.querySelector("progress");
  if (r.percent >= 0) bar.value = r.percent; else bar.removeAttribute("value");
  text(cell("bytes"), size(r.bytes));
  text(cell("percent"), r.percent >= 0 ? r.percent + "%" : "?%");
  text(cell("rate"), size(r.rate) + "/s");
  text(cell("left"), r.state === "running" ? (r.seconds_left >= 0 ? duration(r.seconds_left) : "-:--")
                                           : r.state === "completed" ? "done"
                                           : r.state === "waiting" || r.state === "stopped" ? r.state : "FAILED");
  tr.className = r.state + (r.channel === selected ? " selected" : "");
}

function describe(e) {
  if (e.event === "status") return e.text;
  if (e.event === "start") return "start: " + e.mode + " " + e.path;
  if (e.event === "end") return "end: " + e.result + (e.file ? " " + e.file : "") + ": " + e.text;
  return e.event;
}

function showEvent(e) {
  if (e.event === "note") { addNote(e.text); return; }
  if (!e.channel || e.event === "progress") return;
  const td = rowFor(e.channel).querySelector(".event");
  text(td, describe(e));
  td.title = JSON.stringify(e);
}

function addNote(t) {
  const ul = document.getElementById("notes");
  const li = document.createElement("li");
  li.textContent = t;
  ul.appendChild(li);
  while (ul.children.length > 8) ul.removeChild(ul.firstChild);
}

function showScreen(screen) {
  selected = screen.selected;
  text(document.getElementById("selected"), String(selected).padStart(2, "0"));
  const pre = document.getElementById("screen");
  pre.replaceChildren();
  screen.rows.forEach((row, i) => {
    const chars = [...row];
    if (i === 0) {
      pre.append(chars.slice(0, 64).join(""));
      const mark = document.createElement("span");
      mark.className = "selected";
      mark.textContent = chars.slice(64, 66).join("");
      pre.append(mark, chars.slice(66).join(""));
    } else {
      pre.append(row);
    }
    pre.append("\n");
  });
  for (const [n, tr] of rows) tr.classList.toggle("selected", n === selected);
}

function onSnapshot(msg) {
  document.querySelector("#channels tbody").replaceChildren();
  rows.clear();
  document.getElementById("notes").replaceChildren();
  showScreen(msg.screen);
  msg.channels.forEach(showRow);
  for (const e of Object.values(msg.last)) showEvent(e);
  msg.notes.forEach(addNote);
}

function onUpdate(msg) {
  if (msg.screen) showScreen(msg.screen);
  msg.channels.forEach(showRow);
  msg.events.forEach(showEvent);
}

// The browser retries a dropped stream by itself; one it gave up on (an
// error reply, say from a server that is only half up) is opened anew.
function connect() {
  const state = document.getElementById("connection");
  const source = new EventSource("events");
  source.addEventListener("open", () => { state.textContent = "live"; state.className = "online"; });
  source.addEventListener("error", () => {
    state.textContent = "reconnecting…";
    state.className = "offline";
    if (source.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
  });
  source.addEventListener("snapshot", ev => onSnapshot(JSON.parse(ev.data)));
  source.addEventListener("update", ev => onUpdate(JSON.parse(ev.data)));
}

// A key pressed as on the server's keyboard. The header marks the request
// as the page's own; razu refuses key requests from other sites.
async function press(key) {
  const result = document.getElementById("key-result");
  try {
    const r = await fetch("api/keys/" + key, { method: "POST", headers: { "X-Razu-Console": "1" } });
    text(result, r.ok ? "" : "refused: " + (await r.text()).trim());
  } catch (err) {
    text(result, "razu is not reachable");
  }
}

function confirmThen(question, key) {
  const dialog = document.getElementById("confirm");
  text(document.getElementById("confirm-text"), question);
  dialog.returnValue = "";
  dialog.onclose = () => { if (dialog.returnValue === "ok") press(key); };
  dialog.showModal();
}

document.getElementById("previous").addEventListener("click", () => press("previous"));
document.getElementById("next").addEventListener("click", () => press("next"));
document.getElementById("f7").addEventListener("click", () =>
  confirmThen("Abort the transfer on channel " + String(selected).padStart(2, "0") + " (F7)?", "f7"));
document.getElementById("escape").addEventListener("click", () =>
  confirmThen("Abort every running transfer (Escape)?", "escape"));
connect();
