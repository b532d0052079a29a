/*
 * Scores a chess position from the side to move's point of view. Eval::evaluate() gathers a
 * context (hash tables and search hints) and hands it to evaluate_in(), which picks either the
 * hand-written terms or the neural network and passes the result through finish(). The
 * hand-written path is one short-lived Evaluation object whose methods share attack maps, king
 * zones and mobility sums, so value() must run them in order: material and pawn lookups,
 * initialize() for both colours, pieces(), then the terms that read the finished maps. Inside it
 * scores are White minus Black, and the sign is turned at the end. trace() runs the same code with
 * recording switched on and prints the recorded terms as a table.
 */
#include "evaluate.h"

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <memory>
#include <sstream>

#include "attack_tables.h"
#include "evaluate_nnue.h"
#include "position.h"
#include "thread.h"

namespace Velkor {

// Besides the pawn-structure score this gates the piece terms and the passed pawns. With it off,
// pieces() does not run, so mobility stays zero and the attack maps hold just king and pawn
// attacks.
bool pawnsToEvaluate = true;
bool winnableToEvaluate = true;
bool imbalancesToEvaluate = true;

namespace Eval {

bool useNNUE = false;

namespace Trace {
// Filled by trace_add() in TRACE evaluations and read by write_row(). Piece types and the extra
// Trace terms index the same first dimension, so their numbers must not overlap.
Score scores[TERM_NB][COLOR_NB];
} // namespace Trace

} // namespace Eval

namespace {

enum Tracing : bool {
    NO_TRACE,
    TRACE
};

namespace Trace = Eval::Trace;

void trace_add(int term, Color c, Score s) { Trace::scores[term][c] = s; }
// For terms that are recorded once for both sides: Black defaults to zero, so the White minus
// Black total printed by write_row() is the value itself.
void trace_add(int term, Score w, Score b = SCORE_ZERO) {
    Trace::scores[term][WHITE] = w;
    Trace::scores[term][BLACK] = b;
}

// Indexed by the king's file. The edge files drop the d or e file from their wing, so a king on
// the a or h file is judged on a narrower strip.
constexpr Bitboard KingFlank[FILE_NB] = {QueenSide ^ FileDBB, QueenSide, QueenSide, CenterFiles,
                                         CenterFiles,         KingSide,  KingSide,  KingSide ^ FileEBB};

// Bonus by piece type - 2 (knight .. queen) and number of reachable mobility squares.
// clang-format off
constexpr Score MobilityBonus[4][32] = {
    { make_score(-62,-79), make_score(-53,-57), make_score(-12,-31), make_score( -3,-17),
      make_score(  3,  7), make_score( 12, 13), make_score( 21, 16), make_score( 28, 21),
      make_score( 37, 26) },
    { make_score(-47,-59), make_score(-20,-25), make_score( 14, -8), make_score( 29, 12),
      make_score( 39, 21), make_score( 53, 40), make_score( 53, 56), make_score( 60, 58),
      make_score( 62, 65), make_score( 69, 72), make_score( 78, 78), make_score( 83, 87),
      make_score( 91, 88), make_score( 96, 98) },
    { make_score(-60,-82), make_score(-24,-15), make_score(  0, 17), make_score(  3, 43),
      make_score(  4, 72), make_score( 14,100), make_score( 20,102), make_score( 30,122),
      make_score( 41,133), make_score( 41,139), make_score( 41,153), make_score( 45,160),
      make_score( 57,165), make_score( 58,170), make_score( 67,175) },
    { make_score(-29,-49), make_score(-16,-29), make_score( -8, -8), make_score( -8, 17),
      make_score( 18, 39), make_score( 25, 54), make_score( 23, 59), make_score( 37, 73),
      make_score( 41, 76), make_score( 54, 95), make_score( 65, 95), make_score( 68,101),
      make_score( 69,124), make_score( 70,128), make_score( 70,132), make_score( 70,133),
      make_score( 71,136), make_score( 72,140), make_score( 74,147), make_score( 76,149),
      make_score( 90,153), make_score(104,169), make_score(105,171), make_score(106,171),
      make_score(112,178), make_score(114,185), make_score(114,187), make_score(119,221) }
};
// clang-format on

constexpr Score BishopPawns[4] = {make_score(3, 8), make_score(3, 9), make_score(2, 8), make_score(3, 8)};
// Index 0 is a file without our pawns that still holds an enemy pawn, index 1 a file with no pawns
// at all.
constexpr Score RookOnOpenFile[2] = {make_score(19, 6), make_score(47, 26)};

// Indexed by piece type. Pawns weigh 0 here, yet they are counted as attackers in initialize(), so
// they strengthen other attackers without creating danger alone.
constexpr int KingAttackWeights[PIECE_TYPE_NB] = {0, 0, 81, 52, 44, 10};

// [piece type][more than one safe check square]
constexpr int SafeCheck[PIECE_TYPE_NB][2] = {{}, {}, {803, 1292}, {639, 974}, {1087, 1878}, {759, 1132}};

// Indexed by relative rank. The first and last entries are zero because a pawn cannot stand there.
constexpr Score PassedRank[RANK_NB] = {make_score(0, 0),     make_score(7, 27),  make_score(16, 32),
                                       make_score(17, 40),   make_score(64, 71), make_score(170, 174),
                                       make_score(278, 262), make_score(0, 0)};

// Indexed by the type of the attacked piece, not the attacker. The same holds for ThreatByRook.
constexpr Score ThreatByMinor[PIECE_TYPE_NB] = {make_score(0, 0),   make_score(5, 32),   make_score(55, 41),
                                                make_score(77, 56), make_score(89, 119), make_score(79, 162),
                                                make_score(0, 0)};

constexpr Score ThreatByRook[PIECE_TYPE_NB] = {make_score(0, 0),   make_score(3, 44), make_score(37, 68),
                                               make_score(42, 60), make_score(0, 39), make_score(58, 43),
                                               make_score(0, 0)};

constexpr Score Outpost[2] = {make_score(57, 38), make_score(31, 24)};   // knight, bishop
constexpr Score KingProtector[2] = {make_score(8, 9), make_score(6, 9)}; // knight, bishop

constexpr Score BishopKingRing = make_score(24, 0);
constexpr Score BishopXRayPawns = make_score(4, 5);
constexpr Score CorneredBishop = make_score(50, 50);
constexpr Score FlankAttacks = make_score(8, 0);
constexpr Score Hanging = make_score(69, 36);
constexpr Score KnightOnQueen = make_score(16, 11);
constexpr Score LongDiagonalBishop = make_score(45, 0);
constexpr Score MinorBehindPawn = make_score(18, 3);
constexpr Score PassedFile = make_score(11, 8);
constexpr Score PawnlessFlank = make_score(17, 95);
constexpr Score ReachableOutpost = make_score(31, 22);
constexpr Score RestrictedPiece = make_score(7, 7);
constexpr Score RookOnKingRing = make_score(16, 0);
constexpr Score RookOnClosedFile = make_score(10, 5);
constexpr Score SliderOnQueen = make_score(60, 18);
constexpr Score ThreatByKing = make_score(24, 89);
constexpr Score ThreatByPawnPush = make_score(48, 39);
constexpr Score ThreatBySafePawn = make_score(173, 94);
constexpr Score TrappedRook = make_score(55, 13);
constexpr Score UncontestedOutpost = make_score(1, 10);
constexpr Score WeakQueen = make_score(56, 15);
constexpr Score WeakQueenProtection = make_score(14, 0);

// Both lazy thresholds are compared with the sum of the middlegame and endgame halves, not with a
// blended value, and value() adds a margin to them first.
constexpr Value LazyThreshold1 = 3130;
constexpr Value LazyThreshold2 = 2204;
constexpr Value SpaceThreshold = 11551;

// Moves every square one rank forward from C's point of view. Bits pushed past the last rank fall
// off, so no file mask is needed.
template<Color C>
constexpr Bitboard shift_up(Bitboard b) {
    return C == WHITE ? b << 8 : b >> 8;
}
template<Color C>
constexpr Bitboard shift_down(Bitboard b) {
    return C == WHITE ? b >> 8 : b << 8;
}

// The classical evaluation of one position. One object per call, on the stack.
template<Tracing T>
class Evaluation {
public:
    Evaluation(const Position& p, const Eval::Context& c) : pos(p), ctx(c) {}
    Evaluation& operator=(const Evaluation&) = delete;
    Value value();

private:
    template<Color Us>
    void initialize();
    template<Color Us, PieceType Pt>
    Score pieces();
    template<Color Us>
    Score king() const;
    template<Color Us>
    Score threats() const;
    template<Color Us>
    Score passed() const;
    template<Color Us>
    Score space() const;
    Value winnable(Score score) const;

