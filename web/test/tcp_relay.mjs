// A TCP relay between the browser and the bridge that the test can cut as a network does: cut()
// resets both sockets of every relayed connection at once, whatever is in flight, so that
// neither end gets a close frame; while cut, new connections are reset as soon as they come.
// restore() lets them through again.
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

  cut() {
    this.#cut = true;
    for (const pair of this.#pairs) for (const s of pair) reset(s);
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
    this.#pairs.add(pair);
    for (const [from, to] of [[client, upstream], [upstream, client]]) {
      from.setNoDelay(true);
      from.pipe(to);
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
