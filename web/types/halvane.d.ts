import * as $protobuf from "protobufjs";
import Long = require("long");

/** Namespace tabren. */
export namespace tabren {

    /**
     * Properties of a VaroCtosMsg.
     * @deprecated Use tabren.VaroCtosMsg.$Properties instead.
     */
    interface IVaroCtosMsg extends tabren.VaroCtosMsg.$Properties {
    }

    /** Represents a VaroCtosMsg. */
    class VaroCtosMsg {

        /**
         * Constructs a new VaroCtosMsg.
         * @param [properties] Properties to set
         */
        constructor(properties?: tabren.VaroCtosMsg.$Properties);

        /** Unknown fields preserved while decoding when enabled */
        $unknowns?: Uint8Array[];

        /** VaroCtosMsg ctos_player_info. */
        ctos_player_info?: (tabren.CtosPlayerInfo.$Properties|null);

        /** VaroCtosMsg ctos_join_game. */
        ctos_join_game?: (tabren.CtosJoinGame.$Properties|null);

        /** VaroCtosMsg ctos_update_deck. */
        ctos_update_deck?: (tabren.CtosUpdateDeck.$Properties|null);

        /** VaroCtosMsg msg. */
        msg?: ("ctos_player_info"|"ctos_join_game"|"ctos_update_deck");

        /**
         * Creates a new VaroCtosMsg instance using the specified properties.
         * @param [properties] Properties to set
         * @returns VaroCtosMsg instance
         */
        static create(properties: tabren.VaroCtosMsg.$Shape): tabren.VaroCtosMsg & tabren.VaroCtosMsg.$Shape;
        static create(properties?: tabren.VaroCtosMsg.$Properties): tabren.VaroCtosMsg;

        /**
         * Encodes the specified VaroCtosMsg message. Does not implicitly {@link tabren.VaroCtosMsg.verify|verify} messages.
         * @param message VaroCtosMsg message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encode(message: tabren.VaroCtosMsg.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Encodes the specified VaroCtosMsg message, length delimited. Does not implicitly {@link tabren.VaroCtosMsg.verify|verify} messages.
         * @param message VaroCtosMsg message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encodeDelimited(message: tabren.VaroCtosMsg.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Decodes a VaroCtosMsg message from the specified reader or buffer.
         * @param reader Reader or buffer to decode from
         * @param [length] Message length if known beforehand
         * @returns {tabren.VaroCtosMsg & tabren.VaroCtosMsg.$Shape} VaroCtosMsg
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decode(reader: ($protobuf.Reader|Uint8Array), length?: number): tabren.VaroCtosMsg & tabren.VaroCtosMsg.$Shape;

        /**
         * Decodes a VaroCtosMsg message from the specified reader or buffer, length delimited.
         * @param reader Reader or buffer to decode from
         * @returns {tabren.VaroCtosMsg & tabren.VaroCtosMsg.$Shape} VaroCtosMsg
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decodeDelimited(reader: ($protobuf.Reader|Uint8Array)): tabren.VaroCtosMsg & tabren.VaroCtosMsg.$Shape;

        /**
         * Verifies a VaroCtosMsg message.
         * @param message Plain object to verify
         * @returns `null` if valid, otherwise the reason why it is not
         */
        static verify(message: { [k: string]: any }): (string|null);

        /**
         * Creates a VaroCtosMsg message from a plain object. Also converts values to their respective internal types.
         * @param object Plain object
         * @returns VaroCtosMsg
         */
        static fromObject(object: { [k: string]: any }): tabren.VaroCtosMsg;

        /**
         * Creates a plain object from a VaroCtosMsg message. Also converts values to other types if specified.
         * @param message VaroCtosMsg
         * @param [options] Conversion options
         * @returns Plain object
         */
        static toObject(message: tabren.VaroCtosMsg, options?: $protobuf.IConversionOptions): { [k: string]: any };

        /**
         * Converts this VaroCtosMsg to JSON.
         * @returns JSON object
         */
        toJSON(): { [k: string]: any };

        /**
         * Gets the type url for VaroCtosMsg
         * @param [prefix] Custom type url prefix, defaults to `"type.googleapis.com"`
         * @returns The type url
         */
        static getTypeUrl(prefix?: string): string;
    }

    namespace VaroCtosMsg {

        /** Properties of a VaroCtosMsg. */
        interface $Properties {

            /** VaroCtosMsg ctos_player_info */
            ctos_player_info?: (tabren.CtosPlayerInfo.$Properties|null);

            /** VaroCtosMsg ctos_join_game */
            ctos_join_game?: (tabren.CtosJoinGame.$Properties|null);

            /** VaroCtosMsg ctos_update_deck */
            ctos_update_deck?: (tabren.CtosUpdateDeck.$Properties|null);

            /** VaroCtosMsg msg */
            msg?: ("ctos_player_info"|"ctos_join_game"|"ctos_update_deck");

            /** Unknown fields preserved while decoding when enabled */
            $unknowns?: Uint8Array[];
        }

