#include "tbprobe.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "misc.h"
#include "move_generation.h"
#include "position.h"

namespace Velkor::Tablebases {

int MaxCardinality = 0;
int Cardinality = 0;
Depth ProbeDepth = 0;
bool RootInTB = false;
bool UseRule50 = true;

namespace {

enum TBType {
    WDL,
    DTZ
};

// ---- Index encoding ----
//
// A position's index is built group by group: the leading group (the pawns that pick the
// sub-table, or the kings with up to one more unique piece) is numbered by the symmetry-reduced
// tables below, every further group of equal pieces by combinations of the squares left.

constexpr int off_diagonal(Square s) { return int(rank_of(s)) - int(file_of(s)); }
constexpr Square flip_diagonal(Square s) { return Square(((s >> 3) | (s << 3)) & 63); }

struct EncodingTables {
    int mapB1H1H7[SQUARE_NB] = {};
    int mapA1D1D4[SQUARE_NB] = {};
    int mapKK[10][SQUARE_NB] = {};
    std::uint64_t binomial[6][SQUARE_NB] = {};
    int mapPawns[SQUARE_NB] = {};
    std::uint64_t leadPawnIdx[6][SQUARE_NB] = {};
    std::uint64_t leadPawnsSize[6][4] = {};

    constexpr EncodingTables() {
        int code = 0;
        for (int s = SQ_A1; s <= SQ_H8; ++s)
            if (off_diagonal(Square(s)) < 0) mapB1H1H7[s] = code++;

        // The triangle a1-d1-d4 that every king configuration can be mirrored into: the squares
        // below the diagonal first, the diagonal after them.
        code = 0;
        for (int s = SQ_A1; s <= SQ_D4; ++s)
            if (off_diagonal(Square(s)) < 0 && file_of(Square(s)) <= FILE_D) mapA1D1D4[s] = code++;
        for (int s = SQ_A1; s <= SQ_D4; ++s)
            if (off_diagonal(Square(s)) == 0 && file_of(Square(s)) <= FILE_D) mapA1D1D4[s] = code++;

        // Legal king pairs with the first king in the triangle. With the first king on the
        // diagonal the second one is mirrored below it; pairs with both kings on the diagonal,
        // where no mirror is left to choose, come last.
        int pairs = 0;
        int diagonalPairs[2][SQUARE_NB] = {};
        int diagonalCount = 0;
        for (int idx = 0; idx < 10; ++idx)
            for (int s1 = SQ_A1; s1 <= SQ_D4; ++s1) {
                if (file_of(Square(s1)) > FILE_D || off_diagonal(Square(s1)) > 0) continue;
                if (mapA1D1D4[s1] != idx || (idx == 0 && s1 != SQ_B1)) continue;
                for (int s2 = SQ_A1; s2 <= SQ_H8; ++s2) {
                    const int df = int(file_of(Square(s1))) - int(file_of(Square(s2)));
                    const int dr = int(rank_of(Square(s1))) - int(rank_of(Square(s2)));
                    if (df >= -1 && df <= 1 && dr >= -1 && dr <= 1) continue; // same or adjacent
                    if (!off_diagonal(Square(s1)) && off_diagonal(Square(s2)) > 0) continue;
                    if (!off_diagonal(Square(s1)) && !off_diagonal(Square(s2))) {
                        diagonalPairs[0][diagonalCount] = idx;
                        diagonalPairs[1][diagonalCount++] = s2;
                    } else
                        mapKK[idx][s2] = pairs++;
                }
            }
        for (int i = 0; i < diagonalCount; ++i) mapKK[diagonalPairs[0][i]][diagonalPairs[1][i]] = pairs++;

        binomial[0][0] = 1;
        for (int n = 1; n < 64; ++n)
            for (int k = 0; k < 6 && k <= n; ++k)
                binomial[k][n] = (k > 0 ? binomial[k - 1][n - 1] : 0) + (k < n ? binomial[k][n - 1] : 0);

        // Squares left for the other pawns when a pawn leads: each square of files a-d is
        // followed by its mirror on the other wing.
        int available = 47;
        for (int f = FILE_A; f <= FILE_D; ++f)
            for (int r = RANK_2; r <= RANK_7; ++r) {
                const Square s = make_square(File(f), Rank(r));
                mapPawns[s] = available--;
                mapPawns[flip_file(s)] = available--;
            }

        for (int n = 1; n <= 5; ++n)
            for (int f = FILE_A; f <= FILE_D; ++f) {
                std::uint64_t sum = 0;
                for (int r = RANK_2; r <= RANK_7; ++r) {
                    const Square s = make_square(File(f), Rank(r));
                    leadPawnIdx[n][s] = sum;
                    sum += binomial[n - 1][mapPawns[s]];
                }
                leadPawnsSize[n][f] = sum;
            }
    }
};

constexpr EncodingTables Enc;

static_assert(Enc.mapKK[9][SQ_H8] == 461, "the last of the 462 king pairs is d4-h8");
static_assert(Enc.binomial[5][63] == 7028847, "63 choose 5");

constexpr std::uint64_t UniqueLeadSize = 31332; // three unique pieces, symmetry-reduced
constexpr std::uint64_t KingPairsSize = 462;    // two kings, symmetry-reduced

bool pawns_comp(Square a, Square b) { return Enc.mapPawns[a] < Enc.mapPawns[b]; }

// ---- File images ----

std::uint32_t read_le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8); }
std::uint32_t read_le32(const std::uint8_t* p) { return read_le16(p) | (read_le16(p + 2) << 16); }

// A forward reader over a file image that never reads outside it: a read past the end yields
// zero and marks the reader bad, and every area it hands out lies inside the image.
struct Reader {
    const std::uint8_t* base;
    std::uint64_t size;
    std::uint64_t at;
    bool ok = true;

    bool has(std::uint64_t n) const { return at <= size && n <= size - at; }
    std::uint8_t u8() {
        if (!has(1)) return ok = false, 0;
        return base[at++];
    }
    std::uint32_t u16() {
        if (!has(2)) return ok = false, 0;
        at += 2;
        return read_le16(base + at - 2);
    }
    std::uint32_t u32() {
        if (!has(4)) return ok = false, 0;
        at += 4;
        return read_le32(base + at - 4);
    }
    // n bytes from here; null (and bad) when they do not fit.
    const std::uint8_t* take(std::uint64_t n) {
        if (!has(n)) return ok = false, nullptr;
        at += n;
        return base + at - n;
    }
    // Offsets are aligned relative to the start of the file, which the mapping puts on a page.
    void align(std::uint64_t a) { at = (at + a - 1) / a * a; }
};

