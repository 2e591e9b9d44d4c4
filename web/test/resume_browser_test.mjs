// The page in headless Chromium resuming its session when the network between it and the bridge
// breaks mid-game: the game of cut_and_resume.mjs, through a TCP relay (tcp_relay.mjs) straight
// in front of one bridge. The page must resume with nothing lost or repeated either way, and the
// game server must see one connection that never closed; the time from the relay's restore to the
// page's "resumed" event is printed.
// Last, against a bridge with resuming off, the page still joins: Chromium fails the offering
// handshake and the client tries again without the offer.
//
// Environment: BUILD_DIR (the build tree with proxy, dev-game-server and dev-web-server),
// CHROMIUM (the browser's executable).
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";

import { CheckRunner, runChecks } from "./check_runner.mjs";
import { playThroughCut, startNumberedGameServer, startPageServer,
         startResumingBridge } from "./cut_and_resume.mjs";
import { TcpRelay } from "./tcp_relay.mjs";
import { BUILD_DIR, LOG_DIR, Servers, launchChromium } from "./test_servers.mjs";

// Upper bounds that only keep a broken run from hanging; nothing is timed against them.
const PAGE_MS = 15_000;
const WHOLE_RUN_MS = 90_000;


const servers = new Servers();
const browserMessages = [];

async function main() {
  mkdirSync(LOG_DIR, { recursive: true });
  const runner = new CheckRunner({
    onFailure: () =>
      [servers.tails(), ...browserMessages.slice(-20).map((m) => `  browser| ${m}`)].join("\n"),
  });
  let game, web, bridge, relay, relayPort, browser;
  let measured = null;

  const started = await runner.check("game server, page server, bridge and relay start",
                                     async () => {
    game = await startNumberedGameServer(servers, "resume-game-server");
    web = await startPageServer(servers, "resume-web-server");
    bridge = await startResumingBridge(servers, "resume-bridge", game.port, web.port);
    relay = new TcpRelay(bridge.port);
    relayPort = await relay.listen();
    browser = await launchChromium();
  });
  if (!started) return runner;

  try {
    await runner.check("a cut mid-game: resumed, nothing lost or repeated either way",
                       async () => {
      ({ measured } = await playThroughCut({
        browser, pageUrl: `http://127.0.0.1:${web.port}/`,
        bridgeUrl: `ws://127.0.0.1:${relayPort}/`, relay, game,
        screenshot: path.join(BUILD_DIR, "browser-resumed.png"), browserMessages,
      }));
    });
    if (measured) console.log(measured);

    await runner.check("a bridge with resuming off: the page joins without the offer", async () => {
      // Chromium fails a handshake that offered a subprotocol and got none back, which is how
      // such a bridge answers; the client must try again without offering.
      const plain = await servers.start("resume-off-bridge", "proxy",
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
    await servers.stopAll();
  }
  return runner;
}

await runChecks(main, WHOLE_RUN_MS);
