// SPDX-License-Identifier: MIT
// The console page: talks to zqtool serve's JSON API and live events only.
"use strict";
(function () {
  const token = new URLSearchParams(location.search).get("token") || "";
  const $ = (sel) => document.querySelector(sel);
  const MAX_TRACE = 5000; // trace entries kept; the oldest go first
  const TRACE_ROW_PX = 20; // every trace row is one line this tall
  const MAX_SAMPLES = 200000; // kept for the CSV export; the oldest go first
  const PLOT_WINDOW_S = 30;
  const DRAW_EVERY_MS = 100; // the plot is drawn at most this often
  const LIVE_TABLE_MS = 500; // a shown register table is read again this often

  // What the page holds; window.zq lets a test read it back.
  const state = {
    // This page's name for its own plot: each page plots what it chose.
    page: Math.random().toString(36).slice(2, 10) + Date.now().toString(36),
    series: [], // [{id, register, label}] this page plots
    all: new Map(), // "id.register" -> its place in a sample's values (every page's)
    samples: [], // [[t, v...]] since the series last changed
    received: 0, // samples received
    gaps: 0, // samples lost between server and page
    lastSeq: -1,
    device: null, // the device whose registers are shown
    paused: false,
    trace: 0, // trace entries received
    traceDropped: 0, // entries not shown: skipped by the server, or gone past MAX_TRACE
    traceShown: 0, // rows in the page now (the trace's visible part)
    draws: 0, // plot redraws
    tableRead: 0, // tables asked for
    tableRefreshes: 0, // live refreshes of the shown table
    faults: new Map(), // id -> the names of its faults present now
    faultEvents: [], // [{time, id, bit, fault, event}], oldest first
  };
  window.zq = state;

  function say(text, error) {
    const m = $("#message");
    m.textContent = text;
    m.className = error ? "error" : "";
  }

  async function api(path, body) {
    const opts = { headers: { "X-Zq-Token": token } };
    if (body !== undefined) {
      opts.method = "POST";
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    const res = await fetch(path, opts);
    const text = await res.text();
    if (!res.ok) throw new Error(text.trim() || res.statusText);
    return JSON.parse(text);
  }

  function cell(row, text) {
    const td = row.insertCell();
    td.textContent = text;
    return td;
  }

  // Devices
  function showDevices(list) {
    const body = $("#devices tbody");
    body.replaceChildren();
    for (const d of list) {
      const tr = body.insertRow();
      tr.dataset.id = d.id;
      if (d.id === state.device) tr.className = "chosen";
      if (d.faults) state.faults.set(d.id, d.faults);
      cell(tr, d.id);
      const model = d.model < 0 ? "?" : "0x" + d.model.toString(16).toUpperCase().padStart(4, "0");
      // Its register map: its model's, or the common layout for one no map names.
      cell(tr, model).title = d.model_known ? `register map: ${d.map}` : `model ${model} unknown: ${d.map}`;
      cell(tr, d.firmware < 0 ? "?" : d.firmware);
      cell(tr, d.baud);
      cell(tr, d.errors.join(", ") || "none");
      cell(tr, "").className = "faults";
      markFaults(tr);
      const h = d.health;
      cell(tr, [h.successes, h.timeouts, h.checksum_errors, h.device_errors, h.other_errors].join(" / "))
        .title = `the plot's reads: ${h.successes} answered, ${h.timeouts} timeouts, ` +
        `${h.checksum_errors} checksum errors, ${h.device_errors} with error bits, ` +
        `${h.other_errors} other errors`;
      cell(tr, h.successes + h.timeouts + h.checksum_errors + h.other_errors
        ? `${h.last_ms.toFixed(1)} / ${h.worst_ms.toFixed(1)}` : "");
      tr.addEventListener("click", () => showRegisters(d.id));
    }
  }

  // Faults: a device's row is marked while it has one; each start and
  // clearing is listed, newest first.
  const MAX_FAULT_EVENTS = 200;

  function markFaults(tr) {
    const names = state.faults.get(Number(tr.dataset.id)) || [];
    tr.classList.toggle("faulty", names.length > 0);
    const td = tr.querySelector("td.faults");
    if (td) td.textContent = names.join(", ");
  }

  // " (71 deg C, limit 70)" for a limit's event, else "".
  function limitText(e) {
    if (e.limit === undefined) return "";
    return ` (${e.value}${e.unit ? " " + e.unit : ""}, limit ${e.limit})`;
  }

  function onFault(e) {
    const names = (state.faults.get(e.id) || []).filter((n) => n !== e.fault);
    if (e.event === "started") names.push(e.fault);
    state.faults.set(e.id, names);
    const tr = document.querySelector(`#devices tbody tr[data-id="${e.id}"]`);
    if (tr) markFaults(tr);
    state.faultEvents.push(e);
    if (state.faultEvents.length > MAX_FAULT_EVENTS) state.faultEvents.shift();
    const body = $("#faults tbody");
    const row = body.insertRow(0);
    row.className = "fault-" + e.event;
    cell(row, e.time.toFixed(3));
    cell(row, e.id);
    cell(row, e.fault + limitText(e));
    cell(row, e.event);
    while (body.rows.length > MAX_FAULT_EVENTS) body.deleteRow(-1);
    $("#faults-count").textContent = `${state.faultEvents.length}`;
  }

  async function loadFaults() {
    const f = await api("/api/faults");
    const had = (e) => state.faultEvents.some((s) => s.time === e.time && s.id === e.id && s.fault === e.fault);
    for (const e of f.events) if (!had(e)) onFault(e);
    for (const p of f.present) state.faults.set(p.id, p.faults);
    for (const tr of document.querySelectorAll("#devices tbody tr")) markFaults(tr);
  }

  async function scan() {
    say("scanning…");
    try {
      const list = await api("/api/scan", {});
      showDevices(list);
      say(`${list.length} device${list.length === 1 ? "" : "s"} found`);
      if (list.length && state.device === null) showRegisters(list[0].id);
    } catch (e) {
      say(e.message, true);
    }
  }

  async function sweep() {
    say("sweeping…");
    $("#sweep").disabled = true;
    try {
      const found = await api("/api/sweep", { ids: $("#sweep-ids").value.trim() });
      $("#sweep-result").textContent = found.length
        ? "Sweep: " + found.map((d) => `ID ${d.id} at ${d.baud} bit/s${d.duplicate ? " (two devices)" : ""}`).join(", ")
        : "Sweep: no device answered";
      say(`sweep done: ${found.length} found`);
    } catch (e) {
      say(e.message, true);
    } finally {
      $("#sweep").disabled = false;
    }
  }

  function onSweep(p) {
    if (!p.end) say(`sweeping… ${Math.floor((100 * p.done) / p.total)} % (${p.found.length} found)`);
  }

  // Registers
  async function showRegisters(id) {
    state.device = id;
    state.tableRead++;
    for (const tr of document.querySelectorAll("#devices tbody tr"))
      tr.className = Number(tr.dataset.id) === id ? "chosen" : "";
    $("#registers-of").textContent = `of device ${id}`;
    let table;
    try {
      table = await api(`/api/devices/${id}/registers`);
    } catch (e) {
      say(e.message, true);
      return;
    }
    if (state.device !== id) return; // another device was chosen meanwhile
    const body = $("#registers tbody");
    body.replaceChildren();
    body.dataset.id = id; // whose values the rows show
    body.classList.remove("stale");
    for (const r of table.registers) {
      const tr = body.insertRow();
      tr.dataset.name = r.name;
      if (r.persistent) tr.className = "persistent";
      cell(tr, "0x" + r.address.toString(16).toUpperCase().padStart(2, "0"));
      cell(tr, r.label).title = r.name;
      const v = tr.insertCell();
      if (r.editable && !state.readOnly) {
        const input = document.createElement("input");
        input.className = "value";
        input.name = r.name;
        input.value = r.value;
        input.dataset.shown = r.value; // differs from value while edited
        input.addEventListener("change", () => write(id, r, input));
        v.appendChild(input);
      } else {
        v.textContent = r.value;
        if (r.writable && !r.editable) v.title = "changed with zqtool set-id or set-baud";
      }
      cell(tr, r.unit);
      const box = document.createElement("input");
      box.type = "checkbox";
      box.className = "plot";
      box.checked = state.series.some((s) => s.id === id && s.register === r.name);
      box.addEventListener("change", () => togglePlot(id, r.name, box.checked));
      tr.insertCell().appendChild(box);
    }
  }

  // The shown table's values, read again in place while the page is seen;
  // a value being edited is left alone.
  async function refreshTable() {
    const body = $("#registers tbody");
    const id = Number(body.dataset.id);
    const asked = state.tableRead;
    if (state.device !== id || document.hidden || !body.rows.length) return;
    let table;
    try {
      table = await api(`/api/devices/${id}/registers?live=1`);
    } catch (e) {
      body.classList.add("stale"); // tried again at the next turn
      return;
    }
    if (state.device !== id || state.tableRead !== asked) return; // replaced meanwhile
    body.classList.remove("stale");
    for (const r of table.registers) {
      const tr = body.querySelector(`tr[data-name="${r.name}"]`);
      const v = tr && tr.cells[2];
      if (!v) continue;
      const input = v.querySelector("input.value");
      if (!input) v.textContent = r.value;
      else if (document.activeElement !== input && input.dataset.shown === input.value) {
        input.value = r.value;
        input.dataset.shown = r.value;
      }
    }
    state.tableRefreshes++;
  }

  async function liveTable() {
    try {
      await refreshTable();
    } finally {
      setTimeout(liveTable, LIVE_TABLE_MS);
    }
  }

  async function write(id, reg, input) {
    const text = input.value.trim();
    if (!/^(0x[0-9a-f]+|\d+)$/i.test(text)) {
      say(`${reg.name}: ${text || "nothing"} is not a number (decimal or 0x-hex)`, true);
      return;
    }
    const value = Number(text);
    let confirm = false;
    if (reg.persistent) {
      confirm = window.confirm(
        `${reg.label} of device ${id} is kept in persistent memory. Write ${input.value}?`);
      if (!confirm) return;
    }
    try {
      const r = await api("/api/write", { id, register: reg.name, value, confirm });
      say(`device ${id}: ${reg.name} = ${r.value} (verified)`);
      if (state.device === id) showRegisters(id);
    } catch (e) {
      say(e.message, true);
    }
  }

  async function togglePlot(id, register, on) {
    let series = state.series.map((s) => ({ id: s.id, register: s.register }));
    series = series.filter((s) => !(s.id === id && s.register === register));
    if (on) series.push({ id, register });
    try {
      await api("/api/plot", { page: state.page, series }); // shown when its event comes
    } catch (e) {
      say(e.message, true);
    }
  }

  // A page's choice lasts while the page renews it.
  function renewPlot() {
    if (!state.series.length) return;
    const series = state.series.map((s) => ({ id: s.id, register: s.register }));
    api("/api/plot", { page: state.page, series }).catch(() => {});
  }

  // Plot
  let graph = null;
  let drawPending = false;

  const key = (s) => `${s.id}.${s.register}`;

  // A "series" event: every page's choice; this page shows its own.
  function showSeries(plot) {
    const own = (plot.pages && plot.pages[state.page]) || [];
    state.all = new Map(plot.all.map((s, i) => [key(s), i]));
    state.allCount = plot.all.length;
    const same = JSON.stringify(own) === JSON.stringify(state.series);
    $("#plot-mode").textContent = own.length ? `(${plot.mode} reads, up to ${plot.rate}/s)` : "";
    if (same) return;
    plot = { series: own };
    state.series = own;
    state.samples = [];
    if (graph) graph.destroy();
    graph = null;
    if (!plot.series.length) return;
    graph = new Dygraph($("#plot"), [[0].concat(plot.series.map(() => null))], {
      labels: ["time (s)"].concat(plot.series.map((s) => `${s.id}.${s.register}`)),
      legend: "always",
      labelsDiv: $("#plot-legend"), // beside the plot, never over it
      labelsSeparateLines: false,
      connectSeparatedPoints: false,
      xlabel: "time (s)",
    });
  }

  let lastDraw = 0;

  function draw() {
    drawPending = false;
    lastDraw = performance.now();
    $("#samples").textContent = `${state.received} samples`;
    if (!graph || state.paused || !state.samples.length) return;
    const last = state.samples[state.samples.length - 1][0];
    let from = state.samples.length;
    while (from > 0 && state.samples[from - 1][0] >= last - PLOT_WINDOW_S) from--;
    graph.updateOptions({ file: state.samples.slice(from) });
    state.draws++;
  }

  // At most one redraw a frame, and at most one every DRAW_EVERY_MS,
  // however fast the samples come.
  function drawSoon() {
    if (drawPending) return;
    drawPending = true;
    const wait = Math.max(0, DRAW_EVERY_MS - (performance.now() - lastDraw));
    setTimeout(() => requestAnimationFrame(draw), wait);
  }

  function onSample(s) {
    if (state.lastSeq >= 0 && s.seq > state.lastSeq + 1) state.gaps += s.seq - state.lastSeq - 1;
    state.lastSeq = s.seq;
    state.received++;
    if (s.v.length !== state.allCount) return; // of a choice not shown yet
    const at = state.series.map((x) => state.all.get(key(x)));
    if (!state.series.length || at.includes(undefined)) return;
    state.samples.push([s.t].concat(at.map((i) => s.v[i])));
    if (state.samples.length > MAX_SAMPLES) state.samples.splice(0, state.samples.length - MAX_SAMPLES);
    drawSoon();
  }

  function exportCsv() {
    const head = ["time_s"].concat(state.series.map((s) => `${s.id}.${s.register}`));
    const lines = [head.join(",")].concat(
      state.samples.map((r) => r.map((v) => (v === null ? "" : v)).join(",")));
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([lines.join("\n") + "\n"], { type: "text/csv" }));
    a.download = "zqtool-plot.csv";
    a.click();
    URL.revokeObjectURL(a.href);
  }

  // Trace: the entries live in a list (the newest MAX_TRACE); the page
  // holds rows only for the part that is scrolled into view, rebuilt at
  // most once a frame, so a busy line costs the page a bounded amount.
  const trace = {
    entries: [], // {kind, cells, text}
    shown: [], // the entries the filter lets through
    filter: "",
    pending: false,
    follow: true, // keep the newest in view
    answered: new Map(), // device ID -> the instruction its next reply answers
    broadcast: null, // the last broadcast: what a device's reply answers when it was asked nothing since
    rowPx: TRACE_ROW_PX, // a row's height as drawn
    drawn: 0, // when the rows were last rebuilt
  };

  function traceEntry(e) {
    const verdict = e.partial ? " (partial)" : e.checksum_ok || e.kind !== "instruction" && e.kind !== "status" ? "" : " (checksum)";
    let what = e.instruction ? e.instruction.toUpperCase() : e.errors && e.errors.length ? e.errors.join(", ") : "ok";
    if (e.kind === "instruction") {
      // a broadcast is answered by any device; any other instruction by its own
      if (e.id === 254) {
        trace.broadcast = what;
        trace.answered.clear();
      } else trace.answered.set(e.id, what);
    } else if (e.kind === "status") {
      const answers = trace.answered.get(e.id) || trace.broadcast;
      trace.answered.delete(e.id);
      if (answers) what += ` (${answers} reply)`;
    }
    if (e.kind === "skipped") {
      what = `${e.count} packets not shown (the line is busier than the page shows)`;
      state.traceDropped += e.count;
    } else if (e.kind === "garbage") what = "";
    const name = (r) =>
      (r.id !== undefined && r.id !== e.id ? `${r.id}.` : "") +
      (r.name || "0x" + r.address.toString(16).toUpperCase().padStart(2, "0"));
    const cells = [
      e.time.toFixed(3),
      e.kind + verdict,
      e.id === null || e.id === undefined ? "" : String(e.id),
      what,
      e.params !== undefined ? e.params : e.bytes || "",
      (e.registers || []).map((r) => (r.value === undefined ? name(r) : `${name(r)}=${r.value}`)).join(" "),
    ];
    return { kind: e.kind, cells, text: cells.join(" ").toLowerCase(), time: e.time, raw: e.raw || "" };
  }

  // What the trace shows as a capture (pcapng, the blocks src/pcapng.h
  // describes): one packet block per entry, its time since the console
  // started, direction unknown (a tap's). Skipped entries carry no bytes.
  function traceCapture(entries) {
    const blocks = [];
    const block = (type, body) => {
      const padded = (body.length + 3) & ~3;
      const b = new DataView(new ArrayBuffer(12 + padded));
      b.setUint32(0, type, true);
      b.setUint32(4, 12 + padded, true);
      body.forEach((v, i) => b.setUint8(8 + i, v));
      b.setUint32(8 + padded, 12 + padded, true);
      blocks.push(new Uint8Array(b.buffer));
    };
    const u16 = (v) => [v & 0xff, v >> 8];
    const u32 = (v) => [v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, v >>> 24];
    const option = (code, bytes) => {
      const pad = new Array((4 - (bytes.length % 4)) % 4).fill(0);
      return [...u16(code), ...u16(bytes.length), ...bytes, ...pad];
    };
    const text = (s) => [...new TextEncoder().encode(s)].slice(0, 128);
    block(0x0a0d0d0a, [...u32(0x1a2b3c4d), ...u16(1), ...u16(0), ...u32(0xffffffff), ...u32(0xffffffff),
      ...option(4, text("zqtool console")), 0, 0, 0, 0]);
    block(1, [...u16(147), 0, 0, ...u32(0), ...option(2, text($("#trace-of").textContent || "trace")),
      ...option(9, [6]), 0, 0, 0, 0]);
    for (const e of entries) {
      if (!e.raw) continue;
      const bytes = e.raw.match(/../g).map((h) => parseInt(h, 16));
      const us = Math.round(e.time * 1e6);
      const pad = new Array((4 - (bytes.length % 4)) % 4).fill(0);
      block(6, [...u32(0), ...u32(Math.floor(us / 4294967296)), ...u32(us % 4294967296),
        ...u32(bytes.length), ...u32(bytes.length), ...bytes, ...pad, ...option(2, u32(0)), 0, 0, 0, 0]);
    }
    const out = new Uint8Array(blocks.reduce((n, b) => n + b.length, 0));
    blocks.reduce((at, b) => (out.set(b, at), at + b.length), 0);
    return out;
  }
  window.zqTraceCapture = () => Array.from(traceCapture(trace.shown));

  function downloadTrace() {
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([traceCapture(trace.shown)], { type: "application/vnd.tcpdump.pcap" }));
    a.download = "zqtool-trace.pcapng";
    a.click();
    URL.revokeObjectURL(a.href);
  }

  function traceMatches(entry) {
    return !trace.filter || entry.text.includes(trace.filter);
  }

  function onTrace(list) {
    for (const e of list) {
      const entry = traceEntry(e);
      state.trace++;
      trace.entries.push(entry);
      if (traceMatches(entry)) trace.shown.push(entry);
    }
    const over = trace.entries.length - MAX_TRACE;
    if (over > 0) {
      const gone = trace.entries.splice(0, over);
      state.traceDropped += over;
      const last = new Set(gone);
      let n = 0;
      while (n < trace.shown.length && last.has(trace.shown[n])) n++;
      trace.shown.splice(0, n);
    }
    renderTraceSoon();
  }

  // Like the plot: at most once a frame, and at most every DRAW_EVERY_MS.
  function renderTraceSoon() {
    if (trace.pending) return;
    trace.pending = true;
    const wait = Math.max(0, DRAW_EVERY_MS - (performance.now() - trace.drawn));
    setTimeout(() => requestAnimationFrame(renderTrace), wait);
  }

  function renderTrace() {
    trace.pending = false;
    trace.drawn = performance.now();
    const pane = $("#trace-pane .scroll");
    const body = $("#trace tbody");
    const total = trace.shown.length;
    const rowPx = trace.rowPx;
    const view = Math.ceil(pane.clientHeight / rowPx) + 2;
    let first = trace.follow ? total - view
      : Math.floor(Math.max(0, pane.scrollTop - $("#trace thead").offsetHeight) / rowPx);
    first = Math.max(0, Math.min(first, total - view));
    const last = Math.min(total, first + view);
    const rows = [];
    const spacer = (n) => {
      const tr = document.createElement("tr");
      tr.className = "spacer";
      const td = document.createElement("td");
      td.colSpan = 6;
      td.style.height = `${n * rowPx}px`;
      tr.appendChild(td);
      return tr;
    };
    rows.push(spacer(first));
    for (let i = first; i < last; i++) {
      const entry = trace.shown[i];
      const tr = document.createElement("tr");
      tr.className = "kind-" + entry.kind;
      for (const text of entry.cells) {
        const td = document.createElement("td");
        td.textContent = text;
        if (text.length > 24) td.title = text;
        tr.appendChild(td);
      }
      rows.push(tr);
    }
    rows.push(spacer(total - last));
    body.replaceChildren(...rows);
    if (last > first) trace.rowPx = rows[1].getBoundingClientRect().height || TRACE_ROW_PX;
    state.traceShown = last - first;
    $("#trace-count").textContent =
      `${total} of ${trace.entries.length} entries` +
      (state.traceDropped ? `, ${state.traceDropped} dropped` : "");
    if (trace.follow) pane.scrollTop = pane.scrollHeight;
  }

  function filterTrace() {
    trace.filter = $("#trace-filter").value.trim().toLowerCase();
    trace.shown = trace.entries.filter(traceMatches);
    renderTraceSoon();
  }

  function clearTrace() {
    trace.entries = [];
    trace.shown = [];
    renderTraceSoon();
  }

  // Live events: through the worker that every page of this browser
  // shares, so that the pages together hold one stream; straight from the
  // server where a browser has no shared workers.
  const handlers = {
    sample: onSample,
    series: showSeries,
    devices: showDevices,
    fault: onFault,
    sweep: onSweep,
    gap: (n) => (state.gaps += Number(n)),
    tap: (t) => say(t.message, true),
  };

  function deliver(events) {
    let traced = [];
    for (const [kind, data] of events) {
      if (kind === "trace") {
        traced.push(JSON.parse(data));
        continue;
      }
      if (traced.length) onTrace(traced);
      traced = [];
      const handler = handlers[kind];
      if (handler) handler(JSON.parse(data));
    }
    if (traced.length) onTrace(traced);
  }

  function showLive(on) {
    $("#link").classList.toggle("live", on);
  }

  function connect() {
    if (window.SharedWorker) {
      try {
        const worker = new SharedWorker("/worker.js?token=" + encodeURIComponent(token), { name: "zqtool events" });
        worker.port.onmessage = (m) => {
          if (m.data.events) deliver(m.data.events);
          else showLive(m.data.live);
        };
        worker.port.start();
        window.addEventListener("pagehide", () => worker.port.postMessage("bye"));
        state.shared = true;
        return;
      } catch (e) {
        // not allowed here: a stream of the page's own
      }
    }
    const events = new EventSource("/api/events?token=" + encodeURIComponent(token));
    events.onopen = () => showLive(true);
    events.onerror = () => showLive(false);
    for (const kind of Object.keys(handlers).concat(["trace"]))
      events.addEventListener(kind, (m) => deliver([[kind, m.data]]));
  }

  async function start() {
    $("#scan").addEventListener("click", scan);
    $("#sweep").addEventListener("click", sweep);
    $("#pause").addEventListener("click", () => {
      state.paused = !state.paused;
      $("#pause").textContent = state.paused ? "Resume" : "Pause";
      draw();
    });
    $("#csv").addEventListener("click", exportCsv);
    $("#refresh").addEventListener("click", () => state.device !== null && showRegisters(state.device));
    $("#trace-filter").addEventListener("input", filterTrace);
    $("#trace-clear").addEventListener("click", clearTrace);
    $("#trace-download").addEventListener("click", downloadTrace);
    const pane = $("#trace-pane .scroll");
    pane.addEventListener("scroll", () => {
      trace.follow = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - TRACE_ROW_PX;
      renderTraceSoon();
    });
    try {
      const bus = await api("/api/bus");
      state.readOnly = bus.read_only;
      $("#bus").textContent = `${bus.model}, ${bus.baud} bit/s${bus.read_only ? ", read-only" : ""}`;
      $("#trace-of").textContent = bus.tap ? `(the line, heard on ${bus.tap})` : "(the console's exchanges)";
      connect();
      showSeries(await api("/api/plot?page=" + state.page));
      setInterval(renewPlot, 10000);
      window.addEventListener("pagehide", () => {
        // the page is going: its plot with it (else it lapses unrenewed)
        fetch("/api/plot", {
          method: "POST", keepalive: true,
          headers: { "X-Zq-Token": token, "Content-Type": "application/json" },
          body: JSON.stringify({ page: state.page, series: [] }),
        }).catch(() => {});
      });
      const devices = await api("/api/devices");
      showDevices(devices);
      await loadFaults();
      if (devices.length) showRegisters(devices[0].id);
      else scan();
      setTimeout(liveTable, LIVE_TABLE_MS);
    } catch (e) {
      say(e.message, true);
    }
  }

  start();
})();
