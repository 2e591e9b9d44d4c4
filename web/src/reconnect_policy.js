// When the client connects again after a connection has ended, and after how long. Pure: the
// random source is passed in, and nothing here reads a clock or touches a socket, so that the
// policy can be checked on its own.

// The codes after which the same request may well succeed later: the bridge stopping (another
// takes its address), the connection breaking, the game server failing or out of reach.
export const RECONNECT_CODES = new Set([1001, 1006, 1011, 1012, 1013]);

// The bridge refused what this client sent: the same client sending it again is refused again.
export const REFUSAL_CODES = new Set([1003, 1007, 1008, 1009]);

export const DEFAULTS = Object.freeze({
  baseMs: 500,
  capMs: 20_000,
  // A browser reports a refused handshake (a 403 for the page's origin) as 1006 without the
  // connection ever opening, so it cannot be told from a network that is down. Past this many
  // such attempts in a row the client takes it for a refusal and stops.
  neverOpenedLimit: 5,
  // Resume attempts back off to this at most: each costs one handshake, and a player waits for
  // the one after the network comes back.
  resumeCapMs: 2_000,
});

// Exponential backoff with full jitter: a delay anywhere in [0, min(cap, base * 2^attempt)),
// so that the clients a stopping bridge dropped at once do not all come back at once.
export function backoffMs(attempt, random, { baseMs, capMs } = DEFAULTS) {
  return random() * Math.min(capMs, baseMs * 2 ** attempt);
}

// The delay before resume attempt `attempt` (0: the first) when `windowLeftMs` of the held
// session's window remain. The first goes at once: a network that blinked is often back by the
// time the loss is seen, and every moment waited is a moment of the game missed. The later ones
// back off as reconnects do up to a short cap (resumeCapMs), and never past the window's end: the
// delay is at most half of what remains, so the last attempts still land inside it.
export function resumeDelayMs(attempt, windowLeftMs, random, limits = DEFAULTS) {
  if (attempt === 0) return 0;
  const { baseMs, resumeCapMs = DEFAULTS.resumeCapMs } = limits;
  return Math.min(backoffMs(attempt - 1, random, { baseMs, capMs: resumeCapMs }),
                  windowLeftMs / 2);
}

export class ReconnectPolicy {
  #random;
  #limits;
  #attempt = 0;
  #neverOpened = 0;

  constructor({ random = Math.random, ...limits } = {}) {
    this.#random = random;
    this.#limits = { ...DEFAULTS, ...limits };
  }

  get neverOpenedLimit() {
    return this.#limits.neverOpenedLimit;
  }

  // The game server answered on this connection: the way to it works, so the next break
  // starts again from the shortest delay.
  sessionWorked() {
    this.#attempt = 0;
  }

  // How long before resume attempt `attempt`, `windowLeftMs` before the window ends.
  resumeDelayMs(attempt, windowLeftMs) {
    return resumeDelayMs(attempt, windowLeftMs, this.#random, this.#limits);
  }

  // What to do once a connection has ended with `code`; `opened`: whether it ever opened.
  // Returns { retryInMs } to connect again, or { retryInMs: null, why } with why one of
  // "refused" (a refusal code), "ended" (a code that asks for no retry) or "never-opened"
  // (neverOpenedLimit attempts in a row that never opened).
  afterClose({ code, opened }) {
    this.#neverOpened = opened ? 0 : this.#neverOpened + 1;
    if (REFUSAL_CODES.has(code)) return { retryInMs: null, why: "refused" };
    if (!RECONNECT_CODES.has(code)) return { retryInMs: null, why: "ended" };
    if (this.#neverOpened >= this.#limits.neverOpenedLimit) {
      return { retryInMs: null, why: "never-opened", neverOpened: this.#neverOpened };
    }
    const retryInMs = backoffMs(this.#attempt, this.#random, this.#limits);
    this.#attempt += 1;
    return { retryInMs, attempt: this.#attempt, neverOpened: this.#neverOpened };
  }
}