// Decoding data of one sub-table (one side to move and leading-pawn file).
struct PairsData {
    std::uint8_t flags = 0;
    std::uint64_t blockSize = 0;
    std::uint64_t span = 0;
    std::uint64_t numBlocks = 0;
    int maxSymLen = 0, minSymLen = 0;
    std::uint32_t numSymbols = 0;
    const std::uint8_t* lowestSym = nullptr;
    const std::uint8_t* symTree = nullptr;
    const std::uint8_t* blockLength = nullptr;
    std::uint64_t blockLengthSize = 0;
    const std::uint8_t* sparseIndex = nullptr;
    std::uint64_t sparseIndexSize = 0;
    const std::uint8_t* data = nullptr;
    std::vector<std::uint64_t> base64;
    std::vector<std::uint32_t> symLen;
    Piece pieces[7] = {};
    std::uint64_t groupIdx[8] = {};
    int groupLen[8] = {};
    int groups = 0;

    std::uint64_t table_size() const { return groupIdx[groups]; }
    int left(std::uint32_t sym) const {
        const std::uint8_t* t = symTree + 3 * std::size_t(sym);
        return t[0] | ((t[1] & 15) << 8);
    }
    int right(std::uint32_t sym) const {
        const std::uint8_t* t = symTree + 3 * std::size_t(sym);
        return (t[1] >> 4) | (t[2] << 4);
    }
};

constexpr int LeafMark = 0xFFF;

// What a table record knows from its material alone.
struct Material {
    Key key = 0, key2 = 0;
    int pieceCount = 0;
    bool hasPawns = false;
    bool hasUniquePieces = false;
    std::uint8_t pawnCount[2] = {0, 0}; // leading colour first
    int count[PIECE_NB] = {};           // pieces with the first side as White
    std::string code;

    explicit Material(const std::string& c) : code(c) {
        StateInfo st;
        Position pos;
        pos.set(code, WHITE, &st);
        key = pos.material_key();
        pieceCount = popcount(pos.pieces());
        hasPawns = pos.pieces(PAWN);
        for (Color col : {WHITE, BLACK})
            for (PieceType pt = PAWN; pt <= KING; ++pt) {
                count[make_piece(col, pt)] = popcount(pos.pieces(col, pt));
                if (pt != KING && count[make_piece(col, pt)] == 1) hasUniquePieces = true;
            }
        const int w = count[W_PAWN], b = count[B_PAWN];
        const bool blackLeads = b && (!w || w > b);
        pawnCount[0] = std::uint8_t(blackLeads ? b : w);
        pawnCount[1] = std::uint8_t(blackLeads ? w : b);
        key2 = pos.set(code, BLACK, &st).material_key();
    }
};

template<TBType Type>
struct TBTable : Material {
    static constexpr int Sides = Type == WDL ? 2 : 1;

    std::atomic<bool> ready{false};
    void* mappedBase = nullptr; // owned mapping, unmapped on destruction
    std::uint64_t mappedLength = 0;
    const std::uint8_t* image = nullptr; // the whole file, magic included; null when missing or rejected
    std::uint64_t imageSize = 0;
    PairsData items[Sides][4];

    // DTZ only: the value map and, per file, the byte offset and size of its four groups
    // (win, loss, cursed win, blessed loss).
    const std::uint8_t* map = nullptr;
    std::uint64_t mapOffset[4][4] = {};
    std::uint32_t mapCount[4][4] = {};

    explicit TBTable(const std::string& c) : Material(c) {}
    TBTable(const TBTable&) = delete;
    TBTable& operator=(const TBTable&) = delete;
    ~TBTable() {
        if (mappedBase) munmap(mappedBase, mappedLength);
    }

    int sides() const { return Type == WDL && key != key2 ? 2 : 1; }
    int files() const { return hasPawns ? 4 : 1; }
};

// ---- Header parsing ----
//
// Every field that later decides where a probe reads is checked here against the material and
// the image's length, so that a probe of an accepted image stays inside it.

// The piece nibbles must name exactly the table's material.
bool check_pieces(const Material& m, const PairsData& d) {
    int count[PIECE_NB] = {};
    for (int i = 0; i < m.pieceCount; ++i) {
        const Piece pc = d.pieces[i];
        if (type_of(pc) < PAWN || type_of(pc) > KING || (pc & ~15)) return false;
        ++count[pc];
    }
    return std::equal(std::begin(count), std::end(count), std::begin(m.count));
}

bool set_groups(const Material& m, PairsData& d, const int order[2], int file) {
    const bool pp = m.hasPawns && m.pawnCount[1];

    // The first group is the leading pawns, or the two kings with a third unique piece when
    // there is one; after it every run of equal pieces forms a group.
    int n = 0, firstLen = m.hasPawns ? 0 : m.hasUniquePieces ? 3 : 2;
    d.groupLen[n] = 1;
    for (int i = 1; i < m.pieceCount; ++i)
        if (--firstLen > 0 || d.pieces[i] == d.pieces[i - 1])
            d.groupLen[n]++;
        else
            d.groupLen[++n] = 1;
    d.groupLen[++n] = 0;
    d.groups = n;

    for (int g = 0; g < n; ++g)
        if (d.groupLen[g] > 5) return false;

    if (m.hasPawns) {
        // The leading group must be all the pawns of one colour, and with pawns on both sides the
        // second group all the other colour's.
        const Piece lead = d.pieces[0];
        if (type_of(lead) != PAWN || d.groupLen[0] != m.count[lead] || d.groupLen[0] != m.pawnCount[0])
            return false;
        if (pp) {
            const Piece other = d.pieces[d.groupLen[0]];
            if (n < 2 || other != ~lead || d.groupLen[1] != m.count[other]) return false;
        }
    }

    // Every group gets the product of the sizes of the groups placed before it in the order the
    // file gives; a group the order never reaches would leave the index undefined.
    bool assigned[8] = {};
    int next = pp ? 2 : 1;
    int freeSquares = 64 - d.groupLen[0] - (pp ? d.groupLen[1] : 0);
    std::uint64_t idx = 1;
    for (int k = 0; next < n || k == order[0] || k == order[1]; ++k) {
        if (k == order[0]) {
            d.groupIdx[0] = idx, assigned[0] = true;
            idx *= m.hasPawns          ? Enc.leadPawnsSize[d.groupLen[0]][file]
                   : m.hasUniquePieces ? UniqueLeadSize
                                       : KingPairsSize;
        } else if (k == order[1]) {
            d.groupIdx[1] = idx, assigned[1] = true;
            idx *= Enc.binomial[d.groupLen[1]][48 - d.groupLen[0]];
        } else {
            d.groupIdx[next] = idx, assigned[next] = true;
            idx *= Enc.binomial[d.groupLen[next]][freeSquares];
            freeSquares -= d.groupLen[next++];
        }
    }
    d.groupIdx[n] = idx;
    return std::all_of(assigned, assigned + n, [](bool a) { return a; }) && idx > 0;
}