        /** Narrowed shape of a VaroCtosMsg. */
        type $Shape = {
          ctos_player_info?: tabren.CtosPlayerInfo.$Shape|null;
          ctos_join_game?: tabren.CtosJoinGame.$Shape|null;
          ctos_update_deck?: tabren.CtosUpdateDeck.$Shape|null;
          $unknowns?: Uint8Array[];
        } & (
          ({ msg?: undefined; ctos_player_info?: null; ctos_join_game?: null; ctos_update_deck?: null }|{ msg?: "ctos_player_info"; ctos_player_info: tabren.CtosPlayerInfo.$Shape; ctos_join_game?: null; ctos_update_deck?: null }|{ msg?: "ctos_join_game"; ctos_player_info?: null; ctos_join_game: tabren.CtosJoinGame.$Shape; ctos_update_deck?: null }|{ msg?: "ctos_update_deck"; ctos_player_info?: null; ctos_join_game?: null; ctos_update_deck: tabren.CtosUpdateDeck.$Shape })
        );
    }

    /**
     * Properties of a VaroStocMsg.
     * @deprecated Use tabren.VaroStocMsg.$Properties instead.
     */
    interface IVaroStocMsg extends tabren.VaroStocMsg.$Properties {
    }

    /** Represents a VaroStocMsg. */
    class VaroStocMsg {

        /**
         * Constructs a new VaroStocMsg.
         * @param [properties] Properties to set
         */
        constructor(properties?: tabren.VaroStocMsg.$Properties);

        /** Unknown fields preserved while decoding when enabled */
        $unknowns?: Uint8Array[];

        /** VaroStocMsg stoc_join_game. */
        stoc_join_game?: (tabren.StocJoinGame.$Properties|null);

        /** VaroStocMsg stoc_chat. */
        stoc_chat?: (tabren.StocChat.$Properties|null);

        /** VaroStocMsg stoc_hs_player_enter. */
        stoc_hs_player_enter?: (tabren.StocHsPlayerEnter.$Properties|null);

        /** VaroStocMsg stoc_type_change. */
        stoc_type_change?: (tabren.StocTypeChange.$Properties|null);

        /** VaroStocMsg msg. */
        msg?: ("stoc_join_game"|"stoc_chat"|"stoc_hs_player_enter"|"stoc_type_change");

        /**
         * Creates a new VaroStocMsg instance using the specified properties.
         * @param [properties] Properties to set
         * @returns VaroStocMsg instance
         */
        static create(properties: tabren.VaroStocMsg.$Shape): tabren.VaroStocMsg & tabren.VaroStocMsg.$Shape;
        static create(properties?: tabren.VaroStocMsg.$Properties): tabren.VaroStocMsg;

        /**
         * Encodes the specified VaroStocMsg message. Does not implicitly {@link tabren.VaroStocMsg.verify|verify} messages.
         * @param message VaroStocMsg message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encode(message: tabren.VaroStocMsg.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Encodes the specified VaroStocMsg message, length delimited. Does not implicitly {@link tabren.VaroStocMsg.verify|verify} messages.
         * @param message VaroStocMsg message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encodeDelimited(message: tabren.VaroStocMsg.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Decodes a VaroStocMsg message from the specified reader or buffer.
         * @param reader Reader or buffer to decode from
         * @param [length] Message length if known beforehand
         * @returns {tabren.VaroStocMsg & tabren.VaroStocMsg.$Shape} VaroStocMsg
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decode(reader: ($protobuf.Reader|Uint8Array), length?: number): tabren.VaroStocMsg & tabren.VaroStocMsg.$Shape;

        /**
         * Decodes a VaroStocMsg message from the specified reader or buffer, length delimited.
         * @param reader Reader or buffer to decode from
         * @returns {tabren.VaroStocMsg & tabren.VaroStocMsg.$Shape} VaroStocMsg
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decodeDelimited(reader: ($protobuf.Reader|Uint8Array)): tabren.VaroStocMsg & tabren.VaroStocMsg.$Shape;

        /**
         * Verifies a VaroStocMsg message.
         * @param message Plain object to verify
         * @returns `null` if valid, otherwise the reason why it is not
         */
        static verify(message: { [k: string]: any }): (string|null);

        /**
         * Creates a VaroStocMsg message from a plain object. Also converts values to their respective internal types.
         * @param object Plain object
         * @returns VaroStocMsg
         */
        static fromObject(object: { [k: string]: any }): tabren.VaroStocMsg;

        /**
         * Creates a plain object from a VaroStocMsg message. Also converts values to other types if specified.
         * @param message VaroStocMsg
         * @param [options] Conversion options
         * @returns Plain object
         */
        static toObject(message: tabren.VaroStocMsg, options?: $protobuf.IConversionOptions): { [k: string]: any };

        /**
         * Converts this VaroStocMsg to JSON.
         * @returns JSON object
         */
        toJSON(): { [k: string]: any };

        /**
         * Gets the type url for VaroStocMsg
         * @param [prefix] Custom type url prefix, defaults to `"type.googleapis.com"`
         * @returns The type url
         */
        static getTypeUrl(prefix?: string): string;
    }

    namespace VaroStocMsg {

        /** Properties of a VaroStocMsg. */
        interface $Properties {

            /** VaroStocMsg stoc_join_game */
            stoc_join_game?: (tabren.StocJoinGame.$Properties|null);

            /** VaroStocMsg stoc_chat */
            stoc_chat?: (tabren.StocChat.$Properties|null);

