# Writes the gzip-compressed tar archives the unpacking tests read, into the folder given.
# Python's tarfile and zlib are the oracle: stored, fixed and dynamic deflate blocks.
import io, os, sys, tarfile, zlib

out = sys.argv[1]

def member_bytes(size, seed):
    # Runs that repeat far back (for matches across the output window) mixed with noise.
    chunk = bytes((i * seed + (i >> 7)) % 251 for i in range(65536))
    data = bytearray()
    while len(data) < size:
        data += chunk
        data += os.urandom(3000)
    return bytes(data[:size])

def tar_bytes(members, fmt=tarfile.USTAR_FORMAT):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=fmt) as tar:
        for name, data, kind in members:
            info = tarfile.TarInfo(name)
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()

def gzip_bytes(raw, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    z = zlib.compressobj(level, zlib.DEFLATED, 31, 9, strategy)
    return z.compress(raw) + z.flush()

def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)

big = member_bytes(9 * 1024 * 1024 + 123, 7)
write("big.bin", big)
tar_big = tar_bytes([("scan/big.bin", big, "file")])
write("stored.tgz", gzip_bytes(tar_big, level=0))
write("fixed.tgz", gzip_bytes(tar_big, strategy=zlib.Z_FIXED))
write("dynamic.tgz", gzip_bytes(tar_big))

small = b"points " * 300
write("small.bin", small)
names = tar_bytes([("scan1/", b"", "dir"), ("scan1/._small.bin", b"apple", "file"),
                   ("scan1/a\\b.bin", b"bee", "file"), ("scan1/c:d.bin", b"colon", "file"),
                   ("../up.bin", b"up", "file"), ("/abs/root.bin", b"root", "file"),
                   ("scan1/small.bin", small, "file"), ("scan1/empty.bin", b"", "file")])
write("names.tgz", gzip_bytes(names))
long_name = "scan1/" + "d" * 120 + "/long.bin"
write("pax.tgz", gzip_bytes(tar_bytes([(long_name, small, "file")], tarfile.PAX_FORMAT)))
write("gnu.tgz", gzip_bytes(tar_bytes([(long_name, small, "file")], tarfile.GNU_FORMAT)))

# A size in GNU base-256, as tar writes for members of 8 GiB and more.
raw = bytearray(tar_bytes([("scan1/small.bin", small, "file")]))
raw[124:136] = b"\x80" + len(small).to_bytes(11, "big")
write("base256.tgz", gzip_bytes(bytes(raw)))

write("plain.tar", names)
write("cut-tar.tgz", gzip_bytes(tar_big[: 512 + 5000]))
whole = gzip_bytes(tar_big)
write("cut-gzip.tgz", whole[: len(whole) // 2])
bad_crc = bytearray(whole)
bad_crc[-6] ^= 0xFF
write("bad-crc.tgz", bytes(bad_crc))
write("two-members.tgz", gzip_bytes(names) + gzip_bytes(b"garbage"))
# tar pads an archive with zeros to its record, 10 KiB unless a larger blocking factor is asked
# for (tar -b 16384 makes 8 MiB records); zeros past that are no archive's.
small_tar = tar_bytes([("scan1/small.bin", small, "file")])
record = 16384 * 512
write("record-8mib.tgz", gzip_bytes(small_tar + bytes(record - len(small_tar))))
write("zeros-after-end.tgz", gzip_bytes(small_tar + bytes(record)))
# A stored block whose NLEN is not LEN's complement.
stored = bytearray(gzip_bytes(names, level=0))
stored[10 + 3] ^= 0x01
write("bad-nlen.tgz", bytes(stored))
