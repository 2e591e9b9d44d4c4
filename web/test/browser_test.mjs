// The page in a real browser (Debian's Chromium, headless) against the real bridge and the
// development game server, each started here on a free loopback port:
//   - the room rules and the greeting appear once the page has joined;
//   - the game server received exactly the packets that the page's envelopes stand for;
//   - the page shows close 1000 when the game server stops, 1013 when it cannot be reached,
//     1006 (and why) when the bridge refuses the page's origin, 1001 when the bridge stops;
//   - after 1013, 1006 and 1001 it connects again, and after 1001 a bridge back on the same
//     address gets the player info and the join game again, as a new session; Leave stops it.
// Screenshots go to the build directory: browser-room.png shows the room and its chat.
//
// Environment: BUILD_DIR (the build tree with proxy, dev-game-server and dev-web-server),
// CHROMIUM (the browser's executable).
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { request } from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { CheckRunner, runChecks } from "./check_runner.mjs";
import { ChildProcess } from "./child_process.mjs";
import * as expected from "./expected_frames.mjs";
import { unusedPort } from "./test_servers.mjs";

const WEB_DIR = path.resolve(fileURLToPath(new URL("..", import.meta.url)));
const REPO = path.dirname(WEB_DIR);
const BUILD_DIR = path.resolve(process.env.BUILD_DIR ?? path.join(REPO, "build"));
const LOG_DIR = path.join(BUILD_DIR, "browser-test");
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";

// Upper bounds that only keep a broken run from hanging; nothing is timed.
const START_MS = 10_000;
const PAGE_MS = 10_000;
const WHOLE_RUN_MS = 120_000;


const children = [];
const browserMessages = [];

async function start(name, binary, args, readyPattern) {
  const child = new ChildProcess(name, path.join(BUILD_DIR, binary), args,
                                 path.join(LOG_DIR, `${name}.log`));
  children.push(child);
  const match = await child.waitForLine(readyPattern, START_MS);
  return { child, port: Number(match[1]) };
}

function startGameServer(name) {
  return start(name, "dev-game-server", ["--listen", "127.0.0.1:0", "--log-frame-bytes"],
               /listening on 127\.0\.0\.1:(\d+)/);
}

function startWebServer() {
  return start("web-server", "dev-web-server",
               ["--listen", "127.0.0.1:0", "--root", WEB_DIR,
                "--mount", `/halvane.proto=${path.join(REPO, "Nimbrel/tabrenpb/halvane.proto")}`],
               /serving .* on http:\/\/127\.0\.0\.1:(\d+)\//);
}

function startBridge(name, gamePort, allowedOrigins, port = 0) {
  return start(name, "proxy",
               ["--listen", `127.0.0.1:${port}`, "--game-server", `127.0.0.1:${gamePort}`,
                ...allowedOrigins.flatMap((o) => ["--allowed-origin", o])],
               /listening on 127\.0\.0\.1:(\d+) \(ws\)/);
}


// GET `target` from the page's server exactly as written (no normalising of "..").
function get(port, target) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, path: target }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => { body += chunk; });
      res.on("end", () =>
        resolve({ status: res.statusCode, type: res.headers["content-type"], body }));
    });
    req.on("error", reject);
    req.end();
  });
}

// The frames connection `connection` of a game server received, as hex, from its log.
function framesReceived(gameServer, connection) {
  const pattern = new RegExp(`connection ${connection}: received frame ([0-9a-f]+)$`);
  return gameServer.child.lines.map((l) => l.match(pattern)).filter(Boolean).map((m) => m[1]);
}

