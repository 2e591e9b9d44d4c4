// The bridge's job for the lobby load, done in Node with the usual packages, for the load tool to
// put beside the bridge: each WebSocket gets a TCP connection of its own to the game server; each
// binary message with a CtosJoinGame envelope becomes one join-game packet, each chat packet from
// the game server one StocChat envelope. A message or packet of another kind ends the session:
// 1003 for the client's, 1011 for the game server's, as the bridge closes; the game server's end
// of stream closes with 1000. SIGTERM and SIGINT stop it with status 0.
//
//   node bridge.mjs --listen 127.0.0.1:8000 --game-server 127.0.0.1:3344
import net from "node:net";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { WebSocketServer } from "ws";

import { FrameReader } from "./frames.mjs";
import { makeTranslator } from "./translate.mjs";

const SCHEMA = fileURLToPath(new URL("../../Nimbrel/tabrenpb/halvane.proto", import.meta.url));
// The bridge's own bound on a client message.
const MAX_MESSAGE = 64 * 1024;

function hostPort(text, flag) {
  const colon = text?.lastIndexOf(":") ?? -1;
  const port = Number(text?.slice(colon + 1));
  if (colon < 0 || !Number.isInteger(port) || port <= 0 || port > 65535) {
    throw new Error(`${flag} wants HOST:PORT, not ${text}`);
  }
  return { host: text.slice(0, colon) || "0.0.0.0", port };
}

function serve(listen, gameServer, translator) {
  const wss = new WebSocketServer({
    host: listen.host,
    port: listen.port,
    perMessageDeflate: false,
    maxPayload: MAX_MESSAGE,
    clientTracking: true,
  });
  wss.on("connection", (ws) => {
    const game = net.connect({ host: gameServer.host, port: gameServer.port, noDelay: true });
    const frames = new FrameReader();
    const end = (code) => {
      if (ws.readyState === ws.OPEN) ws.close(code);
      game.destroy();
    };
    ws.on("message", (data, isBinary) => {
      if (!isBinary) return end(1003);
      const { frame, error } = translator.clientToServer(data);
      if (error) return end(1003);
      // Written before the connect completes, it waits in the socket until then.
      game.write(frame);
    });
    ws.on("close", () => game.destroy());
    ws.on("error", () => game.destroy());
    game.on("data", (chunk) => {
      const error = frames.feed(chunk, (f) => {
        const { envelope, error: refused } = translator.serverToClient(f);
        if (refused) return refused;
        ws.send(envelope);
        return null;
      });
      if (error) end(1011);
    });
    game.on("end", () => end(1000));
    game.on("error", () => end(1011));
  });
  return wss;
}

function main() {
  const { values } = parseArgs({
    options: { listen: { type: "string" }, "game-server": { type: "string" } },
  });
  const listen = hostPort(values.listen, "--listen");
  const gameServer = hostPort(values["game-server"], "--game-server");
  const wss = serve(listen, gameServer, makeTranslator(SCHEMA));
  wss.on("listening", () => console.error(`node bridge on ${values.listen} toward ${values["game-server"]}`));
  const stop = () => {
    for (const ws of wss.clients) ws.terminate();
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main();
