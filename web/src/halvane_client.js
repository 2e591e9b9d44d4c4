// A client of the bridge for browser code: one logical connection that sends the player info and
// the join-game request, hands what comes back over as events, says what each close code means,
// and connects again after the codes that allow it (reconnect_policy.js).
//
// When the bridge takes up resuming (the subprotocol halvane.resume.v1, offered unless
// `resume: false`), a lost connection does not lose the session: the client connects again
// within the bridge's window, the bridge sends what the client missed and the client sends what
// the bridge missed (resume_state.js), and the game goes on as if nothing happened. Without it,
// or when the bridge refuses the resume, every reconnect is a new session on the game server:
// the player info and the last join-game request go again.
//
//   const client = await HalvaneClient.load("halvane.proto");
//   client.addEventListener("roomrules", (e) => show(e.detail.rules));
//   client.connect("wss://game.example/");
//   client.sendPlayerInfo({ name: "Ana" });
//   client.joinGame({ version: 4947, gameid: 42, passwd: "" });
//
// Events (CustomEvent, the payload in `detail`); types/halvane_client.d.ts spells them out:
//   connecting  { url, attempt, resuming } a WebSocket is being opened (attempt 0: the first);
//                                       resuming: to resume the session, not to start one
//   open        { url, reconnected, resuming }  it opened; a new session sends the player info
//                                       and join game, a resume its request
//   resumable   { windowMs, bridge }    the bridge will hold this session for windowMs once the
//                                       connection is lost; bridge: its name, or null
//   resumed     { received, acknowledged, resent, attempt, downMs }  the session goes on:
//                                       received: messages this client had had, acknowledged:
//                                       those the bridge had, resent: sent again from after it,
//                                       attempt: connections it took, downMs: time without one
//   resumefailed { code, meaning }      the session could not be resumed; a new one starts now.
//                                       code: the bridge's refusal (4400, 4404, 4410), or null
//                                       when the client gave up on it itself
//   sent        { kind, fields, bytes, resent } an envelope went out (resent: again, on resume)
//   envelope    { kind, fields, bytes } any envelope came in, decoded (every field present)
//   roomrules   { rules, fieldNames }   StocJoinGame: the room's rules, names in schema order
//   chat        { player, msg }         StocChat: a chat line
//   undecodable { bytes, error }        a binary message that is no VaroStocMsg
//   text        { text }                a text message that is not the bridge's resume control
//   close       { code, reason, wasClean, byClient, opened, meaning, retryInMs, gaveUp,
//                 resuming }
//               one connection ended; retryInMs: when the next starts, null if none will;
//               resuming: the next is to resume this session
//   end         { why, code }           no connection will follow: why is "closed" (close()),
//               "refused", "ended" or "never-opened"
import { closeMeaning } from "./close_codes.js";
import { loadEnvelopes } from "./envelopes.js";
import { RECONNECT_CODES, ReconnectPolicy } from "./reconnect_policy.js";
import { parseControl, RESUME_REFUSALS, RESUME_SUBPROTOCOL, ResumeState } from "./resume_state.js";

const LEAVE_CODE = 1000;
const LEAVE_REASON = "the player left";
// Sent on a resumed connection whose session cannot be completed: the close frame tells the
// bridge to end the session it holds, as a new one takes its place.
const RESTART_REASON = "starting a new session";

export class HalvaneClient extends EventTarget {
  #envelopes;
  #WebSocket;
  #timers;
  #now;
  #policy;
  #subprotocols;
  #url = null;
  #socket = null;
  #retryTimer = null;
  #retryResumes = false;  // the retry pending is a resume
  #stopped = true;
  #connections = 0;
  // The session's greeting, kept encoded: sent on every new session, in this order.
  #playerInfo = null;
  #joinGame = null;
  #resume;
  // Whether the open connection speaks the resume protocol (the bridge selected it).
  #resumeOn = false;
  // The open connection was made to resume; until the bridge's answer, sends wait in #queued.
  #resuming = false;
  #awaitingResumed = false;
  #resumeAttempts = 0;
  // Envelopes sent while no connection could take them, for after the resume.
  #queued = [];
  // This client closed the connection to start a new session in its place.
  #restarting = false;
  // Whether the next new session's connection offers to resume. A browser may fail a handshake
  // in which it offered a subprotocol and the server selected none (Chromium does), which is
  // what a bridge that does not resume answers; so after an offer that never opened the client
  // tries without it, and once that opens it stops offering until connect() is called again or
  // a connection without the offer fails too (then the offer was not the cause).
  #offering = true;

  // Loads the schema from `protoUrl` (the bridge's own halvane.proto) and makes a client.
  static async load(protoUrl, options = {}) {
    return new HalvaneClient(await loadEnvelopes(protoUrl, options.protobuf), options);
  }

