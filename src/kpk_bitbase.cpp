#include "kpk_bitbase.h"

#include <cstdint>
#include <vector>

#include "attack_tables.h"

namespace Velkor {

namespace {

// White king, black king, side to move and a white pawn on files A-D, ranks 2-7.
constexpr unsigned MAX_INDEX = 2 * 24 * 64 * 64; // 196608

std::uint64_t KPKBitbase[MAX_INDEX / 64];

// Bits 0-5 white king, 6-11 black king, 12 side to move, 13-14 pawn file, 15-17 RANK_7 - pawn rank.
unsigned index(Color stm, Square bksq, Square wksq, Square psq) {
    return unsigned(wksq) | (unsigned(bksq) << 6) | (unsigned(stm) << 12) | (unsigned(file_of(psq)) << 13) |
           (unsigned(RANK_7 - rank_of(psq)) << 15);
}

enum Result : std::uint8_t {
    INVALID = 0,
    UNKNOWN = 1,
    DRAW = 2,
    WIN = 4
};

inline Result& operator|=(Result& r, Result v) { return r = Result(r | v); }

struct KPKPosition {
    KPKPosition() = default;
    explicit KPKPosition(unsigned idx);
    operator Result() const { return result; }
    Result classify(const std::vector<KPKPosition>& db);

    Color stm;
    Square ksq[COLOR_NB], psq;
    Result result;
};

KPKPosition::KPKPosition(unsigned idx) {
    ksq[WHITE] = Square((idx >> 0) & 0x3F);
    ksq[BLACK] = Square((idx >> 6) & 0x3F);
    stm = Color((idx >> 12) & 0x01);
    psq = make_square(File((idx >> 13) & 0x3), Rank(int(RANK_7) - int((idx >> 15) & 0x7)));

    const Square promotion = psq + NORTH;

    if (distance(ksq[WHITE], ksq[BLACK]) <= 1 || ksq[WHITE] == psq || ksq[BLACK] == psq ||
        (stm == WHITE && (pawn_attacks_bb(WHITE, psq) & ksq[BLACK])))
        result = INVALID;

    // The pawn promotes safely.
    else if (stm == WHITE && rank_of(psq) == RANK_7 && ksq[WHITE] != promotion &&
             (distance(ksq[BLACK], promotion) > 1 || distance(ksq[WHITE], promotion) == 1))
        result = WIN;

    // Stalemate, or the black king takes an undefended pawn.
    else if (stm == BLACK && (!(attacks_bb<KING>(ksq[BLACK]) &
                                ~(attacks_bb<KING>(ksq[WHITE]) | pawn_attacks_bb(WHITE, psq))) ||
                              (attacks_bb<KING>(ksq[BLACK]) & ~attacks_bb<KING>(ksq[WHITE]) & psq)))
        result = DRAW;

    else
        result = UNKNOWN;
}

// White wins if one move reaches a win; Black draws if one move reaches a draw. Until then the
// position stays unknown while any successor is unknown.
Result KPKPosition::classify(const std::vector<KPKPosition>& db) {
    const Color them = ~stm;
    const Result good = (stm == WHITE ? WIN : DRAW);
    const Result bad = (stm == WHITE ? DRAW : WIN);

    Result r = INVALID;
    Bitboard b = attacks_bb<KING>(ksq[stm]);

    while (b)
        r |= stm == WHITE ? db[index(them, ksq[BLACK], pop_lsb(b), psq)]
                          : db[index(them, pop_lsb(b), ksq[WHITE], psq)];

    if (stm == WHITE) {
        if (rank_of(psq) < RANK_7) r |= db[index(them, ksq[BLACK], ksq[WHITE], psq + NORTH)];

        if (rank_of(psq) == RANK_2 && psq + NORTH != ksq[WHITE] && psq + NORTH != ksq[BLACK])
            r |= db[index(them, ksq[BLACK], ksq[WHITE], psq + NORTH + NORTH)];
    }

    return result = (r & good) ? good : (r & UNKNOWN) ? UNKNOWN : bad;
}

} // namespace

namespace Bitbases {

void init() {
    std::vector<KPKPosition> db(MAX_INDEX);

    for (unsigned idx = 0; idx < MAX_INDEX; ++idx) db[idx] = KPKPosition(idx);

    // Each pass sees the results already changed earlier in the same pass.
    bool repeat = true;
    while (repeat) {
        repeat = false;
        for (unsigned idx = 0; idx < MAX_INDEX; ++idx)
            repeat |= (db[idx] == UNKNOWN && db[idx].classify(db) != UNKNOWN);
    }

    for (auto& w : KPKBitbase) w = 0;
    for (unsigned idx = 0; idx < MAX_INDEX; ++idx)
        if (db[idx] == WIN) KPKBitbase[idx / 64] |= std::uint64_t(1) << (idx % 64);
}

bool is_win(Square wksq, Square wpsq, Square bksq, Color stm) {
    const unsigned idx = index(stm, bksq, wksq, wpsq);
    return KPKBitbase[idx / 64] & (std::uint64_t(1) << (idx % 64));
}

} // namespace Bitbases

} // namespace Velkor
