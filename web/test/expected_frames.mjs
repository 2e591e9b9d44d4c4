// What the page sends, and the game packets the bridge must make of it, written out byte by byte
// from the packet layout ([PacketLen u16 LE][kind u8][payload]; text as 20 UTF-16LE units, a 0
// unit after it and CC CC fill behind), not taken from the bridge: a fault in its translation
// must show here.

export const PLAYER = { name: "Zoë", version: 4947, gameid: 42, password: "pw" };

const hex = (text) => text.replace(/\s+/g, "");

// Kind 16, 41 bytes after the length: "Zoë" is 5A 00 6F 00 EB 00, then the 0 unit, then 16 fill
// units.
export const PLAYER_INFO_FRAME = hex(`
  29 00 10
  5a 00 6f 00 eb 00 00 00
  cc cc cc cc cc cc cc cc cc cc cc cc cc cc cc cc
  cc cc cc cc cc cc cc cc cc cc cc cc cc cc cc cc
`);

// Kind 18, 49 bytes after the length: version 4947 = 0x1353 as u16 and two 0 bytes, game id 42
// as u32, then "pw", its 0 unit and 17 fill units.
export const JOIN_GAME_FRAME = hex(`
  31 00 12
  53 13 00 00
  2a 00 00 00
  70 00 77 00 00 00
  cc cc cc cc cc cc cc cc cc cc cc cc cc cc cc cc cc
  cc cc cc cc cc cc cc cc cc cc cc cc cc cc cc cc cc
`);

// The development game server's room rules, in the schema's order, as the page shows them.
export const ROOM_RULES = [
  ["lflist", "1"],
  ["rule", "0"],
  ["mode", "0"],
  ["duel_rule", "5"],
  ["no_check_deck", "false"],
  ["no_shuffle_deck", "false"],
  ["start_lp", "8000"],
  ["start_hand", "5"],
  ["draw_count", "1"],
  ["time_limit", "180"],
];

export const GREETING = { player: "0", msg: "Welcome, Zoë!" };