  // envelopes: what loadEnvelopes returns. Options: resume (false: never offer to resume), and
  // for tests and unusual hosts WebSocket (the class), random (for the jitter), timers
  // ({ setTimeout, clearTimeout }), now (milliseconds, for the resume window), baseMs, capMs,
  // resumeCapMs, neverOpenedLimit for the backoff, outboxMessages and outboxBytes for what is
  // kept to resend, onlineEvents (what fires "online"; globalThis by default).
  constructor(envelopes, { WebSocket = globalThis.WebSocket, random = Math.random,
                           timers = globalThis, now = () => Date.now(), resume = true,
                           outboxMessages, outboxBytes, onlineEvents, protobuf: _loadedAlready,
                           ...limits } = {}) {
    super();
    this.#envelopes = envelopes;
    this.#WebSocket = WebSocket;
    this.#timers = timers;
    this.#now = now;
    this.#policy = new ReconnectPolicy({ random, ...limits });
    this.#subprotocols = resume ? [RESUME_SUBPROTOCOL] : [];
    const outbox = {};
    if (outboxMessages !== undefined) outbox.messages = outboxMessages;
    if (outboxBytes !== undefined) outbox.bytes = outboxBytes;
    this.#resume = new ResumeState(outbox);
    // A browser says when its network is back: a resume waiting for its turn goes at once.
    const network = onlineEvents === undefined ? globalThis : onlineEvents;
    network?.addEventListener?.("online", () => this.#resumeNow());
  }

  // Starts connecting to `url` (ws: or wss:). Throws for a malformed URL, as a WebSocket does.
  connect(url) {
    if (!this.#stopped) throw new Error("already connected or connecting");
    this.#url = url;
    this.#stopped = false;
    this.#connections = 0;
    this.#forgetSession();
    this.#offering = true;
    try {
      this.#open();
    } catch (e) {
      this.#stopped = true;
      throw e;
    }
  }

  // Sets the player info (CtosPlayerInfo: name), sent now if the connection is open and on every
  // new session after; while a session waits to be resumed, it goes once the resume is done.
  // Throws, sending nothing, if the fields do not fit the schema.
  sendPlayerInfo(fields) {
    this.#playerInfo = this.#encode("ctos_player_info", fields);
    this.#sendOrQueue(this.#playerInfo);
  }

  // Sets the join-game request (CtosJoinGame: version, gameid, passwd), as sendPlayerInfo.
  joinGame(fields) {
    this.#joinGame = this.#encode("ctos_join_game", fields);
    this.#sendOrQueue(this.#joinGame);
  }

  // Ends the connection (close 1000) and every reconnect. The "end" event follows.
  close() {
    if (this.#stopped) return;
    this.#stopped = true;
    if (this.#retryTimer !== null) {
      this.#timers.clearTimeout(this.#retryTimer);
      this.#retryTimer = null;
      this.#forgetSession();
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

  #sendOrQueue(envelope) {
    if (this.isOpen && !this.#awaitingResumed) {
      this.#send(envelope);
    } else if (!this.#stopped && this.#resume.resumable) {
      this.#queued.push(envelope);
    }
    // Otherwise the next new session's greeting carries it.
  }

  #send(envelope, resent = false) {
    this.#socket.send(envelope.bytes);
    if (this.#resumeOn && !resent) this.#resume.recordSent(envelope);
    this.#emit("sent", { ...envelope, resent });
  }

  #forgetSession() {
    this.#resume.forget();
    this.#queued = [];
    this.#resumeAttempts = 0;
  }

  #open({ resuming = false } = {}) {
    const attempt = this.#connections++;
    const url = resuming ? this.#resume.resumeUrl(this.#url) : this.#url;
    this.#emit("connecting", { url, attempt, resuming });
    const offered = resuming || this.#offering ? this.#subprotocols : [];
    const socket = new this.#WebSocket(url, offered);
    this.#socket = socket;
    this.#resuming = resuming;
    this.#resumeOn = false;
    this.#awaitingResumed = false;
    // Envelopes are binary; an ArrayBuffer decodes at once, where a Blob would need a read.
    socket.binaryType = "arraybuffer";
    let opened = false;
    socket.addEventListener("open", () => {
      opened = true;
      this.#resumeOn = socket.protocol === RESUME_SUBPROTOCOL;
      const resumingHere = resuming && this.#resumeOn;
      this.#emit("open", { url, reconnected: attempt > 0, resuming: resumingHere });
      if (resumingHere) {
        this.#askToResume();
        return;
      }
      if (resuming) {
        // Another bridge, or one started again without resuming, took the connection.
        this.#failResume(null, "The bridge did not take up resuming on this connection.");
      }
      this.#startSession();
    });
    socket.addEventListener("message", (event) => this.#receive(event.data));
    socket.addEventListener("close", (event) => this.#ended(event, opened, offered.length > 0));
  }

  // A new session on the game server: greet it as on the first connection. What was kept for a
  // resume belongs to the session before; the greeting carries the latest of what was queued.
  #startSession() {
    this.#forgetSession();
    if (this.#playerInfo) this.#send(this.#playerInfo);
    if (this.#joinGame) this.#send(this.#joinGame);
  }

  #askToResume() {
    this.#awaitingResumed = true;
    this.#socket.send(JSON.stringify({ resume: this.#resume.token,
                                       received: this.#resume.received }));
  }

  #receive(data) {
    if (typeof data === "string") {
      const control = this.#resumeOn ? parseControl(data) : null;
      if (control?.type === "greeting" && !this.#resuming && !this.#resume.resumable) {
        this.#resume.greeted(control);
        this.#emit("resumable", { windowMs: control.windowMs, bridge: control.bridge });
      } else if (control?.type === "resumed" && this.#awaitingResumed) {
        this.#resumedBy(control);
      } else {
        this.#emit("text", { text: data });
      }
      return;
    }
    if (this.#resumeOn) this.#resume.countReceived();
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

  // The bridge took the session up again, having had `received` of this client's messages.
  #resumedBy({ received: acknowledged, token }) {
    const resend = this.#resume.resendAfter(acknowledged);
    if (resend === null) {
      this.#failResume(null, `The bridge had ${acknowledged} of this client's messages, and ` +
                             "those after it are no longer all held here to send again.");
      this.#restarting = true;
      this.#socket.close(LEAVE_CODE, RESTART_REASON);
      return;
    }
    const downMs = this.#now() - this.#resume.lostAt;
    this.#resume.resumed(token);
    this.#awaitingResumed = false;
    this.#resuming = false;
    for (const envelope of resend) this.#send(envelope, true);
    const queued = this.#queued;
    this.#queued = [];
    for (const envelope of queued) this.#send(envelope);
    const attempt = this.#resumeAttempts;
    this.#resumeAttempts = 0;
    this.#emit("resumed", { received: this.#resume.received, acknowledged,
                            resent: resend.length, attempt, downMs });
  }

  #failResume(code, meaning) {
    this.#forgetSession();
    this.#emit("resumefailed", { code, meaning });
  }

