#!/usr/bin/env python3
# Writes the seed corpora of the kernels, memcpy, scratchf, tree_records, watch_records and xxh64 fuzz
# targets: each seed lays out its bytes the way the target reads them back with
# FuzzedDataProvider (strings and raw bytes from the front, integers from the end).
#   fuzz/seeds.py          (run from anywhere; rewrites fuzz/corpus/<target>/)
import os
import struct
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
def write(target, name, data):
    d = os.path.join(root, 'fuzz/corpus', target); os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), 'wb').write(data)

def fstr(s):  # a FuzzedDataProvider random-length string, ended by a backslash pair
    return s.replace(b'\\', b'\\\\') + b'\\\n'

# watch_records: [dir string][records][shift][dir_handle]   (integers come from the end)
IN_MODIFY, IN_ATTRIB, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 2, 4, 64, 128, 256, 512
IN_ISDIR, IN_Q_OVERFLOW, IN_IGNORED = 0x40000000, 0x4000, 0x8000
def rec(wd, mask, cookie, name=b'', length=None):
    if length is None:
        length = 0 if not name else (len(name) // 16 + 1) * 16
    body = name[:length].ljust(length, b'\0')
    return struct.pack('<iIII', wd, mask, cookie, length) + body
def watch(name, dirname, records, shift=0, wd=1):
    write('watch_records', name, fstr(dirname) + records + bytes([shift, wd + 2]))
watch('create_modify_delete', b'./', rec(1, IN_CREATE, 0, b'test_file.txt') +
      rec(1, IN_MODIFY, 0, b'test_file.txt') + rec(1, IN_DELETE, 0, b'test_file.txt'))
watch('rename_pairs', b'dir', rec(1, IN_MOVED_FROM, 7, b'old') + rec(1, IN_MOVED_TO, 7, b'new') +
      rec(1, IN_MOVED_TO, 8, b'second') + rec(1, IN_MOVED_FROM | IN_ISDIR, 8, b'dir'), shift=3)
watch('lone_halves', b'dir', b''.join(rec(1, IN_MOVED_FROM, c, b'out%d' % c) for c in range(1, 5)) +
      rec(1, IN_MOVED_TO, 99, b'in') + rec(1, IN_MOVED_FROM, 1, b'again'))
watch('overflow_and_others', b'sub', rec(2, IN_CREATE, 0, b'elsewhere') + rec(1, IN_CREATE | IN_ISDIR, 0, b'sub') +
      rec(1, IN_ATTRIB, 0) + rec(1, IN_IGNORED, 0) + rec(-1, IN_Q_OVERFLOW, 0), wd=1)
watch('unpadded_and_cut', b'x', rec(1, IN_CREATE, 0, b'abc', 3) + rec(1, IN_DELETE, 0, b'a' * 40, 40) +
      rec(1, IN_MODIFY, 0, b'cut', 64)[:30], shift=1)

# scratchf: [format][string values...] ... [integers, consumed from the end backwards]
def scratch(name, fmt, values):
    # `stream` lists the tail bytes in the order they are consumed; integers
    # are read most significant byte first, from the end of the input.
    front, stream = fstr(fmt), []
    for kind, v in values:
        stream += [1, kind]
        if kind == 0: stream += list(struct.pack('>I', v + 2**31))
        elif kind == 1: stream += list(struct.pack('>Q', v))
        elif kind == 2: stream += [v + 128]
        elif kind == 3: stream += [v]
        elif kind == 4: stream += list(struct.pack('>f', v))
        elif kind == 5: stream += list(struct.pack('>d', v))
        else: front += fstr(v)
    stream.append(0)
    write('scratchf', name, front + bytes(stream[::-1]))
scratch('testing', b'%s testing %s', [(0, 55), (6, b'testing')])
scratch('numbers', b'%s, %s and %s: 100%%', [(1, 2**64 - 1), (5, -0.1), (4, 3.5)])
scratch('char_bool', b'[%s|%s]', [(2, ord('q')), (3, 1)])
scratch('too_long', b'%s%s', [(6, b'x' * 31), (6, b'y')])
scratch('bad_conversion', b'value: %d', [(0, 1)])
scratch('missing_value', b'%s and %s', [(0, -7)])

# memcpy: [source seed bytes][path][guard][dst offset][src offset][length, 2 bytes]
# path: 0 MemCpy, 1 the portable copy, 2 + k the processor's long-copy kernel k
# (on an AVX-512 processor with ERMS: sse2, sse2 + rep movsb, avx2, avx2 + rep
# movsb, avx512, avx512 + rep movsb, rep movsb; taken modulo on others)
def memcpy(name, length, src_off, dst_off, guard, seed, path):
    write('memcpy', name, seed + bytes([path, guard, dst_off, src_off, length & 0xFF, length >> 8]))
for i, (length, so, do) in enumerate([(0, 0, 0), (1, 1, 0), (31, 0, 5), (32, 7, 7), (33, 1, 2),
                                      (64, 0, 1), (65, 15, 3), (96, 16, 33), (777, 3, 9), (4096, 63, 0)]):
    memcpy('len%d' % length, length, so, do, 0xA5 if i % 2 else 0, bytes(range(i, 200, 3)), 0)
for path, name in ((2, 'sse2'), (4, 'avx2'), (6, 'avx512')):
    for length, so, do in [(127, 1, 0), (128, 0, 31), (256, 5, 17), (257, 0, 1), (513, 9, 40), (1000, 33, 7),
                           (4096, 0, 0)]:
        memcpy('%s_len%d' % (name, length), length, so, do, 0x3C, bytes(range(length % 7, 250, 5)), path)
for path, name in ((3, 'sse2_rep_movsb'), (5, 'avx2_rep_movsb'), (7, 'avx512_rep_movsb'), (8, 'rep_movsb')):
    for length, so, do in [(100, 3, 0), (24577, 1, 63), (40000, 0, 0)]:
        memcpy('%s_len%d' % (name, length), length, so, do, 0x5A, bytes(range(length % 11, 240, 7)), path)

# xxh64: [message][pieces, 2 bytes each, ...][piece count][shift][seed, 8 bytes]
def xxh(name, message, seed, shift, pieces):
    stream = list(struct.pack('>Q', seed)) + [shift, len(pieces) - 1]
    for p in pieces: stream += list(struct.pack('>H', p))
    write('xxh64', name, message + bytes(stream[::-1]))
msg = bytes((i * 37 + 11) & 0xFF for i in range(300))
xxh('empty', b'', 0, 0, [0])
xxh('tail_only', msg[:31], 5995, 1, [31])
xxh('one_stripe', msg[:32], 2**64 - 1, 3, [32])
xxh('pieces_1_7_31_32_33', msg[:200], 5995, 5, [1, 7, 31, 32, 33])
xxh('byte_by_byte', msg[:70], 1, 0, [1])
xxh('zero_pieces', msg[:100], 42, 7, [0, 0, 64, 0, 3])

# kernels: [selector][operand bytes]: bytes (0), float lanes (1), matrix products (2)
def floats(*values):
    return struct.pack('<%df' % len(values), *values)
write('kernels', 'bytes_with_zeros', bytes([0]) + b'name\0\0\0padding\0' * 6)
write('kernels', 'lanes', bytes([1]) + floats(*[i * 0.75 - 3 for i in range(32)]))
write('kernels', 'lanes_infinite_nan_tiny', bytes([1]) + floats(*[float('inf'), float('-inf'), float('nan'), -0.0, 1e-45, 3e38] * 5))
write('kernels', 'products', bytes([2]) + floats(*[(i % 5) * 1.25 - 2 for i in range(32)]))

# tree_records: every choice is an integer read from the end, so a seed is its
# choices reversed: [what (0: deliver, 1: overflow, else a change)][op][operands]...
def tree(name, choices):
    write('tree_records', name, bytes(reversed(choices)))
tree('create_then_deliver', [2, 1, 0, 2, 0, 1, 0])
tree('nested_and_renamed', [2, 1, 0, 0, 2, 1, 1, 0, 0, 2, 3, 0, 0, 1, 0, 0])
tree('moved_in_and_out', [2, 5, 0, 1, 1, 0, 2, 4, 0, 0])
tree('lost_queue', [2, 1, 0, 1, 2, 0, 1, 2, 0, 2, 2, 0, 0])
# Exchanges (op 7): [what 2][7][entry][0][other entry][read before record 0-5, 6: no read][stale]
# or with an entry outside: [2][7][entry][1][a directory][its move in first]. Each of
# these lost an entry: a directory and a file exchanged, either way round, and two
# files, with a read between the exchange's two renames or a rename's own two records;
# two files exchanged in a directory the read between the renames lists first; two
# directories exchanged before a read that lists a new directory below one of them,
# and before their records; and a file exchanged with two outside in turn and then
# with a directory moved in, whose records the kernel merges (equal to the one queued
# before, cookie aside).
tree('exchange_dir_file_read_between', [2, 1, 0, 2, 0, 1, 2, 2, 0, 0, 1, 0, 2, 7, 0, 0, 2, 3, 0])
tree('exchange_file_dir_read_between', [2, 1, 0, 2, 0, 1, 2, 2, 0, 0, 1, 0, 2, 7, 2, 0, 0, 2, 0])
tree('exchange_files_read_in_a_rename', [2, 0, 0, 2, 0, 0, 1, 0, 2, 7, 0, 0, 1, 1, 0])
tree('exchange_files_read_between', [2, 0, 0, 2, 0, 0, 1, 0, 2, 7, 0, 0, 1, 3, 1])
tree('exchange_in_a_directory_listed_between_its_renames', [2, 0, 3, 2, 7, 1, 1, 0, 2, 0, 1, 0, 3,
                                                             2, 7, 1, 0, 2, 2, 0])
tree('directories_exchanged_before_a_listing_below_one', [2, 1, 2, 2, 5, 0, 3, 1, 2, 0, 1, 1, 0, 0,
                                                          2, 1, 1, 0, 0, 2, 7, 3, 1, 1, 0, 2, 7, 2, 0, 0, 0, 0])
tree('exchanges_merged_by_the_kernel', [2, 0, 0, 2, 1, 0, 1, 0, 2, 5, 0, 1, 1, 2, 1,
                                        2, 7, 0, 1, 0, 0, 2, 7, 0, 1, 0, 1, 2, 7, 0, 0, 2, 6])
