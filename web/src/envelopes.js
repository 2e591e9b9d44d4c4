// The envelopes of the bridge, read at run time from the very schema the bridge is built from
// (halvane.proto, served beside this page), so that the page can never drift from it.
// In a page protobuf.js comes as its browser build, a classic script that sets the global
// `protobuf`; under Node the caller passes the module in.

const PACKAGE = "tabren";

// Field names stay as the schema spells them (duel_rule, not duelRule): what the page shows is
// what a client developer finds in the .proto.
const LOAD_OPTIONS = { keepCase: true };

export async function loadEnvelopes(protoUrl, protobuf = globalThis.protobuf) {
  if (!protobuf) throw new Error("protobuf.js is not loaded");
  const root = await new protobuf.Root().load(protoUrl, LOAD_OPTIONS);
  const toServer = root.lookupType(`${PACKAGE}.VaroCtosMsg`);
  const toClient = root.lookupType(`${PACKAGE}.VaroStocMsg`);

  // One envelope of one kind: `kind` names a field of VaroCtosMsg's oneof (ctos_player_info,
  // ctos_join_game, ...), `fields` that message's fields.
  function encode(kind, fields) {
    const payload = { [kind]: fields };
    const problem = toServer.verify(payload);
    if (problem) throw new Error(`${kind}: ${problem}`);
    return toServer.encode(toServer.fromObject(payload)).finish();
  }

  // The kind of a VaroStocMsg and its fields, every field present: proto3 leaves zeros and
  // false off the wire, yet a room whose rule is 0 must still show rule 0.
  function decode(bytes) {
    const envelope = toClient.decode(bytes);
    const kind = envelope.msg;
    if (!kind) return { kind: null, fields: {} };
    const type = toClient.fields[kind].resolvedType;
    return { kind, fields: type.toObject(envelope[kind], { defaults: true }) };
  }

  // The fields a kind of VaroStocMsg has, in the schema's order, for laying out a table.
  function fieldNames(kind) {
    return toClient.fields[kind].resolvedType.fieldsArray.map((f) => f.name);
  }

  return { encode, decode, fieldNames };
}
