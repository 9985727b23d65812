// The page of brenvold-dat serve: views over the archive drawn from /api/ only. Routes live in
// the location's hash (#/entries?type=13), so that every view can be linked to and reloaded.
"use strict";

const view = document.getElementById("view");
const archivePick = document.getElementById("archive");
const HEX_PAGE = 512;   // bytes per page of the hex view
const ROWS = 100;       // entries per page

const hex8 = (n) => "0x" + (n >>> 0).toString(16).toUpperCase().padStart(8, "0");
const hex2 = (n) => "0x" + n.toString(16).toUpperCase().padStart(2, "0");
const plainId = (n) => (n >>> 0).toString(16).toUpperCase().padStart(8, "0");

function size(n) {
  const units = ["B", "KiB", "MiB", "GiB"];
  let u = 0, v = n;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return u === 0 ? `${n} B` : `${v.toFixed(1)} ${units[u]}`;
}

// An element: el("td", {class: "num"}, "12", child...)
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

function table(head, rows, opts = {}) {
  const numeric = opts.numeric || [];
  return el("table", { class: opts.class, id: opts.id },
    el("thead", {}, el("tr", {}, head.map((h, i) => el("th", { class: numeric.includes(i) ? "num" : null }, h)))),
    el("tbody", {}, rows));
}

function row(cells, opts = {}) {
  const numeric = opts.numeric || [];
  return el("tr", { class: opts.href ? "link" : null, "data-href": opts.href, "data-id": opts.id,
                    onclick: opts.href ? () => { location.hash = opts.href; } : null },
    cells.map((c, i) => el("td", { class: numeric.includes(i) ? "num" : null }, c)));
}

class ApiError extends Error {}

// GET /api/...; JSON unless `as` says otherwise. A reply that is not 2xx throws its error text.
async function api(path, as = "json") {
  const r = await fetch(path, { headers: { Accept: as === "json" ? "application/json" : "*/*" } });
  if (!r.ok) {
    let message = `${r.status} ${r.statusText}`;
    try { message = (await r.json()).error || message; } catch (_) { /* not JSON */ }
    throw new ApiError(message);
  }
  if (as === "json") return r.json();
  if (as === "text") return r.text();
  return r;
}

// The archive shown: ?archive=N in the route, or the one picked; 0 at first.
let currentArchive = 0;
function archiveIndex() { return currentArchive; }
function withArchive(path) {
  const a = archiveIndex();
  if (a === 0) return path;
  return path + (path.includes("?") ? "&" : "?") + "archive=" + a;
}

function show(...children) {
  view.replaceChildren(...children);
}

function showError(e) {
  show(el("h1", {}, "Error"), el("div", { class: "error", id: "error" }, e.message || String(e)));
}

// ---- Overview ----
async function overview() {
  const info = await api(withArchive("/api/info"));
  const h = info.header;
  const headerRows = Object.entries(h).map(([k, v]) =>
    row([k, Array.isArray(v) ? v.map((b) => b.toString(16).padStart(2, "0")).join(" ") : String(v)], { numeric: [1] }));
  const types = info.types.map((t) => row([hex2(t.type), t.files, t.compressed, t.stored_bytes, size(t.stored_bytes)],
    { numeric: [1, 2, 3, 4], href: `#/entries?type=${t.type.toString(16).toUpperCase().padStart(2, "0")}` }));
  show(
    el("h1", {}, "Overview of ", info.archive),
    el("div", { class: "cols" },
      el("div", {},
        el("h2", {}, "Archive"),
        table(["", ""], [
          row(["files", info.files], { numeric: [1] }),
          row(["compressed", info.compressed], { numeric: [1] }),
          row(["stored bytes", `${info.stored_bytes} (${size(info.stored_bytes)})`], { numeric: [1] }),
          row(["file length", `${info.file_length} (${size(info.file_length)})`], { numeric: [1] }),
        ], { id: "totals" }),
        el("h2", {}, "Header"),
        table(["field", "value"], headerRows, { numeric: [1], id: "header-fields" })),
      el("div", {},
        el("h2", {}, "Files per type"),
        table(["type", "files", "compressed", "stored bytes", "size"], types, { numeric: [1, 2, 3, 4], id: "types" }),
        el("h2", {}, "Compressed share per type"),
        compressedChart(info.types))));
}

