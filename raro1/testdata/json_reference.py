#!/usr/bin/env python3
"""Prints JSON documents with python3's verdict on each, as the independent reference of the JSON
push parser's test. A fixed seed makes valid documents (nesting to 30, escapes, non-ASCII text,
numbers of every shape) and character mutations of them; each is judged by
json.loads(text, parse_constant=<reject>, object_pairs_hook=<list of pairs>).

Record: <UTF-8 text as hex> <A accepted | R rejected | X excluded> <events of an accepted document>
Events: [ ] { } n t F, i<decimal> (i? outside int64), f<double bits as 16 hex digits>,
s<UTF-8 hex>, k<UTF-8 hex>.

Excluded, by rule, because the parser reads them differently on purpose: an empty or blank text, a
top-level scalar, a number ending in its point ("1.", "1.e5"), an exponent right after a lone 0,
and lone surrogate escapes.

Run: /usr/bin/python3 json_reference.py [count]
"""

import json
import random
import re
import struct
import sys

MAX_DEPTH = 30
WHITE = " \t\n\r"


class Pairs(list):
    """An object: the pairs in order, as object_pairs_hook=list keeps them."""


def reject_constant(name):
    raise ValueError("constant " + name)


def number_text(rng):
    shape = rng.randrange(12)
    digits = lambda lo, hi: str(rng.randint(1, 9)) + "".join(rng.choice("0123456789") for _ in range(rng.randint(lo, hi)))
    sign = "-" if rng.random() < 0.4 else ""
    if shape == 0:
        return sign + "0"
    if shape == 1:
        return sign + digits(0, 5)
    if shape == 2:
        return sign + digits(17, 40)  # beyond int64
    if shape == 3:
        return rng.choice(["9223372036854775807", "-9223372036854775808", "2147483648", "-2147483649"])
    if shape == 4:
        return sign + rng.choice(["0", digits(0, 4)]) + "." + "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 20)))
    if shape == 5:
        return sign + digits(0, 3) + rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 400))
    if shape == 6:
        return sign + "0." + "0" * rng.randint(0, 5) + digits(0, 3) + rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 330))
    if shape == 7:
        return rng.choice(["1e400", "-1e400", "4.9e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "0.1", "-0.0"])
    return sign + digits(0, 8)


def string_text(rng):
    out = []
    for _ in range(rng.randint(0, 14)):
        kind = rng.randrange(10)
        if kind == 0:
            out.append(rng.choice(['\\"', "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"]))
        elif kind == 1:
            code = rng.choice([rng.randint(0, 0x7F), rng.randint(0x80, 0x7FF), rng.randint(0x800, 0xD7FF), rng.randint(0xE000, 0xFFFF)])
            out.append(("\\u%04X" if rng.random() < 0.5 else "\\u%04x") % code)
        elif kind == 2:
            code = rng.randint(0x10000, 0x10FFFF) - 0x10000
            out.append("\\u%04x\\u%04X" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF)))
        elif kind == 3:
            out.append(rng.choice(["é", "ß", "中文", "😀", "\u00a0", "\u2028", "\x7f", "Ωμέγα"]))
        else:
            out.append("".join(rng.choice("abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789!#$%&'()*+,-./:;<=>?@[]^_`{|}~") for _ in range(rng.randint(1, 6))))
    return '"' + "".join(out) + '"'


def ws(rng):
    return "" if rng.random() < 0.6 else "".join(rng.choice(WHITE) for _ in range(rng.randint(1, 3)))


def value_text(rng, depth, deep):
    container = depth < MAX_DEPTH and (deep or rng.random() < 0.35 / (1 + depth * 0.3))
    if container:
        return container_text(rng, depth + 1, deep)
    kind = rng.randrange(6)
    if kind == 0:
        return rng.choice(["true", "false", "null"])
    if kind in (1, 2):
        return number_text(rng)
    return string_text(rng)


