// The client resuming a session (node --test), against a fake bridge that selects
// halvane.resume.v1: the greeting taken as control, the counts both ways across cuts, the resend
// after the bridge's count, the new token and ?bridge= on the next attempt, each refusal and each
// resume that cannot be completed leading to a new session, no resume where none may follow, and
// the attempts' delays inside the window.
import assert from "node:assert/strict";
import { test } from "node:test";

import { HalvaneClient } from "../src/halvane_client.js";
import { envelopes, FakeSocket, FakeTimers, socket } from "./fakes.mjs";

const RESUME = "halvane.resume.v1";
const JOIN = { version: 4947, gameid: 42, passwd: "pw" };
const WINDOW_MS = 10_000;

function makeClient({ random = () => 0.5, ...options } = {}) {
  FakeSocket.made = [];
  const timers = new FakeTimers();
  const client = new HalvaneClient(envelopes, { WebSocket: FakeSocket, timers, random,
                                                now: timers.now, ...options });
  const events = [];
  for (const type of ["close", "end", "open", "chat", "text", "resumable", "resumed",
                      "resumefailed", "connecting"]) {
    client.addEventListener(type, (e) => events.push({ type, ...e.detail }));
  }
  const last = (type) => events.filter((e) => e.type === type).at(-1);
  const count = (type) => events.filter((e) => e.type === type).length;
  return { client, timers, events, last, count };
}

// A new session on a bridge that resumes: player info "Ana" and the join game (messages 1, 2),
// then the bridge's greeting.
function startSession(client, { url = "ws://bridge/", bridge, token = "t1" } = {}) {
  client.sendPlayerInfo({ name: "Ana" });
  client.joinGame(JOIN);
  client.connect(url);
  socket().open(RESUME);
  socket().text({ resume: token, window_ms: WINDOW_MS, ...(bridge ? { bridge } : {}) });
}

// The player-info names (or the kind, for others) a socket sent, in order.
const namesSent = (s) => s.envelopes.map((e) => e.ctos_player_info?.name ?? e.msg);

// Cuts the connection and opens the resume attempt, leaving its answer to the test.
function cutAndReconnect(timers) {
  socket().end(1006);
  timers.runAll();
  socket().open(RESUME);
}

test("a session cut twice goes on: counts both ways, resend after the bridge's count, the new " +
     "token, the bridge named in the URL", () => {
  const { client, timers, events, last, count } = makeClient();
  startSession(client, { url: "ws://bridge/play?room=7", bridge: "a" });
  assert.deepEqual(socket().protocols, [RESUME]);
  assert.equal(count("text"), 0, "the greeting is control, not the app's text");
  assert.deepEqual(last("resumable"), { type: "resumable", windowMs: WINDOW_MS, bridge: "a" });
  socket().receive("stoc_join_game", { start_lp: 8000 });
  socket().receive("stoc_chat", { player: 0, msg: "Welcome" });
  client.sendPlayerInfo({ name: "m3" });

  socket().end(1006);
  assert.equal(last("close").resuming, true);
  assert.equal(last("close").retryInMs, 0, "the first attempt goes at once");
  client.sendPlayerInfo({ name: "q4" });  // while down: queued
  timers.time = 400;
  timers.runAll();
  assert.equal(socket().url, "ws://bridge/play?room=7&bridge=a");
  assert.equal(last("connecting").resuming, true);
  socket().open(RESUME);
  assert.equal(last("open").resuming, true);
  assert.deepEqual(socket().texts, [{ resume: "t1", received: 2 }]);
  client.sendPlayerInfo({ name: "q5" });  // before the bridge's answer: queued too
  assert.deepEqual(socket().sent, [], "nothing binary before the bridge's answer");

  // The bridge had messages 1 (player info): 2 and 3 again, then what was queued.
  timers.time = 450;
  socket().text({ resumed: true, received: 1, resume: "t2" });
  assert.deepEqual(namesSent(socket()), ["ctos_join_game", "m3", "q4", "q5"]);
  assert.deepEqual(last("resumed"),
                   { type: "resumed", received: 2, acknowledged: 1, resent: 2, attempt: 1,
                     downMs: 450 });
  assert.equal(count("text"), 0);
  socket().receive("stoc_chat", { player: 1, msg: "after" });

  // The second cut uses the new token and counts across both connections.
  cutAndReconnect(timers);
  assert.deepEqual(socket().texts, [{ resume: "t2", received: 3 }]);
  socket().text({ resumed: true, received: 5, resume: "t3" });
  assert.deepEqual(socket().sent, [], "the bridge had everything");
  assert.equal(last("resumed").resent, 0);
  client.sendPlayerInfo({ name: "m6" });
  assert.deepEqual(namesSent(socket()), ["m6"]);
  assert.equal(count("resumefailed"), 0);
  assert.equal(events.filter((e) => e.type === "open" && !e.resuming).length, 1,
               "one new session in all");
});