// The symbol lengths: a leaf stands for one value, a pair for the values of both children. The
// walk is iterative and rejects a child that is out of range or that leads back into the pair
// being expanded, so that every later descent of the tree ends.
bool set_symlen(PairsData& d) {
    enum : std::uint8_t {
        UNSEEN,
        OPEN,
        DONE
    };
    std::vector<std::uint8_t> state(d.numSymbols, UNSEEN);
    std::vector<std::uint32_t> stack;
    d.symLen.assign(d.numSymbols, 0);

    for (std::uint32_t root = 0; root < d.numSymbols; ++root) {
        if (state[root] == DONE) continue;
        stack.push_back(root);
        while (!stack.empty()) {
            const std::uint32_t sym = stack.back();
            const int r = d.right(sym);
            if (r == LeafMark) {
                state[sym] = DONE, stack.pop_back();
                continue;
            }
            const int l = d.left(sym);
            if (std::uint32_t(l) >= d.numSymbols || std::uint32_t(r) >= d.numSymbols) return false;
            if (state[sym] == UNSEEN) {
                state[sym] = OPEN;
                for (int child : {l, r}) {
                    if (state[child] == OPEN) return false;
                    if (state[child] == UNSEEN) stack.push_back(std::uint32_t(child));
                }
                continue;
            }
            if (state[sym] == OPEN) {
                // Both children are done; a long chain of pairs saturates instead of wrapping.
                const std::uint64_t len = std::uint64_t(d.symLen[l]) + d.symLen[r] + 1;
                d.symLen[sym] = std::uint32_t(std::min<std::uint64_t>(len, 0x7FFFFFFF));
                state[sym] = DONE;
            }
            stack.pop_back();
        }
    }
    return true;
}

bool set_sizes(PairsData& d, Reader& r) {
    d.flags = r.u8();
    if (d.flags & 128) {
        // Every position of the sub-table has the same value.
        d.minSymLen = r.u8();
        return r.ok;
    }

    const int blockExp = r.u8(), spanExp = r.u8();
    const int padding = r.u8();
    d.numBlocks = r.u32();
    d.maxSymLen = r.u8();
    d.minSymLen = r.u8();
    if (!r.ok || blockExp > 63 || spanExp > 63) return false;
    d.blockSize = std::uint64_t(1) << blockExp;
    d.span = std::uint64_t(1) << spanExp;
    const std::uint64_t size = d.table_size();
    d.sparseIndexSize = size / d.span + (size % d.span != 0);
    d.blockLengthSize = d.numBlocks + std::uint64_t(padding);

    // Code lengths from minSymLen to maxSymLen, each of 1..64 bits.
    if (d.minSymLen < 1 || d.maxSymLen < d.minSymLen || d.maxSymLen > 64) return false;
    const int lengths = d.maxSymLen - d.minSymLen + 1;
    d.lowestSym = r.take(2 * std::uint64_t(lengths));
    if (!d.lowestSym) return false;

    // The lowest code of each length, left-aligned in 64 bits, so that the length of the code at
    // the front of a bit window is the first whose base the window reaches.
    d.base64.assign(std::size_t(lengths), 0);
    for (int i = lengths - 2; i >= 0; --i)
        d.base64[i] =
            (d.base64[i + 1] + read_le16(d.lowestSym + 2 * i) - read_le16(d.lowestSym + 2 * (i + 1))) / 2;
    for (int i = 0; i < lengths; ++i) {
        const int shift = 64 - i - d.minSymLen;
        d.base64[i] = shift == 64 ? 0 : d.base64[i] << shift;
    }

    d.numSymbols = r.u16();
    d.symTree = r.take(3 * std::uint64_t(d.numSymbols));
    if (d.numSymbols & 1) r.take(1);
    return r.ok && d.numSymbols > 0 && set_symlen(d);
}

template<TBType Type>
bool set_dtz_map(TBTable<Type>& e, Reader& r) {
    e.map = r.base + r.at;
    const std::uint64_t mapStart = r.at;
    for (int f = 0; f < e.files(); ++f) {
        const std::uint8_t flags = e.items[0][f].flags;
        if (!(flags & 2)) continue;
        const bool wide = flags & 16;
        if (wide) r.align(2);
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t n = wide ? r.u16() : r.u8();
            e.mapCount[f][i] = n;
            e.mapOffset[f][i] = r.at - mapStart;
            if (!r.take(std::uint64_t(n) * (wide ? 2 : 1))) return false;
        }
    }
    r.align(2);
    return r.ok;
}