// A bar per type: its files, the compressed part filled darker; the share in its title.
function compressedChart(types) {
  const ns = "http://www.w3.org/2000/svg";
  const mk = (tag, attrs, text) => {
    const e = document.createElementNS(ns, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const barH = 16, left = 48, width = 360;
  const svg = mk("svg", { class: "bar-chart", width: left + width + 70, height: types.length * (barH + 6) + 24 });
  const max = Math.max(1, ...types.map((t) => t.files));
  types.forEach((t, i) => {
    const y = 4 + i * (barH + 6);
    const g = mk("g", { class: "share" });
    const share = t.files ? (100 * t.compressed / t.files).toFixed(1) : "0.0";
    g.append(mk("title", {}, `type ${hex2(t.type)}: ${t.compressed} of ${t.files} files compressed (${share}%)`));
    g.append(mk("text", { x: 0, y: y + 12 }, hex2(t.type)));
    g.append(mk("rect", { x: left, y, width: Math.max(1, width * t.files / max), height: barH, fill: "#b9cde0" }));
    g.append(mk("rect", { x: left, y, width: width * t.compressed / max, height: barH, fill: "#23547f" }));
    g.append(mk("text", { x: left + width * t.files / max + 6, y: y + 12 }, `${share}%`));
    svg.append(g);
  });
  const y = types.length * (barH + 6) + 18;
  svg.append(mk("rect", { x: left, y: y - 10, width: 12, height: 10, fill: "#23547f" }));
  svg.append(mk("text", { x: left + 16, y }, "compressed"));
  svg.append(mk("rect", { x: left + 110, y: y - 10, width: 12, height: 10, fill: "#b9cde0" }));
  svg.append(mk("text", { x: left + 126, y }, "stored as is"));
  return svg;
}

// ---- Entries ----
async function entries(params) {
  const q = {
    type: params.get("type") || "", prefix: params.get("prefix") || "",
    sort: params.get("sort") || "id", order: params.get("order") || "asc",
    offset: Number(params.get("offset") || 0),
  };
  const go = (changes) => {
    const next = { ...q, ...changes };
    const p = new URLSearchParams();
    for (const [k, v] of Object.entries(next)) if (v !== "" && !(k === "offset" && v === 0) &&
        !(k === "sort" && v === "id") && !(k === "order" && v === "asc")) p.set(k, v);
    location.hash = "#/entries" + (p.toString() ? "?" + p : "");
  };
  const api_q = new URLSearchParams({ offset: q.offset, limit: ROWS, sort: q.sort, order: q.order });
  if (q.type) api_q.set("type", q.type);
  if (q.prefix) api_q.set("prefix", q.prefix);

  const typeInput = el("input", { id: "filter-type", placeholder: "13", value: q.type, size: 4 });
  const prefixInput = el("input", { id: "filter-prefix", placeholder: "1300", value: q.prefix });
  const sortPick = el("select", { id: "sort" }, ["id", "size"].map((s) => el("option", { value: s, selected: s === q.sort }, s)));
  const orderPick = el("select", { id: "order" }, ["asc", "desc"].map((s) => el("option", { value: s, selected: s === q.order }, s)));
  const apply = () => go({ type: typeInput.value.trim(), prefix: prefixInput.value.trim(), sort: sortPick.value,
                           order: orderPick.value, offset: 0 });
  const form = el("form", { class: "controls", onsubmit: (ev) => { ev.preventDefault(); apply(); } },
    el("label", {}, "type ", typeInput), el("label", {}, "id prefix ", prefixInput),
    el("label", {}, "sort ", sortPick), el("label", {}, "order ", orderPick),
    el("button", { type: "submit", id: "apply" }, "Apply"));
  sortPick.addEventListener("change", apply);
  orderPick.addEventListener("change", apply);

  let doc;
  try {
    doc = await api(withArchive("/api/entries?" + api_q));
  } catch (e) {
    show(el("h1", {}, "Entries"), form, el("div", { class: "error", id: "error" }, e.message));
    return;
  }
  const rows = doc.entries.map((e) => row([
    hex8(e.id), hex2(e.id >>> 24), e.compressed ? "yes" : "no", e.size, hex8(e.offset), e.timestamp, e.version,
    e.decompressed_size === null ? "?" : e.decompressed_size,
  ], { numeric: [3, 5, 6, 7], href: `#/file/${plainId(e.id)}`, id: plainId(e.id) }));
  const last = Math.min(doc.total, q.offset + doc.entries.length);
  const pager = el("div", { class: "controls" },
    el("button", { id: "prev", disabled: q.offset === 0, onclick: () => go({ offset: Math.max(0, q.offset - ROWS) }) }, "◀ previous"),
    el("span", { id: "range" }, doc.total === 0 ? "no entries" : `${q.offset + 1}–${last} of ${doc.total}`),
    el("button", { id: "next", disabled: last >= doc.total, onclick: () => go({ offset: q.offset + ROWS }) }, "next ▶"));
  show(el("h1", {}, "Entries"), form, pager,
    table(["id", "type", "compressed", "size", "offset", "timestamp", "version", "decompressed"], rows,
          { numeric: [3, 5, 6, 7], id: "entries" }));
}

// ---- A file ----
function hexDump(bytes, base) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 16) {
    const part = bytes.subarray(i, i + 16);
    const hex = Array.from(part, (b) => b.toString(16).padStart(2, "0")).join(" ").padEnd(47, " ");
    const text = Array.from(part, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : ".")).join("");
    lines.push(`${(base + i).toString(16).padStart(8, "0")}  ${hex}  ${text}`);
  }
  return lines.join("\n");
}

