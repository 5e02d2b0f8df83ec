"use strict";
// The console's page. Everything that comes from the fleet (identities, states, replies, errors) is put
// into the page as text (textContent) or as attribute values, never parsed as markup; the state chart is
// an SVG drawing that the console has cut down to shapes and text, parsed as XML.

const STANDARD_COMMANDS = ["Init", "Enable", "Disable", "Run", "Idle", "Stop", "Reset", "Recover", "ClearAlerts",
  "Open", "Close", "Suspend", "Resume", "GetState", "GetStatus", "GetVersion", "Exit"];
const DELAYS_KEPT = 5000;
const SVG_NS = "http://www.w3.org/2000/svg";

const page = {
  session: null,
  members: new Map(),
  rows: new Map(),
  selected: new Set(),
  identity: null,        // the component shown in the component view
  chartStates: null,     // its states: id -> {element, parent}
  commandsAsked: 0,
  delays: [],
};

// Read by the benchmark: the delays between a state's publication and its showing, in milliseconds.
window.zorixConsole = { delays: () => page.delays.slice() };

function byId(id) { return document.getElementById(id); }

function element(tag, text, className) {
  const made = document.createElement(tag);
  if (text !== undefined && text !== null) made.textContent = text;
  if (className) made.className = className;
  return made;
}

async function api(path, body) {
  const options = body === undefined ? {} : {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-CSRF-Token": page.session.csrf },
    body: JSON.stringify(body),
  };
  const response = await fetch(path, Object.assign({ credentials: "same-origin" }, options));
  let answer;
  try {
    answer = await response.json();
  } catch (error) {
    answer = { error: `the console answered ${response.status} ${response.statusText}` };
  }
  if (response.status === 401) window.location.assign("/login");
  return answer;
}

function timeText(milliseconds) {
  if (milliseconds === null || milliseconds === undefined) return "";
  return new Date(milliseconds).toISOString().replace("T", " ").replace(/\.\d+Z$/, "Z");
}

// The shell's patterns: * any text, ? one character; the rest stands for itself.
function globPattern(text) {
  const escaped = text.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".");
  return new RegExp("^" + escaped + "$");
}

function shown(identity) {
  const filter = byId("filter").value.trim();
  return !filter || globPattern(filter).test(identity) || (!/[*?]/.test(filter) && identity.includes(filter));
}

// Fleet view

function row(identity) {
  if (page.rows.has(identity)) return page.rows.get(identity);
  const tr = element("tr");
  tr.dataset.identity = identity;
  const choose = element("input");
  choose.type = "checkbox";
  choose.className = "choose";
  choose.addEventListener("change", () => {
    if (choose.checked) page.selected.add(identity); else page.selected.delete(identity);
    showSelectedCount();
  });
  const link = element("a", identity);
  link.href = "#/component/" + encodeURIComponent(identity);
  const first = element("td");
  first.append(choose);
  const second = element("td", null, "identity");
  second.append(link);
  tr.append(first, second);
  for (const name of ["state", "since", "host", "liveness"]) tr.append(element("td", "", name));
  page.rows.set(identity, tr);
  return tr;
}

function fillRow(member) {
  const tr = row(member.identity);
  tr.querySelector("td.state").textContent = member.state;
  tr.querySelector("td.since").textContent = timeText(member.since);
  tr.querySelector("td.host").textContent = member.host;
  let liveness = member.liveness;
  if (member.missed) liveness += `, ${member.missed} states missed`;
  if (member.restarts) liveness += `, restarted ${member.restarts}×`;
  tr.querySelector("td.liveness").textContent = liveness;
  tr.className = member.liveness;
  tr.hidden = !shown(member.identity);
}

function placeRows() {
  const body = document.querySelector("#fleet tbody");
  const identities = Array.from(page.members.keys()).sort();
  identities.forEach((identity) => body.append(row(identity)));
  showCounts();
}

