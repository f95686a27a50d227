#!/usr/bin/python3
"""Writes the Auctionator.lua fixtures beside this script, as the game writes the file: realms
(or items) whose value is a string holding a CBOR document, byte for byte, with only NUL, line
feed, carriage return, quote and backslash escaped. Run it again after a change here; the
outputs are committed so the tests need nothing of Python.

    /usr/bin/python3 tests/game/data/make_auctionator.py   (needs python3-cbor2)
"""
import os

import cbor2

HERE = os.path.dirname(os.path.abspath(__file__))


def lua_string(data):
    """A Lua string literal of these bytes, escaped as the game escapes them."""
    if isinstance(data, str):
        data = data.encode()
    escapes = {0: b"\\000", 10: b"\\n", 13: b"\\r", 34: b'\\"', 92: b"\\\\"}
    out = bytearray(b'"')
    for byte in data:
        out += escapes.get(byte, bytes([byte]))
    return bytes(out + b'"')


def lua_value(value, indent):
    """The Lua text of a value as the game lays a table out (keys in brackets, one per line)."""
    if isinstance(value, bool):
        return b"true" if value else b"false"
    if isinstance(value, (int, float)):
        return repr(value).encode()
    if isinstance(value, (str, bytes)):
        return lua_string(value)
    if isinstance(value, Cbor):
        return lua_string(value.encoded)
    pad = b"\t" * (indent + 1)
    lines = [b"{"]
    for key, item in (value.items() if isinstance(value, dict) else enumerate(value, 1)):
        key_text = str(key).encode() if isinstance(key, int) else None
        key_text = b"[" + (key_text or lua_string(key)) + b"]"
        lines.append(pad + key_text + b" = " + lua_value(item, indent + 1) + b",")
    lines.append(b"\t" * indent + b"}")
    return b"\r\n".join(lines)


class Cbor:
    """A value that the file holds as a string of its CBOR bytes."""

    def __init__(self, value, canonical=False):
        self.encoded = value if isinstance(value, bytes) else cbor2.dumps(value, canonical=canonical)


def write(name, database):
    text = (b"\r\nAUCTIONATOR_CONFIG = {\r\n[\"price_history_days\"] = 21,\r\n}\r\n"
            b"AUCTIONATOR_PRICE_DATABASE = " + lua_value(database, 0) + b"\r\n"
            b"AUCTIONATOR_POSTING_HISTORY = {\r\n}\r\n")
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(text)
    return text


# One item as Auctionator keeps it: sale counts "a", low prices "l", day prices "h" and the
# current price "m". Day keys are byte strings, as the game writes the keys of Lua strings.
def item(h, m=None, a=None, l=None):
    value = {b"a": a or {}, b"l": l or [], b"h": h}
    if m is not None:
        value[b"m"] = m
    return value


MALGANIS = {
    b"55408": item({b"1779": 294666700, b"1780": 294000000}, 294666700, {b"1779": 1}),
    b"g:180155:271": item({b"1781": 5000}, 5200, {b"1781": 1}, {b"1781": 4900}),
    "text-key": {"h": {"1781": 70}, "m": 71},   # text-string keys, as older writers used
    b"old": item({b"1700": 9}, 8),              # outside the window: its "m" on the newest day
    b"\xc3\xa9\xff": item({b"1781": 3}),        # an item key that is not UTF-8 throughout
    b"version": 2,                               # no item
}
TICHONDRIUS = {
    b"10034": item({b"1776": 10, b"1774": 11}, 12),
    b"mixed": item({b"1781": -5, b"1780": 2.5, b"1779": 0}),
}

# Version 8: every realm a CBOR string; an empty realm is the empty array.
write("auctionator_v8.lua", {
    "__dbversion": 8,
    "Mal'Ganis": Cbor(MALGANIS),
    "Tichondrius": Cbor(TICHONDRIUS, canonical=True),  # 2.5 as a half float
    "Illidan": Cbor([]),
})
# The same data as Lua tables, as versions before 7 keep it.
write("auctionator_v8_tables.lua", {
    "__dbversion": 6,
    "Mal'Ganis": MALGANIS,
    "Tichondrius": TICHONDRIUS,
    "Illidan": {},
})

# Version 7: the current realm is still a table; the others are CBOR strings, also ones that
# hold no map.
write("auctionator_v7.lua", {
    "__dbversion": 7,
    "Current": {b"20": item({b"1781": 40}, 41), b"21": {b"m": 42}},
    "Mal'Ganis": Cbor({b"55408": item({b"1781": 50})}),
    "Silvermoon": Cbor([]),
    "Outland": Cbor(b"\x01\n"),
})

# The form between the two: the realm a table, each item a CBOR string of that item.
write("auctionator_items.lua", {
    "__dbversion": 7,
    "Mal'Ganis": {
        b"55408": Cbor(item({b"1780": 60, b"1781": 61}, 62)),
        b"table": item({b"1781": 63}),
        b"cut": Cbor(cbor2.dumps(item({b"1781": 64}))[:-3]),
        b"array": Cbor([1, 2]),
    },
})

# Every escape the game writes, beside raw bytes of 0x80 and above: the CBOR holds NUL, line
# feed, carriage return, quote and backslash inside a key and inside prices.
special = 0x0A0D225C  # the bytes 0A 0D 22 5C
escapes_text = write("auctionator_escapes.lua", {
    "Escapes": Cbor({
        b"nul\x00lf\ncr\rquote\"back\\": item({b"1781": special, b"1780": 0x5C000A0D}),
        "\u00e9t\u00e9": item({b"1781": 0x80FF00}),
    }),
})
for escape in (b"\\000", b"\\n", b"\\r", b'\\"', b"\\\\"):
    assert escape in escapes_text, escape
assert any(byte >= 0x80 for byte in escapes_text)
