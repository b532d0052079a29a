#!/usr/bin/env python3
"""An independent evaluator of Quorvex network files, in plain Python integers.

Written from the file format and the forward pass alone (it shares no code with the engine), it
prints for every FEN of a file the network's value with and without the material-balance blend
and the text of the engine's network report (`Eval::NNUE::trace`), so that tests can compare the
engine with it exactly.

    nnue_reference.py NETWORK FENFILE [OUTPUT]

Output, per FEN: "fen <FEN>", "adjusted <v>", "plain <v>", "trace", the report's lines, "end".
"""

import struct
import sys
from array import array
from operator import add, mul, sub

VERSION, NETWORK_HASH, TRANSFORMER_HASH, STACK_HASH = 0x7AF32F20, 0x1C102EEC, 0x7F2344B8, 0x63336A54
INPUTS, HALF, PSQT_BUCKETS, STACKS = 22528, 1024, 8, 8
L1_IN, L1_OUT, L2_OUT, PAD = 2048, 8, 32, 32
PAWN_EG = 208
NON_PAWN_MG = {'N': 781, 'B': 825, 'R': 1276, 'Q': 2538}


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def wrap(x, bits):
    m = 1 << bits
    x %= m
    return x - m if x >= m // 2 else x


def read_array(data, offset, code, count):
    a = array(code)
    a.frombytes(data[offset:offset + a.itemsize * count])
    if sys.byteorder != 'little':
        a.byteswap()
    return a, offset + a.itemsize * count


class Network:
    def __init__(self, path):
        with open(path, 'rb') as f:
            data = f.read()
        version, net_hash, n = struct.unpack_from('<III', data, 0)
        if version != VERSION or net_hash != NETWORK_HASH:
            raise ValueError('not a network file of this architecture')
        off = 12 + n
        self.description = data[12:off].decode('utf-8', 'replace')
        (h,) = struct.unpack_from('<I', data, off)
        if h != TRANSFORMER_HASH:
            raise ValueError('bad transformer hash')
        off += 4
        self.biases, off = read_array(data, off, 'h', HALF)
        self.weights, off = read_array(data, off, 'h', INPUTS * HALF)
        self.psqt, off = read_array(data, off, 'i', INPUTS * PSQT_BUCKETS)
        self.stacks = []
        for _ in range(STACKS):
            (h,) = struct.unpack_from('<I', data, off)
            if h != STACK_HASH:
                raise ValueError('bad stack hash')
            off += 4
            b0, off = read_array(data, off, 'i', L1_OUT)
            w0, off = read_array(data, off, 'b', L1_OUT * L1_IN)
            b1, off = read_array(data, off, 'i', L2_OUT)
            w1, off = read_array(data, off, 'b', L2_OUT * PAD)
            b2, off = read_array(data, off, 'i', 1)
            w2, off = read_array(data, off, 'b', PAD)
            self.stacks.append((list(b0), [list(w0[i * L1_IN:(i + 1) * L1_IN]) for i in range(L1_OUT)],
                                list(b1), [list(w1[i * PAD:(i + 1) * PAD]) for i in range(L2_OUT)],
                                b2[0], list(w2)))
        if off != len(data):
            raise ValueError('trailing or missing bytes')

    def column(self, f):
        return self.weights[f * HALF:(f + 1) * HALF]

    def psqt_row(self, f):
        return self.psqt[f * PSQT_BUCKETS:(f + 1) * PSQT_BUCKETS]


# ---- The board, as far as the features need it: square = 8 * rank + file ----

def parse_fen(fen):
    fields = fen.split()
    board = {}
    for r, row in enumerate(fields[0].split('/')):
        f = 0
        for c in row:
            if c.isdigit():
                f += int(c)
            else:
                board[8 * (7 - r) + f] = c
                f += 1
    return board, fields[1] == 'w'


OWN_PLANE = {'P': 0, 'N': 128, 'B': 256, 'R': 384, 'Q': 512, 'K': 640}
THEIR_PLANE = {'P': 64, 'N': 192, 'B': 320, 'R': 448, 'Q': 576, 'K': 640}


