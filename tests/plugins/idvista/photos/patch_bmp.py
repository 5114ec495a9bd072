"""Derives bitmap test files from ImageMagick's by changing header fields only.

colours0 IN OUT  sets the colours-used field to 0 (IN's colour table must be full)
used100 IN OUT   keeps the first 100 entries of a 256-entry colour table, count field 100
topdown IN OUT   negates the height and reverses the row order
info40 IN OUT    turns a 124-byte header with bit-field masks into a 40-byte header
                 followed by its three masks
"""
import struct
import sys


def fields(data):
    offset = struct.unpack_from("<I", data, 10)[0]
    size, width, height, planes, bits, compression, image = struct.unpack_from(
        "<IiiHHII", data, 14)
    return offset, size, width, height, bits, compression, image


def colours0(data):
    offset, size, width, height, bits, compression, image = fields(data)
    used = struct.unpack_from("<I", data, 14 + 32)[0]
    assert used == 1 << bits, "colour table not full"
    out = bytearray(data)
    struct.pack_into("<I", out, 14 + 32, 0)
    return bytes(out)


def used100(data):
    offset, size, width, height, bits, compression, image = fields(data)
    assert size == 40 and bits == 8 and offset == 14 + 40 + 1024
    header = bytearray(data[14:14 + 40])
    struct.pack_into("<I", header, 32, 100)
    table = data[14 + 40:14 + 40 + 400]
    pixels = data[offset:]
    new_offset = 14 + 40 + 400
    file_header = b"BM" + struct.pack("<IHHI", new_offset + len(pixels), 0, 0, new_offset)
    return file_header + bytes(header) + table + pixels


def topdown(data):
    offset, size, width, height, bits, compression, image = fields(data)
    assert height > 0
    row = (width * bits + 31) // 32 * 4
    rows = [data[offset + i * row: offset + (i + 1) * row] for i in range(height)]
    out = bytearray(data[:offset]) + b"".join(reversed(rows)) + data[offset + row * height:]
    struct.pack_into("<i", out, 14 + 8, -height)
    return bytes(out)


def info40(data):
    offset, size, width, height, bits, compression, image = fields(data)
    assert size == 124 and compression == 3
    header = bytearray(data[14:14 + 40])
    struct.pack_into("<I", header, 0, 40)
    masks = data[14 + 40:14 + 52]
    pixels = data[offset:]
    new_offset = 14 + 40 + 12
    file_header = b"BM" + struct.pack("<IHHI", new_offset + len(pixels), 0, 0, new_offset)
    return file_header + bytes(header) + masks + pixels


if __name__ == "__main__":
    action, source, target = sys.argv[1:4]
    with open(source, "rb") as f:
        data = f.read()
    with open(target, "wb") as f:
        f.write(globals()[action](data))
