#!/usr/bin/python3
# Writes the picture the model test shows a model to find out whether it can
# see images: a small grey-scale PNG with a two-digit number drawn in large
# block digits, black on white. Usage: probe_image.py NUMBER OUTPUT.png
#
# PNG layout written here (all lengths big-endian):
#   89 50 4E 47 0D 0A 1A 0A                      signature
#   [len][IHDR][width height 8 0 0 0 0][crc]     8-bit grey, no interlace
#   [len][IDAT][zlib(rows, each "\0" + pixels)][crc]
#   [len][IEND][crc]
import struct
import sys
import zlib

# 5 x 7 digits; "#" is ink.
DIGITS = {
    "0": [" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "],
    "1": ["  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    "2": [" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"],
    "3": ["#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "],
    "4": ["   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "],
    "5": ["#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "],
    "6": ["  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "],
    "7": ["#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "],
    "8": [" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "],
    "9": [" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "],
}
SCALE = 8    # pixels per font cell
MARGIN = 2   # cells of white around and between the digits


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main():
    number, output = sys.argv[1], sys.argv[2]
    if len(number) != 2 or not number.isdigit():
        sys.exit("probe_image.py: the number must have two digits")
    cells_wide = MARGIN * 3 + 5 * 2
    cells_high = MARGIN * 2 + 7
    ink = set()
    for index, digit in enumerate(number):
        left = MARGIN + index * (5 + MARGIN)
        for row, line in enumerate(DIGITS[digit]):
            for column, mark in enumerate(line):
                if mark == "#":
                    ink.add((left + column, MARGIN + row))
    width, height = cells_wide * SCALE, cells_high * SCALE
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            rows.append(0 if (x // SCALE, y // SCALE) in ink else 255)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(output, "wb") as f:
        f.write(png)


main()