function showCounts() {
  let live = 0;
  for (const member of page.members.values()) if (member.liveness === "live") live += 1;
  byId("counts").textContent = `${page.members.size} components, ${live} live`;
}

function showSelectedCount() {
  byId("selected-count").textContent = page.selected.size ? `${page.selected.size} selected` : "";
}

function applyFilter() {
  for (const [identity, tr] of page.rows) tr.hidden = !shown(identity);
}

function noteDelay(before, member) {
  if (member.since === null || (before && before.since === member.since)) return;
  page.delays.push(Date.now() - member.since);
  if (page.delays.length > DELAYS_KEPT) page.delays.splice(0, page.delays.length - DELAYS_KEPT);
}

function showDelays() {
  if (!page.delays.length) return;
  const sorted = page.delays.slice().sort((a, b) => a - b);
  const at = (fraction) => sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))];
  byId("delays").textContent = `state to page: median ${at(0.5)} ms, 99th percentile ${at(0.99)} ms`;
}

function receive(member) {
  const before = page.members.get(member.identity);
  page.members.set(member.identity, member);
  noteDelay(before, member);
  fillRow(member);
  if (!before) placeRows(); else showCounts();
  if (member.identity === page.identity) showComponentState(member, before);
}

function follow() {
  const events = new EventSource("/api/events");
  events.addEventListener("snapshot", (event) => {
    page.members.clear();
    for (const member of JSON.parse(event.data)) {
      page.members.set(member.identity, member);
      fillRow(member);
    }
    placeRows();
    byId("connection").textContent = "live";
    if (page.identity && page.members.has(page.identity)) showComponentState(page.members.get(page.identity));
  });
  events.addEventListener("member", (event) => receive(JSON.parse(event.data)));
  events.onerror = () => { byId("connection").textContent = "reconnecting to the console…"; };
  setInterval(showDelays, 1000);
}

async function sendToGroup() {
  const command = byId("group-command").value.trim();
  const list = byId("group-results");
  list.replaceChildren();
  if (!command) {
    list.append(element("li", "Choose a command.", "failed"));
    return;
  }
  const identities = Array.from(page.selected).filter((identity) => page.members.has(identity)).sort();
  if (!identities.length) {
    list.append(element("li", "Select the components first.", "failed"));
    return;
  }
  if (["Exit", "Off"].includes(command) &&
      !window.confirm(`Send ${command} to ${identities.length} components? They stop.`)) return;
  byId("group-send").disabled = true;
  try {
    const answer = await api("/api/group", { identities, command });
    if (answer.error) {
      list.append(element("li", answer.error, "failed"));
      return;
    }
    for (const result of answer.results) {
      const text = `${result.identity}: ${result.error === undefined ? result.reply : result.error}`;
      const line = element("li", text, result.error === undefined ? "replied" : "failed");
      line.dataset.identity = result.identity;
      list.append(line);
    }
  } finally {
    byId("group-send").disabled = false;
  }
}

function setUpFleetView() {
  byId("filter").addEventListener("input", applyFilter);
  byId("select-all").addEventListener("change", (event) => {
    for (const [identity, tr] of page.rows) {
      if (tr.hidden) continue;
      tr.querySelector("input.choose").checked = event.target.checked;
      if (event.target.checked) page.selected.add(identity); else page.selected.delete(identity);
    }
    showSelectedCount();
  });
  byId("group-send").addEventListener("click", sendToGroup);
  const list = byId("standard-commands");
  for (const command of STANDARD_COMMANDS) {
    const option = element("option");
    option.value = command;
    list.append(option);
  }
}

// Component view

function parseDrawing(text) {
  const drawing = new DOMParser().parseFromString(text, "image/svg+xml");
  if (drawing.querySelector("parsererror") || drawing.documentElement.namespaceURI !== SVG_NS) return null;
  return document.importNode(drawing.documentElement, true);
}

