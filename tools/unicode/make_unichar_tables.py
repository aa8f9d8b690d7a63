#!/usr/bin/env python3
"""Builds the kernel's prebuilt Unicode character tables from UnicodeData.txt.

Reads the character database the way the kernel's own loader does (one level of decomposition, tags dropped,
range lines not expanded, nothing above U+FFFF), derives the HFS decomposition list (Hangul syllables plus the
full canonical decompositions HFS Plus uses) and writes all tables in the loader's source text form, so that
the loader's printed text and this output after its three comment lines agree byte for byte.

Usage: make_unichar_tables.py UNICODEDATA_TXT OUTPUT_INC
"""

import sys

REGENERATE = ("python3 tools/unicode/make_unichar_tables.py data/unicode/8.0.0/UnicodeData.txt "
              "frameworks/kernel.framework/source/implementation/unichar_tables_pb.inc")

CHARACTER_TYPES = ["UNKNOWN", "LU", "LL", "LT", "LM", "LO", "MN", "MC", "ME", "ND", "NL", "NO", "PC", "PD", "PS",
                   "PE", "PI", "PF", "PO", "SM", "SC", "SK", "SO", "ZS", "ZL", "ZP", "CC", "CF", "CS", "CO", "CN"]
BIDI_TYPES = ["UNKNOWN", "AL", "AN", "B", "BN", "CS", "EN", "ES", "ET", "FSI", "L", "LRE", "LRI", "LRO", "NSM",
              "ON", "PDF", "PDI", "R", "RLE", "RLI", "RLO", "S", "WS", "WW"]
assert len(CHARACTER_TYPES) == 31 and len(BIDI_TYPES) == 25
TYPE_CODES = {name.capitalize(): value for value, name in enumerate(CHARACTER_TYPES) if value != 0}
BIDI_CODES = {name: value for value, name in enumerate(BIDI_TYPES) if value != 0}

COUNT = 0x10000
HEX = "0123456789ABCDEF"

# Letters whose canonical decompositions HFS Plus does not apply.
HFS_EXCLUDED = {0x1B06, 0x1B08, 0x1B0A, 0x1B0C, 0x1B0E, 0x1B12, 0x1B3B, 0x1B3D, 0x1B40, 0x1B41, 0x1B43}


class ParseError(Exception):
    pass


def parse_hex(field):
    """Capital hexadecimal as the loader reads it: (value of the digits before the first other byte, whether
    the whole field was digits)."""
    value = 0
    for ch in field:
        digit = HEX.find(ch)
        if digit < 0:
            return value, False
        value = value * 16 + digit
    return value, True


def parse_decomposition(field):
    """Numbers of the mapping with the tag skipped; a number ended by a separator or tag is kept when not 0,
    the last one when in 1..0xFFFF."""
    values = []
    value = 0
    in_tag = False
    for ch in field:
        if in_tag:
            if ch == ">":
                in_tag = False
            continue
        digit = HEX.find(ch)
        if digit >= 0:
            value = value * 16 + digit
            continue
        if value != 0:
            values.append(value)
        value = 0
        if ch == "<":
            in_tag = True
    if 1 <= value <= 0xFFFF:
        values.append(value)
    return values


def load(path):
    lower = list(range(COUNT))
    upper = list(range(COUNT))
    title = list(range(COUNT))
    ctype = [0] * COUNT
    bidi = [0] * COUNT
    decomposition = [[] for _ in range(COUNT)]
    canonical = {}  # every code point (any plane) -> canonical mapping, for the HFS list
    with open(path, "rb") as source:
        raw = source.read()
    line = []
    lines = []
    for byte in raw:
        if 0x20 <= byte <= 0x7F:
            line.append(chr(byte))
        else:
            if line:
                lines.append("".join(line))
            line = []
    if line:
        lines.append("".join(line))
    for text in lines:
        fields = text.split(";")
        fields += [""] * (15 - len(fields))
        code, whole = parse_hex(fields[0])
        if not whole:
            # A code point read only in part would store the line under a wrong character.
            print("Stop: bad code point field %r" % fields[0], file=sys.stderr)
            continue
        mapping = fields[5]
        if mapping and not mapping.startswith("<"):
            canonical[code] = [int(x, 16) for x in mapping.split()]
        if code > 0xFFFF:
            continue
        ctype[code] = TYPE_CODES.get(fields[2], 0)
        bidi[code] = BIDI_CODES.get(fields[4], 0)
        decomposition[code] = parse_decomposition(mapping)
        for table, field in ((upper, fields[12]), (lower, fields[13]), (title, fields[14])):
            value, whole = parse_hex(field)
            if not whole:
                print("Stop: bad mapping field %r" % field, file=sys.stderr)
            if 0 < value <= 0xFFFF:
                table[code] = value
    return lower, upper, title, ctype, bidi, decomposition, canonical


