// The fakes the client module's unit tests drive it with: a WebSocket whose server side the test
// plays, timers that run only when told, and a clock that moves only when told. The envelopes
// are the real schema's.
import path from "node:path";
import { fileURLToPath } from "node:url";
import protobuf from "protobufjs";

import { loadEnvelopes } from "../src/envelopes.js";

const WEB_DIR = path.resolve(fileURLToPath(new URL("..", import.meta.url)));
export const PROTO = path.join(WEB_DIR, "..", "Nimbrel/tabrenpb/halvane.proto");
export const envelopes = await loadEnvelopes(PROTO, protobuf);
const root = await new protobuf.Root().load(PROTO, { keepCase: true });
export const toServer = root.lookupType("tabren.VaroCtosMsg");
const toClient = root.lookupType("tabren.VaroStocMsg");

function encodeToClient(kind, fields) {
  const bytes = toClient.encode(toClient.fromObject({ [kind]: fields })).finish();
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
}

// Every one made is kept; open(), receive(), text() and end() play the bridge's part.
export class FakeSocket {
  static OPEN = 1;
  static made = [];
  constructor(url, protocols) {
    Object.assign(this, { url, protocols, protocol: "", readyState: 0, closedWith: null });
    this.sent = [];       // the kinds of the envelopes sent, in order
    this.envelopes = [];  // the same, decoded
    this.texts = [];      // the text messages sent, parsed
    this.listeners = {};
    FakeSocket.made.push(this);
  }
  addEventListener(type, f) { (this.listeners[type] ??= []).push(f); }
  #fire(type, event) { for (const f of this.listeners[type] ?? []) f(event); }
  send(data) {
    if (typeof data === "string") {
      this.texts.push(JSON.parse(data));
      return;
    }
    const envelope = toServer.decode(data);
    this.sent.push(envelope.msg);
    this.envelopes.push(envelope);
  }
  close(code, reason) { this.closedWith = { code, reason }; this.end(code, reason); }
  // protocol: the subprotocol the bridge selects ("" for none).
  open(protocol = "") {
    this.protocol = protocol;
    this.readyState = 1;
    this.#fire("open", {});
  }
  receive(kind, fields) { this.#fire("message", { data: encodeToClient(kind, fields) }); }
  text(value) {
    this.#fire("message", { data: typeof value === "string" ? value : JSON.stringify(value) });
  }
  end(code, reason = "") {
    this.readyState = 3;
    this.#fire("close", { code, reason, wasClean: code !== 1006 });
  }
}

export const socket = () => FakeSocket.made.at(-1);

// Timers that run only when the test says so, and a clock it moves by hand.
export class FakeTimers {
  pending = new Map();
  next = 1;
  time = 0;
  now = () => this.time;
  setTimeout = (f, ms) => { this.pending.set(this.next, { f, ms }); return this.next++; };
  clearTimeout = (id) => { this.pending.delete(id); };
  get delays() { return [...this.pending.values()].map((t) => t.ms); }
  runAll() {
    const due = [...this.pending.values()];
    this.pending.clear();
    for (const { f } of due) f();
  }
}
