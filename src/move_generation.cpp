/*
 * Appends moves to a list the caller owns: the helpers store through the end pointer they are
 * given and return the new end, without checking capacity. generate() turns the side to move into
 * a template argument, and generate_all() builds one target mask and runs the pawn, piece and king
 * steps against it. Those moves are pseudo-legal; generate<LEGAL>() filters them in place, and
 * perft() counts over the legal lists.
 */
#include "move_generation.h"

#include <string>

#include "misc.h"
#include "position.h"

namespace Velkor {

namespace {

// CAPTURES emits the queen promotion even for a plain push, and QUIETS emits the three
// underpromotions even when they capture, so the two types together give each promotion once. D
// must be the shift that produced `to`, because the origin is recovered as to - D.
template<GenType Type, Direction D>
ExtMove* make_promotions(ExtMove* moveList, Square to) {
    if constexpr (Type == CAPTURES || Type == EVASIONS || Type == NON_EVASIONS)
        *moveList++ = make<PROMOTION>(to - D, to, QUEEN);

    if constexpr (Type == QUIETS || Type == EVASIONS || Type == NON_EVASIONS) {
        *moveList++ = make<PROMOTION>(to - D, to, ROOK);
        *moveList++ = make<PROMOTION>(to - D, to, BISHOP);
        *moveList++ = make<PROMOTION>(to - D, to, KNIGHT);
    }

    return moveList;
}

template<Color Us, GenType Type>
ExtMove* generate_pawn_moves(const Position& pos, ExtMove* moveList, Bitboard target) {
    constexpr Color Them = ~Us;
    constexpr Bitboard TRank7BB = (Us == WHITE ? Rank7BB : Rank2BB);
    constexpr Bitboard TRank3BB = (Us == WHITE ? Rank3BB : Rank6BB);
    constexpr Direction Up = pawn_push(Us);
    constexpr Direction UpRight = (Us == WHITE ? NORTH_EAST : SOUTH_WEST);
    constexpr Direction UpLeft = (Us == WHITE ? NORTH_WEST : SOUTH_EAST);

    const Bitboard emptySquares = ~pos.pieces();
    // Under EVASIONS the only piece worth taking is the checker; generate_all() comes here only
    // when there is exactly one.
    const Bitboard enemies = Type == EVASIONS ? pos.checkers() : Type == CAPTURES ? target : pos.pieces(Them);

    const Bitboard pawnsOn7 = pos.pieces(Us, PAWN) & TRank7BB;
    const Bitboard pawnsNotOn7 = pos.pieces(Us, PAWN) & ~TRank7BB;

    // Single and double pushes, no promotions
    if constexpr (Type != CAPTURES) {
        Bitboard b1 = shift<Up>(pawnsNotOn7) & emptySquares;
        // b1 has already passed the empty-square test, so a pawn on e2 reaches e4 only if e3 is
        // free too. This must precede the evasion mask below: a block on e4 would be lost if e3
        // had already been masked out of b1.
        Bitboard b2 = shift<Up>(b1 & TRank3BB) & emptySquares;

        if constexpr (Type == EVASIONS) {
            b1 &= target;
            b2 &= target;
        }

        if constexpr (Type == QUIET_CHECKS) {
            // A pawn on the enemy king's file cannot uncover a check by pushing along it.
            const Square ksq = pos.square<KING>(Them);
            const Bitboard dcCandidatePawns = pos.blockers_for_king(Them) & ~file_bb(ksq);
            // Keeps pushes that land where the pawn attacks the king, or that start from a
            // blocker's square. The blockers are shifted so that both sets hold destinations;
            // blockers other than our pawns drop out, since b1 holds only squares in front of our
            // pawns.
            b1 &= pawn_attacks_bb(Them, ksq) | shift<Up>(dcCandidatePawns);
            b2 &= pawn_attacks_bb(Them, ksq) | shift<Up + Up>(dcCandidatePawns);
        }

        while (b1) {
            const Square to = pop_lsb(b1);
            *moveList++ = make_move(to - Up, to);
        }

        while (b2) {
            const Square to = pop_lsb(b2);
            *moveList++ = make_move(to - Up - Up, to);
        }
    }

    // Promotions
    if (Type != QUIET_CHECKS && pawnsOn7) {
        Bitboard b1 = shift<UpRight>(pawnsOn7) & enemies;
        Bitboard b2 = shift<UpLeft>(pawnsOn7) & enemies;
        Bitboard b3 = shift<Up>(pawnsOn7) & emptySquares;

        // Only the push needs the blocking mask; the capturing promotions are already limited to
        // the checker through `enemies`.
        if constexpr (Type == EVASIONS) b3 &= target;

        while (b1) moveList = make_promotions<Type, UpRight>(moveList, pop_lsb(b1));

        while (b2) moveList = make_promotions<Type, UpLeft>(moveList, pop_lsb(b2));

        while (b3) moveList = make_promotions<Type, Up>(moveList, pop_lsb(b3));
    }

    // Standard and en passant captures
    if constexpr (Type == CAPTURES || Type == EVASIONS || Type == NON_EVASIONS) {
        Bitboard b1 = shift<UpRight>(pawnsNotOn7) & enemies;
        Bitboard b2 = shift<UpLeft>(pawnsNotOn7) & enemies;

        while (b1) {
            const Square to = pop_lsb(b1);
            *moveList++ = make_move(to - UpRight, to);
        }

        while (b2) {
            const Square to = pop_lsb(b2);
            *moveList++ = make_move(to - UpLeft, to);
        }

        if (pos.ep_square() != SQ_NONE) {
            // A check discovered by the double push cannot be resolved by taking the pawn.
            if (Type == EVASIONS && (target & (pos.ep_square() + Up))) return moveList;

            // Looks backwards from the en passant square: for White with e6, a black pawn there
            // would attack d5 and f5, the squares our capturing pawns must stand on.
            b1 = pawnsNotOn7 & pawn_attacks_bb(Them, pos.ep_square());

            while (b1) *moveList++ = make<EN_PASSANT>(pop_lsb(b1), pos.ep_square());
        }
    }

    return moveList;
}

template<Color Us, PieceType Pt, bool Checks>
ExtMove* generate_moves(const Position& pos, ExtMove* moveList, Bitboard target) {
    static_assert(Pt != KING && Pt != PAWN);

    Bitboard bb = pos.pieces(Us, Pt);

    while (bb) {
        const Square from = pop_lsb(bb);
        // Sliders stop at the first occupied square, which is still in the attack set; `target`
        // decides whether landing there counts.
        Bitboard b = attacks_bb<Pt>(from, pos.pieces()) & target;

        // A piece that uncovers a check may go anywhere; a queen never uncovers one.
        if (Checks && (Pt == QUEEN || !(pos.blockers_for_king(~Us) & from))) b &= pos.check_squares(Pt);

        while (b) *moveList++ = make_move(from, pop_lsb(b));
    }

    return moveList;
}

template<Color Us, GenType Type>
ExtMove* generate_all(const Position& pos, ExtMove* moveList) {
    static_assert(Type != LEGAL);

    constexpr bool Checks = Type == QUIET_CHECKS;
    const Square ksq = pos.square<KING>(Us);
    // Stays empty in double check, which is harmless because king evasions below use
    // ~pos.pieces(Us) instead.
    Bitboard target = 0;

    // With two checkers only king moves can help.
    if (Type != EVASIONS || !more_than_one(pos.checkers())) {
        target = Type == EVASIONS       ? between_bb(ksq, lsb(pos.checkers()))
                 : Type == NON_EVASIONS ? ~pos.pieces(Us)
                 : Type == CAPTURES     ? pos.pieces(~Us)
                                        : ~pos.pieces();

        moveList = generate_pawn_moves<Us, Type>(pos, moveList, target);
        moveList = generate_moves<Us, KNIGHT, Checks>(pos, moveList, target);
        moveList = generate_moves<Us, BISHOP, Checks>(pos, moveList, target);
        moveList = generate_moves<Us, ROOK, Checks>(pos, moveList, target);
        moveList = generate_moves<Us, QUEEN, Checks>(pos, moveList, target);
    }

    // A king can give check only by uncovering one, so for QUIET_CHECKS it must itself be a
    // blocker.
    if (!Checks || (pos.blockers_for_king(~Us) & ksq)) {
        Bitboard b = attacks_bb<KING>(ksq) & (Type == EVASIONS ? ~pos.pieces(Us) : target);
        // Drops steps that stay on a line with the enemy king. With kings on d4 and d8 and our
        // rook on d1, d5 keeps the file shut while c5 opens it.
        if (Checks) b &= ~attacks_bb<QUEEN>(pos.square<KING>(~Us));

        while (b) *moveList++ = make_move(ksq, pop_lsb(b));

        if ((Type == QUIETS || Type == NON_EVASIONS) && pos.can_castle(Us & ANY_CASTLING))
            for (CastlingRights cr : {Us & KING_SIDE, Us & QUEEN_SIDE})
                if (pos.can_castle(cr) && !pos.castling_impeded(cr))
                    *moveList++ = make<CASTLING>(ksq, pos.castling_rook_square(cr));
    }

    return moveList;
}

// Coordinate text of a move, as the protocol prints it.
} // namespace

template<GenType Type>
ExtMove* generate(const Position& pos, ExtMove* moveList) {
    static_assert(Type != LEGAL, "Unsupported type in generate()");

    return pos.side_to_move() == WHITE ? generate_all<WHITE, Type>(pos, moveList)
                                       : generate_all<BLACK, Type>(pos, moveList);
}

// The header only declares the template, so other source files link against these instantiations;
// a new type needs its own line.
template ExtMove* generate<CAPTURES>(const Position&, ExtMove*);
template ExtMove* generate<QUIETS>(const Position&, ExtMove*);
template ExtMove* generate<QUIET_CHECKS>(const Position&, ExtMove*);
template ExtMove* generate<EVASIONS>(const Position&, ExtMove*);
template ExtMove* generate<NON_EVASIONS>(const Position&, ExtMove*);

// Pseudo-legal moves are filtered with legal() only where they can be illegal:
// moves of pinned pieces, king moves and en passant.
template<>
ExtMove* generate<LEGAL>(const Position& pos, ExtMove* moveList) {
    const Color us = pos.side_to_move();
    // Blockers can belong to either side, and only our own are pinned.
    const Bitboard pinned = pos.blockers_for_king(us) & pos.pieces(us);
    const Square ksq = pos.square<KING>(us);
    ExtMove* cur = moveList;

    moveList = pos.checkers() ? generate<EVASIONS>(pos, moveList) : generate<NON_EVASIONS>(pos, moveList);
    // A rejected move is overwritten by the last one and cur stays put, so the replacement is
    // tested too. From A B C D with B illegal, the result is A D C.
    while (cur != moveList)
        if (((pinned & from_sq(*cur)) || from_sq(*cur) == ksq || type_of(*cur) == EN_PASSANT) &&
            !pos.legal(*cur))
            *cur = *(--moveList);
        else
            ++cur;

    return moveList;
}

template<bool Root>
std::uint64_t perft(Position& pos, Depth depth, const std::atomic<bool>* stop) {
    if (!Root && depth <= 1) return MoveBuffer<LEGAL>(pos).size();

    // One StateInfo serves the whole loop, since each move is undone before the next is made.
    StateInfo st;
    std::uint64_t cnt, nodes = 0;
    // At depth 2 the replies are counted by list size without being played. A depth 3 call
    // therefore plays two plies and counts the third.
    const bool leaf = (depth == 2);

    for (const ExtMove& m : MoveBuffer<LEGAL>(pos)) {
        // Deep counts run for minutes, so they must obey "stop" and "quit" like a search.
        if (stop && stop->load(std::memory_order_relaxed)) break;
        if (Root && depth <= 1)
            cnt = 1;
        else {
            pos.do_move(m, st);
            cnt = leaf ? MoveBuffer<LEGAL>(pos).size() : perft<false>(pos, depth - 1, stop);
            pos.undo_move(m);
        }
        // Tested again after the count because the subtree may have been cut short; its partial
        // cnt must be neither added nor printed. The move is already undone here, so leaving keeps
        // pos intact.
        if (Root && stop && stop->load(std::memory_order_relaxed)) break;
        nodes += cnt;
        if (Root) sync_cout << move_text(m, pos.is_chess960()) << ": " << cnt << sync_endl;
    }
    return nodes;
}

template std::uint64_t perft<true>(Position&, Depth, const std::atomic<bool>*);
template std::uint64_t perft<false>(Position&, Depth, const std::atomic<bool>*);

} // namespace Velkor