test("each refusal of a resume starts a new session: greeting again, the URL as given", () => {
  for (const code of [4404, 4410, 4400]) {
    const { client, timers, last } = makeClient();
    startSession(client, { bridge: "b" });
    socket().receive("stoc_chat", { player: 0, msg: "hi" });
    socket().end(1006);
    client.sendPlayerInfo({ name: "Bea" });  // while down: the new session's greeting has it
    timers.runAll();
    socket().open(RESUME);
    socket().end(code, "refused");
    assert.deepEqual(last("resumefailed"),
                     { type: "resumefailed", code, meaning: last("close").meaning }, `${code}`);
    assert.equal(last("close").resuming, false);
    assert.equal(last("close").retryInMs, 0);
    timers.runAll();
    assert.equal(socket().url, "ws://bridge/", `${code}: the front may balance it anew`);
    socket().open(RESUME);
    assert.equal(last("open").resuming, false);
    assert.deepEqual(socket().texts, [], `${code}: a new session speaks binary first`);
    assert.deepEqual(namesSent(socket()), ["Bea", "ctos_join_game"], `${code}`);

    // The new session counts from nothing and resumes with its own token.
    socket().text({ resume: "fresh", window_ms: WINDOW_MS });
    cutAndReconnect(timers);
    assert.deepEqual(socket().texts, [{ resume: "fresh", received: 0 }], `${code}`);
  }
});

test("no resume after close(), 1000 or a refusal of what the client sent", () => {
  const cases = [
    ["close()", (client) => client.close(), "closed"],
    ["close() while the attempt waits for its answer", (client, timers) => {
      socket().end(1006);
      timers.runAll();
      socket().open(RESUME);
      client.close();
    }, "closed"],
    ["close() while the attempt is pending", (client) => {
      socket().end(1006);
      client.close();
    }, "closed"],
    ["1000", () => socket().end(1000), "ended"],
    ...[1003, 1007, 1008, 1009].map((code) => [`${code}`, () => socket().end(code), "refused"]),
  ];
  for (const [name, cut, why] of cases) {
    const { client, timers, last } = makeClient();
    startSession(client);
    const made = FakeSocket.made.length;
    cut(client, timers);
    const attempts = FakeSocket.made.length;
    assert.equal(last("end")?.why, why, name);
    assert.equal(timers.pending.size, 0, `${name}: nothing pending`);
    timers.runAll();
    assert.equal(FakeSocket.made.length, attempts, `${name}: no connection after`);
    assert.ok(attempts - made <= 1, name);
  }
});

test("a resume that cannot be completed faithfully becomes a new session", () => {
  const cases = [
    // [name, client options, messages sent after the greeting, the bridge's count]
    ["the outbox's message bound dropped what the bridge lacks", { outboxMessages: 3 }, 4, 2],
    ["the outbox's byte bound dropped what the bridge lacks", { outboxBytes: 20 }, 4, 1],
    ["the bridge counts more than was sent", {}, 1, 9],
  ];
  for (const [name, options, extra, acknowledged] of cases) {
    const { client, timers, last } = makeClient(options);
    startSession(client);
    for (let i = 0; i < extra; i += 1) client.sendPlayerInfo({ name: `n${i}` });
    cutAndReconnect(timers);
    const resumed = socket();
    socket().text({ resumed: true, received: acknowledged, resume: "t2" });
    assert.equal(last("resumefailed")?.code, null, name);
    assert.deepEqual(resumed.closedWith, { code: 1000, reason: "starting a new session" },
                     `${name}: the bridge is told to end what it holds`);
    assert.deepEqual(resumed.sent, [], `${name}: nothing resent`);
    assert.equal(last("close").retryInMs, 0, name);
    timers.runAll();
    socket().open(RESUME);
    assert.deepEqual(namesSent(socket()), [`n${extra - 1}`, "ctos_join_game"], name);
  }

  // At the bound, what is held is just enough.
  const { client, timers } = makeClient({ outboxMessages: 3 });
  startSession(client);
  for (let i = 0; i < 4; i += 1) client.sendPlayerInfo({ name: `n${i}` });
  cutAndReconnect(timers);
  socket().text({ resumed: true, received: 3, resume: "t2" });
  assert.deepEqual(namesSent(socket()), ["n1", "n2", "n3"]);
});

