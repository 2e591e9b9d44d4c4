// What each close code means when this bridge sends it, and what the browser reports on its own
// when no close frame came. Kept in step with the bridge's README, "What a client sees when its
// session ends".

const MEANINGS = new Map([
  [1000, "The game server ended the session: its stream ended, after everything it had sent " +
         "was delivered."],
  [1001, "The bridge is stopping (SIGINT or SIGTERM) or its drain has ended. Connect again: " +
         "in a deploy, the new bridge already serves the same address."],
  [1002, "The bridge saw a WebSocket protocol error from this client."],
  [1003, "The bridge refused a message from this client: not a valid VaroCtosMsg envelope, " +
         "or a kind it does not translate."],
  [1005, "A close frame came without a code."],
  // A browser shows a refused handshake only as 1006, so the likely causes are named here.
  [1006, "The connection broke without a close frame: the network, a bridge that died, a " +
         "client gone silent, or a refused WebSocket handshake (403 for an origin the bridge " +
         "does not allow, see --allowed-origin; 429 or 503 at its session limits)."],
  [1007, "The bridge received a text message that is not UTF-8; envelopes go as binary " +
         "messages."],
  [1009, "A message from this client was too big: the bridge takes at most 1 MiB."],
  [1011, "The game server's data could not be translated (an unknown kind, bad framing, a " +
         "too-short room-rules or chat packet), or the connection to the game server failed " +
         "(a read or a write)."],
  [1013, "The game server cannot be reached: the bridge could not dial it. Try again later."],
  // The refusals of a resume (halvane.resume.v1). Each ends the session the bridge held, so a
  // client starts a new one: the player info and the join game again.
  [4400, "The bridge refused the resume request: not a well-formed one, or it counted more " +
         "messages than the bridge had sent. The session it held has ended."],
  [4404, "The bridge knows no session to resume by this token: never given, used already, its " +
         "window over, or another bridge (one restarted, or a front that routed elsewhere)."],
  [4410, "The bridge no longer holds what this client missed: the session it held has ended."],
]);

export function closeMeaning(code) {
  return MEANINGS.get(code) ?? "Not a code this bridge sends.";
}