template<TBType Type>
bool parse(TBTable<Type>& e) {
    Reader r{e.image, e.imageSize, 4};
    r.u8(); // format flags; the material already tells sides and files

    const int sides = e.sides(), files = e.files();
    const bool pp = e.hasPawns && e.pawnCount[1];

    for (int f = 0; f < files; ++f) {
        const std::uint8_t b0 = r.u8(), b1 = pp ? r.u8() : 0;
        const int order[2][2] = {{b0 & 15, pp ? b1 & 15 : 15}, {b0 >> 4, pp ? b1 >> 4 : 15}};
        for (int i = 0; i < e.pieceCount; ++i) {
            const std::uint8_t b = r.u8();
            for (int s = 0; s < sides; ++s) e.items[s][f].pieces[i] = Piece(s ? b >> 4 : b & 15);
        }
        if (!r.ok) return false;
        for (int s = 0; s < sides; ++s) {
            PairsData& d = e.items[s][f];
            if (!check_pieces(e, d) || !set_groups(e, d, order[s], f)) return false;
            // The probe lists the leading pawns by the colour of the first sub-table's lead.
            if (e.hasPawns && d.pieces[0] != e.items[0][0].pieces[0]) return false;
        }
    }

    r.align(2);
    for (int f = 0; f < files; ++f)
        for (int s = 0; s < sides; ++s)
            if (!set_sizes(e.items[s][f], r)) return false;

    if constexpr (Type == DTZ)
        if (!set_dtz_map(e, r)) return false;

    for (int f = 0; f < files; ++f)
        for (int s = 0; s < sides; ++s) {
            PairsData& d = e.items[s][f];
            if (d.sparseIndexSize > r.size / 6) return false;
            d.sparseIndex = r.take(6 * d.sparseIndexSize);
        }
    for (int f = 0; f < files; ++f)
        for (int s = 0; s < sides; ++s) {
            PairsData& d = e.items[s][f];
            if (d.blockLengthSize > r.size / 2) return false;
            d.blockLength = r.take(2 * d.blockLengthSize);
        }
    for (int f = 0; f < files; ++f)
        for (int s = 0; s < sides; ++s) {
            PairsData& d = e.items[s][f];
            r.align(64);
            if (d.numBlocks && d.blockSize > r.size / d.numBlocks) return false;
            d.data = r.take(d.numBlocks * d.blockSize);
        }
    return r.ok;
}

// ---- Decoding ----

// The big-endian 32-bit word at byte off of an image of size bytes; bytes past its end read as
// zero. A bit window may look a few bytes beyond the last block without those bits ever deciding
// a value.
std::uint32_t read_be32(const std::uint8_t* image, std::uint64_t size, std::uint64_t off) {
    std::uint32_t v = 0;
    if (off < size && size - off >= 4) {
        const std::uint8_t* p = image + off;
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    }
    for (std::uint64_t i = 0; i < 4; ++i) v = (v << 8) | (off + i < size ? image[off + i] : 0);
    return v;
}

// The value at index idx of a sub-table; false when the image cannot give it.
bool decompress_pairs(const PairsData& d, std::uint64_t idx, const std::uint8_t* image, std::uint64_t size,
                      int& value) {
    if (d.flags & 128) {
        value = d.minSymLen;
        return true;
    }

    // The sparse index names the block and offset of the middle of idx's span; walk from there.
    // The middle of the last span may lie past the last block: the block-length array has
    // padding entries for that walk, but only real blocks hold data.
    const std::uint64_t k = idx / d.span;
    if (k >= d.sparseIndexSize) return false;
    std::uint64_t block = read_le32(d.sparseIndex + 6 * k);
    std::int64_t offset = std::int64_t(read_le16(d.sparseIndex + 6 * k + 4));
    if (block >= d.blockLengthSize) return false;
    offset += std::int64_t(idx % d.span) - std::int64_t(d.span / 2);

    auto length = [&](std::uint64_t b) { return std::int64_t(read_le16(d.blockLength + 2 * b)); };
    while (offset < 0) {
        if (block == 0) return false;
        offset += length(--block) + 1;
    }
    while (offset > length(block)) {
        offset -= length(block) + 1;
        if (++block >= d.blockLengthSize) return false;
    }
    if (block >= d.numBlocks) return false;

    std::uint64_t at = std::uint64_t(d.data - image) + block * d.blockSize;
    const std::uint64_t blockBits = d.blockSize * 8;
    std::uint64_t window = (std::uint64_t(read_be32(image, size, at)) << 32) | read_be32(image, size, at + 4);
    at += 8;
    int windowBits = 64;
    std::uint64_t consumed = 0;
    std::uint32_t sym;

    while (true) {
        int len = 0;
        while (window < d.base64[std::size_t(len)]) ++len;
        const int bits = len + d.minSymLen;
        sym = read_le16(d.lowestSym + 2 * len) +
              std::uint32_t((window - d.base64[std::size_t(len)]) >> (64 - bits));
        if (sym >= d.numSymbols) return false;
        if (offset < std::int64_t(d.symLen[sym]) + 1) break;
        offset -= std::int64_t(d.symLen[sym]) + 1;

        // The value lies inside this block: a stream that runs past it is corrupt.
        consumed += std::uint64_t(bits);
        if (bits > windowBits || consumed >= blockBits) return false;
        window = bits == 64 ? 0 : window << bits;
        windowBits -= bits;
        if (windowBits <= 32) {
            windowBits += 32;
            window |= std::uint64_t(read_be32(image, size, at)) << (64 - windowBits);
            at += 4;
        }
    }

    // Descend the pair tree to the leaf that holds the offset's value.
    while (d.symLen[sym]) {
        const std::uint32_t l = std::uint32_t(d.left(sym));
        if (offset < std::int64_t(d.symLen[l]) + 1)
            sym = l;
        else {
            offset -= std::int64_t(d.symLen[l]) + 1;
            sym = std::uint32_t(d.right(sym));
        }
    }
    value = d.left(sym);
    return true;
}

constexpr int sign_of(int v) { return (v > 0) - (v < 0); }

// DTZ value map and scale: values may be stored through a map, and in moves rather than plies.
bool map_score(const TBTable<DTZ>& e, int file, int& value, WDLScore wdl) {
    constexpr int MapGroup[] = {1, 3, 0, 2, 0}; // by wdl + 2: loss, blessed loss, -, cursed win, win
    const std::uint8_t flags = e.items[0][file].flags;
    if (wdl < WDL_LOSS || wdl > WDL_WIN) return false;

    if (flags & 2) {
        const int m = MapGroup[wdl + 2];
        if (std::uint32_t(value) >= e.mapCount[file][m]) return false;
        const std::uint8_t* p = e.map + e.mapOffset[file][m];
        value = flags & 16 ? int(read_le16(p + 2 * value)) : int(p[value]);
    }

    if ((wdl == WDL_WIN && !(flags & 4)) || (wdl == WDL_LOSS && !(flags & 8)) || wdl == WDL_CURSED_WIN ||
        wdl == WDL_BLESSED_LOSS)
        value *= 2;

    value += 1;
    return true;
}

