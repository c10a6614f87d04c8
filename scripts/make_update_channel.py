#!/usr/bin/python3
"""Writes an update host's folder for one channel, made with Debian's own tools.

Usage: make_update_channel.py OUT [--plan PLAN.json] [--base-url URL] [--depot-base-url URL]
                                   [--key PRIVATE.pem]

Serve OUT with any static HTTP server (python3 -m http.server --bind 127.0.0.1 PORT --directory
OUT) and give the pipeline the channel {"pipeline_host": URL, "name": <channel>} and the public
key (settings "depotPublicKey1" and "depotPublicKey2"). URL must be the address under which OUT
is served, since the details name every depot by its full URL (--depot-base-url, when given,
is put in the depots' URLs instead: a server's path that throttles or drops transfers, say).

What OUT holds:
  pipeline/v1/update/<product>/<platform>/<channel>/update.json, details.json
                                the offered build's summary and details (AES-128-GCM without
                                tag when the plan encrypts descriptions)
  builds/<build>/update.json, details.json
                                the same for every build, to offer another one by copying
  depots/<build>/<depot>        the depot capsule; with "encrypted", its AES-128-GCM ciphertext
                                followed by the 16-byte tag (key and IV in the details)
  depots/<build>/<depot>.xz     xz of the capsule (then encrypted, for an encrypted depot)
  depots/<build>/<depot>.delta-<older mac>
                                xdelta3 delta from the previous build's capsule of that depot
  depots/<build>/<depot>.sig    {"version": 1, "signatures": [{"signature": hex}]}: RSA PKCS #1
                                v1.5 with SHA-256 over the capsule's SHA-256 digest (openssl)
  capsules/<build>/<depot>      the plain capsule, for reference
  keys/depot_private.pem, keys/depot_public.pem
                                the RSA-4096 signing key (made by openssl unless --key is given)
  channel.json                  the channel, its public key and each depot's mac, size, key, IV

The plan (JSON; without one, a demo channel of builds 100 and 200) is:
  {"channel": "public", "password": "", "encrypt_descriptions": false, "offer": 200,
   "product": "kelda7", "platform": "win",
   "builds": [{"build_id": 100, "version": "1.0.0", "branch": "main",
               "depots": [{"name": "core", "required": true, "depends_on": [],
                           "encrypted": false, "forms": ["plain", "xz", "delta"],
                           "files": {"bin/app.txt": "text",
                                     "data.bin": {"size": 65536, "seed": 1, "compressible": true,
                                                  "edits": [[100, "new bytes"]]}},
                           "links": {"bin/current": "app.txt"}}]}]}
"forms" chooses which downloads exist (default all); a delta needs the depot in the previous
build of the list.
"""
import argparse
import hashlib
import json
import os
import random
import secrets
import shutil
import struct
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CAPSULE_MAGIC = 0x20170110
# The text from which the pipeline derives the IV of encrypted descriptions.
DESCRIPTION_IV_TEXT = "keldaivs"
ENCRYPTED_SUITE = "id-aes128-GCM"

DEMO_PLAN = {
    "channel": "public",
    "password": "",
    "encrypt_descriptions": False,
    "offer": 200,
    "builds": [
        {"build_id": 100, "version": "1.0.0", "branch": "main", "depots": [
            {"name": "core", "required": True,
             "files": {"bin/app.txt": "Nimbra demo 1.0.0\n",
                       "data/table.bin": {"size": 262144, "seed": 7}}},
            {"name": "extras", "depends_on": ["core"],
             "files": {"readme.txt": "Extras of 1.0.0\n"}},
        ]},
        {"build_id": 200, "version": "2.0.0", "branch": "main", "depots": [
            {"name": "core", "required": True,
             "files": {"bin/app.txt": "Nimbra demo 2.0.0\n",
                       "data/table.bin": {"size": 262144, "seed": 7, "edits": [[4096, "2.0.0"]]}},
             "links": {"bin/current": "app.txt"}},
            {"name": "extras", "depends_on": ["core"],
             "files": {"readme.txt": "Extras of 2.0.0\n"}},
            {"name": "secure", "required": True, "encrypted": True,
             "files": {"secret/config.json": "{\"demo\": true}\n"}},
        ]},
    ],
}


def run(*command, stdin=None):
    return subprocess.run(command, input=stdin, stdout=subprocess.PIPE, check=True).stdout


# Random bytes folded onto 16 letters: about half of them compress away, as in real depots.
TEXT_TABLE = bytes(0x61 + (i & 15) for i in range(256))


def file_bytes(spec):
    if isinstance(spec, str):
        return spec.encode()
    data = random.Random(spec.get("seed", 0)).randbytes(spec["size"])
    if spec.get("compressible", False):
        data = data.translate(TEXT_TABLE)
    data = bytearray(data)
    for offset, text in spec.get("edits", []):
        data[offset:offset + len(text)] = text.encode()
    return bytes(data)


