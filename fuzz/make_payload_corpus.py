#!/usr/bin/env python3
"""Writes the seed corpus of payload_loader_fuzzer: a few valid and broken
payload files, scrambled with the tables of config/settings.h and made for
the fuzzer's names and credential.

The valid seeds need the kernel's "user" and "encrypted" key types and the
keyctl program (keyutils); without them only the broken seeds are written.
Run from anywhere:  fuzz/make_payload_corpus.py [output-dir]
"""
import hashlib
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AUTH = b"fuzz-auth"                      # as in payload_loader_fuzzer.cpp
MASTER_KEY = "uzvfuzz_mk"
SIGNATURES = ["f0f0f0f0f0f0f0f%d" % slot for slot in range(1, 5)]
ITERATIONS = 2000


def settings_tables():
    text = open(os.path.join(ROOT, "config", "settings.h")).read()

    def numbers(name):
        body = re.search(r"#define %s\s*\\?\s*\{(.*?)\}" % name, text, re.S).group(1)
        return [int(value.rstrip("u"), 16) for value in re.findall(r"0x[0-9a-fA-F]+u?", body)]

    return numbers("ZV_PAYLOAD_LENGTH_OFFSETS_INIT"), numbers("ZV_PAYLOAD_MASK_INIT")


OFFSETS, MASK = settings_tables()
assert len(OFFSETS) == 5 and len(MASK) == 512


def length_field(slot, n):
    return ((n + OFFSETS[slot]) % 2**32).to_bytes(4, "little")


def record(slot, payload):
    scrambled = bytes((byte - MASK[j]) % 256 for j, byte in enumerate(payload))
    return length_field(slot, len(payload)) + scrambled


def keyctl(*args, data=None):
    return subprocess.run(["keyctl", *args], input=data, capture_output=True,
                          check=True).stdout


def real_exports(random):
    """The four exports wrapped under R XOR PBKDF2(AUTH, R), from the kernel."""
    derived = hashlib.pbkdf2_hmac("sha256", AUTH, random, ITERATIONS, 64)
    master = bytes(r ^ d for r, d in zip(random, derived))
    ring = keyctl("newring", "zvfuzz_corpus", "@s").strip().decode()
    try:
        keyctl("padd", "user", MASTER_KEY, ring, data=master)
        exports = []
        for signature in SIGNATURES:
            key = keyctl("add", "encrypted", signature,
                         "new ecryptfs user:%s 64" % MASTER_KEY, ring).strip().decode()
            exports.append(keyctl("pipe", key))
        return exports
    finally:
        keyctl("unlink", ring, "@s")


def main():
    # A session keyring of our own, gone with the process, for the keyctl calls.
    if os.environ.get("ZV_CORPUS_SESSION") != "1":
        os.environ["ZV_CORPUS_SESSION"] = "1"
        try:
            os.execvp("keyctl", ["keyctl", "session", "-", sys.executable] + sys.argv)
        except OSError:
            pass
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "fuzz", "corpus",
                                                             "payload_loader")
    os.makedirs(out, exist_ok=True)
    random = bytes((7 * i + 1) % 256 for i in range(64))   # fixed: seeds stay stable
    fake = b"ecryptfs user:%s 64 " % MASTER_KEY.encode() + b"0" * 228
    seeds = {
        "empty": b"",
        "zero_length": record(0, b"") + record(1, fake),
        "bad_key_length": record(0, random[:63]),
        "oversized_length": record(0, random) + length_field(1, 513) + b"A" * 32,
        "export_511": record(0, random) + record(1, b"B" * 511),
        "export_512": record(0, random) + record(1, b"C" * 512),
        "fake_exports": record(0, random) + b"".join(record(s, fake) for s in range(1, 5)),
    }
    try:
        exports = real_exports(random)
        valid = record(0, random) + b"".join(record(s, e) for s, e in enumerate(exports, 1))
        seeds["valid"] = valid
        seeds["valid_trailing"] = valid + b"\x55" * 16
        seeds["truncated"] = valid[:len(valid) - 40]
        seeds["destroyed"] = b"\xff" * len(valid)
    except (OSError, subprocess.CalledProcessError) as error:
        print("no valid seeds (%s)" % error, file=sys.stderr)
    for name, content in seeds.items():
        with open(os.path.join(out, name), "wb") as seed:
            seed.write(content)
    print("%d seeds in %s" % (len(seeds), out))


if __name__ == "__main__":
    main()