def container_text(rng, depth, deep):
    # A deep document keeps one chain of containers going down to the nesting limit.
    count = rng.randint(0, 4) if not deep else rng.randint(1, 3)
    chain = rng.randrange(count) if deep and depth < MAX_DEPTH and count else -1
    items = []
    is_object = rng.random() < 0.5
    for i in range(count):
        value = value_text(rng, depth, i == chain)
        items.append(ws(rng) + (string_text(rng) + ws(rng) + ":" + ws(rng) if is_object else "") + value + ws(rng))
    body = ",".join(items) if items else ws(rng)
    return ("{" if is_object else "[") + body + ("}" if is_object else "]")


MUTATION_CHARS = list('{}[]:,"\\/.+-0123456789eEtrufalsnxu ') + ["\t", "\n", "\r", "\x01", "\x1f", "\x7f", "é", "😀", "\x0b", "\ufeff"]


def mutate(rng, text):
    chars = list(text)
    for _ in range(rng.randint(1, 3)):
        op = rng.randrange(5)
        pos = rng.randrange(len(chars) + 1)
        if op == 0 and chars:
            del chars[min(pos, len(chars) - 1)]
        elif op == 1:
            chars.insert(pos, rng.choice(MUTATION_CHARS))
        elif op == 2 and chars:
            chars[min(pos, len(chars) - 1)] = rng.choice(MUTATION_CHARS)
        elif op == 3 and chars:
            p = min(pos, len(chars) - 1)
            chars.insert(p, chars[p])
        elif len(chars) > 1:
            p = min(pos, len(chars) - 2)
            chars[p], chars[p + 1] = chars[p + 1], chars[p]
    return "".join(chars)


def outside_strings(text):
    """The text with every string literal blanked out."""
    out = []
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
            out.append(" ")
        else:
            if c == '"':
                in_string = True
                out.append(" ")
            else:
                out.append(c)
    return "".join(out)


def has_excluded_number(text):
    for run in re.findall(r"[0-9.eE+\-]+", outside_strings(text)):
        if re.search(r"[0-9]\.(?![0-9])", run) or re.match(r"-?0[eE]", run):
            return True
    return False


def has_surrogate(value):
    if isinstance(value, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if isinstance(value, Pairs):
        return any(has_surrogate(k) or has_surrogate(v) for k, v in value)
    if isinstance(value, list):
        return any(has_surrogate(v) for v in value)
    return False


def events(value, out):
    if isinstance(value, Pairs):
        out.append("{")
        for key, item in value:
            out.append("k" + key.encode("utf-8").hex())
            events(item, out)
        out.append("}")
    elif isinstance(value, list):
        out.append("[")
        for item in value:
            events(item, out)
        out.append("]")
    elif value is None:
        out.append("n")
    elif value is True:
        out.append("t")
    elif value is False:
        out.append("F")
    elif isinstance(value, int):
        out.append("i%d" % value if -(1 << 63) <= value < (1 << 63) else "i?")
    elif isinstance(value, float):
        out.append("f%016x" % struct.unpack("<Q", struct.pack("<d", value))[0])
    else:
        out.append("s" + value.encode("utf-8").hex())


def judge(text):
    if not text.strip(WHITE) or has_excluded_number(text):
        return "X", []
    try:
        value = json.loads(text, parse_constant=reject_constant, object_pairs_hook=Pairs)
    except ValueError:
        return "R", []
    if not isinstance(value, list) or has_surrogate(value):
        return "X", []
    out = []
    events(value, out)
    return "A", out


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    rng = random.Random(671)
    documents = []
    for i in range(count):
        documents.append(ws(rng) + container_text(rng, 1, i % 10 == 0) + ws(rng))
    texts = list(documents)
    for doc in documents:
        texts.extend(mutate(rng, doc) for _ in range(3))
    # A few hand-picked texts at the edges of the grammar.
    texts += ["[1.]", "[1.e5]", "[0e5]", "[-0]", "[\"\\ud800\"]", "[\"\\udc00x\"]", "1", "", "  ", "[]x", "[NaN]", "[-Infinity]",
              "{\"a\":1,}", "[1,]", "[01]", "[+1]", "[\"\x7f\"]", "[\"\t\"]", "{\"\":0}", "[[[]]]"]
    lines = []
    for text in texts:
        verdict, out = judge(text)
        lines.append("%s %s %s" % (text.encode("utf-8").hex() or "-", verdict, " ".join(out)))
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