def full_canonical(code, canonical, depth=0):
    if depth > 32 or code not in canonical:
        return [code]
    result = []
    for element in canonical[code]:
        result.extend(full_canonical(element, canonical, depth + 1))
    return result


def hfs_list(canonical):
    records = []
    for code in range(COUNT):
        if 0xAC00 <= code <= 0xD7A3:
            index = code - 0xAC00
            elements = [0x1100 + index // 588, 0x1161 + (index % 588) // 28]
            if index % 28:
                elements.append(0x11A7 + index % 28)
        elif code in canonical and not (0x2000 <= code <= 0x2FFF or 0xF900 <= code <= 0xFAFF
                                        or code in HFS_EXCLUDED):
            elements = full_canonical(code, canonical)
        else:
            continue
        if len(elements) > 4 or any(e > 0xFFFF for e in elements):
            raise ParseError("HFS record of U+%04X does not fit: %s" % (code, elements))
        records.append((code, elements))
    return records


def write_numbers(out, values, last_comma):
    for start in range(0, len(values), 16):
        chunk = ", ".join(str(v) for v in values[start:start + 16])
        end = "," if (last_comma or start + 16 < len(values)) else ""
        out.append("\t" + chunk + end)


def write_case(out, table, name):
    element = "UInt32" if max(table) > 0xFFFF else "UInt16"
    out.append("")
    out.append("static const %s %sPB[%d] =" % (element, name, len(table)))
    out.append("{")
    write_numbers(out, table, False)
    out.append("};")


def write_types(out, table, enum, names, name):
    out.append("")
    out.append("static const %s %sPB[%d] =" % (enum, name, len(table)))
    out.append("{")
    for start in range(0, len(table), 16):
        out.append("\t" + ", ".join("%s::%s" % (enum, names[v]) for v in table[start:start + 16]) + ",")
    out.append("};")


def write_decomposition(out, entries, name):
    data = [0]
    index = []
    for elements in entries:
        if not elements:
            index.append(0)
            continue
        position = len(data)
        data.append(len(elements))
        for element in elements:
            if element > 0xFFFF:
                raise ParseError("Must use UInt32 for the decomposition data")
            data.append(element)
        if position >= 0x10000:
            raise ParseError("Must use UInt32 for the index")
        index.append(position)
    out.append("")
    out.append("static const UInt16 %sIndexPB[%d] =" % (name, len(index)))
    out.append("{")
    write_numbers(out, index, False)
    out.append("};")
    while len(data) % 16:
        data.append(0)
    out.append("")
    out.append("static const UInt16 %sDataPB[%d] =" % (name, len(data)))
    out.append("{")
    write_numbers(out, data, False)
    out.append("};")
    return len(data), sum(1 for e in entries if e)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        lower, upper, title, ctype, bidi, decomposition, canonical = load(argv[1])
        hfs = [[] for _ in range(COUNT)]
        records = hfs_list(canonical)
        for code, elements in records:
            hfs[code] = elements
        out = []
        write_case(out, lower, "g_unicodeLowerCase")
        write_case(out, upper, "g_unicodeUpperCase")
        write_case(out, title, "g_unicodeTitleCase")
        write_types(out, ctype, "CHARACTERTYPE", CHARACTER_TYPES, "g_unicodeCharacterType")
        write_types(out, bidi, "CHARACTERBIDITYPE", BIDI_TYPES, "g_unicodeBidiType")
        figures = [write_decomposition(out, decomposition, "g_unicodeDecomposition"),
                   write_decomposition(out, hfs, "g_unicodeHfsDecomposition")]
    except (OSError, ParseError) as error:
        print("error: %s" % error, file=sys.stderr)
        return 1
    header = ["// Prebuilt Unicode 8.0.0 character tables, generated; do not edit.",
              "// Regenerate from the repository root with:",
              "//   " + REGENERATE]
    with open(argv[2], "w", encoding="ascii", newline="\n") as target:
        target.write("\n".join(header + out) + "\n")
    print("decomposition: %d entries, data %d; hfs: %d records (U+%04X..U+%04X), data %d" % (
        figures[0][1], figures[0][0], len(records), records[0][0], records[-1][0], figures[1][0]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