def capsule(depot):
    """The depot's files (and links) as a capsule: magic, JSON header, then size and bytes."""
    entries = []
    for name, spec in depot.get("files", {}).items():
        entries.append(({"name": name, "mode": 0o644}, file_bytes(spec)))
    for name, target in depot.get("links", {}).items():
        entries.append(({"name": name, "mode": 0o777, "link": target}, None))
    header = json.dumps({"files": [entry for entry, _ in entries]}).encode()
    out = [struct.pack("<II", CAPSULE_MAGIC, len(header)), header]
    for _, data in entries:
        out.append(struct.pack("<I", 0 if data is None else len(data)))
        if data is not None:
            out.append(data)
    return b"".join(out)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_keys(out, private_key):
    keys = os.path.join(out, "keys")
    os.makedirs(keys, exist_ok=True)
    private = os.path.join(keys, "depot_private.pem")
    if private_key:
        if os.path.abspath(private_key) != os.path.abspath(private):
            shutil.copyfile(private_key, private)
    else:
        run("openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096", "-out", private)
    public = os.path.join(keys, "depot_public.pem")
    run("openssl", "pkey", "-in", private, "-pubout", "-out", public)
    return private, public


def signature_file(path, private):
    """The .sig JSON of the file: openssl signs the file's SHA-256 digest with SHA-256."""
    with tempfile.TemporaryDirectory() as work:
        digest = os.path.join(work, "digest")
        write(digest, hashlib.sha256(open(path, "rb").read()).digest())
        signature = run("openssl", "dgst", "-sha256", "-sign", private, digest)
    return json.dumps({"version": 1, "signatures": [{"signature": signature.hex()}]}).encode()


def encrypt_description(text, password):
    """AES-128-GCM without tag: the CTR keystream from counter 2 of the 96-bit IV (openssl)."""
    key = hashlib.sha256(password.encode()).hexdigest()[:32]
    iv = hashlib.sha256(DESCRIPTION_IV_TEXT.encode()).hexdigest()[:24]
    return run("openssl", "enc", "-aes-128-ctr", "-K", key, "-iv", iv + "00000002", stdin=text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--plan")
    parser.add_argument("--base-url", default="http://127.0.0.1:8080")
    parser.add_argument("--depot-base-url")
    parser.add_argument("--key", help="an RSA private key in PEM to sign with instead of a new one")
    args = parser.parse_args()
    plan = json.load(open(args.plan)) if args.plan else DEMO_PLAN
    out = os.path.abspath(args.out)
    base = args.base_url.rstrip("/")
    depot_base = (args.depot_base_url or base).rstrip("/")
    channel = plan.get("channel", "public")
    password = plan.get("password", "")
    product = plan.get("product", "kelda7")
    platform = plan.get("platform", "win")
    private, public = make_keys(out, args.key)

    summary = {"pipeline_host": base, "name": channel, "password": password,
               "public_key": open(public).read(), "builds": {}}
    previous = {}  # depot name -> (capsule bytes, mac) of the build before
    details_of = {}
    for build in plan["builds"]:
        build_id = str(build["build_id"])
        depots = []
        current = {}
        for depot in build.get("depots", []):
            name = depot["name"]
            forms = depot.get("forms", ["plain", "xz", "delta"])
            plain = capsule(depot)
            mac = hashlib.sha256(plain).hexdigest()
            folder = os.path.join(out, "depots", build_id)
            target = os.path.join(folder, name)
            encrypted = depot.get("encrypted", False)
            key = secrets.token_hex(16) if encrypted else ""
            iv = secrets.token_hex(12) if encrypted else ""
            seal = (lambda data: AESGCM(bytes.fromhex(key)).encrypt(bytes.fromhex(iv), data, None)) \
                if encrypted else (lambda data: data)
            if "plain" in forms:
                write(target, seal(plain))
            if "xz" in forms:
                write(target + ".xz", seal(run("xz", "-z", "-c", "-6", stdin=plain)))
            if "delta" in forms and name in previous:
                older, older_mac = previous[name]
                with tempfile.TemporaryDirectory() as work:
                    source = os.path.join(work, "source")
                    write(source, older)
                    delta = run("xdelta3", "-e", "-f", "-c", "-s", source, stdin=plain)
                write(target + ".delta-" + older_mac, seal(delta))
            write(os.path.join(out, "capsules", build_id, name), plain)
            write(target + ".sig", signature_file(os.path.join(out, "capsules", build_id, name), private))
            entry = {"name": name, "url": depot_base + "/depots/" + build_id + "/" + name, "size": len(plain),
                     "cipherSuite": ENCRYPTED_SUITE if encrypted else "", "mac": mac,
                     "required": depot.get("required", False), "dependsOn": depot.get("depends_on", [])}
            if encrypted:
                entry["key"] = key
                entry["iv"] = iv
            depots.append(entry)
            current[name] = (plain, mac)
            summary["builds"].setdefault(build_id, {})[name] = {
                "mac": mac, "size": len(plain), "key": key, "iv": iv, "url": entry["url"]}
        previous = current
        details = {"buildId": int(build_id), "version": build["version"], "branch": build.get("branch", "main"),
                   "depots": depots}
        update = {"buildId": int(build_id), "version": build["version"]}
        texts = {"update.json": json.dumps(update).encode(), "details.json": json.dumps(details, indent=1).encode()}
        if plan.get("encrypt_descriptions", False):
            texts = {name: encrypt_description(text, password) for name, text in texts.items()}
        for file_name, text in texts.items():
            write(os.path.join(out, "builds", build_id, file_name), text)
        details_of[build_id] = texts

    offer = str(plan.get("offer", plan["builds"][-1]["build_id"]))
    for file_name, text in details_of[offer].items():
        write(os.path.join(out, "pipeline", "v1", "update", product, platform, channel, file_name), text)
    write(os.path.join(out, "channel.json"), json.dumps(summary, indent=1).encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