            /** VaroStocMsg stoc_hs_player_enter */
            stoc_hs_player_enter?: (tabren.StocHsPlayerEnter.$Properties|null);

            /** VaroStocMsg stoc_type_change */
            stoc_type_change?: (tabren.StocTypeChange.$Properties|null);

            /** VaroStocMsg msg */
            msg?: ("stoc_join_game"|"stoc_chat"|"stoc_hs_player_enter"|"stoc_type_change");

            /** Unknown fields preserved while decoding when enabled */
            $unknowns?: Uint8Array[];
        }

        /** Narrowed shape of a VaroStocMsg. */
        type $Shape = {
          stoc_join_game?: tabren.StocJoinGame.$Shape|null;
          stoc_chat?: tabren.StocChat.$Shape|null;
          stoc_hs_player_enter?: tabren.StocHsPlayerEnter.$Shape|null;
          stoc_type_change?: tabren.StocTypeChange.$Shape|null;
          $unknowns?: Uint8Array[];
        } & (
          ({ msg?: undefined; stoc_join_game?: null; stoc_chat?: null; stoc_hs_player_enter?: null; stoc_type_change?: null }|{ msg?: "stoc_join_game"; stoc_join_game: tabren.StocJoinGame.$Shape; stoc_chat?: null; stoc_hs_player_enter?: null; stoc_type_change?: null }|{ msg?: "stoc_chat"; stoc_join_game?: null; stoc_chat: tabren.StocChat.$Shape; stoc_hs_player_enter?: null; stoc_type_change?: null }|{ msg?: "stoc_hs_player_enter"; stoc_join_game?: null; stoc_chat?: null; stoc_hs_player_enter: tabren.StocHsPlayerEnter.$Shape; stoc_type_change?: null }|{ msg?: "stoc_type_change"; stoc_join_game?: null; stoc_chat?: null; stoc_hs_player_enter?: null; stoc_type_change: tabren.StocTypeChange.$Shape })
        );
    }

    /**
     * Properties of a CtosPlayerInfo.
     * @deprecated Use tabren.CtosPlayerInfo.$Properties instead.
     */
    interface ICtosPlayerInfo extends tabren.CtosPlayerInfo.$Properties {
    }

    /** Represents a CtosPlayerInfo. */
    class CtosPlayerInfo {

        /**
         * Constructs a new CtosPlayerInfo.
         * @param [properties] Properties to set
         */
        constructor(properties?: tabren.CtosPlayerInfo.$Properties);

        /** Unknown fields preserved while decoding when enabled */
        $unknowns?: Uint8Array[];

        /** CtosPlayerInfo name. */
        name: string;

        /**
         * Creates a new CtosPlayerInfo instance using the specified properties.
         * @param [properties] Properties to set
         * @returns CtosPlayerInfo instance
         */
        static create(properties: tabren.CtosPlayerInfo.$Shape): tabren.CtosPlayerInfo & tabren.CtosPlayerInfo.$Shape;
        static create(properties?: tabren.CtosPlayerInfo.$Properties): tabren.CtosPlayerInfo;

        /**
         * Encodes the specified CtosPlayerInfo message. Does not implicitly {@link tabren.CtosPlayerInfo.verify|verify} messages.
         * @param message CtosPlayerInfo message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encode(message: tabren.CtosPlayerInfo.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Encodes the specified CtosPlayerInfo message, length delimited. Does not implicitly {@link tabren.CtosPlayerInfo.verify|verify} messages.
         * @param message CtosPlayerInfo message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encodeDelimited(message: tabren.CtosPlayerInfo.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Decodes a CtosPlayerInfo message from the specified reader or buffer.
         * @param reader Reader or buffer to decode from
         * @param [length] Message length if known beforehand
         * @returns {tabren.CtosPlayerInfo & tabren.CtosPlayerInfo.$Shape} CtosPlayerInfo
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decode(reader: ($protobuf.Reader|Uint8Array), length?: number): tabren.CtosPlayerInfo & tabren.CtosPlayerInfo.$Shape;

        /**
         * Decodes a CtosPlayerInfo message from the specified reader or buffer, length delimited.
         * @param reader Reader or buffer to decode from
         * @returns {tabren.CtosPlayerInfo & tabren.CtosPlayerInfo.$Shape} CtosPlayerInfo
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decodeDelimited(reader: ($protobuf.Reader|Uint8Array)): tabren.CtosPlayerInfo & tabren.CtosPlayerInfo.$Shape;

        /**
         * Verifies a CtosPlayerInfo message.
         * @param message Plain object to verify
         * @returns `null` if valid, otherwise the reason why it is not
         */
        static verify(message: { [k: string]: any }): (string|null);

        /**
         * Creates a CtosPlayerInfo message from a plain object. Also converts values to their respective internal types.
         * @param object Plain object
         * @returns CtosPlayerInfo
         */
        static fromObject(object: { [k: string]: any }): tabren.CtosPlayerInfo;

        /**
         * Creates a plain object from a CtosPlayerInfo message. Also converts values to other types if specified.
         * @param message CtosPlayerInfo
         * @param [options] Conversion options
         * @returns Plain object
         */
        static toObject(message: tabren.CtosPlayerInfo, options?: $protobuf.IConversionOptions): { [k: string]: any };

