// The game server's stream cut into frames, [PacketLen u16 LE][kind][PacketLen - 1 bytes], however
// TCP has split or joined them.
export class FrameReader {
  #rest = null; // the start of a frame that the last chunk cut off

  // Calls onFrame(frame) for every frame that `chunk` completes. Returns an error text, after
  // which nothing more is to be fed: the stream's, when it cannot be framed, or the first that
  // onFrame returned, which stops the reading there.
  feed(chunk, onFrame) {
    let data = this.#rest ? Buffer.concat([this.#rest, chunk]) : chunk;
    this.#rest = null;
    while (data.length >= 2) {
      const packetLen = data.readUInt16LE(0);
      if (packetLen === 0) return "Packet len is zero";
      if (data.length < 2 + packetLen) break;
      const error = onFrame(data.subarray(0, 2 + packetLen));
      if (error) return error;
      data = data.subarray(2 + packetLen);
    }
    if (data.length > 0) this.#rest = Buffer.from(data);
    return null;
  }
}
