// Debian's nginx serving one of the sample sites of contrib/nginx/, as a browser test's front:
// the sample as it is shipped but for its ports, its certificate (a throwaway one made with
// openssl) and the addresses the test hands over. It runs in the foreground as whoever runs the
// test, with its own prefix, pid file, logs and temporary paths under LOG_DIR, where they stay for
// a look after a failure.
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { LOG_DIR, REPO, unusedPort } from "./test_servers.mjs";

const NGINX = process.env.NGINX ?? "/usr/sbin/nginx";
const SAMPLES = path.join(REPO, "contrib/nginx");
const START_MS = 10_000;

// Paths go into the configuration quoted, so that a build tree's path may hold anything but a
// quote.
const quoted = (p) => `"${p}"`;

// `text` with every `from` replaced; a sample that no longer holds what the test replaces must
// fail the test rather than leave nginx on the sample's own addresses.
function replaceAll(text, from, to, sampleName) {
  if (!text.includes(from)) throw new Error(`${sampleName} has no "${from}" any more`);
  return text.split(from).join(to);
}

function makeCertificate(dir) {
  const files = { cert: path.join(dir, "front.pem"), key: path.join(dir, "front.key") };
  const made = spawnSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                     "-keyout", files.key, "-out", files.cert, "-days", "1",
                                     "-subj", "/CN=127.0.0.1",
                                     "-addext", "subjectAltName=IP:127.0.0.1"],
                         { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`openssl: ${made.error?.message ?? made.stderr}`);
  return files;
}

function readIfThere(file) {
  try {
    return readFileSync(file, "utf8");
  } catch {
    return "";
  }
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}

export class NginxFront {
  // Starts nginx with the sample `sampleName`, each [from, to] of `addresses` replaced in it, on
  // a free loopback port with TLS; `servers` (test_servers.mjs) stops it with the rest.
  static async start(servers, name, sampleName, addresses) {
    const dir = path.join(LOG_DIR, name);
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
    const cert = makeCertificate(dir);
    const port = await unusedPort();

    let site = readFileSync(path.join(SAMPLES, sampleName), "utf8");
    site = replaceAll(site, "/etc/ssl/certs/game.example.pem", quoted(cert.cert), sampleName);
    site = replaceAll(site, "/etc/ssl/private/game.example.key", quoted(cert.key), sampleName);
    site = replaceAll(site, "listen 443 ssl;", `listen 127.0.0.1:${port} ssl;`, sampleName);
    site = site.replaceAll("listen [::]:443 ssl;", "");
    site = site.replace(/include snippets\/([^;]+);/g,
                        (_, file) => `include ${quoted(path.join(SAMPLES, file))};`);
    for (const [from, to] of addresses) site = replaceAll(site, from, to, sampleName);

    const file = (f) => quoted(path.join(dir, f));
    const conf = path.join(dir, "nginx.conf");
    writeFileSync(conf, [
      "daemon off;",
      "master_process off;",
      `pid ${file("nginx.pid")};`,
      `error_log ${file("error.log")} info;`,
      "events { worker_connections 1024; }",
      "http {",
      `    access_log ${file("access.log")};`,
      ...["client_body", "proxy", "fastcgi", "uwsgi", "scgi"]
        .map((t) => `    ${t}_temp_path ${file(t)};`),
      site,
      "}",
      "",
    ].join("\n"));

    const args = ["-p", dir, "-c", conf, "-e", path.join(dir, "error.log")];
    const checked = spawnSync(NGINX, [...args, "-t"], { encoding: "utf8" });
    if (checked.status !== 0) {
      throw new Error(`${NGINX} -t: ${checked.error?.message ?? checked.stderr}`);
    }
    const child = servers.spawn(name, NGINX, args);
    const front = new NginxFront(dir, port, child);
    for (const deadline = Date.now() + START_MS; !(await canConnect(port));) {
      if (child.exitStatus !== undefined || Date.now() > deadline) {
        throw new Error(`nginx does not listen on ${port}: ${front.errorLog()}`);
      }
      await sleep(20);
    }
    return front;
  }

  constructor(dir, port, child) {
    this.dir = dir;
    this.port = port;
    this.child = child;
  }

  errorLog() {
    return readIfThere(path.join(this.dir, "error.log"));
  }

  // One line a request, written when the request ends: for a WebSocket, once it has closed.
  accessLog() {
    return readIfThere(path.join(this.dir, "access.log"));
  }
}
