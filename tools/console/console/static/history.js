"use strict";
// The history view: one band per component over the chosen time range, a color per state, the times a
// component had left or could not be reached hatched in red; a click shows every component's state at
// that moment. Times are UTC throughout. Identities and states go in as text only.

(function () {
  const SVG_NS = "http://www.w3.org/2000/svg";
  const ROW = 24;
  const LABEL_WIDTH = 160;
  const WIDTH = 1000;
  const GONE = new Set(["left", "unreachable"]);
  let shared = null;  // page, api and element of console.js
  let range = null;   // the range drawn: {from, to}

  function byId(id) { return document.getElementById(id); }

  function svg(tag, attributes) {
    const made = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(attributes || {})) made.setAttribute(name, value);
    return made;
  }

  function titled(shape, text) {
    const title = svg("title");
    title.textContent = text;
    shape.append(title);
    return shape;
  }

  // The same color for the same state name everywhere.
  function colorOf(state) {
    let hash = 0;
    for (const character of state) hash = (hash * 31 + character.codePointAt(0)) % 360;
    return `hsl(${hash}, 55%, 70%)`;
  }

  // datetime-local fields hold UTC here: their text read as UTC, and written from UTC.
  function fieldTime(id) { return Date.parse(byId(id).value + "Z"); }
  function setField(id, milliseconds) { byId(id).value = new Date(milliseconds).toISOString().slice(0, 19); }

  // Per component, the spans of its states and of its absences, from its state at the start and the events.
  function spans(answer) {
    const lanes = new Map();
    const lane = (identity) => {
      if (!lanes.has(identity)) lanes.set(identity, { states: [], gone: [], gaps: [], state: null, goneSince: null });
      return lanes.get(identity);
    };
    for (const start of answer.start) {
      const at = lane(start.identity);
      if (start.state) at.state = { value: start.state, from: answer.from };
      if (GONE.has(start.liveness)) at.goneSince = answer.from;
    }
    for (const event of answer.events) {
      const at = lane(event.identity);
      if (event.kind === "state") {
        if (at.state) at.states.push({ value: at.state.value, from: at.state.from, to: event.time });
        at.state = { value: event.value, from: event.time };
      } else if (event.kind === "liveness") {
        if (GONE.has(event.value) && at.goneSince === null) at.goneSince = event.time;
        if (!GONE.has(event.value) && at.goneSince !== null) {
          at.gone.push({ from: at.goneSince, to: event.time });
          at.goneSince = null;
        }
      } else if (event.kind === "gap") {
        at.gaps.push({ time: event.time, value: event.value });
      }
    }
    for (const at of lanes.values()) {
      if (at.state) at.states.push({ value: at.state.value, from: at.state.from, to: answer.to });
      if (at.goneSince !== null) at.gone.push({ from: at.goneSince, to: answer.to });
    }
    return new Map(Array.from(lanes.entries()).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
  }

  function draw(answer) {
    range = { from: answer.from, to: answer.to };
    const lanes = spans(answer);
    const states = new Set();
    for (const lane of lanes.values()) lane.states.forEach((span) => states.add(span.value));
    const height = Math.max(1, lanes.size) * ROW + 44;
    const drawing = svg("svg", { width: LABEL_WIDTH + WIDTH + 10, height, viewBox: `0 0 ${LABEL_WIDTH + WIDTH + 10} ${height}` });
    const x = (time) => LABEL_WIDTH + ((time - range.from) / (range.to - range.from)) * WIDTH;
    let row = 0;
    for (const [identity, lane] of lanes) {
      const y = row * ROW;
      const label = svg("text", { x: 4, y: y + 16, "font-size": 12, "font-family": "sans-serif" });
      label.textContent = identity;
      drawing.append(label);
      for (const span of lane.states) {
        drawing.append(titled(svg("rect", { x: x(span.from), y: y + 3, width: Math.max(1, x(span.to) - x(span.from)),
          height: ROW - 6, fill: colorOf(span.value), class: "band" }), `${identity}: ${span.value}`));
      }
      for (const span of lane.gone) {
        drawing.append(titled(svg("rect", { x: x(span.from), y: y + 3, width: Math.max(2, x(span.to) - x(span.from)),
          height: ROW - 6, fill: "none", stroke: "#c62828", "stroke-dasharray": "4 2", class: "gone" }),
          `${identity}: left or unreachable`));
      }
      for (const gap of lane.gaps) {
        drawing.append(titled(svg("line", { x1: x(gap.time), x2: x(gap.time), y1: y + 1, y2: y + ROW - 1,
          stroke: "#c62828", "stroke-width": 2, class: "gap" }), `${identity}: states missed (${gap.value})`));
      }
      row += 1;
    }
    let legendX = LABEL_WIDTH;
    for (const state of Array.from(states).sort()) {
      drawing.append(svg("rect", { x: legendX, y: height - 38, width: 12, height: 12, fill: colorOf(state) }));
      const name = svg("text", { x: legendX + 16, y: height - 28, "font-size": 11, "font-family": "sans-serif" });
      name.textContent = state;
      drawing.append(name);
      legendX += 28 + 7 * state.length;
    }
    const axis = svg("text", { x: LABEL_WIDTH, y: height - 6, "font-size": 11, "font-family": "sans-serif" });
    axis.textContent = `${new Date(range.from).toISOString()}  …  ${new Date(range.to).toISOString()}`;
    drawing.append(axis);
    drawing.addEventListener("click", (event) => {
      const bounds = drawing.getBoundingClientRect();
      const offset = event.clientX - bounds.left;
      if (offset < LABEL_WIDTH) return;
      showMoment(range.from + ((offset - LABEL_WIDTH) / WIDTH) * (range.to - range.from), drawing, offset);
    });
    byId("timeline").replaceChildren(drawing);
    byId("history-note").textContent = answer.cut ? "Only the first events of the range are drawn: choose a shorter one." :
      `${answer.events.length} events`;
  }

  async function showMoment(time, drawing, offset) {
    const moment = Math.round(time);
    drawing.querySelectorAll("line.moment").forEach((line) => line.remove());
    drawing.append(svg("line", { x1: offset, x2: offset, y1: 0, y2: drawing.getAttribute("height"), stroke: "#263238",
      class: "moment" }));
    const answer = await shared.api("/api/history/at?time=" + moment);
    const body = document.querySelector("#moment tbody");
    if (answer.error) {
      byId("moment-title").textContent = answer.error;
      body.replaceChildren();
      return;
    }
    byId("moment-title").textContent = `The fleet at ${new Date(moment).toISOString()}`;
    body.replaceChildren(...answer.states.map((state) => {
      const tr = shared.element("tr");
      tr.dataset.identity = state.identity;
      for (const [name, text] of [["identity", state.identity], ["state", state.state],
        ["since", new Date(state.since).toISOString()], ["liveness", state.liveness]]) {
        tr.append(shared.element("td", text, name));
      }
      return tr;
    }));
  }

  async function show() {
    const from = fieldTime("history-from");
    const to = fieldTime("history-to");
    if (!(from < to)) {
      byId("history-note").textContent = "Choose a range that ends after it starts.";
      return;
    }
    byId("history-note").textContent = "Reading the history…";
    const answer = await shared.api(`/api/history/changes?from=${from}&to=${to}`);
    if (answer.error) {
      byId("history-note").textContent = answer.error;
      return;
    }
    draw(answer);
  }

  window.zorixHistory = {
    open(page, api, element) {
      if (shared) return;
      shared = { page, api, element };
      const now = Date.now();
      setField("history-to", now);
      setField("history-from", now - 3600 * 1000);
      byId("history-show").addEventListener("click", show);
      show();
    },
  };
})();