  #ended({ code, reason, wasClean }, opened, offered) {
    this.#socket = null;
    const wasResuming = this.#resuming;
    this.#resuming = false;
    this.#awaitingResumed = false;
    const report = (fields) => this.#emit("close", {
      code, reason, wasClean, byClient: false, opened, meaning: closeMeaning(code),
      gaveUp: false, resuming: false, ...fields });

    if (this.#stopped) {
      this.#forgetSession();
      const meaning = code === LEAVE_CODE ? "This client closed the connection."
                                          : closeMeaning(code);
      report({ byClient: true, meaning, retryInMs: null });
      this.#emit("end", { why: "closed", code });
      return;
    }
    if (this.#restarting) {
      this.#restarting = false;
      report({ meaning: "This client ended the session it could not resume.", retryInMs: 0 });
      this.#retryIn(0, false);
      return;
    }
    if (wasResuming && RESUME_REFUSALS.has(code)) {
      this.#failResume(code, closeMeaning(code));
      report({ retryInMs: 0 });
      this.#retryIn(0, false);
      return;
    }
    if (this.#resume.resumable && RECONNECT_CODES.has(code)) {
      const now = this.#now();
      this.#resume.lost(now);
      const windowLeftMs = this.#resume.windowLeftMs(now);
      if (windowLeftMs > 0) {
        const retryInMs = this.#policy.resumeDelayMs(this.#resumeAttempts, windowLeftMs);
        this.#resumeAttempts += 1;
        report({ retryInMs, resuming: true });
        this.#retryIn(retryInMs, true);
        return;
      }
      this.#failResume(null, "The bridge holds a lost session only for " +
                             `${this.#resume.windowMs} ms, and that time is over.`);
    }

    const decision = this.#policy.afterClose({ code, opened });
    const gaveUp = decision.why === "never-opened";
    let meaning = closeMeaning(code);
    if (gaveUp) {
      meaning += ` Gave up after ${decision.neverOpened} attempts in a row that never opened: ` +
                 "a browser sees a refused handshake (403 for this page's origin) only so.";
    }
    let { retryInMs } = decision;
    if (retryInMs !== null && !opened && offered && !wasResuming) {
      // Perhaps the offer itself was refused: the next try goes at once, without it.
      this.#offering = false;
      retryInMs = 0;
      meaning += " Trying again at once without offering to resume, which a bridge that does " +
                 "not resume may have made the browser refuse.";
    } else if (!opened && !offered) {
      // Not the offer, then (the network, or the origin): offer again next time.
      this.#offering = true;
    }
    report({ meaning, retryInMs, gaveUp });
    if (retryInMs === null) {
      this.#stopped = true;
      this.#forgetSession();
      this.#emit("end", { why: decision.why, code });
      return;
    }
    this.#retryIn(retryInMs, false);
  }

  #retryIn(ms, resuming) {
    if (!resuming) this.#forgetSession();
    this.#retryResumes = resuming;
    this.#retryTimer = this.#timers.setTimeout(() => {
      this.#retryTimer = null;
      this.#open({ resuming });
    }, ms);
  }

  #resumeNow() {
    if (this.#retryTimer === null || !this.#retryResumes || this.#stopped) return;
    this.#timers.clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    this.#open({ resuming: true });
  }

  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}
