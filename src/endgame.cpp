#include "endgame.h"

#include <algorithm>
#include <cstdlib>

#include "attack_tables.h"
#include "kpk_bitbase.h"
#include "move_generation.h"
#include "position.h"

namespace Velkor {

namespace {

// Larger the nearer the square is to the edge of the board.
int push_to_edge(Square s) {
    const int fd = edge_distance(file_of(s));
    const int rd = edge_distance(rank_of(s));
    return 90 - (7 * fd * fd / 2 + 7 * rd * rd / 2);
}

// 7 on a1 and h8, falling to 0 on the a8-h1 diagonal: the corners of a dark-squared bishop.
int push_to_corner(Square s) { return std::abs(7 - int(rank_of(s)) - int(file_of(s))); }

int push_close(Square s1, Square s2) { return 140 - 20 * distance(s1, s2); }
int push_away(Square s1, Square s2) { return 120 - push_close(s1, s2); }

// Maps the strong side to White and its pawn to files A-D, so the KPK bitbase applies.
Square normalize(const Position& pos, Color strongSide, Square sq) {
    if (file_of(pos.square<PAWN>(strongSide)) >= FILE_E) sq = flip_file(sq);
    return strongSide == WHITE ? sq : flip_rank(sq);
}

Value from_side_to_move(const Position& pos, Color strongSide, Value result) {
    return strongSide == pos.side_to_move() ? result : -result;
}

} // namespace

namespace Endgames {

std::pair<Map<Value>, Map<ScaleFactor>> maps;

template<EndgameCode E, typename T>
void add(const std::string& code) {
    StateInfo st;
    for (Color c : {WHITE, BLACK}) {
        Position pos;
        const Key key = pos.set(code, c, &st).material_key();
        map<T>()[key] = Ptr<T>(new Endgame<E>(c));
    }
}

void init() {
    add<KPK>("KPK");
    add<KNNK>("KNNK");
    add<KBNK>("KBNK");
    add<KRKP>("KRKP");
    add<KRKB>("KRKB");
    add<KRKN>("KRKN");
    add<KQKP>("KQKP");
    add<KQKR>("KQKR");
    add<KNNKP>("KNNKP");

    add<KRPKR>("KRPKR");
    add<KRPKB>("KRPKB");
    add<KBPKB>("KBPKB");
    add<KBPKN>("KBPKN");
    add<KBPPKB>("KBPPKB");
    add<KRPPKRP>("KRPPKRP");
}

template void add<KPK>(const std::string&);
template void add<KNNK>(const std::string&);
template void add<KBNK>(const std::string&);
template void add<KRKP>(const std::string&);
template void add<KRKB>(const std::string&);
template void add<KRKN>(const std::string&);
template void add<KQKP>(const std::string&);
template void add<KQKR>(const std::string&);
template void add<KNNKP>(const std::string&);
template void add<KRPKR>(const std::string&);
template void add<KRPKB>(const std::string&);
template void add<KBPKB>(const std::string&);
template void add<KBPKN>(const std::string&);
template void add<KBPPKB>(const std::string&);
template void add<KRPPKRP>(const std::string&);

} // namespace Endgames

// Mate with a lone king against enough material: drive the king to the edge and approach it.
template<>
Value Endgame<KXK>::operator()(const Position& pos) const {
    if (pos.side_to_move() == weakSide && MoveBuffer<LEGAL>(pos).size() == 0) return VALUE_DRAW;

    const Square strongKing = pos.square<KING>(strongSide);
    const Square weakKing = pos.square<KING>(weakSide);

    Value result = pos.non_pawn_material(strongSide) + pos.count<PAWN>(strongSide) * PawnValueEg +
                   push_to_edge(weakKing) + push_close(strongKing, weakKing);

    const Bitboard bishops = pos.pieces(strongSide, BISHOP);
    if (pos.count<QUEEN>(strongSide) || pos.count<ROOK>(strongSide) ||
        (pos.count<BISHOP>(strongSide) && pos.count<KNIGHT>(strongSide)) ||
        ((bishops & DarkSquares) && (bishops & ~DarkSquares)))
        result = std::min(result + VALUE_KNOWN_WIN, VALUE_TB_WIN_IN_MAX_PLY - 1);

    return from_side_to_move(pos, strongSide, result);
}

// Bishop and knight: the mate is only possible in a corner of the bishop's colour.
template<>
Value Endgame<KBNK>::operator()(const Position& pos) const {
    const Square strongKing = pos.square<KING>(strongSide);
    const Square strongBishop = pos.square<BISHOP>(strongSide);
    const Square weakKing = pos.square<KING>(weakSide);

    // push_to_corner favours a1/h8; a light-squared bishop needs a8/h1 instead.
    const Square cornerKing = opposite_colors(strongBishop, SQ_A1) ? flip_file(weakKing) : weakKing;

    const Value result =
        VALUE_KNOWN_WIN + 3520 + push_close(strongKing, weakKing) + 420 * push_to_corner(cornerKing);
    return from_side_to_move(pos, strongSide, result);
}

// King and pawn against king: exact by the bitbase.
template<>
Value Endgame<KPK>::operator()(const Position& pos) const {
    const Square strongKing = normalize(pos, strongSide, pos.square<KING>(strongSide));
    const Square strongPawn = normalize(pos, strongSide, pos.square<PAWN>(strongSide));
    const Square weakKing = normalize(pos, strongSide, pos.square<KING>(weakSide));

    const Color us = strongSide == pos.side_to_move() ? WHITE : BLACK;

    if (!Bitbases::is_win(strongKing, strongPawn, weakKing, us)) return VALUE_DRAW;

    const Value result = VALUE_KNOWN_WIN + PawnValueEg + Value(rank_of(strongPawn));
    return from_side_to_move(pos, strongSide, result);
}

// Rook against pawn: a win unless the pawn, helped by its king, runs faster than the strong king.
template<>
Value Endgame<KRKP>::operator()(const Position& pos) const {
    const Square strongKing = pos.square<KING>(strongSide);
    const Square weakKing = pos.square<KING>(weakSide);
    const Square strongRook = pos.square<ROOK>(strongSide);
    const Square weakPawn = pos.square<PAWN>(weakSide);
    const Square queeningSquare = make_square(file_of(weakPawn), relative_rank(weakSide, RANK_8));

    Value result;

    if (forward_file_bb(strongSide, strongKing) & weakPawn)
        result = RookValueEg - distance(strongKing, weakPawn);

    else if (distance(weakKing, weakPawn) >= 3 + (pos.side_to_move() == weakSide) &&
             distance(weakKing, strongRook) >= 3)
        result = RookValueEg - distance(strongKing, weakPawn);

    else if (relative_rank(strongSide, weakKing) <= RANK_3 && distance(weakKing, weakPawn) == 1 &&
             relative_rank(strongSide, strongKing) >= RANK_4 &&
             distance(strongKing, weakPawn) > 2 + (pos.side_to_move() == strongSide))
        result = Value(80) - 8 * distance(strongKing, weakPawn);

    else {
        const Square ahead = weakPawn + pawn_push(weakSide);
        result = Value(200) - 8 * (distance(strongKing, ahead) - distance(weakKing, ahead) -
                                   distance(weakPawn, queeningSquare));
    }

    return from_side_to_move(pos, strongSide, result);
}

// Rook against bishop is usually a draw; only the edge gives winning chances.
template<>
Value Endgame<KRKB>::operator()(const Position& pos) const {
    return from_side_to_move(pos, strongSide, push_to_edge(pos.square<KING>(weakSide)));
}

// Rook against knight: the weak king on the edge, separated from its knight.
template<>
Value Endgame<KRKN>::operator()(const Position& pos) const {
    const Square weakKing = pos.square<KING>(weakSide);
    const Square weakKnight = pos.square<KNIGHT>(weakSide);
    return from_side_to_move(pos, strongSide, push_to_edge(weakKing) + push_away(weakKing, weakKnight));
}

// Queen against pawn: a win, except for a rook or bishop pawn on the seventh supported by its king.
template<>
Value Endgame<KQKP>::operator()(const Position& pos) const {
    const Square strongKing = pos.square<KING>(strongSide);
    const Square weakKing = pos.square<KING>(weakSide);
    const Square weakPawn = pos.square<PAWN>(weakSide);

    Value result = push_close(strongKing, weakKing);

    if (relative_rank(weakSide, weakPawn) != RANK_7 || distance(weakKing, weakPawn) != 1 ||
        ((FileBBB | FileDBB | FileEBB | FileGBB) & weakPawn))
        result += QueenValueEg - PawnValueEg;

    return from_side_to_move(pos, strongSide, result);
}

// Queen against rook: a win; drive the king to the edge and come close.
template<>
Value Endgame<KQKR>::operator()(const Position& pos) const {
    const Square strongKing = pos.square<KING>(strongSide);
    const Square weakKing = pos.square<KING>(weakSide);

    const Value result =
        QueenValueEg - RookValueEg + push_to_edge(weakKing) + push_close(strongKing, weakKing);
    return from_side_to_move(pos, strongSide, result);
}

// Two knights cannot force mate.
template<>
Value Endgame<KNNK>::operator()(const Position&) const {
    return VALUE_DRAW;
}

// Two knights against a pawn: mate is possible when the pawn keeps the weak side from stalemate.
template<>
Value Endgame<KNNKP>::operator()(const Position& pos) const {
    const Value result = PawnValueEg + 2 * push_to_edge(pos.square<KING>(weakSide)) -
                         10 * relative_rank(weakSide, pos.square<PAWN>(weakSide));
    return from_side_to_move(pos, strongSide, result);
}

// Bishop and pawns: a rook pawn whose queening square the bishop does not control, and the
// b/g-file pawn fortress.
template<>
ScaleFactor Endgame<KBPsK>::operator()(const Position& pos) const {
    const Bitboard strongPawns = pos.pieces(strongSide, PAWN);
    const Bitboard allPawns = pos.pieces(PAWN);
    const Square strongBishop = pos.square<BISHOP>(strongSide);
    const Square weakKing = pos.square<KING>(weakSide);
    const Square strongKing = pos.square<KING>(strongSide);

    if (!(strongPawns & ~FileABB) || !(strongPawns & ~FileHBB)) {
        const Square queeningSquare =
            relative_square(strongSide, make_square(file_of(lsb(strongPawns)), RANK_8));

        if (opposite_colors(queeningSquare, strongBishop) && distance(queeningSquare, weakKing) <= 1)
            return SCALE_FACTOR_DRAW;
    }

    if ((!(allPawns & ~FileBBB) || !(allPawns & ~FileGBB)) && pos.non_pawn_material(weakSide) == 0 &&
        pos.count<PAWN>(weakSide) >= 1) {
        const Square weakPawn = frontmost_sq(strongSide, pos.pieces(weakSide, PAWN));

        if (relative_rank(strongSide, weakPawn) == RANK_7 &&
            (strongPawns & (weakPawn + pawn_push(weakSide))) &&
            (opposite_colors(strongBishop, weakPawn) || !more_than_one(strongPawns))) {
            const int weakKingDist = distance(weakPawn, weakKing);
            const int strongKingDist = distance(weakPawn, strongKing);

            if (relative_rank(strongSide, weakKing) >= RANK_7 && weakKingDist <= 2 &&
                weakKingDist <= strongKingDist)
                return SCALE_FACTOR_DRAW;
        }
    }

    return SCALE_FACTOR_NONE;
}

// Queen against rook and pawns: the rook on its third rank, defended by a pawn next to the king.
template<>
ScaleFactor Endgame<KQKRPs>::operator()(const Position& pos) const {
    const Square strongKing = pos.square<KING>(strongSide);
    const Square weakKing = pos.square<KING>(weakSide);
    const Square weakRook = pos.square<ROOK>(weakSide);

    if (relative_rank(weakSide, weakKing) <= RANK_2 && relative_rank(weakSide, strongKing) >= RANK_4 &&
        relative_rank(weakSide, weakRook) == RANK_3 &&
        (pos.pieces(weakSide, PAWN) & attacks_bb<KING>(weakKing) & pawn_attacks_bb(strongSide, weakRook)))
        return SCALE_FACTOR_DRAW;

    return SCALE_FACTOR_NONE;
}

// Rook and pawn against rook: the classic drawing and winning set-ups, on normalised squares.
template<>
ScaleFactor Endgame<KRPKR>::operator()(const Position& pos) const {
    const Square strongKing = normalize(pos, strongSide, pos.square<KING>(strongSide));
    const Square strongRook = normalize(pos, strongSide, pos.square<ROOK>(strongSide));
    const Square strongPawn = normalize(pos, strongSide, pos.square<PAWN>(strongSide));
    const Square weakKing = normalize(pos, strongSide, pos.square<KING>(weakSide));
    const Square weakRook = normalize(pos, strongSide, pos.square<ROOK>(weakSide));

    const File pawnFile = file_of(strongPawn);
    const Rank pawnRank = rank_of(strongPawn);
    const Square queeningSquare = make_square(pawnFile, RANK_8);
    const int tempo = (pos.side_to_move() == strongSide);

    // Third-rank defence: the weak king in front of the pawn, the rook cutting the strong king off.
    if (pawnRank <= RANK_5 && distance(weakKing, queeningSquare) <= 1 && strongKing <= SQ_H5 &&
        (rank_of(weakRook) == RANK_6 || (pawnRank <= RANK_3 && rank_of(strongRook) != RANK_6)))
        return SCALE_FACTOR_DRAW;

    // The pawn on the sixth: the weak rook checks from behind or from far to the side.
    if (pawnRank == RANK_6 && distance(weakKing, queeningSquare) <= 1 &&
        rank_of(strongKing) + tempo <= RANK_6 &&
        (rank_of(weakRook) == RANK_1 || (!tempo && distance<File>(weakRook, strongPawn) >= 3)))
        return SCALE_FACTOR_DRAW;

    if (pawnRank >= RANK_6 && weakKing == queeningSquare && rank_of(weakRook) == RANK_1 &&
        (!tempo || distance(strongKing, strongPawn) >= 2))
        return SCALE_FACTOR_DRAW;

    // Rook pawn on a7 with the rook in front: drawn with the weak king on g7/h7 and the rook behind.
    if (strongPawn == SQ_A7 && strongRook == SQ_A8 && (weakKing == SQ_H7 || weakKing == SQ_G7) &&
        file_of(weakRook) == FILE_A &&
        (rank_of(weakRook) <= RANK_3 || file_of(strongKing) >= FILE_D || rank_of(strongKing) <= RANK_5))
        return SCALE_FACTOR_DRAW;

    // The weak king blockades the pawn and the strong king and rook are too far to chase it.
    if (pawnRank <= RANK_5 && weakKing == strongPawn + NORTH &&
        distance(strongKing, strongPawn) - tempo >= 2 && distance(strongKing, weakRook) - tempo >= 2)
        return SCALE_FACTOR_DRAW;

    // Pawn on the seventh with the rook behind it and the strong king closer: mostly won.
    if (pawnRank == RANK_7 && pawnFile != FILE_A && file_of(strongRook) == pawnFile &&
        strongRook != queeningSquare &&
        distance(strongKing, queeningSquare) < distance(weakKing, queeningSquare) - 2 + tempo &&
        distance(strongKing, queeningSquare) < distance(weakKing, strongRook) + tempo)
        return ScaleFactor(SCALE_FACTOR_MAX - 2 * distance(strongKing, queeningSquare));

    // Rook behind the pawn, strong king ahead of the weak one.
    if (pawnFile != FILE_A && file_of(strongRook) == pawnFile && strongRook < strongPawn &&
        distance(strongKing, queeningSquare) < distance(weakKing, queeningSquare) - 2 + tempo &&
        distance(strongKing, strongPawn + NORTH) < distance(weakKing, strongPawn + NORTH) - 2 + tempo &&
        (distance(weakKing, strongRook) + tempo >= 3 ||
         (distance(strongKing, queeningSquare) < distance(weakKing, strongRook) + tempo &&
          distance(strongKing, strongPawn + NORTH) < distance(weakKing, strongPawn) + tempo)))
        return ScaleFactor(SCALE_FACTOR_MAX - 8 * distance(strongPawn, queeningSquare) -
                           2 * distance(strongKing, queeningSquare));

    // The weak king ahead of a pawn that is still far back: drawish.
    if (pawnRank <= RANK_4 && weakKing > strongPawn) {
        if (file_of(weakKing) == file_of(strongPawn)) return ScaleFactor(10);
        if (distance<File>(weakKing, strongPawn) == 1 && distance(strongKing, weakKing) > 2)
            return ScaleFactor(24 - 2 * distance(strongKing, weakKing));
    }

    return SCALE_FACTOR_NONE;
}

// Rook and rook pawn against bishop.
template<>
ScaleFactor Endgame<KRPKB>::operator()(const Position& pos) const {
    if (!(pos.pieces(PAWN) & (FileABB | FileHBB))) return SCALE_FACTOR_NONE;

    const Square weakKing = pos.square<KING>(weakSide);
    const Square weakBishop = pos.square<BISHOP>(weakSide);
    const Square strongKing = pos.square<KING>(strongSide);
    const Square strongPawn = pos.square<PAWN>(strongSide);
    const Rank pawnRank = relative_rank(strongSide, strongPawn);
    const Direction up = pawn_push(strongSide);

    // Pawn on the fifth and the bishop of the colour of its promotion path.
    if (pawnRank == RANK_5 && !opposite_colors(weakBishop, strongPawn)) {
        const int d = distance(strongPawn + 3 * up, weakKing);

        if (d <= 2 && !(d == 0 && weakKing == strongKing + 2 * up)) return ScaleFactor(24);
        return ScaleFactor(48);
    }

    // Pawn on the sixth, the weak king in front and the bishop attacking the stop square from afar.
    if (pawnRank == RANK_6 && distance(strongPawn + 2 * up, weakKing) <= 1 &&
        (attacks_bb<BISHOP>(weakBishop) & (strongPawn + up)) && distance<File>(weakBishop, strongPawn) >= 2)
        return ScaleFactor(8);

    return SCALE_FACTOR_NONE;
}

// Rook and two pawns against rook and pawn: no passer and the weak king in front of both pawns.
template<>
ScaleFactor Endgame<KRPPKRP>::operator()(const Position& pos) const {
    const Bitboard strongPawns = pos.pieces(strongSide, PAWN);
    const Bitboard weakPawns = pos.pieces(weakSide, PAWN);
    const Square pawn1 = lsb(strongPawns);
    const Square pawn2 = msb(strongPawns);
    const Square weakKing = pos.square<KING>(weakSide);

    if (!(weakPawns & passed_pawn_span(strongSide, pawn1)) ||
        !(weakPawns & passed_pawn_span(strongSide, pawn2)))
        return SCALE_FACTOR_NONE;

    const Rank pawnRank = std::max(relative_rank(strongSide, pawn1), relative_rank(strongSide, pawn2));

    if (distance<File>(weakKing, pawn1) <= 1 && distance<File>(weakKing, pawn2) <= 1 &&
        relative_rank(strongSide, weakKing) > pawnRank)
        return ScaleFactor(7 * pawnRank);

    return SCALE_FACTOR_NONE;
}

// Rook pawns against a bare king that stands in front of them are a draw.
template<>
ScaleFactor Endgame<KPsK>::operator()(const Position& pos) const {
    const Square weakKing = pos.square<KING>(weakSide);
    const Bitboard strongPawns = pos.pieces(strongSide, PAWN);

    if (!(strongPawns & ~(FileABB | FileHBB)) && !(strongPawns & ~passed_pawn_span(weakSide, weakKing)))
        return SCALE_FACTOR_DRAW;

    return SCALE_FACTOR_NONE;
}

// Bishop and pawn against bishop: the weak king blockading, or opposite-coloured bishops.
template<>
ScaleFactor Endgame<KBPKB>::operator()(const Position& pos) const {
    const Square strongPawn = pos.square<PAWN>(strongSide);
    const Square strongBishop = pos.square<BISHOP>(strongSide);
    const Square weakBishop = pos.square<BISHOP>(weakSide);
    const Square weakKing = pos.square<KING>(weakSide);

    if ((forward_file_bb(strongSide, strongPawn) & weakKing) &&
        (opposite_colors(weakKing, strongBishop) || relative_rank(strongSide, weakKing) <= RANK_6))
        return SCALE_FACTOR_DRAW;

    if (opposite_colors(strongBishop, weakBishop)) return SCALE_FACTOR_DRAW;

    return SCALE_FACTOR_NONE;
}

// Bishop and two pawns against an opposite-coloured bishop: the blockades that hold.
template<>
ScaleFactor Endgame<KBPPKB>::operator()(const Position& pos) const {
    const Square strongBishop = pos.square<BISHOP>(strongSide);
    const Square weakBishop = pos.square<BISHOP>(weakSide);

    if (!opposite_colors(strongBishop, weakBishop)) return SCALE_FACTOR_NONE;

    const Square weakKing = pos.square<KING>(weakSide);
    const Bitboard strongPawns = pos.pieces(strongSide, PAWN);
    const Square pawn1 = lsb(strongPawns);
    const Square pawn2 = msb(strongPawns);
    const Direction up = pawn_push(strongSide);

    Square blockSq1, blockSq2;
    if (relative_rank(strongSide, pawn1) > relative_rank(strongSide, pawn2)) {
        blockSq1 = pawn1 + up;
        blockSq2 = make_square(file_of(pawn2), rank_of(pawn1));
    } else {
        blockSq1 = pawn2 + up;
        blockSq2 = make_square(file_of(pawn1), rank_of(pawn2));
    }

    const Bitboard weakBishops = pos.pieces(weakSide, BISHOP);

    switch (distance<File>(pawn1, pawn2)) {
        case 0:
            // Doubled pawns: the king in front of both on a square the strong bishop cannot attack.
            if (file_of(weakKing) == file_of(blockSq1) &&
                relative_rank(strongSide, weakKing) >= relative_rank(strongSide, blockSq1) &&
                opposite_colors(weakKing, strongBishop))
                return SCALE_FACTOR_DRAW;
            return SCALE_FACTOR_NONE;

        case 1:
            // Adjacent pawns: the king blockades one, the bishop holds the other.
            if (weakKing == blockSq1 && opposite_colors(weakKing, strongBishop) &&
                (weakBishop == blockSq2 || (attacks_bb<BISHOP>(blockSq2, pos.pieces()) & weakBishops) ||
                 distance<Rank>(pawn1, pawn2) >= 2))
                return SCALE_FACTOR_DRAW;

            if (weakKing == blockSq2 && opposite_colors(weakKing, strongBishop) &&
                (weakBishop == blockSq1 || (attacks_bb<BISHOP>(blockSq1, pos.pieces()) & weakBishops)))
                return SCALE_FACTOR_DRAW;
            return SCALE_FACTOR_NONE;

        default: return SCALE_FACTOR_NONE;
    }
}

// Bishop and pawn against knight: the weak king in front of the pawn out of the bishop's reach.
template<>
ScaleFactor Endgame<KBPKN>::operator()(const Position& pos) const {
    const Square strongPawn = pos.square<PAWN>(strongSide);
    const Square strongBishop = pos.square<BISHOP>(strongSide);
    const Square weakKing = pos.square<KING>(weakSide);

    if (file_of(weakKing) == file_of(strongPawn) &&
        relative_rank(strongSide, strongPawn) < relative_rank(strongSide, weakKing) &&
        (opposite_colors(weakKing, strongBishop) || relative_rank(strongSide, weakKing) <= RANK_6))
        return SCALE_FACTOR_DRAW;

    return SCALE_FACTOR_NONE;
}

// Pawn against pawn: a pawn that is not far advanced (or a rook pawn) follows the KPK bitbase.
template<>
ScaleFactor Endgame<KPKP>::operator()(const Position& pos) const {
    const Square strongKing = normalize(pos, strongSide, pos.square<KING>(strongSide));
    const Square weakKing = normalize(pos, strongSide, pos.square<KING>(weakSide));
    const Square strongPawn = normalize(pos, strongSide, pos.square<PAWN>(strongSide));

    const Color us = strongSide == pos.side_to_move() ? WHITE : BLACK;

    // A pawn on the fifth or beyond is too dangerous for a bitbase that ignores the other pawn.
    if (rank_of(strongPawn) >= RANK_5 && file_of(strongPawn) != FILE_A) return SCALE_FACTOR_NONE;

    // Without the weak pawn this would be a draw; with it, the weak side can at best hope to draw.
    return Bitbases::is_win(strongKing, strongPawn, weakKing, us) ? SCALE_FACTOR_NONE : SCALE_FACTOR_DRAW;
}

} // namespace Velkor
