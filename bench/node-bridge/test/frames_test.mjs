import assert from "node:assert/strict";
import { test } from "node:test";

import { FrameReader } from "../frames.mjs";

const hex = (text) => Buffer.from(text.replace(/\s+/g, ""), "hex");

test("frames come out whole however the stream is cut", () => {
  const stream = hex("02 00 19 AA  01 00 19  04 00 19 01 02 03");
  for (let cut = 0; cut <= stream.length; ++cut) {
    const reader = new FrameReader();
    const frames = [];
    for (const chunk of [stream.subarray(0, cut), stream.subarray(cut)]) {
      assert.equal(reader.feed(chunk, (f) => void frames.push(Buffer.from(f).toString("hex"))), null);
    }
    assert.deepEqual(frames, ["020019aa", "010019", "0400190102" + "03"], `cut at ${cut}`);
  }
});

test("a PacketLen of 0 ends the stream, and so does an error of the frame's taker", () => {
  assert.equal(new FrameReader().feed(hex("00 00 19"), () => null), "Packet len is zero");
  const taken = [];
  const error = new FrameReader().feed(hex("01 00 19 01 00 18 01 00 19"), (f) => {
    taken.push(f[2]);
    return f[2] === 0x18 ? "refused" : null;
  });
  assert.equal(error, "refused");
  assert.deepEqual(taken, [0x19, 0x18]);
});
