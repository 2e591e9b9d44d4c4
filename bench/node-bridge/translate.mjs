// The two translations the lobby load needs, made as the bridge's translator makes them, byte for
// byte: a CtosJoinGame envelope to the game server's join-game packet, and a chat packet to a
// StocChat envelope. Any other envelope or packet kind is refused, as something this program
// does not carry.
import protobuf from "protobufjs";

const CTOS_JOIN_GAME = 18;
const STOC_CHAT = 25;
const JOIN_FRAME_LEN = 51; // PacketLen (2), kind (1), version (2), 00 00, gameid (4), passwd (40)
const FIELD_UNITS = 20;
const FILL_UNIT = 0xcccc;
const REPLACEMENT = 0xfffd;
// String.fromCharCode takes its units as arguments: long texts go in slices of this many.
const UNITS_PER_CALL = 8192;

// `protoPath`: the bridge's schema, loaded as it stands, field names as written there.
export function makeTranslator(protoPath) {
  const root = new protobuf.Root().loadSync(protoPath, { keepCase: true });
  const Ctos = root.lookupType("tabren.VaroCtosMsg");
  const Stoc = root.lookupType("tabren.VaroStocMsg");
  return {
    // One envelope to one frame: { frame } or { error }.
    clientToServer(bytes) {
      let env;
      try {
        env = Ctos.decode(bytes);
      } catch (e) {
        return { error: `undecodable envelope: ${e.message}` };
      }
      if (env.msg !== "ctos_join_game") return { error: `envelope ${env.msg ?? "with no member"} is not carried` };
      return { frame: joinGameFrame(env.ctos_join_game) };
    },
    // One whole frame to one envelope: { envelope } or { error }.
    serverToClient(frame) {
      const kind = frame[2];
      if (kind !== STOC_CHAT) return { error: `Unhandled VaroStocMsg type, proto=${kind}` };
      const payload = frame.subarray(3);
      if (payload.length < 2) return { error: `Chat packet too short, len=${payload.length}` };
      const chat = { player: payload[0] | (payload[1] << 8), msg: chatText(payload.subarray(2)) };
      // proto3 leaves fields at their defaults out, here as in the bridge's encoding.
      return { envelope: Stoc.encode({ stoc_chat: chat }).finish() };
    },
  };
}

// version: its low 16 bits; gameid: all 32; passwd: the fixed-width field of 20 units. A string
// decoded from valid UTF-8 is already the UTF-16 the field holds, so its units go in as they are,
// cut at 20 even between the halves of a surrogate pair, as the bridge cuts them.
function joinGameFrame(join) {
  const frame = Buffer.alloc(JOIN_FRAME_LEN);
  frame.writeUInt16LE(JOIN_FRAME_LEN - 2, 0);
  frame[2] = CTOS_JOIN_GAME;
  frame.writeUInt16LE(join.version & 0xffff, 3);
  frame.writeInt32LE(join.gameid | 0, 7);
  const passwd = join.passwd;
  for (let i = 0; i < FIELD_UNITS; ++i) {
    const unit = i < passwd.length ? passwd.charCodeAt(i) : i === passwd.length ? 0 : FILL_UNIT;
    frame.writeUInt16LE(unit, 11 + 2 * i);
  }
  return frame;
}

// (n - 1) / 2 units of n bytes, so the last unit of an even run, the server's terminator, is
// left out; a surrogate that is not half of a pair becomes U+FFFD, every other unit, 0 included,
// its own character.
function chatText(bytes) {
  const count = bytes.length === 0 ? 0 : (bytes.length - 1) >> 1;
  const units = new Array(count);
  for (let i = 0; i < count; ++i) {
    const u = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    const high = u >= 0xd800 && u <= 0xdbff;
    const low = u >= 0xdc00 && u <= 0xdfff;
    if (high && i + 1 < count) {
      const next = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
      if (next >= 0xdc00 && next <= 0xdfff) {
        units[i] = u;
        units[++i] = next;
        continue;
      }
    }
    units[i] = high || low ? REPLACEMENT : u;
  }
  let text = "";
  for (let at = 0; at < count; at += UNITS_PER_CALL) {
    text += String.fromCharCode(...units.slice(at, at + UNITS_PER_CALL));
  }
  return text;
}