async function showChart(identity) {
  const place = byId("chart");
  place.replaceChildren(element("p", "Drawing the state chart…", "note"));
  const answer = await api("/api/chart?identity=" + encodeURIComponent(identity));
  if (identity !== page.identity) return;
  const drawing = answer.svg === undefined ? null : parseDrawing(answer.svg);
  if (!drawing) {
    place.replaceChildren(element("p", answer.error || "The chart cannot be shown.", "error"));
    return;
  }
  page.chartStates = answer.states;
  for (const [state, where] of Object.entries(answer.states)) {
    const shape = drawing.querySelector("#" + where.element);
    if (shape) shape.setAttribute("data-state", state);
  }
  place.replaceChildren(drawing);
  const member = page.members.get(identity);
  if (member) highlight(member.state);
}

// Marks the active states, a parallel chart's several, and every state that holds one of them.
function highlight(stateText) {
  const place = byId("chart");
  place.querySelectorAll("g.active").forEach((shape) => shape.classList.remove("active"));
  if (!page.chartStates) return;
  for (let state of stateText.split(";")) {
    while (state !== null && page.chartStates[state]) {
      const shape = place.querySelector("#" + page.chartStates[state].element);
      if (shape) shape.classList.add("active");
      state = page.chartStates[state].parent;
    }
  }
}

function showComponentState(member, before) {
  byId("component-state").textContent = member.state;
  byId("component-liveness").textContent = member.liveness === "live" ? "" : `(${member.liveness})`;
  highlight(member.state);
  if (!before || before.state !== member.state || before.liveness !== member.liveness) showCommands(member.identity);
}

async function showCommands(identity) {
  const asked = ++page.commandsAsked;
  const answer = await api("/api/commands?identity=" + encodeURIComponent(identity));
  if (asked !== page.commandsAsked || identity !== page.identity) return;
  const place = byId("commands");
  if (answer.error) {
    place.replaceChildren(element("p", answer.error, "error"));
    return;
  }
  place.replaceChildren(...answer.commands.map((command) => {
    const button = element("button", command.name);
    button.type = "button";
    button.dataset.command = command.name;
    button.addEventListener("click", () => sendCommand(identity, command));
    return button;
  }));
}

async function sendCommand(identity, command) {
  if (command.confirm && !window.confirm(`Send ${command.name} to ${identity}? It stops the component.`)) return;
  const result = byId("command-result");
  result.className = "";
  result.textContent = `${command.name}…`;
  const answer = await api("/api/command", { identity, command: command.name });
  if (identity !== page.identity) return;
  result.className = answer.error === undefined ? "replied" : "error";
  result.textContent = `${command.name}: ${answer.error === undefined ? answer.reply : answer.error}`;
}

function showComponent(identity) {
  page.identity = identity;
  page.chartStates = null;
  byId("component-identity").textContent = identity;
  byId("command-result").textContent = "";
  byId("commands").replaceChildren();
  const member = page.members.get(identity);
  byId("component-state").textContent = member ? member.state : "";
  showChart(identity);
  showCommands(identity);
}

// Views

function route() {
  const hash = window.location.hash;
  const component = hash.startsWith("#/component/") ? decodeURIComponent(hash.slice("#/component/".length)) : null;
  const history = hash === "#/history" && page.session.history;
  byId("fleet-view").hidden = component !== null || history;
  byId("component-view").hidden = component === null;
  byId("history-view").hidden = !history;
  page.identity = component;
  if (component !== null) showComponent(component);
  if (history && window.zorixHistory) window.zorixHistory.open(page, api, element);
}

async function start() {
  page.session = await api("/api/session");
  if (page.session.error) return;
  byId("who").textContent = `${page.session.user} · ${page.session.registry}`;
  byId("logout").hidden = !page.session.login;
  byId("nav-history").hidden = !page.session.history;
  setUpFleetView();
  follow();
  window.addEventListener("hashchange", route);
  route();
}

start();
