// The page's wiring: the form starts the client (halvane_client.js) with the player info and the
// join-game request, as a game client does on entering a room; what comes back goes to the view.
import { HalvaneClient } from "./halvane_client.js";
import * as view from "./room_view.js";

// Served beside the page by the development web server, from the bridge's own sources.
const PROTO_URL = "halvane.proto";

const field = (id) => document.getElementById(id);

// ?bridge=ws://host:port/ fills the URL field, for a link to a bridge on another port.
function prefillFromQuery() {
  const bridge = new URLSearchParams(location.search).get("bridge");
  if (bridge) field("bridge-url").value = bridge;
}

function readForm() {
  return {
    url: field("bridge-url").value.trim(),
    playerInfo: { name: field("player-name").value },
    joinGame: {
      version: Number(field("join-version").value),
      gameid: Number(field("join-gameid").value),
      passwd: field("join-password").value,
    },
  };
}

function start(client) {
  // For the browser's console, and for a test driving the page.
  window.halvaneClient = client;
  let running = false;
  const on = (type, f) => client.addEventListener(type, (e) => f(e.detail));

  on("connecting", ({ url, attempt, resuming }) => {
    const what = resuming ? "resuming at" : attempt ? "connecting again to" : "connecting to";
    view.showState(`${what} ${url}`);
  });
  on("open", ({ url, reconnected, resuming }) => {
    // A new session after a reconnect starts from an empty room; a resumed one goes on in it.
    if (reconnected && !resuming) view.clearRoom();
    if (!resuming) view.showState(`connected to ${url}`);
    const how = resuming ? " (resuming the session)" : reconnected ? " (a new session)" : "";
    view.logLine(`connected to ${url}${how}`);
  });
  on("resumable", ({ windowMs, bridge }) => {
    view.logLine(`resumable for ${windowMs} ms after a loss` +
                 (bridge ? `, held by bridge ${bridge}` : ""));
  });
  on("resumed", ({ received, acknowledged, resent, attempt, downMs }) => {
    view.showState(`connected, resumed after ${Math.round(downMs)} ms`);
    view.logLine(`resumed after ${Math.round(downMs)} ms in ${attempt} attempt(s): had ` +
                 `${received} messages, the bridge had ${acknowledged} of ours, ${resent} sent again`);
  });
  on("resumefailed", ({ code, meaning }) => {
    view.logLine(`cannot resume${code ? ` (${code})` : ""}: ${meaning} A new session follows.`);
  });
  on("sent", ({ kind, fields, bytes, resent }) => {
    view.logLine(`sent${resent ? " again" : ""} ${kind} ${JSON.stringify(fields)}: ` +
                 `${bytes.length} bytes: ${view.hex(bytes)}`);
  });
  on("envelope", ({ kind, fields }) => {
    view.logLine(`received ${kind ?? "an empty envelope"} ${JSON.stringify(fields)}`);
  });
  on("roomrules", ({ rules, fieldNames }) => view.showRoomRules(fieldNames, rules));
  on("chat", (line) => view.addChatLine(line));
  on("undecodable", ({ bytes, error }) => {
    view.logLine(`received ${bytes.length} bytes that are no VaroStocMsg (${error.message}): ` +
                 view.hex(bytes));
  });
  on("text", ({ text }) => {
    view.logLine(`received a text message that is not the bridge's resume control: ${text}`);
  });
  on("close", ({ code, reason, wasClean, meaning, retryInMs, resuming }) => {
    view.showEnding({ code, meaning, reason, wasClean });
    const how = wasClean ? "clean" : "not clean";
    view.logLine(`closed: ${code}${reason ? ` (${reason})` : ""}, ${how}`);
    if (retryInMs !== null) {
      const what = resuming ? "resuming" : "reconnecting";
      view.showState(`${what} in ${(retryInMs / 1000).toFixed(1)} s`);
      view.logLine(`${what} in ${Math.round(retryInMs)} ms`);
    }
  });
  on("end", ({ why }) => {
    view.showState("closed");
    if (why === "closed") view.logLine("left: no reconnect");
    running = false;
    view.setJoining(false);
  });

  field("join-form").addEventListener("submit", (event) => {
    event.preventDefault();
    if (running) return;
    const form = readForm();
    view.clearRoom();
    try {
      client.sendPlayerInfo(form.playerInfo);
      client.joinGame(form.joinGame);
      client.connect(form.url);
    } catch (e) {
      // Fields the schema does not take, a malformed URL or a scheme other than ws: and wss:.
      view.showState(`cannot connect: ${e.message}`);
      return;
    }
    running = true;
    view.setJoining(true);
  });

  field("leave").addEventListener("click", () => client.close());

  view.showState("not connected");
  view.setJoining(false);
}

prefillFromQuery();
HalvaneClient.load(PROTO_URL).then(start,
                                   (e) => view.showState(`cannot load ${PROTO_URL}: ${e.message}`));
