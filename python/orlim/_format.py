"""The file format of `orlim.Index`: written and read here, checked natively before use.

Layout (every integer little-endian)::

    0   magic b"ORLIMIDX"
    8   u32 format version
    12  u32 byte-order mark 0x0A0B0C0D
    16  u64 length of the JSON header
    24  u32 CRC-32 of the JSON header
    28  u32 CRC-32 of bytes 0-27
    32  zeros up to 64
    64  JSON header: library version, n, dim, metric, build parameters, entry point, edge count
        and the sections (name, offset, byte count, CRC-32 of each block of BLOCK bytes);
        version 2 adds ip_radius for an inner-product index, whose rows are stored with one
        more coordinate (see orlim.Index); "dtype" names what the search traversal reads
        ("sq8", "float16" or "float32"; absent: the default), derived from the values at
        load, so that it needs no section and readers that do not know it ignore it;
        "rows": "queries" says that the edges were chosen for queries when the index was built,
        so that a loaded index searches them as they are (absent: it may choose rows again)
        zeros up to the first section
        values     n x dim float32, the stored rows (normalized for cosine)
        offsets    n + 1 uint64, row v's edges are neighbors[offsets[v]:offsets[v + 1]]
        neighbors  uint32 edge ids
        labels     n int64, the points' labels (version 2, when the index has labels)
        removed    n uint8, 1 for a removed point (version 2, when points were removed)

Version 1 files hold the first three sections only; an index without labels or removed points
is still written as version 1, so that earlier releases read it.

Each section starts at a multiple of 64 bytes, so that it can be used in place from a memory
mapping; the bytes between sections are zeros and the file ends where the last section ends.
Every byte is therefore covered by a CRC-32 (zlib's) or an exact check. The blocks of a
section are checked in parallel: zlib releases the interpreter lock while it sums.
"""

from __future__ import annotations

import errno
import io
import json
import mmap as _mmap
import os
import secrets
import stat
import struct
import zlib
from concurrent.futures import ThreadPoolExecutor
from typing import Any, BinaryIO, Dict, List, Optional, Tuple

import numpy as np

DTYPES = ("float32", "float16", "sq8")
MAGIC = b"ORLIMIDX"
VERSION = 2
BYTE_ORDER_MARK = 0x0A0B0C0D
PREAMBLE = 64
ALIGN = 64
BLOCK = 1 << 24
MAX_HEADER = 1 << 20

_PREAMBLE = struct.Struct("<8sIIQII")
_SECTIONS = (("values", "<f4"), ("offsets", "<u8"), ("neighbors", "<u4"))
# Optional sections of version 2, in this order after the others.
_EXTRA_SECTIONS = (("labels", "<i8"), ("removed", "|u1"))


def _aligned(offset: int) -> int:
    return (offset + ALIGN - 1) // ALIGN * ALIGN


def _bytes_of(array: np.ndarray) -> memoryview:
    return memoryview(np.ascontiguousarray(array)).cast("B")


def _write(index: Any, out: BinaryIO) -> None:
    from . import __version__

    values, offsets, neighbors, entry = index._arrays()
    extra = index._extra_sections()
    fields = index._header_fields()
    layout = list(_SECTIONS) + [(name, dtype) for name, dtype in _EXTRA_SECTIONS
                                if name in extra]
    parts = [_bytes_of(values), _bytes_of(offsets), _bytes_of(neighbors)]
    parts += [_bytes_of(extra[name]) for name, _ in layout[len(_SECTIONS):]]
    crcs = [_block_crcs_sized(data, BLOCK) for data in parts]
    # The sections start after the header, whose text lists where they start: grow the room
    # reserved for the header until the text fits in it.
    room = _aligned(PREAMBLE + 1024)
    while True:
        position, sections = room, []
        for (name, dtype), data, crc in zip(layout, parts, crcs):
            sections.append({"name": name, "dtype": dtype, "offset": position,
                             "nbytes": len(data), "block": BLOCK, "crc32": crc})
            position = _aligned(position + len(data))
        header = {
            "library_version": __version__,
            "n": int(values.shape[0]),
            "dim": int(values.shape[1]),
            "metric": index._stored_metric,
            "params": index.params,
            "entry": int(entry),
            "edges": int(neighbors.shape[0]),
            "sections": sections,
            "dtype": index._dtype_field,
            **({"rows": index._rows_field} if index._rows_field else {}),
            **fields,
        }
        text = json.dumps(header, sort_keys=True).encode()
        if PREAMBLE + len(text) <= room:
            break
        room = _aligned(PREAMBLE + len(text))
    version = VERSION if extra or fields else 1
    head = _PREAMBLE.pack(MAGIC, version, BYTE_ORDER_MARK, len(text), zlib.crc32(text), 0)
    head = head[:28] + struct.pack("<I", zlib.crc32(head[:28]))
    out.write(head + bytes(PREAMBLE - len(head)))
    out.write(text)
    written = PREAMBLE + len(text)
    for section, data in zip(sections, parts):
        out.write(bytes(section["offset"] - written))
        out.write(data)
        written = section["offset"] + len(data)


