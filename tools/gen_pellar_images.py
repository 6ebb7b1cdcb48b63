#!/usr/bin/env python3
"""Makes the placeholder data the pellar32 driver carries.

The units' real gate-array templates, Spartan images, default calibration
memories and adapter firmware are not part of this tree. In their place:

- pellar_gate_arrays.bin: the eight generation-0 configuration tables
  (variants 3-5 without and with double rate, 8, 9, 10, 11, variants 6, 7
  and 12 for timebases above 4 and for the others), after a header of
  eight u32 byte offsets. Each table is 16-bit little-endian words: the
  option count, the word offset of each option's value array, the
  1854-byte stream (the marker, the table's number, a counting pattern),
  then per option a value array of 72 entries, each the word offset of a
  patch list: 16 patch words that write the value's 16 bits into the two
  bytes 100 + 2 x option, 101 + 2 x option of the stream.
- pellar_spartan.bin, pellar_spartan_double.bin: 11968 bytes each (the
  marker, 0 or 1, a counting pattern).
- pellar_nvr.bin: the default calibration memory of variants 0 to 13,
  128 bytes each (layout 3, zero checksum, offsets 2048, unity gains,
  the memory size and fastest interval of the variant).
- pellar_adapter_g0.bin, pellar_adapter_g1.bin: the adapter's firmware
  as 22-byte records (length, 0, load address little-endian, 0, 16 data
  bytes, 0), 384 and 451 data records of 4833 and 5801 bytes and an end
  record of length 0; the data start with the marker and the release
  (0x1008, 0x1009) as u16 little-endian at address 0.

The device models check the marker. Run once; the output is kept in
drivers/firmware.
"""
import os
import struct
import sys

MARKER = b"TARVEL-PLACEHOLDER-FW"
STREAM = 1854
SPARTAN = 11968
VALUES = 72
OPTIONS = [4, 4, 5, 5, 4, 5, 4, 4]  # by table


def pattern(head, n):
    out = bytearray(head)
    i = 0
    while len(out) < n:
        out.append((i * 37 + 11) & 0xFF)
        i += 1
    return bytes(out[:n])


def gate_array_table(number, options):
    stream = pattern(MARKER + bytes([number]), STREAM)
    words = [options] + [0] * options
    words += list(struct.unpack("<%dH" % (STREAM // 2), stream))
    arrays_at = len(words)
    for k in range(options):
        words[1 + k] = len(words)
        words += [0] * VALUES
    for k in range(options):
        for v in range(VALUES):
            words[words[1 + k] + v] = len(words)
            words.append(16)
            for bit in range(16):
                byte = 100 + 2 * k + (bit >> 3)
                value = (v >> (15 - bit)) & 1
                words.append((byte << 4) | ((7 - (bit & 7)) << 1) | value)
    assert arrays_at > 0
    return struct.pack("<%dH" % len(words), *words)


def nvr(variant):
    memory = {3: 8, 4: 8, 5: 8, 13: 128}.get(variant, 8 if variant < 3 else 32)
    fastest = {5: 20, 6: 10, 7: 10, 8: 20, 9: 1000, 10: 50, 11: 20, 12: 10, 13: 10}.get(variant, 100)
    b = bytearray(128)
    b[2:4] = b"PL"
    b[4] = 3
    b[5] = 1 if variant == 13 else 0
    b[7:12] = b"00000"
    for r in range(11):
        struct.pack_into("<h", b, 12 + 2 * r, 2048)
        struct.pack_into("<h", b, 34 + 2 * r, 2048)
        struct.pack_into("<h", b, 56 + 2 * r, 16384)
        struct.pack_into("<h", b, 78 + 2 * r, 16384)
    struct.pack_into("<H", b, 100, memory)
    b[102:110] = b"01/01/00"[:8]
    b[109] = 0
    b[110] = 1 if variant >= 5 else 0
    struct.pack_into("<H", b, 114, fastest)
    b[116] = 3
    return bytes(b)


def adapter_firmware(records, data_bytes, release):
    data = pattern(MARKER + struct.pack("<H", release), data_bytes)
    longer = data_bytes - 12 * records
    out = bytearray()
    at = 0
    for i in range(records):
        n = 13 if i < longer else 12
        chunk = data[at:at + n]
        out += bytes([n, 0]) + struct.pack("<H", at) + b"\0" + chunk + bytes(16 - n) + b"\0"
        at += n
    assert at == data_bytes
    out += bytes(22)
    return bytes(out)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "drivers", "firmware")
    tables = [gate_array_table(i, n) for i, n in enumerate(OPTIONS)]
    header = bytearray()
    at = 4 * len(tables)
    for t in tables:
        header += struct.pack("<I", at)
        at += len(t)
    files = {
        "pellar_gate_arrays.bin": bytes(header) + b"".join(tables),
        "pellar_spartan.bin": pattern(MARKER + b"\0", SPARTAN),
        "pellar_spartan_double.bin": pattern(MARKER + b"\1", SPARTAN),
        "pellar_nvr.bin": b"".join(nvr(v) for v in range(14)),
        "pellar_adapter_g0.bin": adapter_firmware(384, 4833, 0x1008),
        "pellar_adapter_g1.bin": adapter_firmware(451, 5801, 0x1009),
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
