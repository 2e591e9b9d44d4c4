// The client's reconnect policy without a browser (node --test): which close codes bring a
// reconnect, the backoff's bounds, giving up after connections that never opened, no reconnect
// after close(), and the player info and join game sent again on each new connection. The
// WebSocket, the timers and the random source are fakes; the envelopes use the real schema.
// Last, the committed TypeScript declarations are what protobufjs's tools make of the schema now.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { HalvaneClient } from "../src/halvane_client.js";
import { backoffMs, ReconnectPolicy } from "../src/reconnect_policy.js";
import { envelopes, FakeSocket, FakeTimers, socket, toServer } from "./fakes.mjs";

const WEB_DIR = path.resolve(fileURLToPath(new URL("..", import.meta.url)));

const PLAYER = { name: "Ana" };
const JOIN = { version: 4947, gameid: 42, passwd: "pw" };

// The fake bridge selects no subprotocol here: what follows is the client with a bridge that
// does not resume, as every bridge was before resuming.
function makeClient({ random = () => 0.5, ...options } = {}) {
  FakeSocket.made = [];
  const timers = new FakeTimers();
  const client = new HalvaneClient(envelopes, { WebSocket: FakeSocket, timers, random, ...options });
  const events = [];
  for (const type of ["close", "end", "open", "roomrules", "chat"]) {
    client.addEventListener(type, (e) => events.push({ type, ...e.detail }));
  }
  const last = (type) => events.filter((e) => e.type === type).at(-1);
  return { client, timers, events, last };
}

test("which close codes bring a reconnect", () => {
  const cases = [
    [1001, true], [1006, true], [1011, true], [1012, true], [1013, true],
    [1003, false], [1007, false], [1008, false], [1009, false],  // refusals
    [1000, false], [1002, false], [1005, false],                 // ends that ask for no retry
  ];
  for (const [code, reconnects] of cases) {
    const { client, timers, last } = makeClient();
    client.connect("ws://bridge/");
    socket().open();
    socket().end(code);
    assert.equal(last("close").retryInMs !== null, reconnects, `close ${code}`);
    assert.equal(timers.pending.size, reconnects ? 1 : 0, `close ${code}: a retry pending`);
    if (!reconnects) {
      assert.equal(last("end").why, [1003, 1007, 1008, 1009].includes(code) ? "refused" : "ended");
    }
    timers.runAll();
    assert.equal(FakeSocket.made.length, reconnects ? 2 : 1, `close ${code}: sockets made`);
  }
});

test("backoff: full jitter under min(20 s, 0.5 s * 2^attempt), growing until the game " +
     "server answers", () => {
  const bounds = [500, 1000, 2000, 4000, 8000, 16000, 20000, 20000];
  bounds.forEach((bound, attempt) => {
    assert.equal(backoffMs(attempt, () => 0), 0);
    const top = backoffMs(attempt, () => 1 - Number.EPSILON);
    assert.ok(top < bound && top > bound * 0.999, `attempt ${attempt}: ${top} against ${bound}`);
  });

  // Through the client: connections that open and end with 1013 (no game server) back off.
  const { client, timers } = makeClient({ random: () => 0.5 });
  client.connect("ws://bridge/");
  const delays = [];
  for (let i = 0; i < bounds.length; i += 1) {
    socket().open();
    socket().end(1013);
    delays.push([...timers.pending.values()][0].ms);
    timers.runAll();
  }
  assert.deepEqual(delays, bounds.map((b) => b / 2));

  // A connection on which the game server answered starts the backoff over.
  socket().open();
  socket().receive("stoc_chat", { player: 1, msg: "hi" });
  socket().end(1001);
  assert.equal([...timers.pending.values()][0].ms, 250);
});