        /**
         * Converts this CtosPlayerInfo to JSON.
         * @returns JSON object
         */
        toJSON(): { [k: string]: any };

        /**
         * Gets the type url for CtosPlayerInfo
         * @param [prefix] Custom type url prefix, defaults to `"type.googleapis.com"`
         * @returns The type url
         */
        static getTypeUrl(prefix?: string): string;
    }

    namespace CtosPlayerInfo {

        /** Properties of a CtosPlayerInfo. */
        interface $Properties {

            /** CtosPlayerInfo name */
            name?: (string|null);

            /** Unknown fields preserved while decoding when enabled */
            $unknowns?: Uint8Array[];
        }

        /** Shape of a CtosPlayerInfo. */
        type $Shape = tabren.CtosPlayerInfo.$Properties;
    }

    /**
     * Properties of a CtosJoinGame.
     * @deprecated Use tabren.CtosJoinGame.$Properties instead.
     */
    interface ICtosJoinGame extends tabren.CtosJoinGame.$Properties {
    }

    /** Represents a CtosJoinGame. */
    class CtosJoinGame {

        /**
         * Constructs a new CtosJoinGame.
         * @param [properties] Properties to set
         */
        constructor(properties?: tabren.CtosJoinGame.$Properties);

        /** Unknown fields preserved while decoding when enabled */
        $unknowns?: Uint8Array[];

        /** CtosJoinGame version. */
        version: number;

        /** CtosJoinGame gameid. */
        gameid: number;

        /** CtosJoinGame passwd. */
        passwd: string;

        /**
         * Creates a new CtosJoinGame instance using the specified properties.
         * @param [properties] Properties to set
         * @returns CtosJoinGame instance
         */
        static create(properties: tabren.CtosJoinGame.$Shape): tabren.CtosJoinGame & tabren.CtosJoinGame.$Shape;
        static create(properties?: tabren.CtosJoinGame.$Properties): tabren.CtosJoinGame;

        /**
         * Encodes the specified CtosJoinGame message. Does not implicitly {@link tabren.CtosJoinGame.verify|verify} messages.
         * @param message CtosJoinGame message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encode(message: tabren.CtosJoinGame.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Encodes the specified CtosJoinGame message, length delimited. Does not implicitly {@link tabren.CtosJoinGame.verify|verify} messages.
         * @param message CtosJoinGame message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encodeDelimited(message: tabren.CtosJoinGame.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Decodes a CtosJoinGame message from the specified reader or buffer.
         * @param reader Reader or buffer to decode from
         * @param [length] Message length if known beforehand
         * @returns {tabren.CtosJoinGame & tabren.CtosJoinGame.$Shape} CtosJoinGame
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decode(reader: ($protobuf.Reader|Uint8Array), length?: number): tabren.CtosJoinGame & tabren.CtosJoinGame.$Shape;

        /**
         * Decodes a CtosJoinGame message from the specified reader or buffer, length delimited.
         * @param reader Reader or buffer to decode from
         * @returns {tabren.CtosJoinGame & tabren.CtosJoinGame.$Shape} CtosJoinGame
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decodeDelimited(reader: ($protobuf.Reader|Uint8Array)): tabren.CtosJoinGame & tabren.CtosJoinGame.$Shape;

        /**
         * Verifies a CtosJoinGame message.
         * @param message Plain object to verify
         * @returns `null` if valid, otherwise the reason why it is not
         */
        static verify(message: { [k: string]: any }): (string|null);

        /**
         * Creates a CtosJoinGame message from a plain object. Also converts values to their respective internal types.
         * @param object Plain object
         * @returns CtosJoinGame
         */
        static fromObject(object: { [k: string]: any }): tabren.CtosJoinGame;

        /**
         * Creates a plain object from a CtosJoinGame message. Also converts values to other types if specified.
         * @param message CtosJoinGame
         * @param [options] Conversion options
         * @returns Plain object
         */
        static toObject(message: tabren.CtosJoinGame, options?: $protobuf.IConversionOptions): { [k: string]: any };

        /**
         * Converts this CtosJoinGame to JSON.
         * @returns JSON object
         */
        toJSON(): { [k: string]: any };

        /**
         * Gets the type url for CtosJoinGame
         * @param [prefix] Custom type url prefix, defaults to `"type.googleapis.com"`
         * @returns The type url
         */
        static getTypeUrl(prefix?: string): string;
    }

    namespace CtosJoinGame {

        /** Properties of a CtosJoinGame. */
        interface $Properties {

            /** CtosJoinGame version */
            version?: (number|null);

            /** CtosJoinGame gameid */
            gameid?: (number|null);

            /** CtosJoinGame passwd */
            passwd?: (string|null);

            /** Unknown fields preserved while decoding when enabled */
            $unknowns?: Uint8Array[];
        }

        /** Shape of a CtosJoinGame. */
        type $Shape = tabren.CtosJoinGame.$Properties;
    }

    /**
     * Properties of a CtosUpdateDeck.
     * @deprecated Use tabren.CtosUpdateDeck.$Properties instead.
     */
    interface ICtosUpdateDeck extends tabren.CtosUpdateDeck.$Properties {
    }

    /** Represents a CtosUpdateDeck. */
    class CtosUpdateDeck {