    // Both references must outlive the object. The callers in this file build it as a temporary
    // inside the call that uses it.
    const Position& pos;
    const Eval::Context& ctx;
    // Set by value() before anything else. The pawn entry below is set only after the special
    // endgame evaluators have been ruled out, so code that runs earlier must not touch it.
    Material::Entry* me = nullptr;
    Pawns::Entry* pe = nullptr;
    Bitboard mobilityZone[COLOR_NB] = {};
    Score mobility[COLOR_NB] = {SCORE_ZERO, SCORE_ZERO};
    Bitboard attackMap[COLOR_NB][PIECE_TYPE_NB] = {};
    // Squares attacked at least twice by one side. pieces() extends it, so it is complete only
    // once every piece type of that colour has been processed.
    Bitboard doubleAttackMap[COLOR_NB] = {};
    Bitboard kingZone[COLOR_NB] = {};
    // The three king attack counters are indexed by the attacking side, whereas kingZone is
    // indexed by the side whose king it surrounds.
    int kingZoneAttackers[COLOR_NB] = {};
    int kingZoneWeight[COLOR_NB] = {};
    int kingAdjacentAttacks[COLOR_NB] = {};
};

// Prepares the maps of Us but also resets the attack counters of Them. Both colours must therefore
// be initialised before any pieces() call, or the second call would wipe counts already collected.
template<Tracing T>
template<Color Us>
void Evaluation<T>::initialize() {
    constexpr Color Them = ~Us;
    constexpr Bitboard LowRanks = Us == WHITE ? Rank2BB | Rank3BB : Rank7BB | Rank6BB;

    const Square ksq = pos.template square<KING>(Us);
    const Bitboard ourPawns = pos.pieces(Us, PAWN);
    const Bitboard dblPawn = pawn_double_attacks_bb<Us>(ourPawns);
    // Pawns that are blocked by any piece or still stand on their first two ranks. They are
    // unlikely to move soon, so their squares are not counted as mobility.
    const Bitboard lowPawns = ourPawns & (shift_down<Us>(pos.pieces()) | LowRanks);

    // Squares that count as mobility: not held by a low or blocked pawn, our king or queen, or a
    // piece shielding our king, and not attacked by an enemy pawn.
    mobilityZone[Us] =
        ~(lowPawns | pos.pieces(Us, KING, QUEEN) | pos.blockers_for_king(Us) | pe->pawnAttackMap[Them]);

    attackMap[Us][KING] = attacks_bb<KING>(ksq);
    attackMap[Us][PAWN] = pe->pawnAttackMap[Us];
    attackMap[Us][ALL_PIECES] = attackMap[Us][KING] | attackMap[Us][PAWN];
    // Must start from the king and pawn overlap, since pieces() only adds squares where a new
    // piece meets the attacks gathered so far.
    doubleAttackMap[Us] = dblPawn | (attackMap[Us][KING] & attackMap[Us][PAWN]);

    // A king on the edge still gets a full 3x3 zone, shifted inwards.
    const Square s =
        make_square(std::clamp(file_of(ksq), FILE_B, FILE_G), std::clamp(rank_of(ksq), RANK_2, RANK_7));
    // Example: a king on h1 is clamped to g2, so the zone covers f1 to h3, nine squares instead of
    // four.
    kingZone[Us] = attacks_bb<KING>(s) | square_bb(s);

    // Counted before the squares doubly defended by pawns are removed below, so a pawn hitting
    // such a square still counts as an attacker. Example: two zone squares hit by pawns plus one
    // knight give 3 attackers times weight 81, or 243 danger.
    kingZoneAttackers[Them] = popcount(kingZone[Us] & pe->pawnAttackMap[Them]);
    kingAdjacentAttacks[Them] = kingZoneWeight[Them] = 0;

    // Squares our pawns defend twice are not worth attacking.
    kingZone[Us] &= ~dblPawn;
}

// Scores all pieces of one type and, as a side effect, fills the attack maps, mobility and king
// attack counters that king(), threats(), passed() and space() read later. It reads of the enemy
// only what initialize() and the pawn entry provide, so colours and piece types may be processed
// in any order.
template<Tracing T>
template<Color Us, PieceType Pt>
Score Evaluation<T>::pieces() {
    constexpr Color Them = ~Us;
    constexpr Bitboard OutpostRanks = Us == WHITE ? Rank4BB | Rank5BB | Rank6BB : Rank5BB | Rank4BB | Rank3BB;

    const Square ksq = pos.template square<KING>(Us);
    Bitboard b1 = pos.pieces(Us, Pt);
    Score score = SCORE_ZERO;

    attackMap[Us][Pt] = 0;

    while (b1) {
        const Square s = pop_lsb(b1);

        // Sliders see through queens, and rooks through our own rooks (batteries).
        Bitboard b = Pt == BISHOP ? attacks_bb<BISHOP>(s, pos.pieces() ^ pos.pieces(QUEEN))
                     : Pt == ROOK
                         ? attacks_bb<ROOK>(s, pos.pieces() ^ pos.pieces(QUEEN) ^ pos.pieces(Us, ROOK))
                         : attacks_bb<Pt>(s, pos.pieces());

        // A piece shielding our king keeps only the squares on the line through the king. A knight
        // can never stay on that line, so a pinned one ends up with no attacks and the lowest
        // mobility entry.
        if (pos.blockers_for_king(Us) & s) b &= line_bb(ksq, s);

        // Must come before the piece is merged into ALL_PIECES, otherwise each of its squares
        // would count as attacked twice by that one piece.
        doubleAttackMap[Us] |= attackMap[Us][ALL_PIECES] & b;
        attackMap[Us][Pt] |= b;
        attackMap[Us][ALL_PIECES] |= b;

        // The two bonuses in the else branches are consolation for lines that point at the enemy
        // king zone but are blocked now. A piece that already reaches the zone is rewarded through
        // king danger instead.
        if (b & kingZone[Them]) {
            kingZoneAttackers[Us]++;
            kingZoneWeight[Us] += KingAttackWeights[Pt];
            kingAdjacentAttacks[Us] += popcount(b & attackMap[Them][KING]);
        } else if (Pt == ROOK && (file_bb(s) & kingZone[Them]))
            score += RookOnKingRing;
        else if (Pt == BISHOP && ctx.positionStyle != STYLE_SOLVENDRA &&
                 (attacks_bb<BISHOP>(s, pos.pieces(PAWN)) & kingZone[Them]))
            score += BishopKingRing;

        const int mob = popcount(b & mobilityZone[Us]);
        // Types start with the knight at 2, hence the offset. The square count picks the column,
        // from 0 up to 27 for a queen.
        mobility[Us] += MobilityBonus[Pt - 2][mob];

        if constexpr (Pt == BISHOP || Pt == KNIGHT) {
            // A square on relative ranks four to six that our pawn defends or that lies directly
            // behind a pawn of either colour, and that is outside the enemy pawns' attack span.
            const Bitboard outposts = OutpostRanks &
                                      (attackMap[Us][PAWN] | shift_down<Us>(pos.pieces(PAWN))) &
                                      ~pe->attackSpan[Them];
            const Bitboard targets = pos.pieces(Them) & ~pos.pieces(PAWN);
            const Bitboard half = (QueenSide & s) ? QueenSide : KingSide;

            // A knight outpost away from the centre files that hits no enemy piece, with at most
            // one such piece on that wing. It earns a bonus per pawn of both colours there instead
            // of the full one: four pawns give (4, 40) rather than (57, 38).
            if (Pt == KNIGHT && (outposts & s & ~CenterFiles) && !(b & targets) &&
                !more_than_one(targets & half))
                score += UncontestedOutpost * popcount(pos.pieces(PAWN) & half);
            else if (outposts & s)
                score += Outpost[Pt == BISHOP];
            else if (Pt == KNIGHT && (outposts & b & ~pos.pieces(Us)))
                score += ReachableOutpost;

            if (shift_down<Us>(pos.pieces(PAWN)) & s) score += MinorBehindPawn;

            // Grows with the distance from our own king: a knight five squares away costs (40,
            // 45).
            score -= KingProtector[Pt == BISHOP] * distance(ksq, s);

            if constexpr (Pt == BISHOP) {
                const Bitboard blocked = pos.pieces(Us, PAWN) & shift_down<Us>(pos.pieces());
                const Bitboard sameColor = (square_bb(s) & DarkSquares) ? DarkSquares : ~DarkSquares;

                // The number of our pawns on the bishop's colour times a factor: one if no pawn
                // defends the bishop, plus one per blocked pawn on the centre files. Example:
                // three pawns, undefended, one blocked centre pawn give 3 * 2 = 6 units. A
                // defended bishop with no blocked centre pawn pays nothing.
                score -= BishopPawns[edge_distance(file_of(s))] * popcount(pos.pieces(Us, PAWN) & sameColor) *
                         (!(attackMap[Us][PAWN] & s) + popcount(blocked & CenterFiles));

                // Uses the empty-board attack set, so enemy pawns count even when other pieces
                // stand in between.
                score -= BishopXRayPawns * popcount(attacks_bb<BISHOP>(s) & pos.pieces(Them, PAWN));

                // Only pawns block here, so the bonus asks whether the pawn structure leaves the
                // bishop at least two centre squares.
                if (more_than_one(attacks_bb<BISHOP>(s, pos.pieces(PAWN)) & Center))
                    score += LongDiagonalBishop;

                // A bishop in the corner behind its own pawn is nearly buried (Chess960 only).
                if (pos.is_chess960() &&
                    (s == relative_square(Us, SQ_A1) || s == relative_square(Us, SQ_H1))) {
                    // The diagonal step towards the centre for either colour: from a1 to b2, from
                    // h8 to g7.
                    const Direction d = pawn_push(Us) + (file_of(s) == FILE_A ? EAST : WEST);
                    if (pos.piece_on(s + d) == make_piece(Us, PAWN))
                        score -= !pos.empty(s + d + pawn_push(Us)) ? CorneredBishop * 4 : CorneredBishop * 3;
                }
            }
        }

        if constexpr (Pt == ROOK) {
            const Bitboard file = file_bb(s);
            // Our own pawn on the file rules out the open-file bonus. The closed-file penalty
            // needs that pawn to be blocked as well, since a mobile one may still open the line.
            if (pos.pieces(Us, PAWN) & file) {
                if (pos.pieces(Us, PAWN) & file & shift_down<Us>(pos.pieces())) score -= RookOnClosedFile;

                // A rook hemmed in on the king's side of the board, worse once castling is gone.
                if (mob <= 3) {
                    const File kf = file_of(ksq);
                    // True when the rook stands between its king and the nearer edge. Example:
                    // with the king on g1 a rook on h1 is trapped, one on f1 is not. The penalty
                    // doubles once no castling right remains.
                    if ((kf < FILE_E) == (file_of(s) < kf))
                        score -= TrappedRook * (1 + !pos.castling_rights(Us));
                }
            } else
                score += RookOnOpenFile[!(pos.pieces(Them, PAWN) & file)];
        }

        if constexpr (Pt == QUEEN) {
            // Pinned or discoverable: an enemy bishop or rook with a single piece in between.
            Bitboard snipers = (attacks_bb<ROOK>(s) & pos.pieces(Them, ROOK)) |
                               (attacks_bb<BISHOP>(s) & pos.pieces(Them, BISHOP));
            // The snipers are taken out so that none of them counts as the piece in between. A
            // direct attack leaves nothing between and is not penalised here, nor is a line with
            // two pieces on it.
            const Bitboard occupancy = pos.pieces() ^ snipers;
            while (snipers) {
                const Bitboard between = between_bb(s, pop_lsb(snipers)) & occupancy;
                if (between && !more_than_one(between)) {
                    score -= WeakQueen;
                    // One such line is enough, so the penalty is applied at most once per queen.
                    break;
                }
            }
        }
    }

    if constexpr (T == TRACE) trace_add(Pt, Us, score);

    return score;
}

// Turns enemy pressure around our king into a penalty. It reads attack maps, mobility and attack
// counters of both sides, so pieces() must have run for both colours first.
template<Tracing T>
template<Color Us>
Score Evaluation<T>::king() const {
    constexpr Color Them = ~Us;
    constexpr Bitboard Camp = Us == WHITE ? ~(Rank6BB | Rank7BB | Rank8BB) : ~(Rank1BB | Rank2BB | Rank3BB);

    const Square ksq = pos.template square<KING>(Us);
    Score score = pe->template king_safety<Us>(pos);

    // Squares attacked by the enemy and defended by us at most once, then only by king or queen.
    const Bitboard weak = attackMap[Them][ALL_PIECES] & ~doubleAttackMap[Us] &
                          (~attackMap[Us][ALL_PIECES] | attackMap[Us][KING] | attackMap[Us][QUEEN]);

    Bitboard safe = ~pos.pieces(Them);
    // A checking square is safe for the enemy when we do not attack it, or when it is weakly
    // defended and the enemy attacks it twice, so a capture can be answered.
    safe &= ~attackMap[Us][ALL_PIECES] | (weak & doubleAttackMap[Them]);

    // Our queen is removed from the occupancy, so checks along a line that she alone blocks are
    // still seen.
    const Bitboard r = attacks_bb<ROOK>(ksq, pos.pieces() ^ pos.pieces(Us, QUEEN));
    const Bitboard b = attacks_bb<BISHOP>(ksq, pos.pieces() ^ pos.pieces(Us, QUEEN));

    Bitboard unsafeChecks = 0;
    int kingDanger = 0;

    const Bitboard rookChecks = r & attackMap[Them][ROOK] & safe;
    if (rookChecks)
        kingDanger += SafeCheck[ROOK][more_than_one(rookChecks)];
    else
        unsafeChecks |= r & attackMap[Them][ROOK];

    // Rook checks are settled first and taken out of the queen's, and queen checks out of the
    // bishop's, so one square is not charged to two pieces. Squares our own queen covers do not
    // count as safe queen checks.
    const Bitboard queenChecks =
        (r | b) & attackMap[Them][QUEEN] & safe & ~(attackMap[Us][QUEEN] | rookChecks);
    if (queenChecks) kingDanger += SafeCheck[QUEEN][more_than_one(queenChecks)];

    const Bitboard bishopChecks = b & attackMap[Them][BISHOP] & safe & ~queenChecks;
    if (bishopChecks)
        kingDanger += SafeCheck[BISHOP][more_than_one(bishopChecks)];
    else
        unsafeChecks |= b & attackMap[Them][BISHOP];

    // Like rooks and bishops, knights add to unsafeChecks only if they have no safe check at all.
    // Queen checks are never added there.
    const Bitboard knightChecks = attacks_bb<KNIGHT>(ksq) & attackMap[Them][KNIGHT];
    if (knightChecks & safe)
        kingDanger += SafeCheck[KNIGHT][more_than_one(knightChecks & safe)];
    else
        unsafeChecks |= knightChecks;

    const Bitboard flank = KingFlank[file_of(ksq)] & Camp;
    // Squares in our camp attacked twice are counted twice: ten attacked squares, four of them
    // doubly, give 14.
    const int kingFlankAttack = popcount(attackMap[Them][ALL_PIECES] & flank) +
                                popcount(attackMap[Them][ALL_PIECES] & flank & doubleAttackMap[Them]);
    const int kingFlankDefense = popcount(attackMap[Us][ALL_PIECES] & flank);

    // Attackers multiply their summed weights, so several pieces together are far more dangerous
    // than one. The shelter score, our mobility and flank defence lower the total, and a missing
    // enemy queen takes off 873. The sum may be negative.
    kingDanger += kingZoneAttackers[Them] * kingZoneWeight[Them] + 183 * popcount(kingZone[Us] & weak) +
                  148 * popcount(unsafeChecks) + 98 * popcount(pos.blockers_for_king(Us)) +
                  69 * kingAdjacentAttacks[Them] + 3 * kingFlankAttack * kingFlankAttack / 8 +
                  mg_value(mobility[Them] - mobility[Us]) - 873 * !pos.pieces(Them, QUEEN) -
                  100 * bool(attackMap[Us][KNIGHT] & attackMap[Us][KING]) - 6 * mg_value(score) / 8 -
                  4 * kingFlankDefense + 37;

    // The middlegame penalty is quadratic: danger 1024 costs 1024 * 1024 / 4096 = 256, and 64 in
    // the endgame. The lower bound also keeps negative danger out, which squaring would turn into
    // a penalty.
    if (kingDanger > 100) score -= make_score(kingDanger * kingDanger / 4096, kingDanger / 16);

    if (!(pos.pieces(PAWN) & KingFlank[file_of(ksq)])) score -= PawnlessFlank;

    score -= FlankAttacks * kingFlankAttack;

    if constexpr (T == TRACE) trace_add(KING, Us, score);

    return score;
}

// Rewards attacks on enemy pieces and pawns, present or one pawn push away. It relies on the
// complete attack maps of both sides.
template<Tracing T>
template<Color Us>
Score Evaluation<T>::threats() const {
    constexpr Color Them = ~Us;
    constexpr Bitboard TRank3BB = Us == WHITE ? Rank3BB : Rank6BB;

    Score score = SCORE_ZERO;

    const Bitboard nonPawnEnemies = pos.pieces(Them) & ~pos.pieces(PAWN);
    // Defended by a pawn, or defended twice while we do not attack twice.
    const Bitboard stronglyProtected = attackMap[Them][PAWN] | (doubleAttackMap[Them] & ~doubleAttackMap[Us]);
    const Bitboard defended = nonPawnEnemies & stronglyProtected;
    // Includes pawns, unlike the defended set above, which holds pieces only.
    const Bitboard weak = pos.pieces(Them) & ~stronglyProtected & attackMap[Us][ALL_PIECES];

    if (defended | weak) {
        // A minor piece also threatens well-defended targets, as trading it for a heavier piece
        // can still pay. Rooks below get credit against weak ones alone.
        Bitboard b = (defended | weak) & (attackMap[Us][KNIGHT] | attackMap[Us][BISHOP]);
        while (b) score += ThreatByMinor[type_of(pos.piece_on(pop_lsb(b)))];

        b = weak & attackMap[Us][ROOK];
        while (b) score += ThreatByRook[type_of(pos.piece_on(pop_lsb(b)))];

        if (weak & attackMap[Us][KING]) score += ThreatByKing;

        // A weak target hangs when nothing defends it, or when it is a piece rather than a pawn
        // and we attack it twice.
        b = ~attackMap[Them][ALL_PIECES] | (nonPawnEnemies & doubleAttackMap[Us]);
        score += Hanging * popcount(weak & b);

        score += WeakQueenProtection * popcount(weak & attackMap[Them][QUEEN]);
    }

    // Squares both sides attack where the enemy has no strong protection restrict its pieces.
    score += RestrictedPiece *
             popcount(attackMap[Them][ALL_PIECES] & ~stronglyProtected & attackMap[Us][ALL_PIECES]);

    // Squares the enemy does not attack or that we attack too. Used for pawns where they stand and
    // for pawns after a push.
    const Bitboard safe = ~attackMap[Them][ALL_PIECES] | attackMap[Us][ALL_PIECES];

    Bitboard b = pawn_attacks_bb<Us>(pos.pieces(Us, PAWN) & safe) & nonPawnEnemies;
    score += ThreatBySafePawn * popcount(b);

    b = shift_up<Us>(pos.pieces(Us, PAWN)) & ~pos.pieces();
    // Pawns that have just reached their third rank may go one further, which is the double step.
    // Safety is tested afterwards, so the square passed over need only be empty.
    b |= shift_up<Us>(b & TRank3BB) & ~pos.pieces();
    b &= ~attackMap[Them][PAWN] & safe;
    b = pawn_attacks_bb<Us>(b) & nonPawnEnemies;
    score += ThreatByPawnPush * popcount(b);

    if (popcount(pos.pieces(Them, QUEEN)) == 1) {
        // We have no queen while the enemy has one. Harassing her then counts double.
        const bool queenImbalance = popcount(pos.pieces(QUEEN)) == 1;
        const Square q = lsb(pos.pieces(Them, QUEEN));
        const Bitboard safeSq = mobilityZone[Us] & ~pos.pieces(Us, PAWN) & ~stronglyProtected;

        b = attackMap[Us][KNIGHT] & attacks_bb<KNIGHT>(q);
        score += KnightOnQueen * popcount(b & safeSq) * (1 + queenImbalance);

        b = (attackMap[Us][BISHOP] & attacks_bb<BISHOP>(q, pos.pieces())) |
            (attackMap[Us][ROOK] & attacks_bb<ROOK>(q, pos.pieces()));
        // Squares from which a bishop or rook would hit the queen count only if we attack them
        // twice, so that the arriving piece has support.
        score += SliderOnQueen * popcount(b & safeSq & doubleAttackMap[Us]) * (1 + queenImbalance);
    }

    if constexpr (T == TRACE) trace_add(Trace::THREAT, Us, score);

    return score;
}

// Sums the passed pawns of one side. The candidates come from the pawn entry; blocked ones are
// filtered out, and the rest are graded by rank, king distances and the safety of the way ahead.
template<Tracing T>
template<Color Us>
Score Evaluation<T>::passed() const {
    constexpr Color Them = ~Us;
    constexpr Direction Up = pawn_push(Us);

    auto king_proximity = [&](Color c, Square s) {
        // Beyond five moves the exact distance no longer matters.
        return std::min(int(distance(pos.template square<KING>(c), s)), 5);
    };

    Score score = SCORE_ZERO;
    Bitboard b = pe->passers[Us];

    // A blocked passer counts only when a neighbouring pawn can push up to lever the blocker.
    const Bitboard blockedPassers = b & shift_down<Us>(pos.pieces(Them, PAWN));
    if (blockedPassers) {
        // Squares next to a blocked passer that a neighbour can step onto. Example: a passer on e5
        // blocked by a pawn on e6 is kept if a pawn on d4 can go to d5 and attack the blocker,
        // provided d5 is not doubly attacked by the enemy or is covered by us.
        const Bitboard pushers = shift_up<Us>(pos.pieces(Us, PAWN)) & ~pos.pieces(Them) &
                                 (~doubleAttackMap[Them] | attackMap[Us][ALL_PIECES]);
        b &= ~blockedPassers | shift<WEST>(pushers) | shift<EAST>(pushers);
    }

    while (b) {
        const Square s = pop_lsb(b);
        const int r = relative_rank(Us, s);

        Score bonus = PassedRank[r];

        // Ranks count from zero, so w runs 2, 7, 12, 17 for relative ranks four to seven. On lower
        // ranks the formula would turn negative.
        if (r > RANK_3) {
            const int w = 5 * r - 13;
            const Square blockSq = s + Up;

            // Endgame only: an enemy king far from the stop square helps, our own being far hurts.
            // On the sixth rank with distances 4 and 2 this is (4 * 19 / 4 - 4) * 12 = 180.
            bonus +=
                make_score(0, (king_proximity(Them, blockSq) * 19 / 4 - king_proximity(Us, blockSq) * 2) * w);

            // On the seventh rank the second square ahead would lie off the board.
            if (r != RANK_7) bonus -= make_score(0, king_proximity(Us, blockSq + Up) * w);

            if (pos.empty(blockSq)) {
                const Bitboard squaresToQueen = forward_file_bb(Us, s);
                Bitboard unsafeSquares = passed_pawn_span(Us, s);
                const Bitboard behind = forward_file_bb(Them, s) & pos.pieces(ROOK, QUEEN);

                // The span starts out wholly unsafe and is reduced to squares the enemy attacks or
                // occupies. With an enemy rook or queen behind the pawn it stays whole, as that
                // piece would cover the path once the pawn advances.
                if (!(pos.pieces(Them) & behind))
                    unsafeSquares &= attackMap[Them][ALL_PIECES] | pos.pieces(Them);

                // From best to worst: nothing unsafe, every unsafe square guarded by our pawns, a
                // clear path on the pawn's own file, just the next square clear, none of these.
                // The order matters, because the first match wins.
                int k = !unsafeSquares                            ? 36
                        : !(unsafeSquares & ~attackMap[Us][PAWN]) ? 30
                        : !(unsafeSquares & squaresToQueen)       ? 17
                        : !(unsafeSquares & blockSq)              ? 7
                                                                  : 0;
                if (!unsafeSquares &&
                    (attackMap[Us][ALL_PIECES] & relative_square(Us, make_square(file_of(s), RANK_8))))
                    k = 42;

                if ((pos.pieces(Us) & behind) || (attackMap[Us][ALL_PIECES] & blockSq)) k += 5;

                // Applies to both halves. A seventh-rank pawn with k = 36 gains 36 * 17 = 612, or
                // 697 with the extra 5.
                bonus += make_score(k * w, k * w);
            }
        }

        score += bonus - PassedFile * edge_distance(file_of(s));
    }

    if constexpr (T == TRACE) trace_add(Trace::PASSED, Us, score);

    return score;
}

// Rewards safe room behind the centre pawns, in the middlegame half only. Below the material
// threshold it returns before recording, so the traced row keeps the zero set by trace().
template<Tracing T>
template<Color Us>
Score Evaluation<T>::space() const {
    constexpr Color Them = ~Us;
    constexpr Bitboard SpaceMask = Us == WHITE ? CenterFiles & (Rank2BB | Rank3BB | Rank4BB)
                                               : CenterFiles & (Rank7BB | Rank6BB | Rank5BB);

    if (pos.non_pawn_material() < SpaceThreshold) return SCORE_ZERO;

    const Bitboard safe = SpaceMask & ~pos.pieces(Us, PAWN) & ~attackMap[Them][PAWN];

    Bitboard behind = pos.pieces(Us, PAWN);
    behind |= shift_down<Us>(behind);
    // The earlier shift added one square behind each pawn, so moving that pair back two more ranks
    // covers up to three squares behind.
    behind |= shift_down<Us>(shift_down<Us>(behind));

    // A safe square behind our pawns that the enemy does not attack at all counts twice. Example:
    // bonus 12 with 14 men and 3 blocked pawns gives weight 14 and 12 * 196 / 16 = 147.
    const int bonus = popcount(safe) + popcount(behind & safe & ~attackMap[Them][ALL_PIECES]);
    const int weight = popcount(pos.pieces(Us)) - 3 + std::min(pe->blockedPawnCount, 9);
    const Score score = make_score(bonus * weight * weight / 16, 0);

    if constexpr (T == TRACE) trace_add(Trace::SPACE, Us, score);

    return score;
}

// Adjusts the White-minus-Black score for how hard the position is to win, then blends both halves
// into one value. It needs just the material and pawn entries, so it also works after a lazy exit.
template<Tracing T>
Value Evaluation<T>::winnable(Score score) const {
    const Square wk = pos.template square<KING>(WHITE);
    const Square bk = pos.template square<KING>(BLACK);

    // File distance plus White's king rank minus Black's. It grows as the kings pass each other
    // and is negative when they stand face to face far apart.
    const int outflanking =
        std::abs(int(file_of(wk)) - int(file_of(bk))) + (int(rank_of(wk)) - int(rank_of(bk)));

    const bool pawnsOnBothFlanks = (pos.pieces(PAWN) & QueenSide) && (pos.pieces(PAWN) & KingSide);
    const bool almostUnwinnable = outflanking < 0 && !pawnsOnBothFlanks;
    const bool infiltration = rank_of(wk) > RANK_4 || rank_of(bk) < RANK_5;

    const int complexity = 9 * popcount(pe->passers[WHITE] | pe->passers[BLACK]) +
                           12 * popcount(pos.pieces(PAWN)) + 9 * outflanking + 21 * pawnsOnBothFlanks +
                           24 * infiltration + 51 * !pos.non_pawn_material() - 43 * almostUnwinnable - 110;

    int mg = mg_value(score);
    int eg = eg_value(score);

    // The complexity never changes the sign of either half, only pulls it towards zero.
    const int u = ((mg > 0) - (mg < 0)) * std::clamp(complexity + 50, -std::abs(mg), 0);
    // The middlegame change cannot be positive in strength, but this one can: with eg = 80,
    // complexity 30 raises it to 110, while complexity -100 is capped at -80 and gives 0. A half
    // that is exactly zero stays zero.
    const int v = ((eg > 0) - (eg < 0)) * std::max(complexity, -std::abs(eg));

    if (winnableToEvaluate) {
        mg += u;
        eg += v;
    }

    // Chosen after the adjustment above, as the scale factor belongs to the side that is ahead in
    // the endgame. An exact zero picks Black, which is harmless because the factor then multiplies
    // zero.
    const Color strongSide = eg > 0 ? WHITE : BLACK;
    int sf = me->scale_factor(pos, strongSide);

    // The general drawishness rules apply only if the material entry returned the normal factor. A
    // specialised factor is kept as it is.
    if (sf == SCALE_FACTOR_NORMAL) {
        const Color weakSide = ~strongSide;
        const bool onOneFlank = !pawnsOnBothFlanks;

        if (pos.opposite_bishops()) {
            if (pos.non_pawn_material(WHITE) == BishopValueMg &&
                pos.non_pawn_material(BLACK) == BishopValueMg)
                sf = 18 + 4 * popcount(pe->passers[strongSide]);
            else
                sf = 22 + 3 * popcount(pos.pieces(strongSide));
        } else if (pos.non_pawn_material(WHITE) == RookValueMg &&
                   pos.non_pawn_material(BLACK) == RookValueMg &&
                   popcount(pos.pieces(strongSide, PAWN)) - popcount(pos.pieces(weakSide, PAWN)) <= 1 &&
                   bool(KingSide & pos.pieces(strongSide, PAWN)) !=
                       bool(QueenSide & pos.pieces(strongSide, PAWN)) &&
                   (attacks_bb<KING>(pos.template square<KING>(weakSide)) & pos.pieces(weakSide, PAWN)))
            sf = 36;
        else if (popcount(pos.pieces(QUEEN)) == 1) {
            // The side facing the lone queen. Its minor pieces raise the factor.
            const Color withoutQueen = pos.pieces(WHITE, QUEEN) ? BLACK : WHITE;
            sf = 37 + 3 * popcount(pos.pieces(withoutQueen, BISHOP, KNIGHT));
        } else
            sf = std::min(7 * popcount(pos.pieces(strongSide, PAWN)), 28) + 36 - 4 * onOneFlank;

        // The last branch above has already deducted this once, so it pays twice. Example: five
        // pawns on one flank give 28 + 36 - 4 = 60, then 56.
        sf -= 4 * onOneFlank;
    }

    const int phase = me->phase;
    // The phase weighs the middlegame half and the remainder the endgame half, so the scale factor
    // matters more as material leaves the board.
    const Value result =
        (mg * phase + eg * sf * (PHASE_MIDGAME - phase) / SCALE_FACTOR_NORMAL) / PHASE_MIDGAME;

    if constexpr (T == TRACE) {
        trace_add(Trace::WINNABLE, make_score(u, eg * sf / SCALE_FACTOR_NORMAL - eg_value(score)));
        trace_add(Trace::TOTAL, make_score(mg, eg * sf / SCALE_FACTOR_NORMAL));
    }

    return result;
}

// Runs the hand-written evaluation in the order its terms depend on each other and returns the
// result for the side to move.
template<Tracing T>
Value Evaluation<T>::value() {
    me = Material::probe(pos, *ctx.materialTable);

    // A specialised endgame evaluator knows better than the general terms.
    if (me->has_special_eval()) return me->evaluate(pos);

    Score score = pos.psq_score() + (imbalancesToEvaluate ? me->imbalance : SCORE_ZERO) + ctx.trend;

    // Probed even when the pawn score is switched off, since initialize(), king(), passed(),
    // space() and winnable() all read the entry.
    pe = Pawns::probe(pos, *ctx.pawnsTable);
    if (pawnsToEvaluate) score += pe->scores[WHITE] - pe->scores[BLACK];

    const int lazyMargin = pos.non_pawn_material() / 32 + 5 * std::abs(ctx.bestValue) / 4;
    // Captures the score by reference, so each call tests the sum reached so far. Example:
    // material 6400 and a best value of 400 give a margin of 200 + 500 = 700, and the first
    // threshold becomes 3830.
    auto lazy_skip = [&](Value threshold) {
        return std::abs(mg_value(score) + eg_value(score)) > threshold + lazyMargin;
    };

    bool firstExit = ctx.positionStyle == STYLE_SOLVENDRA;
    // A trace ignores the position's shallow-depth flag, so that flag cannot empty the printed
    // table.
    if constexpr (T == NO_TRACE) firstExit = firstExit || pos.shallowDepth;

    if (!(firstExit && lazy_skip(LazyThreshold1))) {
        // Both colours first: each call resets the other side's attack counters, and pieces()
        // reads the enemy king zone.
        initialize<WHITE>();
        initialize<BLACK>();

        if (pawnsToEvaluate)
            score += pieces<WHITE, KNIGHT>() - pieces<BLACK, KNIGHT>() + pieces<WHITE, BISHOP>() -
                     pieces<BLACK, BISHOP>() + pieces<WHITE, ROOK>() - pieces<BLACK, ROOK>() +
                     pieces<WHITE, QUEEN>() - pieces<BLACK, QUEEN>();

        score += mobility[WHITE] - mobility[BLACK];
        // Must follow the piece terms, because king danger uses the mobility and attack maps of
        // both sides.
        score += king<WHITE>() - king<BLACK>();
        if (pawnsToEvaluate) score += passed<WHITE>() - passed<BLACK>();

        if (!lazy_skip(LazyThreshold2))
            score += threats<WHITE>() - threats<BLACK>() + space<WHITE>() - space<BLACK>();
    }

    Value v = winnable(score);

    if constexpr (T == TRACE) {
        trace_add(Trace::MATERIAL, pos.psq_score());
        trace_add(Trace::IMBALANCE, me->imbalance);
        trace_add(PAWN, pe->scores[WHITE], pe->scores[BLACK]);
        trace_add(Trace::MOBILITY, mobility[WHITE], mobility[BLACK]);
    }

    // Evaluation grain: small differences are noise to the search.
    v = (v / 16) * 16;

    // The value was White's until here. Integer division truncates towards zero, so 47 becomes 32
    // and -47 becomes -32, and the rounding treats both sides alike.
    return pos.side_to_move() == WHITE ? v : -v;
}

// Caches for positions that belong to no search thread (tests, tools); one set per OS thread.
struct Threadless {
    Material::Table material;
    Pawns::Table pawns;
};

// Trend, best value and style are copied into the context, while the tables are pointers into the
// thread or the thread-local set. The context must therefore not outlive its thread.
Eval::Context context_of(const Position& pos) {
    if (Thread* th = pos.this_thread())
        return {&th->materialTable, &th->pawnsTable, th->trend, th->bestValue, th->positionStyle};

    thread_local std::unique_ptr<Threadless> own;
    if (!own) own = std::make_unique<Threadless>();
    return {&own->material, &own->pawns, SCORE_ZERO, VALUE_ZERO, 0};
}

Value evaluate_in(const Position& pos, const Eval::Context& ctx) {
    using namespace Eval;
    Value v;

    // The network is used only if it is enabled, loaded and not declined by prefers_classical().
    if (!useNNUE || !NNUE::is_loaded() || prefers_classical(pos))
        v = Evaluation<NO_TRACE>(pos, ctx).value();
    else {
        // The network is trusted more with more material and more pawns on the board.
        const int scale = network_scale(popcount(pos.pieces(PAWN)), pos.non_pawn_material());
        v = scale * NNUE::evaluate(pos, true) / 1024;
        // Added after the material scaling, so the bishop correction keeps its full size until
        // finish().
        if (pos.is_chess960()) v += fix_FRC(pos);
    }

    return finish(v, pos.rule50_count());
}

// Both halves are shown in units of the endgame pawn value, so the two columns are directly
// comparable.
void write_score(std::ostream& os, Score s) {
    os << std::setw(5) << mg_value(s) / double(PawnValueEg) << " " << std::setw(5)
       << eg_value(s) / double(PawnValueEg);
}

void write_row(std::ostream& os, int term) {
    // Terms that are not split by colour. Their side columns are dashed and only the total is
    // printed.
    const bool whole = term == Trace::MATERIAL || term == Trace::IMBALANCE || term == Trace::WINNABLE ||
                       term == Trace::TOTAL;
    if (whole)
        os << " ----  ----"
           << " | "
           << " ----  ----";
    else {
        write_score(os, Trace::scores[term][WHITE]);
        os << " | ";
        write_score(os, Trace::scores[term][BLACK]);
    }
    os << " | ";
    write_score(os, Trace::scores[term][WHITE] - Trace::scores[term][BLACK]);
    os << " |\n";
}

} // namespace

namespace Eval {

// Skips finish(), so the result is neither damped by the fifty-move counter nor rescaled.
Value classical(const Position& pos, const Context& ctx) { return Evaluation<NO_TRACE>(pos, ctx).value(); }

// Pulls the value towards zero as the fifty-move counter rises, keeps it below the tablebase win
// range and then rescales it. Example: 414 at counter 100 becomes 414 * 107 / 207 = 214, then 214
// * 32 / 62 = 110.
Value finish(Value raw, int rule50) {
    // A counter beyond the damping base (only from a hand-written FEN) must not flip the sign.
    const long long damped = (long long)raw * std::max(207 - rule50, 0) / 207;
    const Value v =
        Value(std::clamp<long long>(damped, -(VALUE_TB_WIN_IN_MAX_PLY - 1), VALUE_TB_WIN_IN_MAX_PLY - 1));
    return v * 32 / 62;
}

bool prefers_classical(const Position& pos) {
    // Endgames below the limit stay classical (none at the default limit of 0).
    if (popcount(pos.pieces()) < NetworkMinPieces) return true;
    const int psqEg = std::abs(eg_value(pos.psq_score()));
    const int npm = pos.non_pawn_material();
    // A lopsided piece-square balance selects the classical terms. Example: with material 6400 and
    // counter 0 the limit is 950 * 5, so the balance must exceed 950; at counter 5 it must exceed
    // 1900.
    return 5 * psqEg > (850 + npm / 64) * (5 + pos.rule50_count());
}

// Correction for a bishop shut in a corner by its own pawn one diagonal step ahead. Example: a
// white bishop on a1 behind b2 gives -250 with White to move and 250 with Black to move.
Value fix_FRC(const Position& pos) {
    if (!(pos.pieces(BISHOP) & (SQ_A1 | SQ_H1 | SQ_A8 | SQ_H8))) return VALUE_ZERO;

    int correction = 0;
    if (pos.piece_on(SQ_A1) == W_BISHOP && pos.piece_on(SQ_B2) == W_PAWN) correction -= 50;
    if (pos.piece_on(SQ_H1) == W_BISHOP && pos.piece_on(SQ_G2) == W_PAWN) correction -= 50;
    if (pos.piece_on(SQ_A8) == B_BISHOP && pos.piece_on(SQ_B7) == B_PAWN) correction += 50;
    if (pos.piece_on(SQ_H8) == B_BISHOP && pos.piece_on(SQ_G7) == B_PAWN) correction += 50;

    return pos.side_to_move() == WHITE ? 5 * correction : -5 * correction;
}

Value evaluate(const Position& pos) { return evaluate_in(pos, context_of(pos)); }

std::string trace(Position& pos) {
    // A report in check changes nothing, not even the thread's search hints.
    if (pos.checkers()) return trace(pos, context_of(pos));

    Context ctx = context_of(pos);
    if (Thread* th = pos.this_thread()) {
        // The thread's hints are cleared as well as the context, because the context holds copies.
        // They are not restored afterwards.
        th->trend = SCORE_ZERO;
        th->bestValue = VALUE_ZERO;
    }
    ctx.trend = SCORE_ZERO;
    ctx.bestValue = VALUE_ZERO;
    return trace(pos, ctx);
}

std::string trace(Position& pos, const Context& ctx) {
    if (pos.checkers()) return "Final evaluation: none (in check)";

    const bool withNetwork = useNNUE && NNUE::is_loaded();

    std::stringstream ss;
    ss << std::showpoint << std::noshowpos << std::fixed << std::setprecision(2);

    // Early returns leave some terms unrecorded, so without this reset rows from a previous trace
    // would show up.
    for (auto& row : Trace::scores) row[WHITE] = row[BLACK] = SCORE_ZERO;

    Value v = Evaluation<TRACE>(pos, ctx).value();

    ss << " Contributing terms for the classical eval:\n"
       << "+------------+-------------+-------------+-------------+\n"
       << "|    Term    |    White    |    Black    |    Total    |\n"
       << "|            |   MG    EG  |   MG    EG  |   MG    EG  |\n"
       << "+------------+-------------+-------------+-------------+\n";

    // Pairs each printed label with its index in the score table, in print order. A new term needs
    // a row here and a trace_add() call.
    constexpr struct {
        const char* label;
        int term;
    } Rows[] = {{"|   Material | ", Trace::MATERIAL},
                {"|  Imbalance | ", Trace::IMBALANCE},
                {"|      Pawns | ", PAWN},
                {"|    Knights | ", KNIGHT},
                {"|    Bishops | ", BISHOP},
                {"|      Rooks | ", ROOK},
                {"|     Queens | ", QUEEN},
                {"|   Mobility | ", Trace::MOBILITY},
                {"|King safety | ", KING},
                {"|    Threats | ", Trace::THREAT},
                {"|     Passed | ", Trace::PASSED},
                {"|      Space | ", Trace::SPACE},
                {"|   Winnable | ", Trace::WINNABLE}};
    for (const auto& row : Rows) {
        ss << row.label;
        write_row(ss, row.term);
    }
    ss << "+------------+-------------+-------------+-------------+\n"
       << "|      Total | ";
    write_row(ss, Trace::TOTAL);
    ss << "+------------+-------------+-------------+-------------+\n";

    if (withNetwork) ss << '\n' << NNUE::trace(pos) << '\n';

    ss << std::showpos << std::fixed << std::setprecision(2) << std::showpoint;

    // value() answers for the side to move, whereas the report is from White's point of view. The
    // network and final values below are turned the same way.
    v = pos.side_to_move() == WHITE ? v : -v;
    ss << "\nClassical evaluation   " << v / double(PawnValueEg) << " (white side)\n";

    if (withNetwork) {
        Value nv = NNUE::evaluate(pos, false);
        nv = pos.side_to_move() == WHITE ? nv : -nv;
        ss << "NNUE evaluation        " << nv / double(PawnValueEg) << " (white side)\n";
    }

    // Goes through the same path as evaluate(), including finish(), so it can differ from the
    // classical line above even when no network is in use.
    v = evaluate_in(pos, ctx);
    v = pos.side_to_move() == WHITE ? v : -v;
    ss << "Final evaluation       " << v / double(PawnValueEg) << " (white side)";
    if (withNetwork) ss << " [with scaled NNUE, hybrid, ...]";
    ss << "\n";

    return ss.str();
}

} // namespace Eval

} // namespace Velkor
