#!/usr/bin/env python3
"""Fails when a Windows program carries an application manifest (an RT_MANIFEST resource).

Without one, Windows reports version 6.2 to the program from Windows 8 on, and its controls keep
the classic look: the version classification and the window both count on that.
"""
import struct
import sys

RT_MANIFEST = 24
RESOURCE_DIRECTORY_INDEX = 2


def resource_types(image):
    if image[:2] != b"MZ":
        raise ValueError("not an MZ executable")
    (pe_offset,) = struct.unpack_from("<I", image, 0x3C)
    if image[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    coff = pe_offset + 4
    sections_count, = struct.unpack_from("<H", image, coff + 2)
    optional_size, = struct.unpack_from("<H", image, coff + 16)
    optional = coff + 20
    magic, = struct.unpack_from("<H", image, optional)
    directories = optional + (112 if magic == 0x20B else 96)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", image, directories + 8 * RESOURCE_DIRECTORY_INDEX)
    if rsrc_rva == 0 or rsrc_size == 0:
        return []
    section_table = optional + optional_size
    for i in range(sections_count):
        entry = section_table + 40 * i
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
            "<IIII", image, entry + 8)
        if virtual_address <= rsrc_rva < virtual_address + max(virtual_size, raw_size):
            root = raw_pointer + (rsrc_rva - virtual_address)
            break
    else:
        raise ValueError("resource directory outside every section")
    named, ids = struct.unpack_from("<HH", image, root + 12)
    types = []
    for i in range(named + ids):
        name, _ = struct.unpack_from("<II", image, root + 16 + 8 * i)
        # Named types have the high bit set; manifests are always typed by number.
        if not name & 0x80000000:
            types.append(name)
    return types


def main():
    if len(sys.argv) != 2:
        print("usage: check_no_manifest.py PROGRAM.exe", file=sys.stderr)
        return 2
    path = sys.argv[1]
    with open(path, "rb") as f:
        image = f.read()
    try:
        types = resource_types(image)
    except (ValueError, struct.error) as error:
        print(f"{path}: cannot read: {error}", file=sys.stderr)
        return 2
    if RT_MANIFEST in types:
        print(f"{path}: carries an application manifest", file=sys.stderr)
        return 1
    print(f"{path}: no application manifest (resource types: {sorted(types)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