        /**
         * Constructs a new CtosUpdateDeck.
         * @param [properties] Properties to set
         */
        constructor(properties?: tabren.CtosUpdateDeck.$Properties);

        /** Unknown fields preserved while decoding when enabled */
        $unknowns?: Uint8Array[];

        /** CtosUpdateDeck main. */
        main: number[];

        /** CtosUpdateDeck extra. */
        extra: number[];

        /** CtosUpdateDeck side. */
        side: number[];

        /**
         * Creates a new CtosUpdateDeck instance using the specified properties.
         * @param [properties] Properties to set
         * @returns CtosUpdateDeck instance
         */
        static create(properties: tabren.CtosUpdateDeck.$Shape): tabren.CtosUpdateDeck & tabren.CtosUpdateDeck.$Shape;
        static create(properties?: tabren.CtosUpdateDeck.$Properties): tabren.CtosUpdateDeck;

        /**
         * Encodes the specified CtosUpdateDeck message. Does not implicitly {@link tabren.CtosUpdateDeck.verify|verify} messages.
         * @param message CtosUpdateDeck message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encode(message: tabren.CtosUpdateDeck.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Encodes the specified CtosUpdateDeck message, length delimited. Does not implicitly {@link tabren.CtosUpdateDeck.verify|verify} messages.
         * @param message CtosUpdateDeck message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encodeDelimited(message: tabren.CtosUpdateDeck.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Decodes a CtosUpdateDeck message from the specified reader or buffer.
         * @param reader Reader or buffer to decode from
         * @param [length] Message length if known beforehand
         * @returns {tabren.CtosUpdateDeck & tabren.CtosUpdateDeck.$Shape} CtosUpdateDeck
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decode(reader: ($protobuf.Reader|Uint8Array), length?: number): tabren.CtosUpdateDeck & tabren.CtosUpdateDeck.$Shape;

        /**
         * Decodes a CtosUpdateDeck message from the specified reader or buffer, length delimited.
         * @param reader Reader or buffer to decode from
         * @returns {tabren.CtosUpdateDeck & tabren.CtosUpdateDeck.$Shape} CtosUpdateDeck
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decodeDelimited(reader: ($protobuf.Reader|Uint8Array)): tabren.CtosUpdateDeck & tabren.CtosUpdateDeck.$Shape;

        /**
         * Verifies a CtosUpdateDeck message.
         * @param message Plain object to verify
         * @returns `null` if valid, otherwise the reason why it is not
         */
        static verify(message: { [k: string]: any }): (string|null);

        /**
         * Creates a CtosUpdateDeck message from a plain object. Also converts values to their respective internal types.
         * @param object Plain object
         * @returns CtosUpdateDeck
         */
        static fromObject(object: { [k: string]: any }): tabren.CtosUpdateDeck;

        /**
         * Creates a plain object from a CtosUpdateDeck message. Also converts values to other types if specified.
         * @param message CtosUpdateDeck
         * @param [options] Conversion options
         * @returns Plain object
         */
        static toObject(message: tabren.CtosUpdateDeck, options?: $protobuf.IConversionOptions): { [k: string]: any };

        /**
         * Converts this CtosUpdateDeck to JSON.
         * @returns JSON object
         */
        toJSON(): { [k: string]: any };

        /**
         * Gets the type url for CtosUpdateDeck
         * @param [prefix] Custom type url prefix, defaults to `"type.googleapis.com"`
         * @returns The type url
         */
        static getTypeUrl(prefix?: string): string;
    }

    namespace CtosUpdateDeck {

        /** Properties of a CtosUpdateDeck. */
        interface $Properties {

            /** CtosUpdateDeck main */
            main?: (number[]|null);

            /** CtosUpdateDeck extra */
            extra?: (number[]|null);

            /** CtosUpdateDeck side */
            side?: (number[]|null);

            /** Unknown fields preserved while decoding when enabled */
            $unknowns?: Uint8Array[];
        }

        /** Shape of a CtosUpdateDeck. */
        type $Shape = tabren.CtosUpdateDeck.$Properties;
    }

    /**
     * Properties of a StocJoinGame.
     * @deprecated Use tabren.StocJoinGame.$Properties instead.
     */
    interface IStocJoinGame extends tabren.StocJoinGame.$Properties {
    }

    /** Represents a StocJoinGame. */
    class StocJoinGame {

        /**
         * Constructs a new StocJoinGame.
         * @param [properties] Properties to set
         */
        constructor(properties?: tabren.StocJoinGame.$Properties);

        /** Unknown fields preserved while decoding when enabled */
        $unknowns?: Uint8Array[];

        /** StocJoinGame lflist. */
        lflist: number;

        /** StocJoinGame rule. */
        rule: number;

        /** StocJoinGame mode. */
        mode: number;

        /** StocJoinGame duel_rule. */
        duel_rule: number;

        /** StocJoinGame no_check_deck. */
        no_check_deck: boolean;

        /** StocJoinGame no_shuffle_deck. */
        no_shuffle_deck: boolean;

        /** StocJoinGame start_lp. */
        start_lp: number;

        /** StocJoinGame start_hand. */
        start_hand: number;

        /** StocJoinGame draw_count. */
        draw_count: number;

