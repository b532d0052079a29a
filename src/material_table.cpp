#include "material_table.h"

#include <algorithm>

#include "endgame.h"
#include "position.h"

namespace Velkor {

namespace {

constexpr Value MidgameLimit = 15258;
constexpr Value EndgameLimit = 3915;

// Polynomial coefficients of the imbalance, [pt1][pt2] over the extended piece types
// (0 = bishop pair, 1..5 = pawn..queen). Only pt2 <= pt1 is used; the diagonal of "ours"
// is the quadratic term of a piece type with itself.
struct MgEg {
    int mg, eg;
};

// clang-format off
constexpr MgEg ImbalanceOurs[6][6] = {
    { {1419, 1455} },
    { { 101,   28}, {  37,   39} },
    { {  57,   64}, { 249,  187}, { -49,  -62} },
    { {   0,    0}, { 118,  137}, {  10,   27}, {   0,    0} },
    { { -63,  -68}, {  -5,    3}, { 100,   81}, { 132,  118}, {-246, -244} },
    { {-210, -211}, {  37,   14}, { 147,  141}, { 161,  105}, {-158, -174}, { -9, -31} }
};
// clang-format on

// clang-format off
constexpr MgEg ImbalanceTheirs[6][6] = {
    { },
    { {  33,   30} },
    { {  46,   18}, { 106,   84} },
    { {  75,   35}, {  59,   44}, {  60,   15} },
    { {  26,   35}, {   6,   22}, {  38,   39}, { -12,   -2} },
    { {  97,   93}, { 100,  163}, { -58,  -91}, { 112,  192}, { 276,  225} }
};
// clang-format on

// The generic evaluators, selected by material pattern rather than by exact material key.
const Endgame<KXK> EvaluateKXK[] = {Endgame<KXK>(WHITE), Endgame<KXK>(BLACK)};
const Endgame<KBPsK> ScaleKBPsK[] = {Endgame<KBPsK>(WHITE), Endgame<KBPsK>(BLACK)};
const Endgame<KQKRPs> ScaleKQKRPs[] = {Endgame<KQKRPs>(WHITE), Endgame<KQKRPs>(BLACK)};
const Endgame<KPsK> ScaleKPsK[] = {Endgame<KPsK>(WHITE), Endgame<KPsK>(BLACK)};
const Endgame<KPKP> ScaleKPKP[] = {Endgame<KPKP>(WHITE), Endgame<KPKP>(BLACK)};

// Bonus of side Us, both halves kept apart so that large counts cannot corrupt a packed half.
MgEg imbalance_bonus(const int pieceCount[COLOR_NB][6], Color us) {
    const Color them = ~us;
    MgEg bonus{0, 0};

    for (int pt1 = 0; pt1 <= 5; ++pt1) {
        const int n1 = pieceCount[us][pt1];
        if (!n1) continue;

        int mg = ImbalanceOurs[pt1][pt1].mg * n1;
        int eg = ImbalanceOurs[pt1][pt1].eg * n1;
        for (int pt2 = 0; pt2 < pt1; ++pt2) {
            mg += ImbalanceOurs[pt1][pt2].mg * pieceCount[us][pt2] +
                  ImbalanceTheirs[pt1][pt2].mg * pieceCount[them][pt2];
            eg += ImbalanceOurs[pt1][pt2].eg * pieceCount[us][pt2] +
                  ImbalanceTheirs[pt1][pt2].eg * pieceCount[them][pt2];
        }
        bonus.mg += n1 * mg;
        bonus.eg += n1 * eg;
    }
    return bonus;
}

// The imbalance of the counts [colour][0 = bishop pair, 1..5 = pawn..queen], White's view; each
// half is divided separately, truncating toward zero.
Score imbalance(const int pieceCount[COLOR_NB][6]) {
    const MgEg w = imbalance_bonus(pieceCount, WHITE);
    const MgEg b = imbalance_bonus(pieceCount, BLACK);
    return make_score((w.mg - b.mg) / 16, (w.eg - b.eg) / 16);
}

} // namespace

namespace Material {

Value Entry::evaluate(const Position& pos) const { return (*specialEval)(pos); }

ScaleFactor Entry::scale_factor(const Position& pos, Color c) const {
    if (specialScale[c]) {
        const ScaleFactor sf = (*specialScale[c])(pos);
        if (sf != SCALE_FACTOR_NONE) return sf;
    }
    return ScaleFactor(baseScale[c]);
}

Entry* probe(const Position& pos, Table& table) {
    const Key key = pos.material_key();
    Entry* e = table[key];

    if (e->key == key) return e;

    *e = Entry{};
    e->key = key;
    e->baseScale[WHITE] = e->baseScale[BLACK] = SCALE_FACTOR_NORMAL;

    const Value npm = std::clamp(pos.non_pawn_material(), EndgameLimit, MidgameLimit);
    e->phase = std::int16_t(((npm - EndgameLimit) * PHASE_MIDGAME) / (MidgameLimit - EndgameLimit));

    if ((e->specialEval = Endgames::probe<Value>(key)) != nullptr) return e;

    // A lone king against enough material to mate; White is tested first.
    for (Color c : {WHITE, BLACK})
        if (pos.count<ALL_PIECES>(~c) == 1 && pos.non_pawn_material(c) >= RookValueMg) {
            e->specialEval = &EvaluateKXK[c];
            return e;
        }

    if (const EndgameBase<ScaleFactor>* sf = Endgames::probe<ScaleFactor>(key)) {
        e->specialScale[sf->strongSide] = sf;
        return e;
    }

    // Patterns that no single material key captures.
    for (Color c : {WHITE, BLACK}) {
        if (pos.non_pawn_material(c) == BishopValueMg && pos.count<PAWN>(c) >= 1)
            e->specialScale[c] = &ScaleKBPsK[c];

        else if (!pos.count<PAWN>(c) && pos.non_pawn_material(c) == QueenValueMg &&
                 pos.count<ROOK>(~c) == 1 && pos.count<PAWN>(~c) >= 1)
            e->specialScale[c] = &ScaleKQKRPs[c];
    }

    const Value npmW = pos.non_pawn_material(WHITE);
    const Value npmB = pos.non_pawn_material(BLACK);

    if (npmW + npmB == VALUE_ZERO && pos.pieces(PAWN)) {
        if (!pos.count<PAWN>(BLACK))
            e->specialScale[WHITE] = &ScaleKPsK[WHITE];

        else if (!pos.count<PAWN>(WHITE))
            e->specialScale[BLACK] = &ScaleKPsK[BLACK];

        else if (pos.count<PAWN>(WHITE) == 1 && pos.count<PAWN>(BLACK) == 1) {
            e->specialScale[WHITE] = &ScaleKPKP[WHITE];
            e->specialScale[BLACK] = &ScaleKPKP[BLACK];
        }
    }

    // Without pawns, a side that is not clearly ahead in material can hardly win.
    if (!pos.count<PAWN>(WHITE) && npmW - npmB <= BishopValueMg)
        e->baseScale[WHITE] = std::uint8_t(npmW < RookValueMg      ? SCALE_FACTOR_DRAW
                                           : npmB <= BishopValueMg ? 4
                                                                   : 14);

    if (!pos.count<PAWN>(BLACK) && npmB - npmW <= BishopValueMg)
        e->baseScale[BLACK] = std::uint8_t(npmB < RookValueMg      ? SCALE_FACTOR_DRAW
                                           : npmW <= BishopValueMg ? 4
                                                                   : 14);

    const int pieceCount[COLOR_NB][6] = {
        {pos.count<BISHOP>(WHITE) > 1, pos.count<PAWN>(WHITE), pos.count<KNIGHT>(WHITE),
         pos.count<BISHOP>(WHITE), pos.count<ROOK>(WHITE), pos.count<QUEEN>(WHITE)},
        {pos.count<BISHOP>(BLACK) > 1, pos.count<PAWN>(BLACK), pos.count<KNIGHT>(BLACK),
         pos.count<BISHOP>(BLACK), pos.count<ROOK>(BLACK), pos.count<QUEEN>(BLACK)}};
    e->imbalance = imbalance(pieceCount);
    return e;
}

} // namespace Material

} // namespace Velkor
