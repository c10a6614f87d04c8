"""Python's json module as the peer of the JSON parser and formatter tests.

Documents travel in record files: per document its byte length in decimal, a line feed, then
its bytes. Modes:
  generate SEED COUNT OUT   random documents written by json.dumps with varied options
  check ORIGINAL OURS       every document of OURS must load equal to the same one of ORIGINAL
  echo IN OUT               load each document of IN and write it back with json.dumps
Exit status 0 when all is well; a mismatch is printed and gives 1.
"""
import json
import math
import random
import struct
import sys


def read_records(path):
    data = open(path, 'rb').read()
    records, pos = [], 0
    while pos < len(data):
        end = data.index(b'\n', pos)
        length = int(data[pos:end])
        records.append(data[end + 1:end + 1 + length])
        pos = end + 1 + length
    return records


def write_records(path, records):
    with open(path, 'wb') as out:
        for record in records:
            out.write(b'%d\n' % len(record) + record)


def random_text(rng):
    pools = [
        lambda: chr(rng.randrange(0x00, 0x80)),        # ASCII, control bytes included
        lambda: chr(rng.randrange(0x80, 0x800)),       # two-byte UTF-8
        lambda: chr(rng.randrange(0x800, 0xD800)),     # three-byte UTF-8
        lambda: chr(rng.randrange(0xE000, 0x10000)),
        lambda: chr(rng.randrange(0x10000, 0x110000)),  # surrogate pairs when escaped
        lambda: rng.choice('"\\/\b\f\n\r\t\x00\x7f'),
    ]
    return ''.join(rng.choice(pools)() for _ in range(rng.randrange(0, 12)))


def random_number(rng):
    kind = rng.randrange(8)
    if kind == 0:
        return rng.randrange(-2**53, 2**53 + 1)
    if kind == 1:
        return rng.randrange(-1000, 1000)
    if kind == 2:
        return rng.choice([0.0, -0.0, 0.1, 1e-300, 5e-324, 1.7976931348623157e308,
                           float(2**53), 1734567890.0, float('inf'), float('-inf'),
                           float('nan')])
    if kind == 3:
        return rng.uniform(-1e6, 1e6)
    value = struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0]
    return value if math.isfinite(value) else 0.5


def random_value(rng, depth):
    kind = rng.randrange(3 if depth == 0 else 0, 8 if depth < 6 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return random_number(rng)
    if kind in (3, 4):
        return random_text(rng)
    if kind in (5, 6):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    members = {}
    for _ in range(rng.randrange(0, 5)):
        members[random_text(rng) or 'k'] = random_value(rng, depth + 1)  # names are non-empty
    return members


def same(a, b):
    """Equal values, numbers by value (int or float alike), zero by sign, NaN equal to NaN."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        a, b = float(a), float(b)
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def generate(seed, count, out):
    rng = random.Random(seed)
    records = []
    for _ in range(count):
        options = {
            'ensure_ascii': rng.random() < 0.5,
            'indent': rng.choice([None, None, 0, 2, '\t']),
            'separators': rng.choice([None, (',', ':'), (' , ', ' : ')]),
        }
        text = json.dumps(random_value(rng, 0), **options)
        # Without ensure_ascii python leaves DEL raw inside strings; the grammar refuses it.
        records.append(text.replace('\x7f', '\\u007f').encode('utf-8'))
    write_records(out, records)


def check(original_path, ours_path):
    originals, ours = read_records(original_path), read_records(ours_path)
    if len(originals) != len(ours):
        print('record count %d != %d' % (len(ours), len(originals)))
        return 1
    for index, (original, our) in enumerate(zip(originals, ours)):
        try:
            value = json.loads(our.decode('utf-8'))
        except ValueError as error:
            print('record %d: python cannot read %r: %s' % (index, our[:200], error))
            return 1
        if not same(json.loads(original.decode('utf-8')), value):
            print('record %d differs:\n%r\n%r' % (index, original[:200], our[:200]))
            return 1
    return 0


def echo(in_path, out_path):
    write_records(out_path, [json.dumps(json.loads(r.decode('utf-8'))).encode('utf-8')
                             for r in read_records(in_path)])
    return 0


if __name__ == '__main__':
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == 'generate':
        generate(int(args[0]), int(args[1]), args[2])
        sys.exit(0)
    sys.exit(check(*args) if mode == 'check' else echo(*args))