// The stored value of pos in table e: WDL score, or DTZ for a position of value wdl.
template<TBType Type>
int do_probe_table(const Position& pos, const TBTable<Type>& e, WDLScore wdl, ProbeState& result) {
    Square squares[7] = {};
    Piece pieces[7] = {};
    int size = 0;

    // Tables store their first side as White; a position with the colours the other way round,
    // or of symmetric material with Black to move, is read colour-flipped.
    const bool flip = pos.material_key() != e.key || (e.key == e.key2 && pos.side_to_move() == BLACK);
    const Color stm = flip ? ~pos.side_to_move() : pos.side_to_move();
    const int flipSquare = flip ? 56 : 0;
    const int flipColor = flip ? 8 : 0;

    auto fail = [&] {
        result = PROBE_FAIL;
        return 0;
    };
    if (popcount(pos.pieces()) != e.pieceCount) return fail();

    int file = 0, leadPawnsCnt = 0;
    Bitboard leadPawns = 0;
    if (e.hasPawns) {
        // The pawn with the most squares left for the others leads and picks the file.
        const Piece pc = Piece(int(e.items[0][0].pieces[0]) ^ flipColor);
        leadPawns = pos.pieces(color_of(pc), PAWN);
        for (Bitboard b = leadPawns; b;) {
            pieces[size] = Piece(int(pc) ^ flipColor);
            squares[size++] = Square(int(pop_lsb(b)) ^ flipSquare);
        }
        leadPawnsCnt = size;
        if (!size) return fail();
        std::swap(squares[0], *std::max_element(squares, squares + size, pawns_comp));
        file = std::min(int(file_of(squares[0])), 7 - int(file_of(squares[0])));
    }

    if constexpr (Type == DTZ) {
        if (!(e.key == e.key2 && !e.hasPawns) && (e.items[0][file].flags & 1) != stm) {
            result = PROBE_CHANGE_STM;
            return 0;
        }
    }

    for (Bitboard b = pos.pieces() ^ leadPawns; b;) {
        const Square s = pop_lsb(b);
        squares[size] = Square(int(s) ^ flipSquare);
        pieces[size++] = Piece(int(pos.piece_on(s)) ^ flipColor);
    }

    const PairsData& d = e.items[Type == WDL ? stm : 0][file];

    // Put the pieces into the sub-table's order.
    for (int i = leadPawnsCnt; i < size; ++i) {
        int j = i;
        while (j < size && pieces[j] != d.pieces[i]) ++j;
        if (j == size) return fail();
        std::swap(pieces[i], pieces[j]);
        std::swap(squares[i], squares[j]);
    }

    if (file_of(squares[0]) > FILE_D)
        for (int i = 0; i < size; ++i) squares[i] = flip_file(squares[i]);

    std::uint64_t idx;
    if (e.hasPawns) {
        idx = Enc.leadPawnIdx[leadPawnsCnt][squares[0]];
        std::stable_sort(squares + 1, squares + leadPawnsCnt, pawns_comp);
        for (int i = 1; i < leadPawnsCnt; ++i) idx += Enc.binomial[i][Enc.mapPawns[squares[i]]];
    } else {
        if (rank_of(squares[0]) > RANK_4)
            for (int i = 0; i < size; ++i) squares[i] = flip_rank(squares[i]);

        for (int i = 0; i < d.groupLen[0]; ++i) {
            if (!off_diagonal(squares[i])) continue;
            if (off_diagonal(squares[i]) > 0)
                for (int j = i; j < size; ++j) squares[j] = flip_diagonal(squares[j]);
            break;
        }

        if (e.hasUniquePieces) {
            const int s0 = squares[0], s1 = squares[1], s2 = squares[2];
            const int adjust1 = s1 > s0;
            const int adjust2 = (s2 > s0) + (s2 > s1);
            if (off_diagonal(squares[0]))
                idx = std::uint64_t((Enc.mapA1D1D4[s0] * 63 + (s1 - adjust1)) * 62 + s2 - adjust2);
            else if (off_diagonal(squares[1]))
                idx =
                    std::uint64_t(23436 + (rank_of(squares[0]) * 28 + Enc.mapB1H1H7[s1]) * 62 + s2 - adjust2);
            else if (off_diagonal(squares[2]))
                idx = std::uint64_t(30380 + rank_of(squares[0]) * 196 + (rank_of(squares[1]) - adjust1) * 28 +
                                    Enc.mapB1H1H7[s2]);
            else
                idx = std::uint64_t(31164 + rank_of(squares[0]) * 42 + (rank_of(squares[1]) - adjust1) * 6 +
                                    (rank_of(squares[2]) - adjust2));
        } else
            idx = std::uint64_t(Enc.mapKK[Enc.mapA1D1D4[squares[0]]][squares[1]]);
    }

    // The other groups: combinations of the squares their earlier groups left free.
    idx *= d.groupIdx[0];
    Square* groupSq = squares + d.groupLen[0];
    bool remainingPawns = e.hasPawns && e.pawnCount[1];
    for (int next = 1; next < d.groups; ++next) {
        const int len = d.groupLen[next];
        std::stable_sort(groupSq, groupSq + len);
        std::uint64_t n = 0;
        for (int i = 0; i < len; ++i) {
            const int smaller =
                int(std::count_if(squares, groupSq, [&](Square s) { return s < groupSq[i]; }));
            const int k = groupSq[i] - smaller - (remainingPawns ? 8 : 0);
            if (k < 0 || k > 63) return fail();
            n += Enc.binomial[i + 1][k];
        }
        remainingPawns = false;
        idx += n * d.groupIdx[next];
        groupSq += len;
    }
    if (idx >= d.table_size()) return fail();

    int value;
    if (!decompress_pairs(d, idx, e.image, e.imageSize, value)) return fail();

    if constexpr (Type == WDL) {
        if (value > 4) return fail();
        return value - 2;
    } else {
        if (!map_score(e, file, value, wdl)) return fail();
        return value;
    }
}

// ---- Registry ----

// Only the hash table of the registry can overflow, at start-up or on a new path: the process
// ends rather than lose tables silently.
[[noreturn]] void fatal(const std::string& message) {
    std::cerr << message << std::endl;
    fatal_exit(1);
}

std::string Paths;

// The path of name in the first directory of Paths that holds it as a regular file; empty when
// none does. Nothing named by the user can block here (a FIFO is passed over).
std::string find_file(const std::string& name) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = Paths.find(':', start);
        const std::string dir =
            Paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string path = dir + "/" + name;
        if (InputFile(path).is_open()) return path;
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

constexpr std::uint8_t Magic[2][4] = {{0x71, 0xE8, 0x23, 0x5D}, {0xD7, 0x66, 0x0C, 0xA5}};

