// The page in headless Chromium resuming its session when the network between it and the bridge
// breaks mid-game. The page plays through a TCP relay (tcp_relay.mjs) in front of the bridge;
// the development game server sends a numbered chat line every few milliseconds and the page
// sends numbered player-info messages (the only kind of message the schema lets a client send
// any number of times) while the test silences the relay (each side's messages are lost on the
// way), cuts it, holds it cut, and restores it. Then:
//   - the page resumed (no new session), and saw every chat line once, in order;
//   - the game server got every numbered message once, in order, on its one connection, which
//     never closed;
//   - the time from the relay's restore to the page's "resumed" event is printed.
// Last, against a bridge with resuming off, the page still joins: Chromium fails the offering
// handshake and the client tries again without the offer.
//
// Environment: BUILD_DIR (the build tree with proxy, dev-game-server and dev-web-server),
// CHROMIUM (the browser's executable).
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { CheckRunner } from "./check_runner.mjs";
import { ChildProcess } from "./child_process.mjs";
import * as expected from "./expected_frames.mjs";
import { TcpRelay } from "./tcp_relay.mjs";

const WEB_DIR = path.resolve(fileURLToPath(new URL("..", import.meta.url)));
const REPO = path.dirname(WEB_DIR);
const BUILD_DIR = path.resolve(process.env.BUILD_DIR ?? path.join(REPO, "build"));
const LOG_DIR = path.join(BUILD_DIR, "browser-test");
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";

// Upper bounds that only keep a broken run from hanging; nothing is timed against them.
const START_MS = 10_000;
const PAGE_MS = 15_000;
const WHOLE_RUN_MS = 90_000;

// The pace of the game both ways, and how long the network stays down: long enough for several
// messages each way to pile up, well inside the bridge's window.
const CHAT_EVERY_MS = 20;
const SEND_EVERY_MS = 15;
const SILENT_MS = 300;
const CUT_MS = 1500;
const RESUME_WINDOW = "10s";
const PING_INTERVAL = "1s";

setTimeout(() => {
  console.log(`FAILED: the run did not end within ${WHOLE_RUN_MS / 1000} s`);
  process.exit(1);
}, WHOLE_RUN_MS).unref();

const children = [];
const browserMessages = [];

async function start(name, binary, args, readyPattern) {
  const child = new ChildProcess(name, path.join(BUILD_DIR, binary), args,
                                 path.join(LOG_DIR, `${name}.log`));
  children.push(child);
  const match = await child.waitForLine(readyPattern, START_MS);
  return { child, port: Number(match[1]) };
}

const numberedLines = (msgs) => msgs.map((m) => Number(m.match(/^line (\d+)$/)?.[1]))
  .filter((n) => !Number.isNaN(n));

// Each element once, 1, 2, 3, ... in order.
function assertCountsUp(numbers, what) {
  const wrong = numbers.findIndex((n, i) => n !== i + 1);
  assert.equal(wrong, -1, `${what}: at position ${wrong + 1} came ${numbers[wrong]} ` +
                          `(around it: ${numbers.slice(Math.max(0, wrong - 3), wrong + 4)})`);
}

async function main() {
  mkdirSync(LOG_DIR, { recursive: true });
  const runner = new CheckRunner({
    onFailure: () =>
      [...children.map((c) => c.tail()),
       ...browserMessages.slice(-20).map((m) => `  browser| ${m}`)].join("\n"),
  });
  let game, web, bridge, relay, relayPort, browser;
  let measured = null;

  const started = await runner.check("game server, page server, bridge and relay start",
                                     async () => {
    game = await start("resume-game-server", "dev-game-server",
                       ["--listen", "127.0.0.1:0", "--numbered-chat-every", String(CHAT_EVERY_MS)],
                       /listening on 127\.0\.0\.1:(\d+)/);
    web = await start("resume-web-server", "dev-web-server",
                      ["--listen", "127.0.0.1:0", "--root", WEB_DIR, "--mount",
                       `/halvane.proto=${path.join(REPO, "Nimbrel/tabrenpb/halvane.proto")}`],
                      /serving .* on http:\/\/127\.0\.0\.1:(\d+)\//);
    bridge = await start("resume-bridge", "proxy",
                         ["--listen", "127.0.0.1:0", "--game-server", `127.0.0.1:${game.port}`,
                          "--allowed-origin", `http://127.0.0.1:${web.port}`,
                          "--resume-window", RESUME_WINDOW, "--ping-interval", PING_INTERVAL],
                         /listening on 127\.0\.0\.1:(\d+) \(ws\)/);
    relay = new TcpRelay(bridge.port);
    relayPort = await relay.listen();
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: [...(process.getuid?.() === 0 ? ["--no-sandbox"] : []), "--disable-dev-shm-usage"],
    });
  });
  if (!started) return runner;

  try {
    await runner.check("a cut mid-game: resumed, nothing lost or repeated either way",
                       async () => {
      const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
      page.setDefaultTimeout(PAGE_MS);
      page.on("console", (m) => browserMessages.push(`console ${m.type()}: ${m.text()}`));
      page.on("pageerror", (e) => browserMessages.push(`page error: ${e.message}`));
      await page.goto(`http://127.0.0.1:${web.port}/`);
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

      await page.fill("#bridge-url", `ws://127.0.0.1:${relayPort}/`);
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
      measured = (`  resumed ${resumed.at - restoredAt} ms after the relay's restore ` +
                  `(down ${Math.round(resumed.downMs)} ms, attempt ${resumed.attempt}, ` +
                  `${refused} refused while cut; the bridge had ${resumed.acknowledged} of the ` +
                  `page's messages, ${resumed.resent} sent again)`);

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
      await page.screenshot({ path: path.join(BUILD_DIR, "browser-resumed.png"), fullPage: true });
      await page.click("#leave");
      await page.close();
    });
    if (measured) console.log(measured);

    await runner.check("a bridge with resuming off: the page joins without the offer", async () => {
      // Chromium fails a handshake that offered a subprotocol and got none back, which is how
      // such a bridge answers; the client must try again without offering.
      const plain = await start("resume-off-bridge", "proxy",
                                ["--listen", "127.0.0.1:0", "--game-server",
                                 `127.0.0.1:${game.port}`, "--allowed-origin",
                                 `http://127.0.0.1:${web.port}`, "--resume-window", "0"],
                                /listening on 127\.0\.0\.1:(\d+) \(ws\)/);
      const page = await browser.newPage();
      page.setDefaultTimeout(PAGE_MS);
      await page.goto(`http://127.0.0.1:${web.port}/`);
      await page.fill("#bridge-url", `ws://127.0.0.1:${plain.port}/`);
      await page.click("#join");
      await page.locator('#rules tbody tr[data-field="time_limit"]').waitFor();
      assert.match(await page.textContent("#state"), /^connected to /);
      assert.equal(await page.locator("#log li", { hasText: /^.{12}resumable/ }).count(), 0);
      await page.click("#leave");
      await page.close();
      await plain.child.stop();
    });
  } finally {
    await browser.close();
    await relay.close();
    await Promise.all(children.map((c) => c.stop()));
  }
  return runner;
}

const runner = await main().catch((e) => {
  console.log(`FAILED: ${e.stack ?? e}`);
  return null;
});
if (runner) console.log(runner.summary());
process.exit(runner && runner.failed === 0 ? 0 : 1);
