/*
 * Lists the input feature indices for one perspective, either from the whole board or as the
 * changes of one move.
 */
#include "half_ka_v2_hm.h"

#include "../position.h"

namespace Velkor::Eval::NNUE::Features {

void HalfKAv2_hm::append_active_indices(const Position& pos, Color p, IndexList& active) {
    const Square ksq = pos.square<KING>(p);
    Bitboard bb = pos.pieces();
    while (bb) {
        const Square s = pop_lsb(bb);
        active.push_back(make_index(p, s, pos.piece_on(s), ksq));
    }
}

void HalfKAv2_hm::append_changed_indices(Square ksq, const DirtyPiece& dp, Color p, IndexList& removed,
                                         IndexList& added) {
    for (int i = 0; i < dp.dirty_num; ++i) {
        // An entry with SQ_NONE as its origin only adds an index, and one with SQ_NONE as its
        // destination only removes one.
        if (dp.from[i] != SQ_NONE) removed.push_back(make_index(p, dp.from[i], dp.piece[i], ksq));
        if (dp.to[i] != SQ_NONE) added.push_back(make_index(p, dp.to[i], dp.piece[i], ksq));
    }
}

} // namespace Velkor::Eval::NNUE::Features
