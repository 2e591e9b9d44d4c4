// A client of the bridge for browser code: one logical connection that sends the player info and
// the join-game request, hands what comes back over as events, says what each close code means,
// and connects again after the codes that allow it (reconnect_policy.js). Every reconnect is a
// new session on the game server: the player info and the last join-game request go again.
//
//   const client = await HalvaneClient.load("halvane.proto");
//   client.addEventListener("roomrules", (e) => show(e.detail.rules));
//   client.connect("wss://game.example/");
//   client.sendPlayerInfo({ name: "Ana" });
//   client.joinGame({ version: 4947, gameid: 42, passwd: "" });
//
// Events (CustomEvent, the payload in `detail`); types/halvane_client.d.ts spells them out:
//   connecting  { url, attempt }        a WebSocket is being opened (attempt 0: the first)
//   open        { url, reconnected }    it opened; the player info and join game follow
//   sent        { kind, fields, bytes } an envelope went out
//   envelope    { kind, fields, bytes } any envelope came in, decoded (every field present)
//   roomrules   { rules, fieldNames }   StocJoinGame: the room's rules, names in schema order
//   chat        { player, msg }         StocChat: a chat line
//   undecodable { bytes, error }        a binary message that is no VaroStocMsg
//   text        { text }                a text message, which the bridge never sends
//   close       { code, reason, wasClean, byClient, opened, meaning, retryInMs, gaveUp }
//               one connection ended; retryInMs: when the next starts, null if none will
//   end         { why, code }           no connection will follow: why is "closed" (close()),
//               "refused", "ended" or "never-opened"
import { closeMeaning } from "./close_codes.js";
import { loadEnvelopes } from "./envelopes.js";
import { ReconnectPolicy } from "./reconnect_policy.js";

// The subprotocols offered in the handshake. None yet: this is where a client that can resume a
// session ("halvane.resume.v1", once the bridge offers it) will ask for it.
const OFFERED_SUBPROTOCOLS = [];

const LEAVE_CODE = 1000;
const LEAVE_REASON = "the player left";

export class HalvaneClient extends EventTarget {
  #envelopes;
  #WebSocket;
  #timers;
  #policy;
  #url = null;
  #socket = null;
  #retryTimer = null;
  #stopped = true;
  #connections = 0;
  // The session's greeting, kept encoded: sent on every open, in this order.
  #playerInfo = null;
  #joinGame = null;

  // Loads the schema from `protoUrl` (the bridge's own halvane.proto) and makes a client.
  static async load(protoUrl, options = {}) {
    return new HalvaneClient(await loadEnvelopes(protoUrl, options.protobuf), options);
  }

  // envelopes: what loadEnvelopes returns. Options, for tests and unusual hosts: WebSocket (the
  // class), random (for the jitter), timers ({ setTimeout, clearTimeout }), and baseMs, capMs,
  // neverOpenedLimit for the backoff.
  constructor(envelopes, { WebSocket = globalThis.WebSocket, random = Math.random,
                           timers = globalThis, protobuf: _loadedAlready, ...limits } = {}) {
    super();
    this.#envelopes = envelopes;
    this.#WebSocket = WebSocket;
    this.#timers = timers;
    this.#policy = new ReconnectPolicy({ random, ...limits });
  }