// A table file that cannot be used disables only its table: the probe fails and the search goes
// on without it. The GUI is told too, since it rarely shows standard error.
void reject(const std::string& message) {
    std::cerr << message << std::endl;
    sync_cout << "info string " << message << sync_endl;
}

// Maps the file of table e read-only and checks its length, magic and header; a file that fails
// any check leaves the table without data.
template<TBType Type>
void map_table(TBTable<Type>& e) {
    const std::string path = find_file(e.code + (Type == WDL ? ".rtbw" : ".rtbz"));
    if (path.empty()) return;
    const InputFile file(path);
    if (!file.is_open()) return;

    // Every table file is its 16-byte header area and data padded to 64-byte blocks.
    const std::uint64_t size = file.size();
    if (size % 64 != 16) return reject("Corrupted table in file " + path);

    void* base = mmap(nullptr, size, PROT_READ, MAP_SHARED, file.descriptor(), 0);
    if (base == MAP_FAILED) return reject("Could not mmap() " + path);
    madvise(base, size, MADV_RANDOM);

    e.mappedBase = base;
    e.mappedLength = size;
    e.image = static_cast<const std::uint8_t*>(base);
    e.imageSize = size;

    if (std::memcmp(e.image, Magic[Type], 4) || !parse(e)) {
        munmap(base, size);
        e.mappedBase = nullptr, e.image = nullptr;
        reject("Corrupted table in file " + path);
    }
}

template<TBType Type>
const TBTable<Type>* mapped(TBTable<Type>& e) {
    static std::mutex mutex;
    if (e.ready.load(std::memory_order_acquire)) return e.image ? &e : nullptr;

    std::lock_guard<std::mutex> lk(mutex);
    if (!e.ready.load(std::memory_order_relaxed)) {
        map_table(e);
        e.ready.store(true, std::memory_order_release);
    }
    return e.image ? &e : nullptr;
}

class TBTables {
    struct Entry {
        Key key;
        TBTable<WDL>* wdl;
        TBTable<DTZ>* dtz;
    };

    static constexpr int Size = 1 << 12;
    Entry hashTable[Size + 1] = {};
    std::deque<TBTable<WDL>> wdlTable;
    std::deque<TBTable<DTZ>> dtzTable;

    // Robin Hood placement without wrap-around: the slot after the last always stays empty, so
    // every lookup ends inside the array.
    void insert(Key key, TBTable<WDL>* wdl, TBTable<DTZ>* dtz) {
        Entry entry{key, wdl, dtz};
        std::size_t home = key & (Size - 1);
        for (std::size_t slot = home; slot < Size; ++slot) {
            Entry& resident = hashTable[slot];
            if (!resident.wdl || resident.key == entry.key) {
                resident = entry;
                return;
            }
            const std::size_t residentHome = resident.key & (Size - 1);
            if (residentHome > home) {
                std::swap(entry, resident);
                home = residentHome;
            }
        }
        fatal("TB hash table size too low!");
    }

public:
    template<TBType Type>
    TBTable<Type>* get(Key key) {
        for (const Entry* e = &hashTable[key & (Size - 1)];; ++e) {
            if (e->key == key || !e->wdl) {
                if constexpr (Type == WDL)
                    return e->wdl;
                else
                    return e->dtz;
            }
        }
    }

    void clear() {
        std::fill(std::begin(hashTable), std::end(hashTable), Entry{});
        wdlTable.clear();
        dtzTable.clear();
    }

    std::size_t size() const { return wdlTable.size(); }

    void add(const std::vector<PieceType>& pieces) {
        std::string code;
        for (std::size_t i = 0; i < pieces.size(); ++i)
            code += std::string(i && pieces[i] == KING ? "v" : "") + "PNBRQK"[pieces[i] - 1];

        // Only the WDL file decides whether a table exists.
        if (find_file(code + ".rtbw").empty()) return;

        MaxCardinality = std::max(int(pieces.size()), MaxCardinality);
        TBTable<WDL>& wdl = wdlTable.emplace_back(code);
        TBTable<DTZ>& dtz = dtzTable.emplace_back(code);
        insert(wdl.key, &wdl, &dtz);
        insert(wdl.key2, &wdl, &dtz);
    }
};

TBTables Registry;

// The stored value of pos: a WDL score, or the DTZ for a position of value wdl.
template<TBType Type>
int probe_table(const Position& pos, ProbeState& result, WDLScore wdl = WDL_DRAW) {
    if (popcount(pos.pieces()) == 2) return 0; // king against king

    TBTable<Type>* entry = Registry.get<Type>(pos.material_key());
    const TBTable<Type>* table = entry ? mapped(*entry) : nullptr;
    if (!table) {
        result = PROBE_FAIL;
        return 0;
    }
    return do_probe_table(pos, *table, wdl, result);
}

// The DTZ of a position whose best move zeroes the counter, by its WDL value.
constexpr int dtz_before_zeroing(WDLScore wdl) {
    return wdl == WDL_WIN            ? 1
           : wdl == WDL_CURSED_WIN   ? 101
           : wdl == WDL_BLESSED_LOSS ? -101
           : wdl == WDL_LOSS         ? -1
                                     : 0;
}

// The tables store no en-passant rights and their values ignore captures that are at least as
// good, so every capture (and for DTZ every pawn move) is searched first; the table answers only
// when no zeroing move is better than what it stores.
template<bool CheckZeroingMoves>
WDLScore search(Position& pos, ProbeState& result) {
    WDLScore value, bestValue = WDL_LOSS;
    StateInfo st;
    const MoveBuffer<LEGAL> moves(pos);
    std::size_t moveCount = 0;

    for (const ExtMove& m : moves) {
        if (!pos.capture(m) && (!CheckZeroingMoves || type_of(pos.moved_piece(m)) != PAWN)) continue;
        ++moveCount;
        pos.do_move(m, st);
        value = WDLScore(-search<false>(pos, result));
        pos.undo_move(m);

        if (result == PROBE_FAIL) return WDL_DRAW;
        if (value > bestValue) {
            bestValue = value;
            if (value >= WDL_WIN) {
                result = PROBE_ZEROING_BEST_MOVE;
                return value;
            }
        }
    }

    // With every legal move searched the table has nothing to add.
    if (moveCount && moveCount == moves.size()) {
        result = PROBE_ZEROING_BEST_MOVE;
        return bestValue;
    }

    value = WDLScore(probe_table<WDL>(pos, result));
    if (result == PROBE_FAIL) return WDL_DRAW;

    if (bestValue >= value) {
        result = bestValue > WDL_DRAW ? PROBE_ZEROING_BEST_MOVE : PROBE_OK;
        return bestValue;
    }
    result = PROBE_OK;
    return value;
}

