// Where the browser tests find the page and the build tree, and the servers they start: each one
// from the build tree on a free loopback port, its output in LOG_DIR/NAME.log, all of them
// stopped at the end.
import { createServer } from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { ChildProcess } from "./child_process.mjs";

export const WEB_DIR = path.resolve(fileURLToPath(new URL("..", import.meta.url)));
export const REPO = path.dirname(WEB_DIR);
export const BUILD_DIR = path.resolve(process.env.BUILD_DIR ?? path.join(REPO, "build"));
export const LOG_DIR = path.join(BUILD_DIR, "browser-test");
export const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
export const SCHEMA = path.join(REPO, "Nimbrel/tabrenpb/halvane.proto");

// An upper bound that only keeps a broken start from hanging.
const START_MS = 10_000;

export class Servers {
  #children = [];

  // Starts BUILD_DIR/binary and waits for the line saying it is ready; resolves with the child
  // and the port that line's first group names.
  async start(name, binary, args, readyPattern) {
    const child = this.spawn(name, path.join(BUILD_DIR, binary), args);
    const match = await child.waitForLine(readyPattern, START_MS);
    return { child, port: Number(match[1]) };
  }

  // Any other program, stopped with the rest.
  spawn(name, command, args) {
    const child = new ChildProcess(name, command, args, path.join(LOG_DIR, `${name}.log`));
    this.#children.push(child);
    return child;
  }

  tails() {
    return this.#children.map((c) => c.tail()).join("\n");
  }

  stopAll() {
    return Promise.all(this.#children.map((c) => c.stop()));
  }
}

export function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    // Chromium's sandbox refuses to run as root; /dev/shm is small in containers.
    args: [...(process.getuid?.() === 0 ? ["--no-sandbox"] : []), "--disable-dev-shm-usage",
           ...extraArgs],
  });
}

// A loopback port on which nothing listens: one the kernel just handed out and took back.
export function unusedPort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