def feature(perspective_white, king_sq, sq, piece):
    orient = (0 if perspective_white else 56) | (7 if king_sq % 8 < 4 else 0)
    oriented_king = king_sq ^ orient
    bucket = 31 - (4 * (oriented_king // 8) + (oriented_king % 8 - 4))
    own = piece.isupper() == perspective_white
    plane = (OWN_PLANE if own else THEIR_PLANE)[piece.upper()]
    return (sq ^ orient) + plane + 704 * bucket


def king_square(board, white):
    return next(s for s, p in board.items() if p == ('K' if white else 'k'))


def accumulate(net, board, white):
    ksq = king_square(board, white)
    values = list(net.biases)
    psqt = [0] * PSQT_BUCKETS
    for sq, piece in board.items():
        f = feature(white, ksq, sq, piece)
        values = list(map(add, values, net.column(f)))
        psqt = list(map(add, psqt, net.psqt_row(f)))
    return [wrap(v, 16) for v in values], [wrap(v, 32) for v in psqt]


def without(net, acc, board, white, sq):
    """The accumulator of `board` minus the piece on sq (not a king)."""
    values, psqt = acc
    f = feature(white, king_square(board, white), sq, board[sq])
    return ([wrap(v, 16) for v in map(sub, values, net.column(f))],
            [wrap(v, 32) for v in map(sub, psqt, net.psqt_row(f))])


def clip(x):
    return 0 if x < 0 else 127 if x > 127 else x


def layers(stack, transformed):
    b0, w0, b1, w1, b2, w2 = stack
    a0 = [clip(wrap(b0[i] + sum(map(mul, transformed, w0[i])), 32) >> 6) for i in range(L1_OUT)]
    a0 += [0] * (PAD - L1_OUT)
    a1 = [clip(wrap(b1[i] + sum(map(mul, a0, w1[i])), 32) >> 6) for i in range(L2_OUT)]
    return wrap(b2 + sum(map(mul, a1, w2)), 32)


def parts(net, accs, white_to_move, bucket):
    """(psqt term, positional z) of one bucket from both perspectives' accumulators."""
    us, them = (accs[0], accs[1]) if white_to_move else (accs[1], accs[0])
    transformed = [clip(v) for v in us[0]] + [clip(v) for v in them[0]]
    psqt = trunc_div(us[1][bucket] - them[1][bucket], 2)
    return psqt, layers(net.stacks[bucket], transformed)


def value(net, accs, white_to_move, pieces, npm_difference, adjusted):
    psqt, z = parts(net, accs, white_to_move, (pieces - 1) // 4)
    if adjusted and abs(npm_difference) <= 451:
        v = trunc_div(121 * psqt + 135 * z, 128)
    else:
        v = psqt + z
    return trunc_div(v, 16)


def aligned(v):
    sign = '-' if v < 0 else '+' if v > 0 else ' '
    return sign + '%6.2f' % (abs(v) / PAWN_EG)


def compact(v):
    sign = '-' if v < 0 else '+' if v > 0 else ' '
    c = min(abs(v) * 100 // PAWN_EG, 99999)
    if c < 1000:
        return sign + '%d.%d%d' % (c // 100, c // 10 % 10, c % 10)
    if c < 10000:
        return sign + '%d%d.%d' % (c // 1000, c // 100 % 10, c // 10 % 10)
    return sign + '%d%d%d ' % (c // 10000, c // 1000 % 10, c // 100 % 10)


def report(net, board, white_to_move):
    accs = (accumulate(net, board, True), accumulate(net, board, False))
    n = len(board)

    def white_view(a, pieces):
        v = value(net, a, white_to_move, pieces, 0, False)
        return v if white_to_move else -v

    base = white_view(accs, n)
    grid = [[' '] * 65 for _ in range(25)]
    chars = ' PNBRQK  pnbrqk'
    codes = {p: chars.index(p) for p in 'PNBRQKpnbrqk'}
    for r in range(8):
        for f in range(8):
            row, col = 3 * (7 - r), 8 * f
            for x in range(9):
                grid[row][col + x] = grid[row + 3][col + x] = '+' if x in (0, 8) else '-'
            for y in (1, 2):
                grid[row + y][col] = grid[row + y][col + 8] = '|'
            sq = 8 * r + f
            if sq not in board:
                continue
            grid[row + 1][col + 4] = chars[codes[board[sq]]]
            if board[sq] in 'Kk':
                continue
            a = (without(net, accs[0], board, True, sq), without(net, accs[1], board, False, sq))
            cell = compact(base - white_view(a, n - 1))
            grid[row + 2][col + 2:col + 7] = list(cell)
    lines = [' NNUE derived piece values:'] + [''.join(g) for g in grid] + ['']
    lines.append(' NNUE network contributions ' + ('(White to move)' if white_to_move else '(Black to move)'))
    border = '+------------+------------+------------+------------+'
    lines += [border, '|   Bucket   |  Material  | Positional |   Total    |',
              '|            |   (PSQT)   |  (Layers)  |            |', border]
    used = (n - 1) // 4
    for b in range(STACKS):
        psqt, z = parts(net, accs, white_to_move, b)
        p16, z16 = trunc_div(psqt, 16), trunc_div(z, 16)
        line = '|  %d        ' % b + ' |  ' + aligned(p16) + '  ' + ' |  ' + aligned(z16) + '  ' + \
               ' |  ' + aligned(p16 + z16) + '  ' + ' |'
        if b == used:
            line += ' <-- this bucket is used'
        lines.append(line)
    lines.append(border)
    return accs, lines


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    net = Network(sys.argv[1])
    out = open(sys.argv[3], 'w') if len(sys.argv) > 3 else sys.stdout
    with open(sys.argv[2]) as f:
        fens = [line.strip() for line in f if line.strip() and not line.startswith('#')]
    for fen in fens:
        board, white_to_move = parse_fen(fen)
        npm = sum(NON_PAWN_MG.get(p.upper(), 0) * (1 if p.isupper() else -1) for p in board.values())
        accs, lines = report(net, board, white_to_move)
        out.write('fen %s\n' % fen)
        out.write('adjusted %d\n' % value(net, accs, white_to_move, len(board), npm, True))
        out.write('plain %d\n' % value(net, accs, white_to_move, len(board), npm, False))
        out.write('trace\n' + '\n'.join(lines) + '\nend\n')
    if out is not sys.stdout:
        out.close()


if __name__ == '__main__':
    main()
