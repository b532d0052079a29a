#pragma once

// The input features: for each perspective, every piece (kings included) on its square,
// relative to that perspective's king. The board is mirrored so the king always stands on
// files e-h, and flipped vertically for Black, so both colours share one set of weights.

#include "../types.h"
#include "nnue_architecture.h"

namespace Velkor {
class Position;
struct DirtyPiece;
} // namespace Velkor

namespace Velkor::Eval::NNUE::Features {

// Plane bases by perspective and piece code: own pieces, their pieces, and one shared plane
// for both kings.
constexpr int PS_NONE = 0;
constexpr int PieceSquareIndex[COLOR_NB][PIECE_NB] = {
    // White's perspective: W_PAWN..W_KING, then B_PAWN..B_KING
    {PS_NONE, 0, 128, 256, 384, 512, 640, PS_NONE, PS_NONE, 64, 192, 320, 448, 576, 640, PS_NONE},
    // Black's perspective
    {PS_NONE, 64, 192, 320, 448, 576, 640, PS_NONE, PS_NONE, 0, 128, 256, 384, 512, 640, PS_NONE}};

// Oriented king square (files e-h only) -> bucket; e1 -> 31 ... h8 -> 0.
constexpr int king_bucket_of(int orientedKsq) {
    const int file = orientedKsq & 7, rank = orientedKsq >> 3;
    return file < 4 ? -1 : 31 - (4 * rank + (file - 4));
}

constexpr int orient(Color perspective, Square ksq) {
    return (perspective == BLACK ? 56 : 0) | ((int(ksq) & 7) < 4 ? 7 : 0);
}

// The feature index of piece pc on square s for the perspective whose king stands on ksq.
constexpr unsigned make_index(Color perspective, Square s, Piece pc, Square ksq) {
    const int o = orient(perspective, ksq);
    return unsigned((int(s) ^ o) + PieceSquareIndex[perspective][pc] +
                    FeaturesPerBucket * king_bucket_of(int(ksq) ^ o));
}

// A list of feature indices. Room for every square, so even a hand-set board with more than the
// 32 men of a game cannot overflow it.
using IndexList = ValueList<unsigned, SQUARE_NB>;

// The feature set as the network code uses it on a board.
struct HalfKAv2_hm {
    // Appends the features of every piece on the board (kings included) for perspective p.
    static void append_active_indices(const Position& pos, Color p, IndexList& active);
    // Appends the features that dp removes and adds for perspective p whose king stands on ksq.
    // Needs: p's king did not move in dp.
    static void append_changed_indices(Square ksq, const DirtyPiece& dp, Color p, IndexList& removed,
                                       IndexList& added);
};

static_assert(make_index(WHITE, SQ_A1, W_PAWN, SQ_E1) == 0 + 0 + 704 * 31);
static_assert(king_bucket_of(int(SQ_H8)) == 0);
static_assert(make_index(BLACK, SQ_E8, B_KING, SQ_E8) == unsigned((60 ^ 56) + 640 + 704 * 31));

} // namespace Velkor::Eval::NNUE::Features
