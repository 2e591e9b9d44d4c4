// A game the page plays through a TCP relay (tcp_relay.mjs) that breaks mid-game, whatever stands
// behind the relay: the development game server sends a numbered chat line every few
// milliseconds and the page sends numbered player-info messages (the only kind of message the
// schema lets a client send any number of times) while the relay is silenced (each side's
// messages are lost on the way), cut, held cut, and restored. Then:
//   - the page resumed (no new session), and saw every chat line once, in order;
//   - the game server got every numbered message once, in order, on its one connection, which
//     never closed while the page played.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";

import * as expected from "./expected_frames.mjs";
import { SCHEMA, WEB_DIR } from "./test_servers.mjs";

// The pace of the game both ways, and how long the network stays down: long enough for several
// messages each way to pile up, well inside the bridge's window.
const CHAT_EVERY_MS = 20;
const SEND_EVERY_MS = 15;
const SILENT_MS = 300;
const CUT_MS = 1500;
const RESUME_WINDOW = "10s";
const PING_INTERVAL = "1s";

// An upper bound on each wait for the page; nothing is timed against it.
const PAGE_MS = 15_000;

export function startNumberedGameServer(servers, name) {
  return servers.start(name, "dev-game-server",
                       ["--listen", "127.0.0.1:0", "--numbered-chat-every", String(CHAT_EVERY_MS)],
                       /listening on 127\.0\.0\.1:(\d+)/);
}

