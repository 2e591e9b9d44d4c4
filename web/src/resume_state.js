// What a client must keep to resume a session after its connection is lost: the bridge's token
// and window, how many binary messages came in (the bridge resends what follows), and the binary
// messages sent that the bridge may not have had (the client resends what follows the bridge's
// count). Pure: no socket, no clock of its own; the caller passes the time in.

export const RESUME_SUBPROTOCOL = "halvane.resume.v1";

// The bridge closes a resume attempt with these when it cannot take it up: the token is unknown,
// spent or its window over (4404), what this client missed is no longer held (4410), or the
// request was malformed or counted more than was sent (4400). The held session is gone; only a
// new one can follow.
export const RESUME_REFUSALS = new Set([4400, 4404, 4410]);

// The messages kept for a resend. Past either bound the oldest go: a resume that needs them
// cannot be completed faithfully, and a new session starts instead.
export const OUTBOX_LIMITS = Object.freeze({ messages: 4096, bytes: 1 << 20 });

// The bridge's control messages, text next to the binary envelopes: the greeting of a new
// session, or the answer to a resume. Anything else is null (not control).
export function parseControl(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object") return null;
  const { resume, window_ms: windowMs, bridge, resumed, received } = value;
  if (typeof resume !== "string" || resume === "") return null;
  if (resumed === true && Number.isSafeInteger(received) && received >= 0) {
    return { type: "resumed", token: resume, received };
  }
  if (resumed === undefined && Number.isSafeInteger(windowMs) && windowMs > 0) {
    return { type: "greeting", token: resume, windowMs,
             bridge: typeof bridge === "string" && bridge !== "" ? bridge : null };
  }
  return null;
}

export class ResumeState {
  #limits;
  #outbox = [];       // { seq, envelope }, oldest first
  #outboxBytes = 0;

  constructor(limits = {}) {
    this.#limits = { ...OUTBOX_LIMITS, ...limits };
    this.forget();
  }

  // No session to resume: a new one starts from nothing.
  forget() {
    this.token = null;
    this.windowMs = 0;
    this.bridge = null;
    this.received = 0;  // binary messages received in the session, across resumes
    this.sent = 0;      // binary messages sent in the session; the first is number 1
    this.lostAt = null; // when the connection was lost, for the window
    this.#outbox = [];
    this.#outboxBytes = 0;
  }

  get resumable() {
    return this.token !== null;
  }

  greeted({ token, windowMs, bridge }) {
    this.token = token;
    this.windowMs = windowMs;
    this.bridge = bridge;
  }

  countReceived() {
    this.received += 1;
  }

  // envelope: { kind, fields, bytes }, as sent.
  recordSent(envelope) {
    this.sent += 1;
    this.#outbox.push({ seq: this.sent, envelope });
    this.#outboxBytes += envelope.bytes.length;
    while (this.#outbox.length > this.#limits.messages || this.#outboxBytes > this.#limits.bytes) {
      this.#outboxBytes -= this.#outbox.shift().envelope.bytes.length;
    }
  }

  // The first loss of a run of failed attempts starts the window; later ones do not move it.
  lost(now) {
    this.lostAt ??= now;
  }

  windowLeftMs(now) {
    return this.lostAt === null ? this.windowMs : this.lostAt + this.windowMs - now;
  }

  // The bridge has had `acknowledged` messages: those are dropped, and the ones after it are
  // returned, in order, for sending again. null when they cannot all be given: some are no
  // longer held, or the bridge counts more than were ever sent.
  resendAfter(acknowledged) {
    const firstHeld = this.#outbox[0]?.seq ?? this.sent + 1;
    if (acknowledged > this.sent || acknowledged < firstHeld - 1) return null;
    while (this.#outbox.length > 0 && this.#outbox[0].seq <= acknowledged) {
      this.#outboxBytes -= this.#outbox.shift().envelope.bytes.length;
    }
    return this.#outbox.map((entry) => entry.envelope);
  }

  resumed(newToken) {
    this.token = newToken;
    this.lostAt = null;
  }

  // Where a resume goes: the same URL, naming the bridge that holds the session so that a front
  // with several can route it there.
  resumeUrl(url) {
    if (this.bridge === null) return url;
    const named = new URL(url);
    named.searchParams.set("bridge", this.bridge);
    return named.href;
  }
}