// A decoded record as nested <details>: objects and lists fold, numbers and texts show.
function tree(value, name, depth = 0) {
  if (value !== null && typeof value === "object") {
    const entries = Array.isArray(value) ? value.map((v, i) => [String(i), v]) : Object.entries(value);
    const label = Array.isArray(value) ? `[${value.length}]` : "{…}";
    return el("details", { open: depth < 2 },
      el("summary", {}, el("span", { class: "key" }, name), " ", el("span", { class: "muted" }, label)),
      entries.map(([k, v]) => tree(v, k, depth + 1)));
  }
  return el("div", {}, el("span", { class: "key" }, name), ": ",
    el("span", { class: "val" }, typeof value === "string" ? JSON.stringify(value) : String(value)));
}

async function file(id, params) {
  const stored = params.get("stored") === "1";
  const offset = Number(params.get("offset") || 0);
  const meta = await api(withArchive(`/api/entry/${encodeURIComponent(id)}`));
  const e = meta.entry;
  const idText = plainId(e.id);
  const parts = [el("h1", {}, "File ", hex8(e.id))];
  parts.push(table(["id", "type", "compressed", "size", "offset", "timestamp", "version", "decompressed"], [
    row([hex8(e.id), hex2(meta.type), e.compressed ? "yes" : "no", e.size, hex8(e.offset), e.timestamp, e.version,
         e.decompressed_size === null ? "?" : e.decompressed_size], { numeric: [3, 5, 6, 7] })], { id: "file-entry" }));
  if (meta.fault) {
    parts.push(el("p", { class: "flag", id: "fault" }, "verify flags this file: ", meta.fault.message));
  } else {
    parts.push(el("p", { class: "ok", id: "fault" }, "verify finds nothing wrong with this file"));
  }
  parts.push(el("p", { class: "controls" },
    el("a", { class: "button", id: "download", href: withArchive(`/api/files/${idText}?download=1`) }, "download content"),
    el("a", { class: "button", id: "download-stored", href: withArchive(`/api/files/${idText}?stored=1&download=1`) }, "download as stored")));

  const hexBox = el("div", {});
  parts.push(el("h2", {}, stored ? "As stored" : "Content"), hexBox);
  const nav = (changes) => {
    const p = new URLSearchParams({ stored: stored ? "1" : "0", offset, ...changes });
    location.hash = `#/file/${idText}?${p}`;
  };
  try {
    const r = await api(withArchive(`/api/files/${idText}?stored=${stored ? 1 : 0}&offset=${offset}&length=${HEX_PAGE}`), "raw");
    const total = Number(r.headers.get("X-Content-Length"));
    const bytes = new Uint8Array(await r.arrayBuffer());
    hexBox.append(el("div", { class: "controls" },
      el("button", { id: "hex-prev", disabled: offset === 0, onclick: () => nav({ offset: Math.max(0, offset - HEX_PAGE) }) }, "◀"),
      el("span", { id: "hex-range" }, total === 0 ? "empty" : `bytes ${offset}–${offset + bytes.length - 1} of ${total}`),
      el("button", { id: "hex-next", disabled: offset + HEX_PAGE >= total, onclick: () => nav({ offset: offset + HEX_PAGE }) }, "▶"),
      el("button", { id: "hex-mode", onclick: () => nav({ stored: stored ? "0" : "1", offset: 0 }) },
        stored ? "show content" : "show as stored")),
      el("div", { class: "hex", id: "hex" }, hexDump(bytes, offset)));
  } catch (err) {
    hexBox.append(el("div", { class: "error" }, err.message));
  }
  if (meta.decodes) {
    const recordBox = el("div", { class: "tree", id: "record" });
    parts.push(el("h2", {}, "Record"), recordBox);
    try {
      const record = await api(withArchive(`/api/records/${idText}`));
      recordBox.append(tree(record, "record"));
    } catch (err) {
      recordBox.append(el("div", { class: "error" }, err.message));
    }
  }
  show(...parts);
}

