// What the page shows: the room's rules, the chat, how the connection ended, and a log of every
// envelope both ways. Only DOM work here; nothing about WebSockets or protobuf.

const byId = (id) => document.getElementById(id);

function element(tag, attributes = {}, ...children) {
  const e = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) e.setAttribute(name, value);
  e.append(...children);
  return e;
}

export function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join(" ");
}

export function showState(text) {
  byId("state").textContent = text;
}

export function logLine(text) {
  const time = new Date().toISOString().slice(11, 23);
  byId("log").append(element("li", {}, element("span", { class: "time" }, time), text));
}

// names: the fields in the schema's order; fields: each with its value.
export function showRoomRules(names, fields) {
  const rows = names.map((name) =>
    element(
      "tr",
      { "data-field": name },
      element("th", { scope: "row" }, name),
      element("td", { class: "value" }, String(fields[name])),
    ),
  );
  byId("rules").tBodies[0].replaceChildren(...rows);
}

export function addChatLine({ player, msg }) {
  const chat = byId("chat");
  chat.querySelector(".empty")?.remove();
  chat.append(
    element("li", { "data-player": String(player) },
      element("span", { class: "player" }, `player ${player}:`),
      element("span", { class: "msg" }, msg)),
  );
}

// A new connection starts from an empty room; what the last one showed would mislead.
export function clearRoom() {
  byId("rules").tBodies[0].replaceChildren(
    element("tr", { class: "empty" }, element("td", { colspan: "2" }, "none yet")),
  );
  byId("chat").replaceChildren(element("li", { class: "empty" }, "none yet"));
  byId("ending").hidden = true;
}

export function showEnding({ code, meaning, reason, wasClean }) {
  byId("close-code").textContent = String(code);
  byId("close-meaning").textContent = meaning;
  byId("close-reason").textContent = reason || "(none)";
  byId("close-clean").textContent = wasClean ? "yes" : "no";
  byId("ending").hidden = false;
}

export function setJoining(connected) {
  byId("join").disabled = connected;
  byId("leave").disabled = !connected;
}