bool is_checkmate(const Position& pos) { return pos.checkers() && !MoveBuffer<LEGAL>(pos).size(); }

} // namespace

void reload() {
    const std::string paths = Paths;
    init(paths);
}

void init(const std::string& paths) {
    Registry.clear();
    MaxCardinality = 0;
    Paths = paths;

    if (paths.empty() || paths == "<empty>") return;

    // Every material combination of three to seven pieces, in the orientation of the file names
    // (the first side holds the stronger pieces).
    for (PieceType p1 = PAWN; p1 < KING; ++p1) {
        Registry.add({KING, p1, KING});

        for (PieceType p2 = PAWN; p2 <= p1; ++p2) {
            Registry.add({KING, p1, p2, KING});
            Registry.add({KING, p1, KING, p2});

            for (PieceType p3 = PAWN; p3 < KING; ++p3) Registry.add({KING, p1, p2, KING, p3});

            for (PieceType p3 = PAWN; p3 <= p2; ++p3) {
                Registry.add({KING, p1, p2, p3, KING});

                for (PieceType p4 = PAWN; p4 <= p3; ++p4) {
                    Registry.add({KING, p1, p2, p3, p4, KING});
                    for (PieceType p5 = PAWN; p5 <= p4; ++p5) Registry.add({KING, p1, p2, p3, p4, p5, KING});
                    for (PieceType p5 = PAWN; p5 < KING; ++p5) Registry.add({KING, p1, p2, p3, p4, KING, p5});
                }

                for (PieceType p4 = PAWN; p4 < KING; ++p4) {
                    Registry.add({KING, p1, p2, p3, KING, p4});
                    for (PieceType p5 = PAWN; p5 <= p4; ++p5) Registry.add({KING, p1, p2, p3, KING, p4, p5});
                }
            }

            for (PieceType p3 = PAWN; p3 <= p1; ++p3)
                for (PieceType p4 = PAWN; p4 <= (p1 == p3 ? p2 : p3); ++p4)
                    Registry.add({KING, p1, p2, KING, p3, p4});
        }
    }

    sync_cout << "info string Found " << Registry.size() << " tablebases" << sync_endl;
}

WDLScore probe_wdl_score(Position& pos, ProbeState& result) {
    result = PROBE_OK;
    return search<false>(pos, result);
}

int probe_dtz(Position& pos, ProbeState& result) {
    result = PROBE_OK;
    const WDLScore wdl = search<true>(pos, result);

    if (result == PROBE_FAIL || wdl == WDL_DRAW) return 0;
    if (result == PROBE_ZEROING_BEST_MOVE) return dtz_before_zeroing(wdl);

    const int dtz = probe_table<DTZ>(pos, result, wdl);
    if (result == PROBE_FAIL) return 0;
    if (result != PROBE_CHANGE_STM)
        return (dtz + 100 * (wdl == WDL_BLESSED_LOSS || wdl == WDL_CURSED_WIN)) * sign_of(wdl);

    // The table holds the other side to move: take the best of one ply instead.
    const MoveBuffer<LEGAL> moves(pos);
    if (!moves.size()) return -1;

    StateInfo st;
    int minDTZ = 0xFFFF;
    for (const ExtMove& m : moves) {
        const bool zeroing = pos.capture(m) || type_of(pos.moved_piece(m)) == PAWN;
        pos.do_move(m, st);

        // A zeroing move ends the count, so only the child's WDL value matters then.
        int value = zeroing ? -dtz_before_zeroing(search<false>(pos, result)) : -probe_dtz(pos, result);

        // A mate is always the shortest way to win.
        if (value == 1 && is_checkmate(pos)) minDTZ = 1;
        pos.undo_move(m);

        if (result == PROBE_FAIL) return 0;
        if (!zeroing) value += sign_of(value);
        if (sign_of(value) == sign_of(wdl)) minDTZ = std::min(minDTZ, value);
    }

    result = PROBE_OK;
    return minDTZ == 0xFFFF ? -1 : minDTZ;
}

namespace {

// The score shown for a certain tablebase win, just below the mate scores.
constexpr Value TBWinScore = VALUE_MATE - MAX_PLY - 1;
// Ranks from this one up are wins that the fifty-move counter cannot spoil.
constexpr int WinRankBound = 900;

// Whether a position repeated since the last capture or pawn move, up to the root: any state
// from the root back that has at least four reversible plies behind it (fewer cannot hold a
// repetition) and a repetition distance.
bool repeated_since_zeroing(const Position& pos) {
    const StateInfo* st = pos.state();
    for (int left = std::min(st->rule50, st->pliesFromNull); left >= 4 && st; --left, st = st->previous)
        if (st->repetition) return true;
    return false;
}

// A root move that draws by rule at once: the fifty-move rule (unless it mates) or a third
// occurrence.
bool drawn_by_rule(const Position& pos) { return pos.is_draw(1); }

} // namespace

bool root_probe(Position& pos, Search::RootMoves& rootMoves) {
    const int cnt50 = pos.rule50_count();
    const bool rep = repeated_since_zeroing(pos);
    StateInfo st;

    for (Search::RootMove& m : rootMoves) {
        ProbeState result = PROBE_OK;
        int dtz;
        pos.do_move(m.pv[0], st);

        if (pos.rule50_count() == 0)
            // A capture or pawn move: only the WDL value of what it leads to counts.
            dtz = dtz_before_zeroing(WDLScore(-probe_wdl_score(pos, result)));
        else if (drawn_by_rule(pos))
            dtz = 0;
        else {
            // One ply further from zeroing than the position the move leads to.
            dtz = -probe_dtz(pos, result);
            dtz = dtz > 0 ? dtz + 1 : dtz < 0 ? dtz - 1 : dtz;
        }

        // A mate is the fastest win, whatever the distance the table gives to the mated side.
        if (dtz == 2 && is_checkmate(pos)) dtz = 1;
        pos.undo_move(m.pv[0]);
        if (result == PROBE_FAIL) return false;

        // Every win the counter allows shares the best rank; after a repetition the shorter
        // distances come first, so that the search cannot circle. Losses share one rank unless
        // the fifty-move draw is in sight, when the longer resistance ranks higher.
        int rank;
        if (dtz > 0)
            rank = dtz + cnt50 <= 99 && !rep ? 1000 : 1000 - (dtz + cnt50);
        else if (dtz < 0)
            rank = -dtz * 2 + cnt50 < 100 ? -1000 : -1000 + (-dtz + cnt50);
        else
            rank = 0;

        m.tbRank = rank;
        m.tbScore = rank >= WinRankBound   ? TBWinScore
                    : rank > 0             ? (std::max(3, rank - 800) * PawnValueEg) / 200
                    : rank == 0            ? VALUE_DRAW
                    : rank > -WinRankBound ? (std::min(-3, rank + 800) * PawnValueEg) / 200
                                           : -TBWinScore;
    }
    return true;
}

