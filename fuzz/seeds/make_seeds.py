#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets whose inputs are structured (a selector, lengths,
then byte strings) from the test fixtures and the publisher-signed objects:
    fuzz/seeds/make_seeds.py            (from the repository root)
Each seed goes to fuzz/corpus/<target>/seed-<name>. Run again after a fixture changes."""
import hashlib
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PKCS7 = os.path.join(ROOT, "tests/fixtures/pkcs7")
REAL = os.path.join(ROOT, "tests/data/realworld/secureboot-objects")


def read(*parts):
    with open(os.path.join(*parts), "rb") as f:
        return f.read()


def length(blob):
    return struct.pack("<H", len(blob))


def write(target, name, data):
    folder = os.path.join(ROOT, "fuzz/corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def sigverify_protocol():
    content_digest = hashlib.sha256(read(PKCS7, "content.bin")).digest()
    root = read(PKCS7, "root.der")
    leaf_p7 = read(PKCS7, "leaf_attr_sha256.p7")
    # Pkcs7Verify: selector 0, operation, trusted kind 1 (a certificate), lengths, bytes.
    for op in range(0, 21):
        write("sigverify_protocol", "pkcs7-op%02d" % op,
              bytes([0, op, 1]) + length(root) + length(content_digest) + root + content_digest + leaf_p7)
    kek = read(REAL, "certs/kek_ms_ca_2011.der")
    dbx_digest = hashlib.sha256(read(REAL, "signed/dbx_x64_latest.tbs")).digest()
    write("sigverify_protocol", "pkcs7-dbx-latest",
          bytes([0, 1, 1]) + length(kek) + length(dbx_digest) + kek + dbx_digest +
          read(REAL, "p7/dbx_x64_latest.p7"))
    write("sigverify_protocol", "pkcs7-digest-anchor",
          bytes([0, 1, 2]) + length(content_digest) + hashlib.sha256(root).digest() +
          content_digest + leaf_p7)
    write("sigverify_protocol", "pkcs7-timestamp",
          bytes([0, 16, 1]) + length(read(PKCS7, "tsaroot.der")) + length(content_digest) +
          read(PKCS7, "tsaroot.der") + content_digest + read(PKCS7, "leaf_ts.p7"))
    # VerifyPkcs1Signature: selector 1, key GUID 0 (RSA-2048), digest GUID 2 (SHA-256), flags.
    modulus = read(PKCS7, "rsa2048_modulus.bin")
    for flags, sig in ((1, "rsa2048_v15_sha256.sig"), (2, "rsa2048_pss_sha256.sig")):
        write("sigverify_protocol", "pkcs1-" + sig,
              bytes([1, 0, 2, flags]) + length(modulus) + modulus + length(content_digest) +
              content_digest + read(PKCS7, sig))
    # HashData: selector 2, algorithm, three fragments.
    for algorithm in (2, 3, 4, 5):
        write("sigverify_protocol", "hash-%d" % algorithm,
              bytes([2, algorithm, 3]) + length(b"abc") + b"abc" + length(b"x" * 100) + b"x" * 100 +
              b"tail" * 40)
    # GetPlatformKey and VerifyPlatformKey: key id 7 (the platform key), key type 0.
    write("sigverify_protocol", "get-platform-key", bytes([3, 7, 0]) + length(b"\0" * 300))
    write("sigverify_protocol", "verify-platform-key", bytes([4, 7, 0]) + b"\x9d" * 256)


TARGETS = {"sigverify_protocol": sigverify_protocol}

if __name__ == "__main__":
    for name in sys.argv[1:] or TARGETS:
        TARGETS[name]()
