// The transfer page: exchanges files with one channel of a razu server.
// The protocol runs in the line-shunt engine compiled to WebAssembly
// (razu-transfer.js, .wasm); this script only moves bytes between the
// engine and the channel's websocket, files between the browser and the
// engine's in-memory file system, and progress to the page.
'use strict';

(function () {
  const channel = Number(new URLSearchParams(location.search).get('channel'));
  const batchLimit = 11;     // files the engine sends in one session
  const sliceMs = 10;        // longest run of engine cycles between yields
  const idleMs = 20;         // pause of an idle engine when no byte arrives
  const lingerMs = 1000;     // longest wait for the server to hang up first
  const eventWaitMs = 3000;  // longest wait for the server's events of a batch

  let engine = null;
  let transferring = false;

  // A razu built without the WebAssembly engine serves this page without
  // razu-transfer.js: the page says so instead of failing.
  const noEngine = 'This razu was built without the transfer engine (razu-transfer.js and razu-transfer.wasm are ' +
    'not in its web root), so this page cannot send or receive files. The console still works; the engine ' +
    'comes with a build of the "wasm" preset.';
  const hasEngine = () => typeof createRazuTransfer === 'function';

  function loadEngine() {
    if (!hasEngine()) throw new Error(noEngine);
    if (!engine) engine = createRazuTransfer();
    return engine;
  }

  // The server's record of this page's channel: its line and its job.
  async function channelEntry() {
    if (!Number.isInteger(channel) || channel < 1) throw new Error('no channel: open /transfer?channel=N');
    const reply = await fetch('/api/channels');
    if (!reply.ok) throw new Error('/api/channels: ' + reply.status);
    const entry = (await reply.json()).find((c) => c.channel === channel);
    if (!entry) throw new Error('channel ' + channel + ' is not on this server');
    return entry;
  }

  // ws://HOST:PORT/PATH of the channel's ws-listen line; HOST is the one
  // this page came from, so the page's origin is the server's http address.
  async function lineUrl() {
    const entry = await channelEntry();
    const m = /^ws-listen:(?:(\[[^\]]*\]|[^:/]*):)?(\d+)(\/.*)?$/.exec(entry.line || '');
    if (!m) throw new Error('channel ' + channel + ' has no ws-listen line (' + entry.line + ')');
    return 'ws://' + location.hostname + ':' + m[2] + (m[3] || '/');
  }

  function text(M, fn) { return M.UTF8ToString(M['_' + fn]()); }

  function lines(s) { return s.split('\n').filter((l) => l.length > 0); }

  // Opens the line, runs the started command to its end, closes the line.
  function runCommand(M, url, start, onProgress) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url);
      ws.binaryType = 'arraybuffer';
      let started = false, ended = false, timer = null, status = null;

      function handIn(data) {
        const bytes = new Uint8Array(data);
        const at = M._malloc(bytes.length);
        M.HEAPU8.set(bytes, at);
        M._razu_line_in(at, bytes.length);
        M._free(at);
      }
      function flush() {
        const n = M._razu_line_out_size();
        if (n === 0) return;
        const at = M._razu_line_out();
        if (ws.readyState === WebSocket.OPEN) ws.send(M.HEAPU8.slice(at, at + n));
        M._razu_line_sent();
      }
      // The command has ended: its last bytes go out, then the page waits
      // for the server's engine to end its side and hang up, so the carrier
      // never falls under bytes it has not read yet.
      function finish() {
        ended = true;
        clearTimeout(timer);
        flush();
        status = { text: text(M, 'razu_status'), success: M._razu_succeeded() === 1 };
        const drain = () => {
          if (ws.bufferedAmount > 0 && ws.readyState === WebSocket.OPEN) { setTimeout(drain, 10); return; }
          setTimeout(() => { ws.close(); resolve(status); }, lingerMs);
        };
        drain();
      }
      // Cycles while bytes move, for at most sliceMs at a time; an idle
      // engine waits for the websocket, or idleMs for its timers.
      function run() {
        timer = null;
        if (ended) return;
        const until = performance.now() + sliceMs;
        let state;
        try {
          do {
            state = M._razu_cycle();
            flush();
          } while (state === 2 && performance.now() < until);
        } catch (e) {
          fail(e);
          return;
        }
        onProgress(text(M, 'razu_status'));
        if (state === 0) { finish(); return; }
        schedule(state === 2 ? 0 : idleMs);
      }
      // The engine itself failed (out of memory, say): it is dropped, and
      // the next command loads it afresh.
      function fail(e) {
        ended = true;
        engine = null;
        ws.close();
        reject(new Error('the transfer engine stopped: ' + e.message + ' (incomplete received files are lost)'));
      }
      function schedule(ms) {
        if (timer !== null) clearTimeout(timer);
        timer = setTimeout(run, ms);
      }

      ws.onopen = () => {
        const refused = start();
        if (refused) { ws.close(); reject(new Error(refused)); return; }
        started = true;
        schedule(0);
      };
      ws.onmessage = (e) => { if (started && !ended) { handIn(e.data); schedule(0); } };
      ws.onclose = () => {
        if (!started) { reject(new Error('the line ' + url + ' refused or closed the connection')); return; }
        if (ended) resolve(status);
        else { M._razu_line_drop(); schedule(0); }
      };
    });
  }

  // One transfer at a time: the engine has one channel, one outbox and one
  // inbox.
  function exclusive(transfer) {
    return async (...args) => {
      if (transferring) throw new Error('a transfer is already running on this page');
      transferring = true;
      try {
        return await transfer(...args);
      } finally {
        transferring = false;
      }
    };
  }

  const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // What the server did with each file announced to it on this channel,
  // from its event stream (the events `razu --json` prints): one end event
  // per file, in order, with the name it stored the file under. Without
  // the stream (or when the server dropped events) names stay unknown.
  async function watchStoredNames() {
    const names = [];
    const source = new EventSource('/events');
    source.addEventListener('update', (m) => {
      let update;
      try { update = JSON.parse(m.data); } catch (e) { return; }
      for (const e of update.events || []) {
        if (e.event === 'end' && e.channel === channel && e.file) names.push(e.result === 'completed' ? e.file : null);
      }
    });
    // Updates come after the first snapshot: the transfer starts after it.
    await Promise.race([new Promise((resolve) => source.addEventListener('snapshot', resolve, { once: true })),
                        delay(eventWaitMs)]);
    return {
      forget() { names.length = 0; },
      // The names so far, once there are n of them or eventWaitMs passed.
      async take(n) {
        for (const end = performance.now() + eventWaitMs; names.length < n && performance.now() < end;) await delay(20);
        return names.splice(0);
      },
      close() { source.close(); },
    };
  }

  async function asBytes(f) {
    if (f.bytes instanceof Uint8Array) return f.bytes;
    return new Uint8Array(await f.arrayBuffer());
  }

  // Sends files (File or Blob objects, or {name, bytes}) in batches of at
  // most 11; each batch is one session. Resolves to the outcome.
  async function send(files, onProgress = () => {}) {
    if (files.length === 0) throw new Error('no file to send');
    const M = await loadEngine();
    const url = await lineUrl();
    const staged = [];
    for (const f of files) {
      const bytes = await asBytes(f);
      staged.push({ picked: f.name || 'FILE', name: M.UTF8ToString(M.ccall('razu_outbox_name', 'number', ['string'], [f.name || 'FILE'])), bytes });
    }
    const outcome = { status: null, files: [] };
    const storedNames = await watchStoredNames();
    try {
      for (let at = 0; at < staged.length; at += batchLimit) {
        const batch = unique(staged.slice(at, at + batchLimit));
        if (!await sendBatch(M, url, batch, storedNames, outcome, onProgress)) break;
      }
    } finally {
      storedNames.close();
    }
    return outcome;
  }

  // One session: the batch's files go to the outbox, the engine sends
  // them; their outcome is added to outcome. False when the session
  // failed. Empty files stay out (the protocol carries none); a batch of
  // empty files alone opens no session, so the channel is not held for
  // nothing.
  async function sendBatch(M, url, batch, storedNames, outcome, onProgress) {
    const sendable = batch.filter((f) => f.bytes.length > 0);
    let status = { text: 'empty files are not sent', success: false };
    let completed = 0, stored = [];
    if (sendable.length > 0) {
      M._razu_clear_outbox();
      const dir = text(M, 'razu_outbox');
      for (const f of sendable) M.FS.writeFile(dir + '/' + f.name, f.bytes);
      const total = sendable.reduce((s, f) => s + f.bytes.length, 0);
      const readBefore = M._razu_file_bytes_read();
      storedNames.forget();
      status = await runCommand(M, url,
        () => {
          const refused = M.ccall('razu_send', 'number', ['string'], [sendable.map((f) => f.name).join('\n')]);
          return refused ? M.UTF8ToString(refused) : null;
        },
        (t) => onProgress({ text: t, done: Math.min(total, M._razu_file_bytes_read() - readBefore), total }));
      // The engine sends the files in order; each one it completed left
      // its completion text.
      completed = lines(text(M, 'razu_completions')).length;
      stored = await storedNames.take(sendable.length);
    }
    for (const f of batch) {
      const k = sendable.indexOf(f);
      const file = { name: f.picked, sentAs: f.name, size: f.bytes.length, sent: k >= 0 && k < completed };
      if (file.sent && stored[k]) file.storedAs = stored[k];
      outcome.files.push(file);
    }
    if (sendable.length > 0 || !outcome.status) outcome.status = status;
    return status.success || sendable.length === 0;
  }

  // Two picked files of the same name in one batch: the later ones get a
  // number before the extension, so the batch names each file once.
  function unique(batch) {
    const seen = new Set();
    return batch.map((f) => {
      let name = f.name, n = 1;
      while (seen.has(name.toUpperCase())) {
        const dot = f.name.lastIndexOf('.');
        name = dot > 0 ? f.name.slice(0, dot) + '_' + n + f.name.slice(dot) : f.name + '_' + n;
        ++n;
      }
      seen.add(name.toUpperCase());
      return Object.assign({}, f, { name });
    });
  }

  // Receives what the channel's job sends: every file the engine marked
  // complete, taken out of its in-memory file system (incomplete copies
  // stay there, so receiving again resumes them).
  async function receive(onProgress = () => {}) {
    const M = await loadEngine();
    const url = await lineUrl();
    const writtenBefore = M._razu_file_bytes_written();
    const status = await runCommand(M, url, () => { M._razu_receive(); return null; },
      (t) => onProgress({ text: t, done: M._razu_file_bytes_written() - writtenBefore, total: 0 }));
    const dir = text(M, 'razu_inbox');
    const files = lines(text(M, 'razu_complete_files')).map((l) => {
      const [name, size] = l.split('\t');
      const bytes = M.FS.readFile(dir + '/' + name);
      M.FS.unlink(dir + '/' + name);
      return { name, size: Number(size), bytes };
    });
    return { status, files };
  }

  const api = { send: exclusive(send), receive: exclusive(receive) };
  window.razuTransfer = api;

  // The page's own controls.
  const $ = (id) => document.getElementById(id);

  function showProgress(p) {
    $('status').textContent = p.text;
    const bar = $('bar');
    if (p.total > 0) { bar.max = p.total; bar.value = p.done; } else { bar.removeAttribute('value'); }
    $('bytes').textContent = p.done + (p.total > 0 ? ' / ' + p.total : '') + ' bytes';
  }

  function showOutcome(o, item) {
    $('status').textContent = o.status ? o.status.text : '';
    $('outcome').textContent = o.status && o.status.success ? 'done' : 'failed';
    $('outcome').className = o.status && o.status.success ? 'ok' : 'failed';
    const list = $('files');
    list.replaceChildren(...o.files.map(item));
  }

  async function withControlsLocked(action) {
    $('send').disabled = $('receive').disabled = true;
    $('outcome').textContent = '';
    try {
      await action();
    } catch (e) {
      $('outcome').textContent = e.message;
      $('outcome').className = 'failed';
    } finally {
      $('send').disabled = $('receive').disabled = false;
    }
  }

  function onSend() {
    const picked = Array.from($('pick').files);
    if (picked.length === 0) { $('outcome').textContent = 'pick the files to send first'; return; }
    withControlsLocked(async () => {
      const o = await api.send(picked, showProgress);
      showOutcome(o, (f) => {
        const li = document.createElement('li');
        li.textContent = f.name + ' (' + f.size + ' bytes): ' +
          (f.sent ? 'sent as ' + f.sentAs + (f.storedAs ? ', stored by the server as ' + f.storedAs : '')
                  : f.size === 0 ? 'not sent: empty' : 'not sent');
        return li;
      });
    });
  }

  function onReceive() {
    withControlsLocked(async () => {
      const o = await api.receive(showProgress);
      showOutcome(o, (f) => {
        const li = document.createElement('li');
        const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob([f.bytes]));
        a.download = f.name;
        a.textContent = f.name;
        li.append(a, ' (' + f.size + ' bytes)');
        return li;
      });
    });
  }

  // What the channel's job does: a sending job offers its file.
  async function showJob() {
    try {
      const job = await channelEntry();
      const name = (job.path || '').split(/[\\/]/).pop();
      $('job').textContent = job.mode === 'send' ? 'This channel offers ' + name + ': press Receive.'
        : job.mode === 'batch' ? 'This channel offers the files listed in ' + name + ': press Receive.'
        : job.mode === 'receive' ? 'This channel takes files: pick them and press Send.'
        : 'This channel has no job.';
    } catch (e) {
      $('job').textContent = e.message;
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('channel').textContent = Number.isInteger(channel) && channel > 0 ? String(channel) : '?';
    if (!hasEngine()) {
      $('engine').textContent = noEngine;
      $('engine').hidden = false;
      $('send').disabled = $('receive').disabled = $('pick').disabled = true;
      return;
    }
    showJob();
    $('send').addEventListener('click', onSend);
    $('receive').addEventListener('click', onReceive);
  });
})();
