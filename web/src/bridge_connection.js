// One WebSocket to the bridge: envelopes out and in, one per binary message, and how it ended.

export class BridgeConnection {
  // handlers: onOpen(), onEnvelope(bytes: Uint8Array), onEnd({code, reason, wasClean, byUs})
  constructor(url, handlers) {
    this.handlers = handlers;
    this.closedByUs = false;
    this.socket = new WebSocket(url);
    // Envelopes are binary; an ArrayBuffer decodes at once, where a Blob would need a read.
    this.socket.binaryType = "arraybuffer";
    this.socket.addEventListener("open", () => handlers.onOpen());
    this.socket.addEventListener("message", (event) => {
      if (typeof event.data === "string") {
        handlers.onText?.(event.data);
        return;
      }
      handlers.onEnvelope(new Uint8Array(event.data));
    });
    this.socket.addEventListener("close", (event) =>
      handlers.onEnd({
        code: event.code,
        reason: event.reason,
        wasClean: event.wasClean,
        byUs: this.closedByUs,
      }),
    );
  }

  send(bytes) {
    this.socket.send(bytes);
  }

  get isOpen() {
    return this.socket.readyState === WebSocket.OPEN;
  }

  close() {
    this.closedByUs = true;
    this.socket.close(1000, "the player left");
  }
}