// ---- Survey ----
async function survey() {
  const [s, svgText, report] = await Promise.all([api(withArchive("/api/survey")),
    api(withArchive("/api/survey.svg"), "text"), api(withArchive("/api/survey.txt"), "text")]);
  const svg = new DOMParser().parseFromString(svgText, "image/svg+xml").documentElement;
  show(el("h1", {}, "Survey"),
    el("p", {}, `${s.region_count} Regions, ${s.terrain_type_count} terrain texture entries; one bar per report row ` +
                "in each panel (hover a row for its numbers)."),
    el("div", { class: "chart", id: "survey-chart" }, document.importNode(svg, true)),
    el("h2", {}, "Report"), el("pre", { id: "report" }, report));
}

// ---- Verify ----
async function verify() {
  const out = el("div", {});
  const button = el("button", { id: "run-verify" }, "Run verify");
  button.addEventListener("click", async () => {
    button.disabled = true;
    const started = performance.now();
    const status = el("p", { id: "verify-status" }, "checking every file…");
    out.replaceChildren(status);
    // The server counts the files checked so far; asked four times a second while it works.
    const tick = setInterval(async () => {
      const seconds = ((performance.now() - started) / 1000).toFixed(0);
      try {
        const p = await api(withArchive("/api/verify/progress"));
        if (!p.running) return;
        const share = p.total ? Math.floor((100 * p.checked) / p.total) : 100;
        status.textContent = `checked ${p.checked.toLocaleString("en")} of ${p.total.toLocaleString("en")} files (${share}%)… ${seconds} s`;
      } catch (err) {
        status.textContent = `checking every file… ${seconds} s`;
      }
    }, 250);
    try {
      const v = await api(withArchive("/api/verify"));
      const problems = v.problems.map((p) => row([p.id === null ? "archive" : hex8(p.id), p.kind, p.message],
        { href: p.id === null ? null : `#/file/${plainId(p.id)}` }));
      out.replaceChildren(
        el("p", { class: v.problems.length ? "flag" : "ok", id: "verify-summary" },
          `${v.files_checked} files checked, ${v.problems.length} problem${v.problems.length === 1 ? "" : "s"}`),
        v.problems.length ? table(["file", "kind", "message"], problems, { id: "findings" }) : "");
    } catch (err) {
      out.replaceChildren(el("div", { class: "error", id: "error" }, err.message));
    } finally {
      clearInterval(tick);
      button.disabled = false;
    }
  });
  show(el("h1", {}, "Verify"), el("p", {}, "Checks the archive as a whole and every file, as verify does."), button, out);
}