export function startPageServer(servers, name) {
  return servers.start(name, "dev-web-server",
                       ["--listen", "127.0.0.1:0", "--root", WEB_DIR, "--mount",
                        `/halvane.proto=${SCHEMA}`],
                       /serving .* on http:\/\/127\.0\.0\.1:(\d+)\//);
}

// A bridge of `gamePort` that holds a lost session long enough, and notices a dead link soon.
export function startResumingBridge(servers, name, gamePort, webPort, extraArgs = []) {
  return servers.start(name, "proxy",
                       ["--listen", "127.0.0.1:0", "--game-server", `127.0.0.1:${gamePort}`,
                        "--allowed-origin", `http://127.0.0.1:${webPort}`,
                        "--resume-window", RESUME_WINDOW, "--ping-interval", PING_INTERVAL,
                        ...extraArgs],
                       /listening on 127\.0\.0\.1:(\d+) \(ws\)/);
}

const numberedLines = (msgs) => msgs.map((m) => Number(m.match(/^line (\d+)$/)?.[1]))
  .filter((n) => !Number.isNaN(n));

// Each element once, 1, 2, 3, ... in order.
function assertCountsUp(numbers, what) {
  const wrong = numbers.findIndex((n, i) => n !== i + 1);
  assert.equal(wrong, -1, `${what}: at position ${wrong + 1} came ${numbers[wrong]} ` +
                          `(around it: ${numbers.slice(Math.max(0, wrong - 3), wrong + 4)})`);
}

// Plays the game on a new page of `browser` served at `pageUrl`, joining at `bridgeUrl`, which
// must lead through `relay`; `game` is the game server's { child }. Throws on any fault; the page
// has left when it resolves, with the bridge the greeting named (null when none) and a line
// telling how soon after the relay's restore the page resumed.
export async function playThroughCut({ browser, pageUrl, bridgeUrl, relay, game, screenshot,
                                       browserMessages }) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  page.setDefaultTimeout(PAGE_MS);
  page.on("console", (m) => browserMessages.push(`console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => browserMessages.push(`page error: ${e.message}`));
  await page.goto(pageUrl);
  await page.waitForFunction(() => window.halvaneClient);
  await page.evaluate(() => {
    const client = window.halvaneClient;
    window.seen = { resumed: [], resumefailed: [], resumable: [], closes: [], lines: 0 };
    for (const type of ["resumed", "resumefailed", "resumable"]) {
      client.addEventListener(type, (e) => window.seen[type].push({ ...e.detail,
                                                                   at: Date.now() }));
    }
    client.addEventListener("close", (e) => window.seen.closes.push(e.detail));
    client.addEventListener("chat", () => { window.seen.lines += 1; });
  });

  await page.fill("#bridge-url", bridgeUrl);
  await page.fill("#player-name", expected.PLAYER.name);
  await page.click("#join");
  await page.waitForFunction(() => window.seen.resumable.length > 0 && window.seen.lines > 5);

  // The page's side of the game: a numbered message every few milliseconds, on and on.
  await page.evaluate((every) => {
    window.numbered = 0;
    window.sender = setInterval(() => {
      window.numbered += 1;
      window.halvaneClient.sendPlayerInfo({ name: `c${window.numbered}` });
    }, every);
  }, SEND_EVERY_MS);
  await page.waitForFunction(() => window.numbered > 10);

  // The link goes dead first: what either side sends then is lost on the way, and must be
  // sent again on the resume. Then it breaks.
  relay.silence();
  await sleep(SILENT_MS);
  const linesBefore = await page.evaluate(() => window.seen.lines);
  relay.cut();
  await page.waitForFunction(() => window.seen.closes.some((c) => c.resuming));
  await sleep(CUT_MS);
  const refused = relay.refusedWhileCut;
  const restoredAt = Date.now();
  relay.restore();
  await page.waitForFunction(() => window.seen.resumed.length > 0 ||
                                   window.seen.resumefailed.length > 0);
  const seen = await page.evaluate(() => window.seen);
  assert.deepEqual(seen.resumefailed, [], "the resume failed");
  const [resumed] = seen.resumed;
  assert.ok(resumed.resent > 0, "none of the page's messages lost in the silence was resent");
  const measured = (`  resumed ${resumed.at - restoredAt} ms after the relay's restore ` +
                    `(down ${Math.round(resumed.downMs)} ms, attempt ${resumed.attempt}, ` +
                    `${refused} refused while cut; the bridge had ${resumed.acknowledged} of ` +
                    `the page's messages, ${resumed.resent} sent again)`);

  // Let the game go on a little after the resume, then stop the page's side and wait for
  // both directions to catch up.
  await page.waitForFunction((n) => window.seen.lines > n, linesBefore + 20);
  const sent = await page.evaluate(() => {
    clearInterval(window.sender);
    return window.numbered;
  });
  const namePattern = /connection (\d+): player info, name "c(\d+)"/;
  await game.child.waitFor(() => game.child.lines.some((l) => l.endsWith(`name "c${sent}"`)),
                           PAGE_MS, `the page's message c${sent}`);
  const lastLine = Math.max(...numberedLines(game.child.lines
    .map((l) => l.match(/connection 0: sent "(.*)"$/)?.[1]).filter(Boolean)));
  await page.waitForFunction((n) => [...document.querySelectorAll(
    '#chat li[data-player="1"] .msg')].some((m) => m.textContent === `line ${n}`), lastLine);

  const onPage = await page.$$eval('#chat li[data-player="1"] .msg',
                                   (ms) => ms.map((m) => m.textContent));
  const lines = numberedLines(onPage);
  assertCountsUp(lines, "the chat lines on the page");
  assert.ok(lines.length >= lastLine, `the page shows ${lines.length} of ${lastLine} lines`);
  assert.ok(lines.length > linesBefore + 20);

  const received = game.child.lines.map((l) => l.match(namePattern)).filter(Boolean);
  assert.ok(received.every((m) => m[1] === "0"), "numbered messages on another connection");
  const numbers = received.map((m) => Number(m[2]));
  assertCountsUp(numbers, "the page's messages at the game server");
  assert.equal(numbers.length, sent);

  const accepted = game.child.lines.filter((l) => l.includes("accepted from"));
  assert.equal(accepted.length, 1, "the game server saw more than one connection");
  const closed = game.child.lines.filter((l) => /peer closed|stream ended/.test(l));
  assert.deepEqual(closed, [], "the game server's connection closed");
  assert.equal(await page.locator('#rules tbody tr[data-field="time_limit"]').count(), 1,
               "the room (its rules) is still shown");
  assert.ok(relay.relayed >= 2, "the resume came through the relay");
  await page.screenshot({ path: screenshot, fullPage: true });
  await page.click("#leave");
  await page.close();
  return { bridge: seen.resumable[0].bridge ?? null, measured };
}