test("resume attempts: the first at once, then backing off inside the window; past it a new " +
     "session", () => {
  const { client, timers, last } = makeClient({ random: () => 0.5 });
  startSession(client);
  socket().end(1006);
  const delays = [];
  // Attempts that never open (the network is still down) do not count towards giving up.
  for (let i = 0; i < 8; i += 1) {
    delays.push(last("close").retryInMs);
    assert.equal(last("close").resuming, true, `attempt ${i}`);
    timers.time += last("close").retryInMs;
    timers.runAll();
    socket().end(1006);
  }
  assert.deepEqual(delays.slice(0, 4), [0, 250, 500, 1000]);
  assert.ok(delays.every((d) => d <= 1000), "half of the 2 s cap at most, with this jitter");
  const left = WINDOW_MS - timers.time;
  assert.ok(last("close").retryInMs <= left / 2, "the next attempt lands inside the window");

  timers.time = WINDOW_MS;
  timers.runAll();
  socket().end(1006);
  assert.match(last("resumefailed").meaning, /10000 ms/);
  assert.equal(last("close").resuming, false);
  timers.runAll();
  socket().open(RESUME);
  assert.deepEqual(socket().texts, []);
  assert.deepEqual(namesSent(socket()), ["Ana", "ctos_join_game"]);
});

test("without the subprotocol selected, or with resume: false, a reconnect is a new session " +
     "and text is the app's", () => {
  {
    const { client, timers, last, count } = makeClient({ resume: false });
    client.sendPlayerInfo({ name: "Ana" });
    client.connect("ws://bridge/");
    assert.deepEqual(socket().protocols, []);
    socket().open();
    socket().text({ resume: "t1", window_ms: WINDOW_MS });
    assert.equal(count("text"), 1, "no resume spoken: the text is handed over");
    socket().end(1006);
    assert.equal(last("close").resuming, false);
    timers.runAll();
    socket().open();
    assert.deepEqual(socket().texts, []);
    assert.deepEqual(socket().sent, ["ctos_player_info"]);
  }
  {
    // A greeting-like text on a connection that did not select resuming, and malformed control
    // texts on one that did, are not control.
    const { client, count, last } = makeClient();
    client.sendPlayerInfo({ name: "Ana" });
    client.connect("ws://bridge/");
    socket().open(RESUME);
    for (const text of ["not json", '{"resume":""}', '{"resume":"t","window_ms":0}',
                        '{"resumed":true,"received":1,"resume":"x"}', "[1]"]) {
      socket().text(text);
    }
    assert.equal(count("text"), 5);
    assert.equal(count("resumable"), 0);
    socket().end(1006);
    assert.equal(last("close").resuming, false, "no greeting came: nothing to resume");
  }
  {
    // The resume attempt lands on a bridge that does not resume: a new session on it.
    const { client, timers, last } = makeClient();
    startSession(client);
    socket().end(1001);
    timers.runAll();
    socket().open("");
    assert.match(last("resumefailed").meaning, /did not take up resuming/);
    assert.deepEqual(socket().texts, []);
    assert.deepEqual(namesSent(socket()), ["Ana", "ctos_join_game"]);
  }
});

test("an offer that never opened is tried again at once without it; it stays off while that " +
     "works", () => {
  const { client, timers, last } = makeClient();
  client.sendPlayerInfo({ name: "Ana" });
  client.connect("ws://bridge/");
  // A bridge that does not resume selects nothing, and the browser fails the handshake.
  socket().end(1006);
  assert.equal(last("close").retryInMs, 0);
  assert.match(last("close").meaning, /without offering to resume/);
  timers.runAll();
  assert.deepEqual(socket().protocols, []);
  socket().open();
  assert.deepEqual(socket().sent, ["ctos_player_info"]);
  socket().end(1001);
  timers.runAll();
  assert.deepEqual(socket().protocols, [], "the bridge does not resume: no offer");

  // A connection without the offer that never opens says the offer was not the cause.
  socket().end(1006);
  assert.notEqual(last("close").retryInMs, 0);
  timers.runAll();
  assert.deepEqual(socket().protocols, [RESUME]);
  socket().open(RESUME);
  socket().text({ resume: "t1", window_ms: WINDOW_MS });
  socket().end(1006);
  timers.runAll();
  socket().end(1006);  // a resume attempt that never opens keeps the offer: it needs it
  timers.runAll();
  assert.deepEqual(socket().protocols, [RESUME]);
});

test("the network coming back (\"online\") sends a waiting resume at once", () => {
  const network = new EventTarget();
  const { client, timers, last } = makeClient({ onlineEvents: network });
  startSession(client);
  socket().end(1006);
  timers.runAll();
  socket().end(1006);  // the first attempt found the network down
  assert.ok(last("close").retryInMs > 0);
  const attempts = FakeSocket.made.length;
  network.dispatchEvent(new Event("online"));
  assert.equal(FakeSocket.made.length, attempts + 1, "a new attempt without waiting");
  socket().open(RESUME);
  assert.deepEqual(socket().texts, [{ resume: "t1", received: 0 }]);
  timers.runAll();
  assert.equal(FakeSocket.made.length, attempts + 1, "the timer it replaced does not fire");
});
