"""The bytes of data/ as earlier releases leave them, planted into a folder this release wrote.

Two earlier releases matter. The release before flush stamps ("the older release") knows the
vector-store segment header and the index file at versions 2 and 8, stores a segment's synced
cursor (header bytes 24..31) at every flush without any header checksum, and saves the index
file without a stamp. The release after it ("the stamping release") kept those versions but
sealed the header with a checksum (bytes 60..63) and stamped the header (bytes 32..39) and the
index file (the 12 bytes "QSTP" + u64 at its end, written only when the stamp is not 0). The
release after them wrote segments of version 3, whose records name no write. This release
writes versions 4 and 9 (docs/vector_store_format.md, docs/index_file_format.md).
"""
import os
import struct

SEGMENT0 = os.path.join("data", "vstore_L0.quelm")
INDEX = os.path.join("data", "vector_index.bin")
STAMP_TAG = b"QSTP"


def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_TABLE = _crc_table()


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = _TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def header_checksum(head):
    """The segment header's checksum: CRC-32C of its 64 bytes with the cursor (16..23) and the
    checksum (60..63) taken as zero; 0 given as 1."""
    body = bytearray(head[:64])
    body[16:24] = bytes(8)
    body[60:64] = bytes(4)
    crc = crc32c(bytes(body))
    return crc or 1


def segments(folder):
    data = os.path.join(folder, "data")
    return sorted(os.path.join(data, n) for n in os.listdir(data) if n.startswith("vstore_L") and n.endswith(".quelm"))


def read_header(path):
    with open(path, "rb") as f:
        return bytearray(f.read(64))


def write_header(path, head):
    with open(path, "r+b") as f:
        f.write(bytes(head))


def header_fields(path):
    head = read_header(path)
    version, = struct.unpack_from("<H", head, 4)
    cursor, synced, stamp = struct.unpack_from("<QQQ", head, 16)
    checksum, = struct.unpack_from("<I", head, 60)
    return {"version": version, "cursor": cursor, "synced": synced, "stamp": stamp, "checksum": checksum,
            "sealed": checksum == header_checksum(head)}


def index_version(folder):
    with open(os.path.join(folder, INDEX), "rb") as f:
        return struct.unpack("<H", f.read(6)[4:6])[0]


NAMES_WRITE = 1 << 14  # a record's flag: bytes 32..39 name its write, its vector follows the header
# Bytes per element of a stored vector, by kind code (bits 10..13 of the flags), and extra bytes.
KIND_BYTES = {0: (4, 0), 1: (4, 0), 2: (8, 0), 3: (1, 0), 4: (1, 4)}


def records_without_names(path):
    """Every record of the segment at `path` as a release before named writes stores it: its
    vector's offset in bytes 32..39, flag bit 14 clear, the record checksum computed anew. Such
    a release names no write in the node's metadata either; this release reads a stored node
    that names a write none of its records names as such a node."""
    with open(path, "r+b") as f:
        head = f.read(64)
        cursor, = struct.unpack_from("<Q", head, 16)
        f.seek(0)
        data = bytearray(f.read(cursor))
        r = 64
        while r + 64 <= cursor:
            flags, = struct.unpack_from("<I", data, r + 56)
            length, = struct.unpack_from("<I", data, r + 52)
            per, extra = KIND_BYTES.get((flags >> 10) & 0xF, (1, 0))
            vector = length * per + extra if length else 0
            if flags & NAMES_WRITE:
                struct.pack_into("<Q", data, r + 32, r + 64)
                struct.pack_into("<I", data, r + 56, flags & ~NAMES_WRITE)
                checksum, = struct.unpack_from("<I", data, r + 48)
                if checksum:
                    body = bytearray(data[r:r + 64 + vector])
                    body[48:52] = bytes(4)
                    struct.pack_into("<I", data, r + 48, crc32c(bytes(body)) or 1)
                f.seek(r)
                f.write(data[r:r + 64])
            r += (64 + vector + 63) // 64 * 64


def as_unnamed_release(folder):
    """Every segment as the release before records named their writes leaves it: its records
    without names (records_without_names) and its header at version 3, sealed anew."""
    for path in segments(folder):
        records_without_names(path)
        head = read_header(path)
        assert header_fields(path)["sealed"] and head[4] in (3, 4), path
        head[4] = 3
        struct.pack_into("<I", head, 60, header_checksum(head))
        write_header(path, head)


def as_stamping_release(folder):
    """Every segment header at version 2, sealed anew, and the index file at version 8 (its stamp
    dropped when 0): the folder as the stamping release wrote it. A folder that release wrote
    is left as it is."""
    for path in segments(folder):
        records_without_names(path)
        head = read_header(path)
        assert header_fields(path)["sealed"] and head[4] in (2, 3, 4), path
        head[4] = 2
        struct.pack_into("<I", head, 60, header_checksum(head))
        write_header(path, head)
    path = os.path.join(folder, INDEX)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[4] == 8:
        return
    assert data[4] == 9 and data[-12:-8] == STAMP_TAG, "a file of this release ends with its stamp"
    data[4] = 8
    if struct.unpack("<Q", data[-8:])[0] == 0:
        del data[-12:]
    with open(path, "wb") as f:
        f.write(data)


def older_release_saves_index(folder):
    """The index file as the older release saves it: version 8, no stamp. That release writes its
    sum file anew (vector_index.bin.sum: XXH3-128 of the file), which this helper cannot; it
    removes it instead, as a folder saved before sums has none, so that the open loads the file
    (unchecked) rather than rebuild it."""
    sum_file = os.path.join(folder, INDEX + ".sum")
    if os.path.exists(sum_file):
        os.remove(sum_file)
    path = os.path.join(folder, INDEX)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    data[4:8] = struct.pack("<I", 8)
    if data[-12:-8] == STAMP_TAG:
        del data[-12:]
    with open(path, "wb") as f:
        f.write(data)


def older_release_stores_synced_cursor(folder, synced=None):
    """Segment 0's synced cursor stored as the older release's flush stores it: bytes 24..31
    alone, the checksum left as it was. `synced` defaults to the stored cursor."""
    path = os.path.join(folder, SEGMENT0)
    head = read_header(path)
    cursor, = struct.unpack_from("<Q", head, 16)
    struct.pack_into("<Q", head, 24, cursor if synced is None else synced)
    write_header(path, head)
