// The Node bridge's translations against the bridge's own, byte for byte: the expected frames and
// envelopes are those the bridge's translator makes of the same input (its unit tests hold the
// same cases), written out here so that a difference of encoding shows, not only of content.
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import protobuf from "protobufjs";

import { makeTranslator } from "../translate.mjs";

const SCHEMA = fileURLToPath(new URL("../../../Nimbrel/tabrenpb/halvane.proto", import.meta.url));
const translator = makeTranslator(SCHEMA);
const Ctos = new protobuf.Root().loadSync(SCHEMA, { keepCase: true }).lookupType("tabren.VaroCtosMsg");

const hex = (text) => Buffer.from(text.replace(/\s+/g, ""), "hex");
// A 40-byte passwd field: `head`, then fill units.
const field40 = (head) => Buffer.concat([hex(head), Buffer.alloc(40 - hex(head).length, 0xcc)]);
const joinFrame = (join) => translator.clientToServer(Ctos.encode({ ctos_join_game: join }).finish());
const chatFrame = (payload) => {
  const p = hex(payload);
  const frame = Buffer.alloc(3 + p.length);
  frame.writeUInt16LE(p.length + 1, 0);
  frame[2] = 25;
  p.copy(frame, 3);
  return frame;
};

test("a join-game envelope becomes the 51-byte join-game frame", () => {
  const cases = [
    [{ version: 258, gameid: 513, passwd: "pw" }, "31 00 12 02 01 00 00 01 02 00 00", "70 00 77 00 00 00"],
    [{ version: -1, gameid: -2, passwd: "" }, "31 00 12 FF FF 00 00 FE FF FF FF", "00 00"],
    [{ version: 65536, gameid: 0x12345678 }, "31 00 12 00 00 00 00 78 56 34 12", "00 00"],
    [{ gameid: -2147483648, passwd: "\u00E9\u{1F600}" }, "31 00 12 00 00 00 00 00 00 00 80", "E9 00 3D D8 00 DE 00 00"],
  ];
  for (const [join, head, passwd] of cases) {
    const { frame, error } = joinFrame(join);
    assert.equal(error, undefined);
    assert.deepEqual(frame, Buffer.concat([hex(head), field40(passwd)]));
  }
});

test("a passwd of 20 units or more fills the field without a terminator, cut at 20 units", () => {
  const letters = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  const units = (s) => [...s].map((c) => c.charCodeAt(0).toString(16) + "00").join("");
  assert.deepEqual(joinFrame({ passwd: letters }).frame.subarray(11), hex(units(letters.slice(0, 20))));
  // The emoji's halves fall on units 19 and 20: only the first half stays.
  const cut = joinFrame({ passwd: letters.slice(0, 19) + "\u{1F600}" }).frame.subarray(11);
  assert.deepEqual(cut, Buffer.concat([hex(units(letters.slice(0, 19))), hex("3D D8")]));
});

test("other envelopes and undecodable bytes are refused", () => {
  assert.ok(translator.clientToServer(Ctos.encode({ ctos_player_info: { name: "a" } }).finish()).error);
  assert.ok(translator.clientToServer(Buffer.alloc(0)).error);
  assert.ok(translator.clientToServer(hex("12 05 08")).error);
});

test("a chat frame becomes the StocChat envelope the bridge encodes", () => {
  const cases = [
    ["01 00 68 00 69 00 00 00", "12 06 08 01 12 02 68 69"], // "hi", terminator dropped
    ["FF FF", "12 04 08 FF FF 03"], // only the player number
    ["02 00 68 00 69 00", "12 05 08 02 12 01 68"], // no terminator: last character lost
    ["00 00 68 00 69 00 00 00", "12 04 12 02 68 69"], // player 0 left out
    ["00 00", "12 00"], // an empty chat is still a chat
    ["03 00 3D D8 00 DE 00 00", "12 08 08 03 12 04 F0 9F 98 80"], // surrogate pair
    ["03 00 3D D8 00 00", "12 07 08 03 12 03 EF BF BD"], // unpaired surrogate
    ["03 00 00 DE 41 00 00 00", "12 08 08 03 12 04 EF BF BD 41"], // a lone low half
    ["01 00 61 00 00 00 CC CC", "12 06 08 01 12 02 61 00"], // U+0000 kept
    ["01 00 61 00 62", "12 05 08 01 12 01 61"], // odd text length
  ];
  for (const [payload, envelope] of cases) {
    const { envelope: got, error } = translator.serverToClient(chatFrame(payload));
    assert.equal(error, undefined, payload);
    assert.deepEqual(Buffer.from(got), hex(envelope), payload);
  }
});

test("a chat of 20,000 characters decodes whole", () => {
  const text = "x".repeat(20000);
  const payload = Buffer.alloc(2 + 2 * text.length + 2);
  for (let i = 0; i < text.length; ++i) payload[2 + 2 * i] = 0x78;
  const { envelope } = translator.serverToClient(chatFrame(payload.toString("hex")));
  assert.equal(Buffer.from(envelope).subarray(-text.length).toString(), text);
});

test("a chat without its player number and packets of other kinds are refused", () => {
  assert.equal(translator.serverToClient(chatFrame("01")).error, "Chat packet too short, len=1");
  assert.equal(translator.serverToClient(hex("01 00 13")).error, "Unhandled VaroStocMsg type, proto=19");
});
