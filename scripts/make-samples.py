#!/usr/bin/env python3
"""Writes the sample HEX files in samples/ that a simulated target accepts.

Each image starts at 0x8000 with a jump, carries a descriptor block at
0x8004 and fills the rest of its range with a fixed pattern. Run from any
directory; the files are rewritten in place.
"""
import pathlib

SAMPLES = pathlib.Path(__file__).resolve().parent.parent / "samples"
RECORD_BYTES = 32

SIGNATURE_A = bytes([0x80, 0x18, 0x18, 0x80])
SIGNATURE_B = bytes([0x80, 0x19, 0x19, 0x80])


def descriptor(signature, items):
    block = bytearray(signature)
    for tag, text in items:
        block += bytes([tag]) + text.encode("ascii") + b"\0"
    block.append(0)  # no further item
    assert len(block) <= 124
    return bytes(block)


def image(first, last, block, vectors=False):
    """The bytes of first..last inclusive, keyed by address."""
    data = bytearray((address * 7 + (address >> 8)) & 0xFF for address in range(first, last + 1))
    data[0:4] = bytes([0x02, 0x80, 0x80, 0x00])  # jump over the descriptor
    data[4:4 + len(block)] = block
    if vectors:
        # Every vector 0xFFC0..0xFFFE points at the code after the descriptor.
        for address in range(0xFFC0, 0x10000, 2):
            data[address - first:address - first + 2] = bytes([0x80, 0x80])
    return bytes(data)


def record(address, record_type, payload):
    body = bytes([len(payload), address >> 8, address & 0xFF, record_type]) + payload
    checksum = (-sum(body)) & 0xFF
    return ":" + body.hex().upper() + "%02X" % checksum


def hex_text(first, data):
    lines = [record(first + offset, 0, data[offset:offset + RECORD_BYTES])
             for offset in range(0, len(data), RECORD_BYTES)]
    lines.append(record(0, 1, b""))
    return "\n".join(lines) + "\n"


def main():
    ext = descriptor(SIGNATURE_A, [(1, "QZ47-EXT"), (2, "1.00"), (3, "2024-05-01")])
    boot = descriptor(SIGNATURE_A, [(1, "QZ47-BL"), (2, "1.00"), (3, "2024-05-01"), (4, "10")])
    onboard = descriptor(SIGNATURE_B, [(1, "QZ47 On Board demo"), (2, "2.01")])
    samples = {
        "ext-demo.hex": (0x8000, image(0x8000, 0xFFFF, ext, vectors=True)),
        "bootloader-demo.hex": (0x8000, image(0x8000, 0xEFFF, boot)),
        "onboard-demo.hex": (0x8000, image(0x8000, 0xEFFF, onboard)),
    }
    SAMPLES.mkdir(exist_ok=True)
    for name, (first, data) in samples.items():
        (SAMPLES / name).write_text(hex_text(first, data), newline="\n")
        print(SAMPLES / name)


if __name__ == "__main__":
    main()
