// A TCP relay between the browser and the bridge that the test can break as a network does:
// silence() drops whatever either end sends from then on, as a link that has gone dead before
// anyone notices (each end believes it sent what it wrote); cut() then resets both sockets of
// every relayed connection, so that neither end gets a close frame; while cut, new connections
// are reset as soon as they come. restore() lets them through again.
import { connect, createServer } from "node:net";

export class TcpRelay {
  #server;
  #targetPort;
  #pairs = new Set();
  #cut = false;

  constructor(targetPort) {
    this.#targetPort = targetPort;
    this.relayed = 0;         // connections let through
    this.refusedWhileCut = 0;
    this.#server = createServer((client) => this.#accept(client));
  }

  // Listens on a free loopback port; resolves with it.
  listen() {
    return new Promise((resolve, reject) => {
      this.#server.once("error", reject);
      this.#server.listen(0, "127.0.0.1", () => resolve(this.#server.address().port));
    });
  }

  silence() {
    for (const pair of this.#pairs) pair.silent = true;
  }

  cut() {
    this.#cut = true;
    for (const pair of this.#pairs) {
      for (const s of pair) reset(s);
    }
    this.#pairs.clear();
  }

  restore() {
    this.#cut = false;
  }

  close() {
    this.cut();
    return new Promise((resolve) => this.#server.close(() => resolve()));
  }

  #accept(client) {
    client.on("error", () => {});
    if (this.#cut) {
      this.refusedWhileCut += 1;
      reset(client);
      return;
    }
    this.relayed += 1;
    const upstream = connect(this.#targetPort, "127.0.0.1");
    upstream.on("error", () => {});
    const pair = [client, upstream];
    pair.silent = false;
    this.#pairs.add(pair);
    for (const [from, to] of [[client, upstream], [upstream, client]]) {
      from.setNoDelay(true);
      // No back-pressure: what a test sends through is small.
      from.on("data", (chunk) => {
        if (!pair.silent) to.write(chunk);
      });
      from.on("end", () => to.end());
      from.on("close", () => {
        this.#pairs.delete(pair);
        to.destroy();
      });
    }
  }
}

// An RST, not a FIN: the peer learns of it only as a broken connection.
function reset(socket) {
  if (typeof socket.resetAndDestroy === "function" && socket.readyState !== "closed") {
    try {
      socket.resetAndDestroy();
      return;
    } catch {
      // Not yet connected: fall through.
    }
  }
  socket.destroy();
}