        /** StocJoinGame time_limit. */
        time_limit: number;

        /**
         * Creates a new StocJoinGame instance using the specified properties.
         * @param [properties] Properties to set
         * @returns StocJoinGame instance
         */
        static create(properties: tabren.StocJoinGame.$Shape): tabren.StocJoinGame & tabren.StocJoinGame.$Shape;
        static create(properties?: tabren.StocJoinGame.$Properties): tabren.StocJoinGame;

        /**
         * Encodes the specified StocJoinGame message. Does not implicitly {@link tabren.StocJoinGame.verify|verify} messages.
         * @param message StocJoinGame message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encode(message: tabren.StocJoinGame.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Encodes the specified StocJoinGame message, length delimited. Does not implicitly {@link tabren.StocJoinGame.verify|verify} messages.
         * @param message StocJoinGame message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encodeDelimited(message: tabren.StocJoinGame.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Decodes a StocJoinGame message from the specified reader or buffer.
         * @param reader Reader or buffer to decode from
         * @param [length] Message length if known beforehand
         * @returns {tabren.StocJoinGame & tabren.StocJoinGame.$Shape} StocJoinGame
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decode(reader: ($protobuf.Reader|Uint8Array), length?: number): tabren.StocJoinGame & tabren.StocJoinGame.$Shape;

        /**
         * Decodes a StocJoinGame message from the specified reader or buffer, length delimited.
         * @param reader Reader or buffer to decode from
         * @returns {tabren.StocJoinGame & tabren.StocJoinGame.$Shape} StocJoinGame
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decodeDelimited(reader: ($protobuf.Reader|Uint8Array)): tabren.StocJoinGame & tabren.StocJoinGame.$Shape;

        /**
         * Verifies a StocJoinGame message.
         * @param message Plain object to verify
         * @returns `null` if valid, otherwise the reason why it is not
         */
        static verify(message: { [k: string]: any }): (string|null);

        /**
         * Creates a StocJoinGame message from a plain object. Also converts values to their respective internal types.
         * @param object Plain object
         * @returns StocJoinGame
         */
        static fromObject(object: { [k: string]: any }): tabren.StocJoinGame;

        /**
         * Creates a plain object from a StocJoinGame message. Also converts values to other types if specified.
         * @param message StocJoinGame
         * @param [options] Conversion options
         * @returns Plain object
         */
        static toObject(message: tabren.StocJoinGame, options?: $protobuf.IConversionOptions): { [k: string]: any };

        /**
         * Converts this StocJoinGame to JSON.
         * @returns JSON object
         */
        toJSON(): { [k: string]: any };

        /**
         * Gets the type url for StocJoinGame
         * @param [prefix] Custom type url prefix, defaults to `"type.googleapis.com"`
         * @returns The type url
         */
        static getTypeUrl(prefix?: string): string;
    }

    namespace StocJoinGame {

        /** Properties of a StocJoinGame. */
        interface $Properties {

            /** StocJoinGame lflist */
            lflist?: (number|null);

            /** StocJoinGame rule */
            rule?: (number|null);

            /** StocJoinGame mode */
            mode?: (number|null);

            /** StocJoinGame duel_rule */
            duel_rule?: (number|null);

            /** StocJoinGame no_check_deck */
            no_check_deck?: (boolean|null);

            /** StocJoinGame no_shuffle_deck */
            no_shuffle_deck?: (boolean|null);

            /** StocJoinGame start_lp */
            start_lp?: (number|null);

            /** StocJoinGame start_hand */
            start_hand?: (number|null);

            /** StocJoinGame draw_count */
            draw_count?: (number|null);

            /** StocJoinGame time_limit */
            time_limit?: (number|null);

            /** Unknown fields preserved while decoding when enabled */
            $unknowns?: Uint8Array[];
        }

        /** Shape of a StocJoinGame. */
        type $Shape = tabren.StocJoinGame.$Properties;
    }

    /**
     * Properties of a StocChat.
     * @deprecated Use tabren.StocChat.$Properties instead.
     */
    interface IStocChat extends tabren.StocChat.$Properties {
    }

    /** Represents a StocChat. */
    class StocChat {

        /**
         * Constructs a new StocChat.
         * @param [properties] Properties to set
         */
        constructor(properties?: tabren.StocChat.$Properties);

        /** Unknown fields preserved while decoding when enabled */
        $unknowns?: Uint8Array[];

        /** StocChat player. */
        player: number;

        /** StocChat msg. */
        msg: string;

        /**
         * Creates a new StocChat instance using the specified properties.
         * @param [properties] Properties to set
         * @returns StocChat instance
         */
        static create(properties: tabren.StocChat.$Shape): tabren.StocChat & tabren.StocChat.$Shape;
        static create(properties?: tabren.StocChat.$Properties): tabren.StocChat;