async function openPage(browser, web) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  page.setDefaultTimeout(PAGE_MS);
  page.on("console", (m) => browserMessages.push(`console ${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => browserMessages.push(`page error: ${e.message}`));
  await page.goto(`http://127.0.0.1:${web.port}/`);
  return page;
}

async function join(page, bridge) {
  await page.fill("#bridge-url", `ws://127.0.0.1:${bridge.port}/`);
  await page.fill("#player-name", expected.PLAYER.name);
  await page.fill("#join-version", String(expected.PLAYER.version));
  await page.fill("#join-gameid", String(expected.PLAYER.gameid));
  await page.fill("#join-password", expected.PLAYER.password);
  await page.click("#join");  // waits for the button, which is enabled once the schema loaded
}

async function waitForRoom(page) {
  await page.locator("#chat li[data-player]").first().waitFor();
  await page.locator('#rules tbody tr[data-field="time_limit"]').waitFor();
}

// The close code the page shows once the connection has ended, and what it says about it.
async function ending(page) {
  await page.locator("#ending").waitFor({ state: "visible" });
  return {
    code: await page.textContent("#close-code"),
    meaning: await page.textContent("#close-meaning"),
    state: await page.textContent("#state"),
  };
}

// From now on, every ending the page shows, in order, as ending() reads one: the page may retry
// at once (full jitter may draw about 0 ms, and an offer to resume that never opened is tried
// again at once without it) and show the next ending, or be connected again, before the test
// looks.
async function recordEndings(page) {
  await page.evaluate(() => {
    window.endingsShown = [];
    const text = (id) => document.getElementById(id).textContent;
    // Observers run once the page's close handler has set every field of its ending.
    new MutationObserver(() => {
      const shown = { code: text("close-code"), meaning: text("close-meaning"), state: text("state") };
      const last = window.endingsShown.at(-1);
      if (!last || last.code !== shown.code || last.state !== shown.state) {
        window.endingsShown.push(shown);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

async function firstEndingRecorded(page) {
  await page.waitForFunction(() => window.endingsShown.some((e) => e.code !== ""));
  return page.evaluate(() => window.endingsShown.find((e) => e.code !== ""));
}

// state: "closed", or a pattern such as RECONNECTING for a code after which the page retries.
function assertEnding(shown, code, meaningPart, state = "closed") {
  assert.equal(shown.code, String(code), `the page shows close code ${shown.code}`);
  assert.ok(shown.meaning.includes(meaningPart),
            `the meaning shown, "${shown.meaning}", lacks "${meaningPart}"`);
  if (state instanceof RegExp) assert.match(shown.state, state);
  else assert.equal(shown.state, state);
}

// A resumable session tries to resume first; either way the page connects again by itself.
const RECONNECTING = /^(reconnecting|resuming) in \d+\.\d s$/;

// Leave, while the page waits to connect again or is connected: it stops for good.
async function leave(page) {
  await page.click("#leave");
  await page.locator("#state", { hasText: /^closed$/ }).waitFor();
  assert.equal(await page.isEnabled("#join"), true, "Connect and join is enabled again");
}

function closesLogged(page, code) {
  return page.locator("#log li", { hasText: new RegExp(`closed: ${code}\\b`) });
}

async function main() {
  mkdirSync(LOG_DIR, { recursive: true });
  const runner = new CheckRunner({
    onFailure: () =>
      [...children.map((c) => c.tail()),
       ...browserMessages.slice(-20).map((m) => `  browser| ${m}`)].join("\n"),
  });
  let game, web, bridge, browser, page;

  const started = await runner.check("game server, page server and bridge start", async () => {
    game = await startGameServer("game-server");
    web = await startWebServer();
    const origins = [`http://127.0.0.1:${web.port}`, `http://localhost:${web.port}`];
    bridge = await startBridge("bridge", game.port, origins);
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      // Chromium's sandbox refuses to run as root; /dev/shm is small in containers.
      args: [...(process.getuid?.() === 0 ? ["--no-sandbox"] : []), "--disable-dev-shm-usage"],
    });
  });
  if (!started) return runner;

  try {
    await runner.check("the page server: the schema as it is, and nothing else", async () => {
      const schema = await get(web.port, "/halvane.proto");
      assert.equal(schema.status, 200);
      const proto = readFileSync(path.join(REPO, "Nimbrel/tabrenpb/halvane.proto"), "utf8");
      assert.equal(schema.body, proto, "the schema served differs from the bridge's");
      assert.match((await get(web.port, "/src/page.js")).type, /^text\/javascript/,
                   "a module script must come as JavaScript");
      const outside = ["/../Makefile", "/src/../../Makefile", "/.npmrc",
                       "/node_modules/.installed-from-lock"];
      for (const target of outside) {
        assert.equal((await get(web.port, target)).status, 404, `GET ${target}`);
      }
    });

    await runner.check("(a) the room rules table and the greeting appear", async () => {
      page = await openPage(browser, web);
      await join(page, bridge);
      await waitForRoom(page);
      const rules = await page.$$eval("#rules tbody tr", (rows) =>
        rows.map((r) => [r.dataset.field, r.querySelector("td").textContent]));
      assert.deepEqual(rules, expected.ROOM_RULES, "the room rules table");
      const chat = await page.$$eval("#chat li[data-player]", (lines) =>
        lines.map((l) => ({ player: l.dataset.player, msg: l.querySelector(".msg").textContent })));
      assert.deepEqual(chat, [expected.GREETING], "the chat lines");
      assert.match(await page.textContent("#state"), /^connected to /);
      await page.screenshot({ path: path.join(BUILD_DIR, "browser-room.png"), fullPage: true });
    });

    await runner.check("(b) the game server received exactly the expected packets", async () => {
      // The answer the page showed in (a) came after both packets had been read.
      const frames = framesReceived(game, 0);
      assert.deepEqual(frames, [expected.PLAYER_INFO_FRAME, expected.JOIN_GAME_FRAME],
                       "the frames received on the game server's connection 0");
    });

    await runner.check("(c) close 1000 when the game server ends the session", async () => {
      assert.ok(page, "no page from (a)");
      assert.equal(await game.child.stop(), 0, "the game server's exit status");
      const shown = await ending(page);
      assertEnding(shown, 1000, "The game server ended the session");
      await page.screenshot({ path: path.join(BUILD_DIR, "browser-close-1000.png"),
                              fullPage: true });
    });

    await runner.check("(d) close 1013 when the game server cannot be reached", async () => {
      const nowhere = await unusedPort();
      const origins = [`http://127.0.0.1:${web.port}`];
      const lonely = await startBridge("bridge-without-game-server", nowhere, origins);
      const p = await openPage(browser, web);
      await recordEndings(p);
      await join(p, lonely);
      const shown = await firstEndingRecorded(p);
      assertEnding(shown, 1013, "The game server cannot be reached", RECONNECTING);
      assert.equal(await p.locator("#rules tbody tr[data-field]").count(), 0,
                   "room rules shown without a game server");
      await p.screenshot({ path: path.join(BUILD_DIR, "browser-close-1013.png"), fullPage: true });
      await closesLogged(p, 1013).nth(1).waitFor();  // it tried again, and met 1013 again
      await leave(p);
      await p.close();
      await lonely.child.stop();
    });

    await runner.check("(e) close 1006 and why when the bridge refuses the origin", async () => {
      const game2 = await startGameServer("game-server-2");
      // No --allowed-origin: the page's origin names another port than the bridge's.
      const strict = await startBridge("bridge-same-host-only", game2.port, []);
      const p = await openPage(browser, web);
      const from = strict.child.lines.length;
      await recordEndings(p);
      await join(p, strict);
      const shown = await firstEndingRecorded(p);
      assertEnding(shown, 1006, "origin the bridge does not allow", RECONNECTING);
      const first = await strict.child.waitForLine(/handshake refused: 403/, START_MS, from);
      // A browser cannot tell this from a network down: it tries again, a few times at most.
      await strict.child.waitForLine(/handshake refused: 403/, START_MS,
                                     strict.child.lines.indexOf(first.input, from) + 1);
      await leave(p);
      assert.equal(game2.child.lines.filter((l) => l.includes("accepted from")).length, 0,
                   "the bridge dialled the game server for a refused handshake");
      await p.close();
      await strict.child.stop();
      await game2.child.stop();
    });

    await runner.check("(f) close 1001 when the bridge stops; a new session on its successor",
                       async () => {
      const game3 = await startGameServer("game-server-3");
      const origins = [`http://127.0.0.1:${web.port}`];
      const stopping = await startBridge("bridge-stopping", game3.port, origins);
      const p = await openPage(browser, web);
      await join(p, stopping);
      await waitForRoom(p);
      await recordEndings(p);
      assert.equal(await stopping.child.stop(), 0, "the bridge's exit status");
      const shown = await firstEndingRecorded(p);
      assertEnding(shown, 1001, "The bridge is stopping", RECONNECTING);
      // As in a deploy, the next bridge serves the same address; the page finds it by itself.
      const successor = await startBridge("bridge-successor", game3.port, origins, stopping.port);
      await game3.child.waitFor(() => framesReceived(game3, 1).length >= 2, START_MS,
                                "two frames on the game server's connection 1");
      assert.deepEqual(framesReceived(game3, 1),
                       [expected.PLAYER_INFO_FRAME, expected.JOIN_GAME_FRAME],
                       "the frames of the new session");
      await waitForRoom(p);
      assert.match(await p.textContent("#state"), /^connected to /);
      await leave(p);
      await p.close();
      await successor.child.stop();
      await game3.child.stop();
    });
  } finally {
    await browser.close();
    await Promise.all(children.map((c) => c.stop()));
  }
  return runner;
}

await runChecks(main, WHOLE_RUN_MS);
