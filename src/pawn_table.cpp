/*
 * Scores pawn structure once per pawn key and king shelter once per king placement, keeping both
 * in a hash entry. Pawns::probe finds the entry and, when its key differs, runs evaluate for White
 * and then Black, each filling its own colour's slots. Afterwards king_safety returns the cached
 * shelter, or has do_king_safety rebuild it through evaluate_shelter. The shelter code reads the
 * enemy pawn attack map, so an entry must have come from probe for the same pawns before
 * king_safety is called on it.
 */
#include "pawn_table.h"

#include <algorithm>

#include "attack_tables.h"
#include "position.h"

namespace Velkor {

namespace {

constexpr Score S(int mg, int eg) { return make_score(mg, eg); }

// These six are positive amounts that evaluate subtracts; BlockedPawn below is signed and added.
constexpr Score Backward = S(9, 22);
constexpr Score Doubled = S(13, 51);
constexpr Score DoubledEarly = S(20, 7);
constexpr Score Isolated = S(3, 15);
constexpr Score WeakLever = S(4, 58);
constexpr Score WeakUnopposed = S(13, 24);

// Blocked pawns on their fifth and sixth ranks.
constexpr Score BlockedPawn[2] = {S(-17, -6), S(-9, 2)};

constexpr int Connected[RANK_NB] = {0, 5, 7, 11, 23, 48, 87, 0};
constexpr int SupportBonus = 22;

// [edge distance of the file][relative rank of the pawn, 0 = none on the file]
// clang-format off
constexpr int ShelterStrength[4][RANK_NB - 1] = {
    {  -5, 82, 92,  54,  36,  22,   28 },
    { -44, 63, 33, -50, -30, -12,  -62 },
    { -11, 77, 22,  -6,  31,   8,  -45 },
    { -39,-12,-29, -50, -43, -68, -164 }
};
// clang-format on

// Danger of an enemy pawn storming the file, when it is not blocked by one of our pawns.
// clang-format off
constexpr int UnblockedStorm[4][RANK_NB - 1] = {
    {  87, -288, -168,  96,  47,  44,  46 },
    {  42,  -25,  120,  45,  34,  -9,  24 },
    {  -8,   51,  167,  35,  -4, -16, -12 },
    { -17,  -13,  100,   4,   9, -16, -31 }
};
// clang-format on

// [relative rank of the enemy pawn that stands right in front of our pawn]
constexpr Score BlockedStorm[RANK_NB] = {S(0, 0),   S(0, 0),  S(75, 78), S(-8, 16),
                                         S(-6, 10), S(-6, 6), S(0, 2),   S(0, 0)};

// [we have no pawn on the king's file][they have no pawn on it]
constexpr Score KingOnFile[2][2] = {{S(-21, 10), S(-7, 1)}, {S(0, -3), S(9, -4)}};

constexpr Score InitialShelter = S(5, 5);
constexpr int KingPawnDistancePenalty = 16;
constexpr int MaxKingPawnDistance = 6;

template<Color Us>
Score evaluate(const Position& pos, Pawns::Entry* e) {
    constexpr Color Them = ~Us;
    constexpr Direction Up = pawn_push(Us);
    constexpr Direction Down = pawn_push(Them);

    const Bitboard ourPawns = pos.pieces(Us, PAWN);
    const Bitboard theirPawns = pos.pieces(Them, PAWN);
    const Bitboard doubleAttackThem = pawn_double_attacks_bb<Them>(theirPawns);
    const Bitboard theirAttacks = pawn_attacks_bb<Them>(theirPawns);

    Score score = SCORE_ZERO;

    e->passers[Us] = 0;
    // A king never stands on SQ_NONE, so the next king_safety call has to recompute instead of
    // reusing a shelter built for the slot's former pawns.
    e->shelterKingSquare[Us] = SQ_NONE;
    e->pawnAttackMap[Us] = e->attackSpan[Us] = pawn_attacks_bb<Us>(ourPawns);
    // Adds to a total shared by both colours, hence the reset in probe. A pawn counts when the
    // square ahead holds an enemy pawn or is attacked twice by enemy pawns.
    e->blockedPawnCount += popcount(shift<Up>(ourPawns) & (theirPawns | doubleAttackThem));

    Bitboard b = ourPawns;
    while (b) {
        const Square s = pop_lsb(b);
        const Rank r = relative_rank(Us, s);

        const Bitboard opposed = theirPawns & forward_file_bb(Us, s);
        const Bitboard blocked = theirPawns & (s + Up);
        const Bitboard stoppers = theirPawns & passed_pawn_span(Us, s);
        const Bitboard lever = theirPawns & pawn_attacks_bb(Us, s);
        const Bitboard leverPush = theirPawns & pawn_attacks_bb(Us, s + Up);
        const Bitboard doubled = ourPawns & (s - Up);
        const Bitboard neighbours = ourPawns & adjacent_files_bb(s);
        const Bitboard phalanx = neighbours & rank_bb(s);
        const Bitboard support = neighbours & rank_bb(s - Up);

        // Doubled pawns hurt more while none of the enemy pawns is fixed yet.
        if (doubled && !(ourPawns & shift<Down>(theirPawns | theirAttacks))) score -= DoubledEarly;

        // Behind every neighbour and unable to advance safely.
        const bool backward = !(neighbours & forward_ranks_bb(Them, s + Up)) && (leverPush | blocked);

        if (!backward && !blocked) e->attackSpan[Us] |= pawn_attack_span(Us, s);

        // Passed if each stopper can be captured now (no stoppers at all also fits), or each can
        // be captured after one push with at least as many pawns alongside, or the only stopper is
        // the blocker and a supporter can step up to a square neither occupied nor doubly attacked
        // by enemy pawns. An own pawn ahead on the file rules it out.
        const bool passed =
            (stoppers == lever || (stoppers == leverPush && popcount(phalanx) >= popcount(leverPush)) ||
             (stoppers == blocked && r >= RANK_5 &&
              (shift<Up>(support) & ~(theirPawns | doubleAttackThem)))) &&
            !(forward_file_bb(Us, s) & ourPawns);

        if (passed) e->passers[Us] |= s;

        if (support | phalanx) {
            // For r = 3, a phalanx, no opposing pawn and one supporter: 11 * 3 + 22 = 55, giving
            // (55, 13). On r = 1 the factor r - 2 makes the endgame half negative.
            const int v =
                Connected[r] * (2 + bool(phalanx) - bool(opposed)) + SupportBonus * popcount(support);
            score += make_score(v, v * (r - 2) / 4);
        } else if (!neighbours) {
            if (opposed && (ourPawns & forward_file_bb(Them, s)) && !(theirPawns & adjacent_files_bb(s)))
                score -= Doubled;
            else
                score -= Isolated + WeakUnopposed * !opposed;
        } else if (backward)
            score -= Backward + WeakUnopposed * (!opposed && !((FileABB | FileHBB) & s));

        if (!support) score -= Doubled * bool(doubled) + WeakLever * more_than_one(lever);

        // The index stays within 0..1: a pawn blocked on its seventh rank would need an enemy pawn
        // on that side's own first rank.
        if (blocked && r >= RANK_5) score += BlockedPawn[r - RANK_5];
    }

    return score;
}

} // namespace

namespace Pawns {

Entry* probe(const Position& pos, Table& table) {
    const Key key = pos.pawn_key();
    Entry* e = table[key];

    if (e->key == key) return e;

    e->key = key;
    // Must be cleared before both evaluate calls, which only add to it.
    e->blockedPawnCount = 0;
    e->scores[WHITE] = evaluate<WHITE>(pos, e);
    e->scores[BLACK] = evaluate<BLACK>(pos, e);
    return e;
}

template<Color Us>
Score Entry::evaluate_shelter(const Position& pos, Square ksq) const {
    constexpr Color Them = ~Us;

    const Bitboard notBehind = pos.pieces(PAWN) & ~forward_ranks_bb(Them, ksq);
    // Pawns that enemy pawns attack are treated as absent from the shelter.
    const Bitboard ourPawns = notBehind & pos.pieces(Us) & ~pawnAttackMap[Them];
    const Bitboard theirPawns = notBehind & pos.pieces(Them);

    Score bonus = InitialShelter;

    // A king on an edge file is judged by the same three files as one beside it: on the h-file, f
    // to h.
    const File center = std::clamp(file_of(ksq), FILE_B, FILE_G);
    for (File f = File(center - 1); f <= File(center + 1); ++f) {
        Bitboard b = ourPawns & file_bb(f);
        // Seen from the enemy's side, the frontmost of our pawns is the one nearest our own back
        // rank. Rank 0 can mean "none" because no pawn stands there.
        const int ourRank = b ? relative_rank(Us, frontmost_sq(Them, b)) : 0;

        b = theirPawns & file_bb(f);
        const int theirRank = b ? relative_rank(Us, frontmost_sq(Them, b)) : 0;

        const int d = edge_distance(f);
        bonus += make_score(ShelterStrength[d][ourRank], 0);

        // Without the ourRank test, a missing pawn (0) would pass as blocking an enemy pawn on
        // rank 1. Both storm tables are subtracted, so their negative entries raise the bonus.
        if (ourRank && ourRank == theirRank - 1)
            bonus -= BlockedStorm[theirRank];
        else
            bonus -= make_score(UnblockedStorm[d][theirRank], 0);
    }

    bonus -= KingOnFile[!(pos.pieces(Us, PAWN) & file_bb(ksq))][!(pos.pieces(Them, PAWN) & file_bb(ksq))];
    return bonus;
}

// Records the king square and castling rights but only returns the score; king_safety stores it.
template<Color Us>
Score Entry::do_king_safety(const Position& pos) {
    const Square ksq = pos.square<KING>(Us);
    shelterKingSquare[Us] = ksq;
    shelterCastling[Us] = pos.castling_rights(Us);

    // Castling is only worth waiting for when it strictly improves the shelter.
    auto better = [](Score a, Score b) { return mg_value(b) > mg_value(a) ? b : a; };

    Score shelter = evaluate_shelter<Us>(pos, ksq);
    // Shelter is also tried on the castled squares; better compares middlegame values alone, and a
    // tie keeps the earlier score.
    if (pos.can_castle(Us & KING_SIDE))
        shelter = better(shelter, evaluate_shelter<Us>(pos, relative_square(Us, SQ_G1)));
    if (pos.can_castle(Us & QUEEN_SIDE))
        shelter = better(shelter, evaluate_shelter<Us>(pos, relative_square(Us, SQ_C1)));

    const Bitboard pawns = pos.pieces(Us, PAWN);
    // Without pawns the distance stays at this cap, costing 16 * 6 = 96 in the endgame; an
    // adjacent pawn costs 16.
    int minPawnDist = MaxKingPawnDistance;

    if (pawns & attacks_bb<KING>(ksq))
        minPawnDist = 1;
    else {
        Bitboard b = pawns;
        while (b) minPawnDist = std::min(minPawnDist, distance(ksq, pop_lsb(b)));
    }

    return shelter - make_score(0, KingPawnDistancePenalty * minPawnDist);
}

template<Color Us>
Score Entry::king_safety(const Position& pos) {
    // Castling rights can change while king and pawns stay put, so the square alone would not
    // reveal a stale score.
    if (shelterKingSquare[Us] != pos.square<KING>(Us) || shelterCastling[Us] != pos.castling_rights(Us))
        shelterScore[Us] = do_king_safety<Us>(pos);
    return shelterScore[Us];
}

// The template bodies are in this source file, so other translation units link against these
// instantiations.
template Score Entry::king_safety<WHITE>(const Position&);
template Score Entry::king_safety<BLACK>(const Position&);
template Score Entry::do_king_safety<WHITE>(const Position&);
template Score Entry::do_king_safety<BLACK>(const Position&);
template Score Entry::evaluate_shelter<WHITE>(const Position&, Square) const;
template Score Entry::evaluate_shelter<BLACK>(const Position&, Square) const;

} // namespace Pawns

} // namespace Velkor