  // Starts connecting to `url` (ws: or wss:). Throws for a malformed URL, as a WebSocket does.
  connect(url) {
    if (!this.#stopped) throw new Error("already connected or connecting");
    this.#url = url;
    this.#stopped = false;
    this.#connections = 0;
    try {
      this.#open();
    } catch (e) {
      this.#stopped = true;
      throw e;
    }
  }

  // Sets the player info (CtosPlayerInfo: name), sent now if the connection is open and on every
  // connection after. Throws, sending nothing, if the fields do not fit the schema.
  sendPlayerInfo(fields) {
    this.#playerInfo = this.#encode("ctos_player_info", fields);
    this.#sendIfOpen(this.#playerInfo);
  }

  // Sets the join-game request (CtosJoinGame: version, gameid, passwd), as sendPlayerInfo.
  joinGame(fields) {
    this.#joinGame = this.#encode("ctos_join_game", fields);
    this.#sendIfOpen(this.#joinGame);
  }

  // Ends the connection (close 1000) and every reconnect. The "end" event follows.
  close() {
    if (this.#stopped) return;
    this.#stopped = true;
    if (this.#retryTimer !== null) {
      this.#timers.clearTimeout(this.#retryTimer);
      this.#retryTimer = null;
      this.#emit("end", { why: "closed", code: null });
      return;
    }
    this.#socket?.close(LEAVE_CODE, LEAVE_REASON);
  }

  get isOpen() {
    return this.#socket?.readyState === this.#WebSocket.OPEN;
  }

  #encode(kind, fields) {
    return { kind, fields, bytes: this.#envelopes.encode(kind, fields) };
  }

  #sendIfOpen(envelope) {
    if (this.isOpen) this.#send(envelope);
  }

  #send(envelope) {
    this.#socket.send(envelope.bytes);
    this.#emit("sent", envelope);
  }

  #open() {
    const attempt = this.#connections++;
    this.#emit("connecting", { url: this.#url, attempt });
    const socket = new this.#WebSocket(this.#url, OFFERED_SUBPROTOCOLS);
    this.#socket = socket;
    // Envelopes are binary; an ArrayBuffer decodes at once, where a Blob would need a read.
    socket.binaryType = "arraybuffer";
    let opened = false;
    socket.addEventListener("open", () => {
      opened = true;
      this.#emit("open", { url: this.#url, reconnected: attempt > 0 });
      this.#startSession();
    });
    socket.addEventListener("message", (event) => this.#receive(event.data));
    socket.addEventListener("close", (event) => this.#ended(event, opened));
  }

  // Each connection is a new session on the game server: greet it as on the first. A client
  // that resumes will decide here between resuming and starting over.
  #startSession() {
    if (this.#playerInfo) this.#send(this.#playerInfo);
    if (this.#joinGame) this.#send(this.#joinGame);
  }

  #receive(data) {
    if (typeof data === "string") {
      this.#emit("text", { text: data });
      return;
    }
    const bytes = new Uint8Array(data);
    let envelope;
    try {
      envelope = this.#envelopes.decode(bytes);
    } catch (error) {
      this.#emit("undecodable", { bytes, error });
      return;
    }
    this.#policy.sessionWorked();
    const { kind, fields } = envelope;
    this.#emit("envelope", { kind, fields, bytes });
    if (kind === "stoc_join_game") {
      this.#emit("roomrules", { rules: fields, fieldNames: this.#envelopes.fieldNames(kind) });
    }
    if (kind === "stoc_chat") this.#emit("chat", { player: fields.player, msg: fields.msg });
  }

  #ended({ code, reason, wasClean }, opened) {
    this.#socket = null;
    const byClient = this.#stopped;
    const decision = byClient ? { retryInMs: null, why: "closed" }
                              : this.#policy.afterClose({ code, opened });
    const gaveUp = decision.why === "never-opened";
    let meaning = byClient && code === LEAVE_CODE ? "This client closed the connection."
                                                   : closeMeaning(code);
    if (gaveUp) {
      meaning += ` Gave up after ${decision.neverOpened} attempts in a row that never opened: ` +
                 "a browser sees a refused handshake (403 for this page's origin) only so.";
    }
    const { retryInMs } = decision;
    this.#emit("close", { code, reason, wasClean, byClient, opened, meaning, retryInMs, gaveUp });
    if (retryInMs === null) {
      this.#stopped = true;
      this.#emit("end", { why: decision.why, code });
      return;
    }
    this.#retryTimer = this.#timers.setTimeout(() => {
      this.#retryTimer = null;
      this.#open();
    }, retryInMs);
  }

  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}
