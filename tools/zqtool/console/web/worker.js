// SPDX-License-Identifier: MIT
// The console's live events, shared by every page of one browser: one
// stream to zqtool serve, whatever the number of tabs (a browser opens six
// connections to a host at most, and each stream would hold one). Events
// go to the pages in batches, at most one message a page every 40 ms.
"use strict";
const token = new URLSearchParams(self.location.search).get("token") || "";
const KINDS = ["sample", "series", "trace", "devices", "fault", "sweep", "gap", "tap"];
const ports = new Set();
let source = null;
let live = false;
let batch = [];
let flushing = false;

function post(message) {
  for (const port of ports) port.postMessage(message);
}

function flush() {
  flushing = false;
  if (!batch.length) return;
  const events = batch;
  batch = [];
  post({ events });
}

function open() {
  source = new EventSource("/api/events?token=" + encodeURIComponent(token));
  source.onopen = () => {
    live = true;
    post({ live });
  };
  source.onerror = () => {
    live = false;
    post({ live });
  };
  for (const kind of KINDS)
    source.addEventListener(kind, (m) => {
      batch.push([kind, m.data]);
      if (!flushing) {
        flushing = true;
        setTimeout(flush, 40);
      }
    });
}

self.onconnect = (e) => {
  const port = e.ports[0];
  ports.add(port);
  port.onmessage = (m) => {
    if (m.data !== "bye") return;
    ports.delete(port);
    if (!ports.size && source) {
      source.close(); // the last page went: nobody looks
      source = null;
      live = false;
    }
  };
  port.start();
  if (!source) open();
  else port.postMessage({ live });
};
