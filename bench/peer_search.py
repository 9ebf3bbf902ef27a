#!/usr/bin/env python3
"""A peer of the search in plain Python, for scale: reads the user file in
blocks of 16 records of 733 bytes, applies the same name and ZIP tests and
writes the survivors of each block.

    peer_search.py USERS OUT [--name TEXT]... [--zip-include LINE]... [--zip-exclude LINE]...
"""
import sys

RECORD = 733
BLOCK = 16 * RECORD
NAME_AT, NAME_SIZE = 4, 25  # length byte, then up to 25 characters
ZIP_AT, ZIP_SIZE = 350, 10


def text(record, at, size):
    return record[at + 1:at + 1 + min(record[at], size)]


def main(argv):
    users, out = argv[1], argv[2]
    names, lines, mode = [], [], None
    i = 3
    while i < len(argv):
        option, value = argv[i], argv[i + 1].encode("latin-1")
        if option == "--name":
            names.append(value)
        else:
            mode = option
            lines.append(value)
        i += 2
    zips = b"".join(line + b" " for line in lines)
    with open(users, "rb") as src, open(out, "wb") as dst:
        while True:
            block = src.read(BLOCK)
            if not block:
                break
            kept = []
            for at in range(0, len(block) - RECORD + 1, RECORD):
                record = block[at:at + RECORD]
                name = text(record, NAME_AT, NAME_SIZE)
                if any(n in name for n in names):
                    continue
                zip_code = text(record, ZIP_AT, ZIP_SIZE)
                if mode == "--zip-include" and (not zip_code or zip_code not in zips):
                    continue
                if mode == "--zip-exclude" and zip_code and zip_code in zips:
                    continue
                kept.append(record)
            dst.write(b"".join(kept))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