def _kept_mode(path: str) -> Optional[int]:
    """The permission bits of the regular file at `path`, which a save keeps; None when there is
    no file. Anything else there (a directory, a FIFO, a device) is refused: replacing it by a
    regular file would silently take its place."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISREG(info.st_mode):
        return stat.S_IMODE(info.st_mode)
    if stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(errno.EISDIR, "Is a directory", path)
    raise OSError(errno.EINVAL, "Not a regular file; an index is saved only over a regular file",
                  path)


def _temporary_file(directory: str) -> Tuple[int, str]:
    """A new file in `directory` under a short random name, created with mode 0666 so that the
    umask (and the directory's default ACL) decide its permissions as for any new file."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(100):
        # Short whatever the target's name: that one may already be as long as a name can be.
        tmp = os.path.join(directory, f".orlim-{secrets.token_hex(8)}.tmp")
        try:
            return os.open(tmp, flags, 0o666), tmp
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "No free temporary file name", directory)


def save(index: Any, path: Any) -> None:
    """Writes `index` to `path` through a temporary file in the same directory, renamed into
    place once complete and flushed to disk; or to a binary file object, from its position. A
    file already at `path` keeps its permissions; a new one gets those of any new file (the
    umask decides)."""
    if hasattr(path, "write"):
        _write(index, path)
        return
    path = os.fspath(path)
    directory = os.path.dirname(os.path.abspath(path))
    mode = _kept_mode(path)
    fd, tmp = _temporary_file(directory)
    try:
        with os.fdopen(fd, "wb") as f:
            if mode is not None:
                os.fchmod(f.fileno(), mode)
            _write(index, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    try:  # make the rename itself durable
        dir_fd = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(dir_fd)
    except OSError:
        pass
    finally:
        os.close(dir_fd)


def dumps(index: Any) -> bytes:
    """The file's bytes, for pickling."""
    out = io.BytesIO()
    _write(index, out)
    return out.getvalue()


class _Reader:
    """Checks a whole file image (a bytes-like object or a mapping) before anything of it is
    used; every fault raises ValueError naming it."""

    def __init__(self, data: Any, verify: bool, source: str) -> None:
        self.view = memoryview(data).cast("B")
        self.size = len(self.view)
        self.verify = verify
        self.source = source

    def fail(self, what: str) -> ValueError:
        return ValueError(f"{self.source}: {what}")

    def zeros(self, start: int, stop: int, what: str) -> None:
        if any(self.view[start:stop]):
            raise self.fail(f"nonzero bytes in the padding {what}")

    def header(self) -> Dict[str, Any]:
        if self.size < PREAMBLE:
            raise self.fail(f"truncated: {self.size} bytes, the preamble alone is {PREAMBLE}")
        magic, version, bom, length, text_crc, head_crc = _PREAMBLE.unpack_from(self.view)
        if magic != MAGIC:
            raise self.fail("not an orlim index (wrong magic)")
        if bom != BYTE_ORDER_MARK:
            raise self.fail("byte-order mark does not match (file from another byte order?)")
        if version > VERSION:
            raise self.fail(f"format version {version} is newer than this library reads "
                            f"({VERSION}); upgrade orlim")
        if version < 1:
            raise self.fail(f"invalid format version {version}")
        if zlib.crc32(self.view[:28]) != head_crc:
            raise self.fail("checksum mismatch in the preamble")
        self.zeros(32, PREAMBLE, "after the preamble")
        self.version = version
        if length > MAX_HEADER or PREAMBLE + length > self.size:
            raise self.fail(f"truncated or damaged: header of {length} bytes does not fit "
                            f"the file's {self.size}")
        text = self.view[PREAMBLE : PREAMBLE + length]
        if zlib.crc32(text) != text_crc:
            raise self.fail("checksum mismatch in the header")
        try:
            header = json.loads(bytes(text))
        except (ValueError, RecursionError) as error:
            raise self.fail(f"header is not valid JSON ({error})") from None
        self.header_end = PREAMBLE + length
        return self.check_header(header)

    def check_header(self, header: Any) -> Dict[str, Any]:
        if not isinstance(header, dict):
            raise self.fail("header is not a JSON object")
        for key, kind in (("n", int), ("dim", int), ("entry", int), ("edges", int),
                          ("metric", str), ("params", dict), ("sections", list),
                          ("library_version", str)):
            value = header.get(key)
            if not isinstance(value, kind) or isinstance(value, bool):
                raise self.fail(f"header field {key!r} is missing or not a {kind.__name__}")
            if kind is int and value < 0:
                raise self.fail(f"header field {key!r} is negative")
        dtype = header.get("dtype")
        if dtype is not None and dtype not in DTYPES:
            raise self.fail(f"header field 'dtype' is not one of {', '.join(DTYPES)}: "
                            f"{dtype!r}")
        radius = header.get("ip_radius")
        if radius is not None:
            if self.version < 2 or not isinstance(radius, (int, float)) or isinstance(
                    radius, bool) or not (0 <= radius < 1.8e19) or radius != radius:
                raise self.fail(f"header field 'ip_radius' is not a valid radius: {radius!r}")
            if header["metric"] != "euclidean" or header["dim"] < 2:
                raise self.fail("an inner-product index must be stored as Euclidean with an "
                                "extra coordinate")
        return header

    def sections(self, header: Dict[str, Any]) -> List[np.ndarray]:
        n, dim, edges = header["n"], header["dim"], header["edges"]
        expected = {"values": n * dim * 4, "offsets": (n + 1) * 8, "neighbors": edges * 4,
                    "labels": n * 8, "removed": n}
        listed = header["sections"]
        names = [s.get("name") if isinstance(s, dict) else None for s in listed]
        layout = list(_SECTIONS)
        if self.version >= 2:
            layout += [(name, dtype) for name, dtype in _EXTRA_SECTIONS if name in names]
        if names != [name for name, _ in layout]:
            raise self.fail("sections are not values, offsets, neighbors"
                            + (" and optionally labels, removed" if self.version >= 2 else ""))
        arrays = []
        position = self.header_end
        for (name, dtype), section in zip(layout, listed):
            offset, nbytes = section.get("offset"), section.get("nbytes")
            block, crcs = section.get("block"), section.get("crc32")
            if not all(isinstance(v, int) and not isinstance(v, bool)
                       for v in (offset, nbytes, block)):
                raise self.fail(f"section {name}: offset, size or block is not an integer")
            if section.get("dtype") != dtype:
                raise self.fail(f"section {name}: element type {section.get('dtype')!r}, "
                                f"expected {dtype!r}")
            if offset < position:
                raise self.fail(f"section {name} starts at {offset}, before the end of what "
                                f"precedes it ({position}): offsets must increase")
            if offset % ALIGN:
                raise self.fail(f"section {name} at {offset} is not aligned to {ALIGN} bytes")
            if nbytes != expected[name]:
                raise self.fail(f"section {name} holds {nbytes} bytes, the header's sizes "
                                f"need {expected[name]}")
            if offset + nbytes > self.size:
                raise self.fail(f"truncated: section {name} ends at {offset + nbytes}, the "
                                f"file at {self.size}")
            self.zeros(position, offset, f"before section {name}")
            if block < 1:
                raise self.fail(f"section {name}: block size {block}")
            count = -(-nbytes // block)
            if (not isinstance(crcs, list) or len(crcs) != count
                    or not all(isinstance(c, int) for c in crcs)):
                raise self.fail(f"section {name}: expected {count} block checksums")
            data = self.view[offset : offset + nbytes]
            if self.verify:
                got = _block_crcs_sized(data, block)
                for i, (want, have) in enumerate(zip(crcs, got)):
                    if want != have:
                        raise self.fail(f"checksum mismatch in section {name}, block {i} "
                                        f"(bytes {offset + i * block} onward)")
            arrays.append(np.frombuffer(data, dtype=np.dtype(dtype)))
            position = offset + nbytes
        if position != self.size:
            raise self.fail(f"size mismatch: the sections end at {position}, the file at "
                            f"{self.size}")
        arrays[0] = arrays[0].reshape(n, dim)
        return arrays


def _block_crcs_sized(data: memoryview, block: int) -> List[int]:
    starts = range(0, len(data), block)
    if len(starts) <= 1:
        return [zlib.crc32(data)] if len(data) else []
    with ThreadPoolExecutor(max_workers=min(len(starts), os.cpu_count() or 1)) as pool:
        return list(pool.map(lambda s: zlib.crc32(data[s : s + block]), starts))


def _restore(cls: Any, data: Any, verify: bool, source: str) -> Any:
    from ._index import Index as NativeIndex

    reader = _Reader(data, verify, source)
    header = reader.header()
    arrays = reader.sections(header)
    for array in arrays:
        array.flags.writeable = False
    values, offsets, neighbors = arrays[:3]
    extra = dict(zip([s["name"] for s in header["sections"][3:]], arrays[3:]))
    labels, removed = extra.get("labels"), extra.get("removed")
    if labels is not None and len(np.unique(labels)) != len(labels):
        raise ValueError(f"{source}: the labels repeat")
    if removed is not None:
        if (removed > 1).any():
            raise ValueError(f"{source}: removal marks other than 0 and 1")
        removed = removed.view(np.bool_)
    mapped = isinstance(data, _mmap.mmap)
    query_rows = header.get("rows") == "queries"
    pack = query_rows and not mapped
    if pack:
        # A copy in memory keeps rows that serve queries packed, as a built index does, and
        # the file's buffer goes: the values, labels and marks are copied out of it.
        values, labels, removed = (None if a is None else _read_only(np.array(a))
                                   for a in (values, labels, removed))
    try:
        native = NativeIndex._from_arrays(values, offsets, neighbors, header["entry"],
                                          header["metric"], header["params"],
                                          None if pack else data, header.get("dtype"),
                                          query_rows)
        if mapped:
            _release_pages(data, header, native)
        if pack:
            native._pack()
        radius = header.get("ip_radius")
        return cls._wrap(native, labels, removed, None if radius is None else float(radius))
    except (TypeError, OverflowError) as error:  # a header value of the wrong kind
        raise ValueError(f"{source}: {error}") from None
    except ValueError as error:
        raise ValueError(f"{source}: {error}") from None


def _read_only(array: np.ndarray) -> np.ndarray:
    array.flags.writeable = False
    return array


def _release_pages(data: _mmap.mmap, header: Dict[str, Any], native: Any) -> None:
    """Gives back the mapped pages that queries do not read, once loading has read them all.

    Queries search through the plan, made here. Unless the index traverses float32 rows, they
    read the value section only for the candidates they measure exactly, one page per candidate
    (random access: no read-ahead); unless the plan reads the graph's own lists in place (it
    may keep rows of its own instead), they read the graph sections not at all (edits and
    self_knn do). The pages stay in the page cache; only this process's resident set shrinks.
    """
    dropped = [] if native._prepare() else ["offsets", "neighbors"]
    if native.dtype != "float32":
        dropped.append("values")
    page = _mmap.PAGESIZE
    for section in header["sections"]:
        if section["name"] not in dropped or not hasattr(data, "madvise"):
            continue
        start = -(-section["offset"] // page) * page
        stop = (section["offset"] + section["nbytes"]) // page * page
        if stop <= start:
            continue
        for advice in ("MADV_DONTNEED", "MADV_RANDOM"):
            if hasattr(_mmap, advice):
                data.madvise(getattr(_mmap, advice), start, stop - start)


def load(cls: Any, path: Any, mmap: bool = False, verify: bool = True) -> Any:
    """Reads (or maps, read-only) the file at `path` and checks it; see `Index.load`."""
    if hasattr(path, "read"):
        return _load_file_object(cls, path, mmap, verify)
    path = os.fspath(path)
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size == 0:
            raise ValueError(f"{path}: truncated: the file is empty")
        if mmap:
            flags = _mmap.MAP_SHARED | getattr(_mmap, "MAP_POPULATE", 0)
            data: Any = _mmap.mmap(f.fileno(), size, flags=flags, prot=_mmap.PROT_READ)
        else:
            data = bytearray(size)
            if f.readinto(data) != size:
                raise ValueError(f"{path}: truncated while reading")
    return _restore(cls, data, verify, path)


def _load_file_object(cls: Any, f: Any, mmap: bool, verify: bool) -> Any:
    source = str(getattr(f, "name", "file object"))
    if mmap:
        try:
            fd = f.fileno()
        except (AttributeError, OSError, io.UnsupportedOperation):
            raise ValueError("mmap=True needs a path or a file object with a descriptor "
                             "(fileno())") from None
        size = os.fstat(fd).st_size
        if size == 0:
            raise ValueError(f"{source}: truncated: the file is empty")
        flags = _mmap.MAP_SHARED | getattr(_mmap, "MAP_POPULATE", 0)
        return _restore(cls, _mmap.mmap(fd, size, flags=flags, prot=_mmap.PROT_READ), verify,
                        source)
    data = f.read()
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError(f"{source}: the file object must be opened in binary mode")
    if not data:
        raise ValueError(f"{source}: truncated: the file is empty")
    return _restore(cls, bytearray(data), verify, source)


def loads(data: bytes) -> Any:
    """The index pickled as `data` (from `dumps`)."""
    from ._graph_index import Index

    return _restore(Index, data, True, "pickled index")