// ---- Diff ----
async function diff() {
  const d = await api("/api/diff");
  const link = (id, side) => el("a", { href: `#/file/${plainId(id)}?archive=${side}` }, side === 0 ? "A" : "B");
  const both = (id) => el("span", {}, hex8(id), " ", link(id, 0), " ", link(id, 1));
  const section = (title, head, rows, id) => rows.length ? [el("h2", {}, title), table(head, rows, { id })] : [];
  show(el("h1", {}, "Diff"),
    el("p", { class: d.identical ? "ok" : "flag", id: "diff-summary" },
      `A = ${d.a}, B = ${d.b}: ` + (d.identical ? `the same ${d.same} files` :
        `${d.only_in_a.length} only in A, ${d.only_in_b.length} only in B, ${d.content.length} with other content, ` +
        `${d.metadata.length} with other metadata, ${d.header.length} header fields, ${d.same} the same`)),
    ...section("Header", ["field", "A", "B"], d.header.map((h) => row([h.field, h.a, h.b])), "diff-header"),
    ...section("Only in A", ["id", "length"], d.only_in_a.map((x) => row([el("span", {}, hex8(x.id), " ", link(x.id, 0)), x.length], { numeric: [1] })), "only-a"),
    ...section("Only in B", ["id", "length"], d.only_in_b.map((x) => row([el("span", {}, hex8(x.id), " ", link(x.id, 1)), x.length], { numeric: [1] })), "only-b"),
    ...section("Other content", ["id", "length A", "length B"], d.content.map((x) => row([both(x.id), x.length_a, x.length_b], { numeric: [1, 2] })), "diff-content"),
    ...section("Other metadata", ["id", "A", "B"], d.metadata.map((x) => row([both(x.id),
      `flags ${x.a.bit_flags} time ${x.a.timestamp} version ${x.a.version}`,
      `flags ${x.b.bit_flags} time ${x.b.timestamp} version ${x.b.version}`])), "diff-metadata"));
}

// ---- Routing ----
const routes = { overview, entries, survey, verify, diff };

// Views are drawn one after the other, each for the route current when it starts, so that a view
// still loading can never draw over the one asked for after it.
let drawing = Promise.resolve();
function route() {
  drawing = drawing.then(draw);
  return drawing;
}

async function draw() {
  const hash = location.hash.replace(/^#\/?/, "") || "overview";
  const [path, query] = hash.split("?");
  const params = new URLSearchParams(query || "");
  if (params.has("archive")) {
    currentArchive = Number(params.get("archive")) || 0;
    archivePick.value = String(currentArchive);
  }
  const [name, arg] = path.split("/");
  for (const a of document.querySelectorAll("#nav a")) a.classList.toggle("active", a.dataset.view === name);
  document.body.dataset.view = name;
  show(el("p", { class: "muted", id: "loading" }, "loading…"));
  try {
    if (name === "file" && arg) await file(decodeURIComponent(arg), params);
    else if (routes[name]) await routes[name](params);
    else throw new Error(`no such view: ${name}`);
  } catch (e) {
    showError(e);
  }
  if ((location.hash.replace(/^#\/?/, "") || "overview") !== hash) return;  // another route is on its way
  document.body.dataset.ready = hash;
  // When this view was drawn, from the start of the navigation (bench/serve_rows reads it).
  document.body.dataset.shownMs = performance.now().toFixed(1);
}

async function start() {
  archivePick.addEventListener("change", () => { currentArchive = Number(archivePick.value) || 0; route(); });
  window.addEventListener("hashchange", route);
  // The view and the list of archives at once: the first view does not wait for the list.
  const listed = api("/api/archives").then(({ archives }) => {
    archives.forEach((name, i) => archivePick.append(el("option", { value: i }, `${String.fromCharCode(65 + i)}: ${name}`)));
    archivePick.value = String(currentArchive);
    if (archives.length < 2) archivePick.parentElement.hidden = true;
    document.getElementById("nav-diff").hidden = archives.length < 2;
  });
  await route();
  try {
    await listed;
  } catch (e) {
    showError(e);
  }
}

start();
