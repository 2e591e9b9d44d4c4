// The page in headless Chromium resuming its session through Debian's nginx in front of two
// bridges, with the sample site for resumable sessions (contrib/nginx/
// halvane-bridge-resumable.conf): the game of cut_and_resume.mjs, its relay between Chromium and
// nginx. Beside what the game checks (resumed, nothing lost or repeated either way, one game
// server connection that never closed), the greeting named a bridge, the resume (`?bridge=NAME`)
// reached that bridge and only that one, and the other bridge served nothing of the session.
// The time from the relay's restore to the page's "resumed" event is printed.
//
// Environment: BUILD_DIR (the build tree with proxy, dev-game-server and dev-web-server),
// CHROMIUM (the browser's executable), NGINX (nginx's, /usr/sbin/nginx by default).
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { CheckRunner, runChecks } from "./check_runner.mjs";
import { playThroughCut, startNumberedGameServer, startPageServer,
         startResumingBridge } from "./cut_and_resume.mjs";
import { NginxFront } from "./nginx_front.mjs";
import { TcpRelay } from "./tcp_relay.mjs";
import { BUILD_DIR, LOG_DIR, Servers, launchChromium } from "./test_servers.mjs";

// Upper bounds that only keep a broken run from hanging; nothing is timed against them.
const LOG_MS = 10_000;
const WHOLE_RUN_MS = 90_000;


// What a bridge logs for each WebSocket it accepts, and for a session taken back.
const SERVED = "[websocket] succeeded!";
const RESUMED = "resumed by connection";

const servers = new Servers();
const browserMessages = [];

const linesWith = (child, text) => child.lines.filter((l) => l.includes(text));

async function main() {
  mkdirSync(LOG_DIR, { recursive: true });
  let front;
  const runner = new CheckRunner({
    onFailure: () =>
      [servers.tails(), front ? `  nginx error.log:\n${front.errorLog()}` : "",
       ...browserMessages.slice(-20).map((m) => `  browser| ${m}`)].join("\n"),
  });
  let game, web, relay, relayPort, browser;
  const bridges = {};
  let measured = null;
  let holder = null;

  const started = await runner.check("game server, page server, two bridges, nginx, relay start",
                                     async () => {
    game = await startNumberedGameServer(servers, "nginx-resume-game-server");
    web = await startPageServer(servers, "nginx-resume-web-server");
    for (const name of ["a", "b"]) {
      bridges[name] = await startResumingBridge(servers, `nginx-resume-bridge-${name}`, game.port,
                                                web.port, ["--instance", name,
                                                           "--trusted-proxy", "127.0.0.1/32"]);
    }
    // The sample's own addresses of the two bridges.
    front = await NginxFront.start(servers, "nginx-resume-front", "halvane-bridge-resumable.conf",
                                   [["10.0.0.21:8000", `127.0.0.1:${bridges.a.port}`],
                                    ["10.0.0.22:8000", `127.0.0.1:${bridges.b.port}`]]);
    relay = new TcpRelay(front.port);
    relayPort = await relay.listen();
    // The front's certificate is a throwaway one.
    browser = await launchChromium(["--ignore-certificate-errors"]);
  });
  if (!started) return runner;

  try {
    await runner.check("a cut mid-game behind nginx: resumed at the bridge it began on",
                       async () => {
      ({ bridge: holder, measured } = await playThroughCut({
        browser, pageUrl: `http://127.0.0.1:${web.port}/`,
        bridgeUrl: `wss://127.0.0.1:${relayPort}/`, relay, game,
        screenshot: path.join(BUILD_DIR, "browser-resumed-nginx.png"), browserMessages,
      }));
      assert.ok(holder === "a" || holder === "b", `the greeting named bridge ${holder}`);
      const stranger = holder === "a" ? "b" : "a";
      const held = bridges[holder].child;
      const other = bridges[stranger].child;

      const resumedLines = linesWith(held, RESUMED);
      assert.equal(resumedLines.length, 1, `bridge ${holder} resumed the session ` +
                                           `${resumedLines.length} times`);
      assert.deepEqual(linesWith(other, RESUMED), [], `bridge ${stranger} resumed a session`);
      assert.deepEqual(linesWith(other, SERVED), [], `bridge ${stranger} served a WebSocket`);
      // The resume is logged under the session it took back, the one the first connection
      // began, and names the connection that took it, the holder's next.
      const served = linesWith(held, SERVED).map((l) => l.match(/: \[(\w+)\] /)?.[1]);
      const [, session, by] = resumedLines[0].match(/: \[(\w+)\] resumed by connection (\w+) /) ??
                              [];
      assert.equal(session, served[0], `resumed: ${resumedLines[0]}; served: ${served}`);
      assert.ok(served.slice(1).includes(by), `resumed: ${resumedLines[0]}; served: ${served}`);

      // The front routed by the query the client added: a new session at "/", its resume at
      // "/?bridge=NAME"; both upgraded. The page has left, so both requests have ended.
      const requests = () => front.accessLog().split("\n")
        .map((l) => l.match(/"GET (\S+) HTTP\/1\.1" (\d+)/)).filter(Boolean)
        .map((m) => `${m[1]} ${m[2]}`);
      for (const deadline = Date.now() + LOG_MS; requests().length < 2 && Date.now() < deadline;) {
        await sleep(50);
      }
      assert.deepEqual(requests().sort(), ["/ 101", `/?bridge=${holder} 101`].sort());
    });
    if (measured) console.log(`${measured}, at bridge ${holder}`);
  } finally {
    await browser.close();
    await relay.close();
    await servers.stopAll();
  }
  return runner;
}

await runChecks(main, WHOLE_RUN_MS);