        /**
         * Encodes the specified StocChat message. Does not implicitly {@link tabren.StocChat.verify|verify} messages.
         * @param message StocChat message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encode(message: tabren.StocChat.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Encodes the specified StocChat message, length delimited. Does not implicitly {@link tabren.StocChat.verify|verify} messages.
         * @param message StocChat message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encodeDelimited(message: tabren.StocChat.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Decodes a StocChat message from the specified reader or buffer.
         * @param reader Reader or buffer to decode from
         * @param [length] Message length if known beforehand
         * @returns {tabren.StocChat & tabren.StocChat.$Shape} StocChat
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decode(reader: ($protobuf.Reader|Uint8Array), length?: number): tabren.StocChat & tabren.StocChat.$Shape;

        /**
         * Decodes a StocChat message from the specified reader or buffer, length delimited.
         * @param reader Reader or buffer to decode from
         * @returns {tabren.StocChat & tabren.StocChat.$Shape} StocChat
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decodeDelimited(reader: ($protobuf.Reader|Uint8Array)): tabren.StocChat & tabren.StocChat.$Shape;

        /**
         * Verifies a StocChat message.
         * @param message Plain object to verify
         * @returns `null` if valid, otherwise the reason why it is not
         */
        static verify(message: { [k: string]: any }): (string|null);

        /**
         * Creates a StocChat message from a plain object. Also converts values to their respective internal types.
         * @param object Plain object
         * @returns StocChat
         */
        static fromObject(object: { [k: string]: any }): tabren.StocChat;

        /**
         * Creates a plain object from a StocChat message. Also converts values to other types if specified.
         * @param message StocChat
         * @param [options] Conversion options
         * @returns Plain object
         */
        static toObject(message: tabren.StocChat, options?: $protobuf.IConversionOptions): { [k: string]: any };

        /**
         * Converts this StocChat to JSON.
         * @returns JSON object
         */
        toJSON(): { [k: string]: any };

        /**
         * Gets the type url for StocChat
         * @param [prefix] Custom type url prefix, defaults to `"type.googleapis.com"`
         * @returns The type url
         */
        static getTypeUrl(prefix?: string): string;
    }

    namespace StocChat {

        /** Properties of a StocChat. */
        interface $Properties {

            /** StocChat player */
            player?: (number|null);

            /** StocChat msg */
            msg?: (string|null);

            /** Unknown fields preserved while decoding when enabled */
            $unknowns?: Uint8Array[];
        }

        /** Shape of a StocChat. */
        type $Shape = tabren.StocChat.$Properties;
    }

    /**
     * Properties of a StocHsPlayerEnter.
     * @deprecated Use tabren.StocHsPlayerEnter.$Properties instead.
     */
    interface IStocHsPlayerEnter extends tabren.StocHsPlayerEnter.$Properties {
    }

    /** Represents a StocHsPlayerEnter. */
    class StocHsPlayerEnter {

        /**
         * Constructs a new StocHsPlayerEnter.
         * @param [properties] Properties to set
         */
        constructor(properties?: tabren.StocHsPlayerEnter.$Properties);

        /** Unknown fields preserved while decoding when enabled */
        $unknowns?: Uint8Array[];

        /** StocHsPlayerEnter name. */
        name: string;

        /** StocHsPlayerEnter pos. */
        pos: number;

        /**
         * Creates a new StocHsPlayerEnter instance using the specified properties.
         * @param [properties] Properties to set
         * @returns StocHsPlayerEnter instance
         */
        static create(properties: tabren.StocHsPlayerEnter.$Shape): tabren.StocHsPlayerEnter & tabren.StocHsPlayerEnter.$Shape;
        static create(properties?: tabren.StocHsPlayerEnter.$Properties): tabren.StocHsPlayerEnter;

        /**
         * Encodes the specified StocHsPlayerEnter message. Does not implicitly {@link tabren.StocHsPlayerEnter.verify|verify} messages.
         * @param message StocHsPlayerEnter message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encode(message: tabren.StocHsPlayerEnter.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Encodes the specified StocHsPlayerEnter message, length delimited. Does not implicitly {@link tabren.StocHsPlayerEnter.verify|verify} messages.
         * @param message StocHsPlayerEnter message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encodeDelimited(message: tabren.StocHsPlayerEnter.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Decodes a StocHsPlayerEnter message from the specified reader or buffer.
         * @param reader Reader or buffer to decode from
         * @param [length] Message length if known beforehand
         * @returns {tabren.StocHsPlayerEnter & tabren.StocHsPlayerEnter.$Shape} StocHsPlayerEnter
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decode(reader: ($protobuf.Reader|Uint8Array), length?: number): tabren.StocHsPlayerEnter & tabren.StocHsPlayerEnter.$Shape;

        /**
         * Decodes a StocHsPlayerEnter message from the specified reader or buffer, length delimited.
         * @param reader Reader or buffer to decode from
         * @returns {tabren.StocHsPlayerEnter & tabren.StocHsPlayerEnter.$Shape} StocHsPlayerEnter
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decodeDelimited(reader: ($protobuf.Reader|Uint8Array)): tabren.StocHsPlayerEnter & tabren.StocHsPlayerEnter.$Shape;

        /**
         * Verifies a StocHsPlayerEnter message.
         * @param message Plain object to verify
         * @returns `null` if valid, otherwise the reason why it is not
         */
        static verify(message: { [k: string]: any }): (string|null);

        /**
         * Creates a StocHsPlayerEnter message from a plain object. Also converts values to their respective internal types.
         * @param object Plain object
         * @returns StocHsPlayerEnter
         */
        static fromObject(object: { [k: string]: any }): tabren.StocHsPlayerEnter;

