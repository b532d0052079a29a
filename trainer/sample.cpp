/*
 * Turns one packed record into a Sample in two walks over its pieces. The first checks the codes,
 * finds the kings and adds up material; the second computes the feature indices, which need both
 * king squares. Every rejection comes before the first write to s, so a false return leaves the
 * sample as it was.
 */
#include "sample.h"

#include <cstdlib>

#include "evaluate.h"
#include "nnue_net/half_ka_v2_hm.h"
#include "types.h"

namespace Velkor::Trainer {

using namespace Eval::NNUE;

float final_factor(int pawns, int npm, int rule50) { return float(Eval::network_factor(pawns, npm, rule50)); }

bool decode(const Training::Record& r, Sample& s) {
    const int n = Training::piece_count(r);
    if (n > MaxActiveFeatures || r.stm > 1 || r.result < -1 || r.result > 1 || r.rule50 > 207) return false;

    int kingSq[COLOR_NB] = {-1, -1}, kings[COLOR_NB] = {0, 0};
    int npmOf[COLOR_NB] = {0, 0}, pawns = 0;
    bool valid = true;
    Training::for_each_piece(r, [&](int sq, int pc) {
        // Bit 3 of a code is the colour and the low three bits the type, so code 8 has type 0 and
        // fails the range test.
        const int pt = pc & 7;
        if (pt < PAWN || pt > KING || pc > B_KING) {
            valid = false;
            return;
        }
        const Color c = Color(pc >> 3);
        if (pt == KING)
            kingSq[c] = sq, ++kings[c];
        else if (pt == PAWN)
            ++pawns;
        else
            npmOf[c] += PieceValue[MG][pc];
    });
    if (!valid || kings[WHITE] != 1 || kings[BLACK] != 1) return false;

    const Color us = Color(r.stm);
    const Color persp[2] = {us, Color(us ^ 1)};
    int i = 0;
    Training::for_each_piece(r, [&](int sq, int pc) {
        // Both perspectives use the same i, so entry i of either list is the same piece.
        for (int k = 0; k < 2; ++k)
            s.features[k][i] = std::uint16_t(
                Features::make_index(persp[k], Square(sq), Piece(pc), Square(kingSq[persp[k]])));
        ++i;
    });
    s.count = std::uint8_t(n);
    s.bucket = std::uint8_t(bucket_for_piece_count(n));
    s.balanced = std::abs(npmOf[WHITE] - npmOf[BLACK]) <= 451;
    s.pawns = std::int16_t(pawns);
    s.npm = std::int16_t(npmOf[WHITE] + npmOf[BLACK]);
    s.rule50 = r.rule50;
    s.factor = final_factor(pawns, s.npm, r.rule50);
    s.score = float(r.score);
    s.result = (float(r.result) + 1.0f) / 2.0f;
    return true;
}

} // namespace Velkor::Trainer
