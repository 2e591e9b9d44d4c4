// The page's wiring: the form opens a connection to the bridge and sends player info and join
// game at once, as a game client does on entering a room; what comes back goes to the view.
import { BridgeConnection } from "./bridge_connection.js";
import { closeMeaning } from "./close_codes.js";
import { loadEnvelopes } from "./envelopes.js";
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

function start(envelopes) {
  let connection = null;

  function send(kind, fields) {
    let bytes;
    try {
      bytes = envelopes.encode(kind, fields);
    } catch (e) {
      view.logLine(`not sent: ${e.message}`);
      return;
    }
    connection.send(bytes);
    view.logLine(`sent ${kind} ${JSON.stringify(fields)}: ` +
                 `${bytes.length} bytes: ${view.hex(bytes)}`);
  }

  function onEnvelope(bytes) {
    let envelope;
    try {
      envelope = envelopes.decode(bytes);
    } catch (e) {
      view.logLine(`received ${bytes.length} bytes that are no VaroStocMsg (${e.message}): ` +
                   view.hex(bytes));
      return;
    }
    const { kind, fields } = envelope;
    view.logLine(`received ${kind ?? "an empty envelope"} ${JSON.stringify(fields)}`);
    if (kind === "stoc_join_game") view.showRoomRules(envelopes.fieldNames(kind), fields);
    if (kind === "stoc_chat") view.addChatLine(fields);
  }

  function onEnd({ code, reason, wasClean, byUs }) {
    const meaning = byUs && code === 1000 ? "This page closed the connection." : closeMeaning(code);
    view.showEnding({ code, meaning, reason, wasClean });
    view.showState("closed");
    const how = wasClean ? "clean" : "not clean";
    view.logLine(`closed: ${code}${reason ? ` (${reason})` : ""}, ${how}`);
    view.setJoining(false);
    connection = null;
  }

  field("join-form").addEventListener("submit", (event) => {
    event.preventDefault();
    if (connection) return;
    const form = readForm();
    view.clearRoom();
    view.showState(`connecting to ${form.url}`);
    view.setJoining(true);
    try {
      connection = new BridgeConnection(form.url, {
        onOpen() {
          view.showState(`connected to ${form.url}`);
          view.logLine(`connected to ${form.url}`);
          send("ctos_player_info", form.playerInfo);
          send("ctos_join_game", form.joinGame);
        },
        onEnvelope,
        onText(text) {
          view.logLine(`received a text message, which the bridge never sends: ${text}`);
        },
        onEnd,
      });
    } catch (e) {
      // A malformed URL or a scheme other than ws: and wss: throws here, before any event.
      view.showState(`cannot connect: ${e.message}`);
      view.setJoining(false);
      connection = null;
    }
  });

  field("leave").addEventListener("click", () => connection?.close());

  view.showState("not connected");
  view.setJoining(false);
}

prefillFromQuery();
loadEnvelopes(PROTO_URL).then(start,
                              (e) => view.showState(`cannot load ${PROTO_URL}: ${e.message}`));