test("gives up after five connections in a row that never opened", () => {
  const { client, timers, events, last } = makeClient();
  client.connect("ws://bridge/");
  // One that opens first: only the attempts in a row count.
  socket().end(1006);
  timers.runAll();
  socket().open();
  socket().end(1006);
  timers.runAll();
  for (let i = 1; i <= 5; i += 1) {
    socket().end(1006);  // the browser's report of a refused handshake
    if (i < 5) {
      assert.notEqual(last("close").retryInMs, null, `never-opened attempt ${i} retries`);
      timers.runAll();
    }
  }
  const close = last("close");
  assert.equal(close.retryInMs, null);
  assert.equal(close.gaveUp, true);
  assert.match(close.meaning, /refused handshake/);
  assert.match(close.meaning, /Gave up after 5 attempts/);
  assert.equal(last("end").why, "never-opened");
  assert.equal(timers.pending.size, 0);
  assert.equal(FakeSocket.made.length, 7);
  assert.equal(events.filter((e) => e.type === "end").length, 1);

  const policy = new ReconnectPolicy({ random: () => 0, neverOpenedLimit: 2 });
  assert.notEqual(policy.afterClose({ code: 1006, opened: false }).retryInMs, null);
  assert.equal(policy.afterClose({ code: 1006, opened: false }).why, "never-opened");
});

test("no reconnect after close(), open or waiting to retry", () => {
  {
    const { client, timers, last } = makeClient();
    client.connect("ws://bridge/");
    socket().open();
    client.close();
    assert.deepEqual(socket().closedWith, { code: 1000, reason: "the player left" });
    assert.equal(last("close").byClient, true);
    assert.equal(last("close").retryInMs, null);
    assert.equal(last("close").meaning, "This client closed the connection.");
    assert.equal(last("end").why, "closed");
    assert.equal(timers.pending.size, 0);
  }
  {
    // The close that follows close() may carry any code (a network gone): still no retry.
    const { client, timers, last } = makeClient();
    client.connect("ws://bridge/");
    socket().open();
    socket().close = () => {};
    client.close();
    socket().end(1006);
    assert.equal(last("close").retryInMs, null);
    assert.equal(timers.pending.size, 0);
  }
  {
    const { client, timers, last } = makeClient();
    client.connect("ws://bridge/");
    socket().open();
    socket().end(1001);
    assert.equal(timers.pending.size, 1);
    client.close();
    assert.equal(timers.pending.size, 0, "the pending retry is cancelled");
    assert.equal(last("end").why, "closed");
    assert.equal(FakeSocket.made.length, 1);
  }
});

test("each connection is a new session: player info and the last join game again", () => {
  const { client, timers, last } = makeClient();
  client.connect("ws://bridge/");
  client.sendPlayerInfo(PLAYER);        // before the open: kept for it
  client.joinGame({ ...JOIN, gameid: 1 });
  socket().open();
  assert.deepEqual(socket().sent, ["ctos_player_info", "ctos_join_game"]);
  assert.deepEqual(socket().protocols, ["halvane.resume.v1"], "resuming is offered");
  socket().receive("stoc_join_game", { start_lp: 8000 });
  assert.equal(last("roomrules").rules.start_lp, 8000);
  assert.equal(last("roomrules").rules.rule, 0, "every field present");
  client.joinGame(JOIN);                // while open: sent now, and kept
  assert.deepEqual(socket().sent, ["ctos_player_info", "ctos_join_game", "ctos_join_game"]);

  const sentBytes = [];
  client.addEventListener("sent", (e) => sentBytes.push(toServer.decode(e.detail.bytes)));
  socket().end(1001);
  timers.runAll();
  socket().open();
  assert.equal(last("open").reconnected, true);
  assert.deepEqual(socket().sent, ["ctos_player_info", "ctos_join_game"]);
  assert.equal(sentBytes[0].ctos_player_info.name, "Ana");
  assert.deepEqual({ ...sentBytes[1].ctos_join_game }, JOIN);

  assert.throws(() => client.joinGame({ gameid: "x" }), /ctos_join_game/);
  assert.deepEqual(socket().sent.length, 2, "an invalid request is not sent");
});

test("types/halvane.d.ts is what pbjs and pbts make of the schema (npm run types)", () => {
  const made = execFileSync("npm", ["run", "--silent", "types:print"],
                            { cwd: WEB_DIR, encoding: "utf8" });
  const committed = readFileSync(path.join(WEB_DIR, "types/halvane.d.ts"), "utf8");
  assert.ok(made === committed,
            "types/halvane.d.ts differs from the schema's: run `npm run types` in web/");
});