        /**
         * Creates a plain object from a StocHsPlayerEnter message. Also converts values to other types if specified.
         * @param message StocHsPlayerEnter
         * @param [options] Conversion options
         * @returns Plain object
         */
        static toObject(message: tabren.StocHsPlayerEnter, options?: $protobuf.IConversionOptions): { [k: string]: any };

        /**
         * Converts this StocHsPlayerEnter to JSON.
         * @returns JSON object
         */
        toJSON(): { [k: string]: any };

        /**
         * Gets the type url for StocHsPlayerEnter
         * @param [prefix] Custom type url prefix, defaults to `"type.googleapis.com"`
         * @returns The type url
         */
        static getTypeUrl(prefix?: string): string;
    }

    namespace StocHsPlayerEnter {

        /** Properties of a StocHsPlayerEnter. */
        interface $Properties {

            /** StocHsPlayerEnter name */
            name?: (string|null);

            /** StocHsPlayerEnter pos */
            pos?: (number|null);

            /** Unknown fields preserved while decoding when enabled */
            $unknowns?: Uint8Array[];
        }

        /** Shape of a StocHsPlayerEnter. */
        type $Shape = tabren.StocHsPlayerEnter.$Properties;
    }

    /**
     * Properties of a StocTypeChange.
     * @deprecated Use tabren.StocTypeChange.$Properties instead.
     */
    interface IStocTypeChange extends tabren.StocTypeChange.$Properties {
    }

    /** Represents a StocTypeChange. */
    class StocTypeChange {

        /**
         * Constructs a new StocTypeChange.
         * @param [properties] Properties to set
         */
        constructor(properties?: tabren.StocTypeChange.$Properties);

        /** Unknown fields preserved while decoding when enabled */
        $unknowns?: Uint8Array[];

        /** StocTypeChange type. */
        type: number;

        /**
         * Creates a new StocTypeChange instance using the specified properties.
         * @param [properties] Properties to set
         * @returns StocTypeChange instance
         */
        static create(properties: tabren.StocTypeChange.$Shape): tabren.StocTypeChange & tabren.StocTypeChange.$Shape;
        static create(properties?: tabren.StocTypeChange.$Properties): tabren.StocTypeChange;

        /**
         * Encodes the specified StocTypeChange message. Does not implicitly {@link tabren.StocTypeChange.verify|verify} messages.
         * @param message StocTypeChange message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encode(message: tabren.StocTypeChange.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Encodes the specified StocTypeChange message, length delimited. Does not implicitly {@link tabren.StocTypeChange.verify|verify} messages.
         * @param message StocTypeChange message or plain object to encode
         * @param [writer] Writer to encode to
         * @returns Writer
         */
        static encodeDelimited(message: tabren.StocTypeChange.$Properties, writer?: $protobuf.Writer): $protobuf.Writer;

        /**
         * Decodes a StocTypeChange message from the specified reader or buffer.
         * @param reader Reader or buffer to decode from
         * @param [length] Message length if known beforehand
         * @returns {tabren.StocTypeChange & tabren.StocTypeChange.$Shape} StocTypeChange
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decode(reader: ($protobuf.Reader|Uint8Array), length?: number): tabren.StocTypeChange & tabren.StocTypeChange.$Shape;

        /**
         * Decodes a StocTypeChange message from the specified reader or buffer, length delimited.
         * @param reader Reader or buffer to decode from
         * @returns {tabren.StocTypeChange & tabren.StocTypeChange.$Shape} StocTypeChange
         * @throws {Error} If the payload is not a reader or valid buffer
         * @throws {$protobuf.util.ProtocolError} If required fields are missing
         */
        static decodeDelimited(reader: ($protobuf.Reader|Uint8Array)): tabren.StocTypeChange & tabren.StocTypeChange.$Shape;

        /**
         * Verifies a StocTypeChange message.
         * @param message Plain object to verify
         * @returns `null` if valid, otherwise the reason why it is not
         */
        static verify(message: { [k: string]: any }): (string|null);

        /**
         * Creates a StocTypeChange message from a plain object. Also converts values to their respective internal types.
         * @param object Plain object
         * @returns StocTypeChange
         */
        static fromObject(object: { [k: string]: any }): tabren.StocTypeChange;

        /**
         * Creates a plain object from a StocTypeChange message. Also converts values to other types if specified.
         * @param message StocTypeChange
         * @param [options] Conversion options
         * @returns Plain object
         */
        static toObject(message: tabren.StocTypeChange, options?: $protobuf.IConversionOptions): { [k: string]: any };

        /**
         * Converts this StocTypeChange to JSON.
         * @returns JSON object
         */
        toJSON(): { [k: string]: any };

        /**
         * Gets the type url for StocTypeChange
         * @param [prefix] Custom type url prefix, defaults to `"type.googleapis.com"`
         * @returns The type url
         */
        static getTypeUrl(prefix?: string): string;
    }

    namespace StocTypeChange {

        /** Properties of a StocTypeChange. */
        interface $Properties {

            /** StocTypeChange type */
            type?: (number|null);

            /** Unknown fields preserved while decoding when enabled */
            $unknowns?: Uint8Array[];
        }

        /** Shape of a StocTypeChange. */
        type $Shape = tabren.StocTypeChange.$Properties;
    }
}