bool root_probe_wdl(Position& pos, Search::RootMoves& rootMoves) {
    constexpr int WDLToRank[] = {-1000, -899, 0, 899, 1000};
    constexpr Value WDLToScore[] = {-TBWinScore, -2, VALUE_DRAW, 2, TBWinScore};
    StateInfo st;

    for (Search::RootMove& m : rootMoves) {
        ProbeState result = PROBE_OK;
        pos.do_move(m.pv[0], st);
        const WDLScore wdl = drawn_by_rule(pos) ? WDL_DRAW : WDLScore(-probe_wdl_score(pos, result));
        pos.undo_move(m.pv[0]);
        if (result == PROBE_FAIL) return false;

        m.tbRank = WDLToRank[wdl + 2];
        m.tbScore = WDLToScore[wdl + 2];
    }
    return true;
}

void rank_root_moves(Position& pos, Search::RootMoves& rootMoves, int probeLimit, Depth probeDepth) {
    RootInTB = false;
    UseRule50 = true;
    ProbeDepth = probeDepth;
    Cardinality = probeLimit;
    bool dtzAvailable = true;

    // The largest tables are probed at any depth: nothing bigger is there to be careful about.
    if (Cardinality > MaxCardinality) {
        Cardinality = MaxCardinality;
        ProbeDepth = 0;
    }

    if (Cardinality >= popcount(pos.pieces()) && !pos.can_castle(ANY_CASTLING)) {
        RootInTB = root_probe(pos, rootMoves);
        if (!RootInTB) {
            dtzAvailable = false;
            RootInTB = root_probe_wdl(pos, rootMoves);
        }
    }

    if (RootInTB) {
        std::stable_sort(
            rootMoves.begin(), rootMoves.end(),
            [](const Search::RootMove& a, const Search::RootMove& b) { return a.tbRank > b.tbRank; });
        // With DTZ ranks the search only picks among equally good moves and needs no probes; with
        // WDL ranks alone a won root still needs the search to find the way, with the tables'
        // help. A lost or drawn root has nothing left for the tables to tell.
        if (dtzAvailable || rootMoves[0].tbScore <= VALUE_DRAW) Cardinality = 0;
    } else
        for (Search::RootMove& m : rootMoves) m.tbRank = 0;
}

std::string diagram_lines(const Position& pos) {
    if (popcount(pos.pieces()) > MaxCardinality || pos.can_castle(ANY_CASTLING)) return {};

    // The probes make and unmake moves; the copy leaves the caller's position untouched.
    Position p = pos;
    ProbeState wdlState, dtzState;
    const WDLScore wdl = probe_wdl_score(p, wdlState);
    const int dtz = probe_dtz(p, dtzState);

    std::ostringstream ss;
    ss << "\nTablebases WDL: " << std::setw(4) << wdl << " (" << wdlState << ")"
       << "\nTablebases DTZ: " << std::setw(4) << dtz << " (" << dtzState << ")";
    return ss.str();
}

std::ostream& operator<<(std::ostream& os, WDLScore wdl) {
    const char* text = wdl == WDL_LOSS           ? "Loss"
                       : wdl == WDL_BLESSED_LOSS ? "Blessed loss"
                       : wdl == WDL_DRAW         ? "Draw"
                       : wdl == WDL_CURSED_WIN   ? "Cursed win"
                       : wdl == WDL_WIN          ? "Win"
                                                 : "None";
    return os << text;
}

std::ostream& operator<<(std::ostream& os, ProbeState state) {
    const char* text = state == PROBE_CHANGE_STM          ? "Probed opponent side"
                       : state == PROBE_FAIL              ? "Failed"
                       : state == PROBE_OK                ? "Success"
                       : state == PROBE_ZEROING_BEST_MOVE ? "Best move zeroes DTZ"
                                                          : "None";
    return os << text;
}

// ---- In-memory images ----

struct TableImage::Impl {
    std::unique_ptr<TBTable<WDL>> wdl;
    std::unique_ptr<TBTable<DTZ>> dtz;
};

TableImage::TableImage(const std::string& code, const std::uint8_t* bytes, std::size_t size)
    : impl(std::make_unique<Impl>()) {
    auto load = [&](auto& table) {
        table->image = bytes;
        table->imageSize = size;
        if (!parse(*table)) table->image = nullptr;
    };
    if (size >= 4 && !std::memcmp(bytes, Magic[WDL], 4)) {
        impl->wdl = std::make_unique<TBTable<WDL>>(code);
        load(impl->wdl);
    } else if (size >= 4 && !std::memcmp(bytes, Magic[DTZ], 4)) {
        impl->dtz = std::make_unique<TBTable<DTZ>>(code);
        load(impl->dtz);
    }
}

TableImage::~TableImage() = default;

bool TableImage::valid() const { return (impl->wdl && impl->wdl->image) || (impl->dtz && impl->dtz->image); }

bool TableImage::is_dtz() const { return bool(impl->dtz); }

int TableImage::probe(const Position& pos, WDLScore wdl, ProbeState& result) const {
    result = PROBE_OK;
    if (!valid() || (pos.material_key() != (impl->wdl ? impl->wdl->key : impl->dtz->key) &&
                     pos.material_key() != (impl->wdl ? impl->wdl->key2 : impl->dtz->key2))) {
        result = PROBE_FAIL;
        return 0;
    }
    return impl->wdl ? do_probe_table(pos, *impl->wdl, wdl, result)
                     : do_probe_table(pos, *impl->dtz, wdl, result);
}

} // namespace Velkor::Tablebases
