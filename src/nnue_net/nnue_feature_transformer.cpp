#include "nnue_feature_transformer.h"

#include <algorithm>
#include <cassert>

#include "../position.h"
#include "half_ka_v2_hm.h"
#include "nnue_common.h"
#include "simd.h"

namespace Velkor::Eval::NNUE {

namespace {

using Features::HalfKAv2_hm;
using Features::IndexList;

constexpr int HalfDims = FeatureTransformer::HalfDimensions;
constexpr int TileColumns = Simd::TileColumns < HalfDims ? Simd::TileColumns : HalfDims;
constexpr int TileRegisters = TileColumns * 2 / Simd::VectorBytes;
static_assert(HalfDims % TileColumns == 0);

// PSQT sums wrap around like the vector sums do, so no file can cause undefined behaviour.
inline void psqt_add(std::int32_t* acc, const std::int32_t* w) {
    for (int b = 0; b < PsqtBuckets; ++b) acc[b] = std::int32_t(std::uint32_t(acc[b]) + std::uint32_t(w[b]));
}
inline void psqt_sub(std::int32_t* acc, const std::int32_t* w) {
    for (int b = 0; b < PsqtBuckets; ++b) acc[b] = std::int32_t(std::uint32_t(acc[b]) - std::uint32_t(w[b]));
}

// to = from - removed + added, one tile of columns at a time held in registers.
void apply_changes(const FeatureTransformer& ft, const Accumulator& from, Accumulator& to, Color p,
                   const IndexList& removed, const IndexList& added) {
    for (int t = 0; t < HalfDims / TileColumns; ++t) {
        const int offset = t * TileColumns;
        Simd::vec_t regs[TileRegisters];
        for (int k = 0; k < TileRegisters; ++k)
            regs[k] = Simd::load(&from.values[p][offset] + k * Simd::VectorBytes / 2);

        for (unsigned index : removed) {
            const std::int16_t* column = &ft.weights[std::size_t(index) * HalfDims + offset];
            for (int k = 0; k < TileRegisters; ++k)
                regs[k] = Simd::sub_16(regs[k], Simd::load(column + k * Simd::VectorBytes / 2));
        }
        for (unsigned index : added) {
            const std::int16_t* column = &ft.weights[std::size_t(index) * HalfDims + offset];
            for (int k = 0; k < TileRegisters; ++k)
                regs[k] = Simd::add_16(regs[k], Simd::load(column + k * Simd::VectorBytes / 2));
        }

        for (int k = 0; k < TileRegisters; ++k)
            Simd::store(&to.values[p][offset] + k * Simd::VectorBytes / 2, regs[k]);
    }

    std::int32_t psqt[PsqtBuckets];
    for (int b = 0; b < PsqtBuckets; ++b) psqt[b] = from.psqtValues[p][b];
    for (unsigned index : removed) psqt_sub(psqt, &ft.psqtWeights[std::size_t(index) * PsqtBuckets]);
    for (unsigned index : added) psqt_add(psqt, &ft.psqtWeights[std::size_t(index) * PsqtBuckets]);
    for (int b = 0; b < PsqtBuckets; ++b) to.psqtValues[p][b] = psqt[b];

    to.computed[p] = true;
}

} // namespace

void FeatureTransformer::refresh_accumulator(const Position& pos, Color p) const {
    Accumulator& acc = pos.state()->accumulator;
    IndexList active;
    HalfKAv2_hm::append_active_indices(pos, p, active);

    for (int t = 0; t < HalfDims / TileColumns; ++t) {
        const int offset = t * TileColumns;
        Simd::vec_t regs[TileRegisters];
        for (int k = 0; k < TileRegisters; ++k)
            regs[k] = Simd::load(&biases[offset] + k * Simd::VectorBytes / 2);

        for (unsigned index : active) {
            const std::int16_t* column = &weights[std::size_t(index) * HalfDims + offset];
            for (int k = 0; k < TileRegisters; ++k)
                regs[k] = Simd::add_16(regs[k], Simd::load(column + k * Simd::VectorBytes / 2));
        }

        for (int k = 0; k < TileRegisters; ++k)
            Simd::store(&acc.values[p][offset] + k * Simd::VectorBytes / 2, regs[k]);
    }

    std::int32_t psqt[PsqtBuckets] = {};
    for (unsigned index : active) psqt_add(psqt, &psqtWeights[std::size_t(index) * PsqtBuckets]);
    for (int b = 0; b < PsqtBuckets; ++b) acc.psqtValues[p][b] = psqt[b];

    acc.computed[p] = true;
}

void FeatureTransformer::update_accumulator(const Position& pos, Color p) const {
    StateInfo* const current = pos.state();
    if (current->accumulator.computed[p]) return;

    // Walk back to the last state with valid data for p. Every state on the way costs its
    // changed pieces plus one from a budget of the piece count, so that the incremental update
    // never does more work than a refresh; a move of p's own king changes every feature of p.
    StateInfo* st = current;
    StateInfo* next = nullptr;
    int gain = popcount(pos.pieces());
    while (st->previous && !st->accumulator.computed[p]) {
        const DirtyPiece& dp = st->dirtyPiece;
        if (dp.piece[0] == make_piece(p, KING) || (gain -= dp.dirty_num + 1) < 0) break;
        next = st;
        st = st->previous;
    }

    if (!st->accumulator.computed[p] || !next) {
        refresh_accumulator(pos, p);
        return;
    }

    // The king of p has not moved since st, so its square now is its square on the whole path.
    const Square ksq = pos.square<KING>(p);
    IndexList removed1, added1, removed2, added2;
    HalfKAv2_hm::append_changed_indices(ksq, next->dirtyPiece, p, removed1, added1);
    for (StateInfo* s = current; s != next; s = s->previous)
        HalfKAv2_hm::append_changed_indices(ksq, s->dirtyPiece, p, removed2, added2);

    // First the state right after st, so that its siblings in the search can start from it too.
    apply_changes(*this, st->accumulator, next->accumulator, p, removed1, added1);
    if (next != current) apply_changes(*this, next->accumulator, current->accumulator, p, removed2, added2);

#ifndef NDEBUG
    // The incremental sums must be exactly what a refresh from the board computes.
    const Accumulator incremental = current->accumulator;
    refresh_accumulator(pos, p);
    const Accumulator& fresh = current->accumulator;
    assert(std::equal(std::begin(incremental.values[p]), std::end(incremental.values[p]), fresh.values[p]) &&
           std::equal(std::begin(incremental.psqtValues[p]), std::end(incremental.psqtValues[p]),
                      fresh.psqtValues[p]));
#endif
}

std::int32_t FeatureTransformer::transform(const Position& pos, std::uint8_t* out, int bucket) const {
    update_accumulator(pos, WHITE);
    update_accumulator(pos, BLACK);

    const Accumulator& acc = pos.state()->accumulator;
    const Color perspectives[2] = {pos.side_to_move(), ~pos.side_to_move()};
    constexpr int OutVectors = HalfDims / Simd::VectorBytes;
    for (int k = 0; k < 2; ++k) {
        const std::int16_t* values = acc.values[perspectives[k]];
        std::uint8_t* half = out + k * HalfDims;
        for (int j = 0; j < OutVectors; ++j) {
            const Simd::vec_t lo = Simd::load(values + (2 * j) * Simd::VectorBytes / 2);
            const Simd::vec_t hi = Simd::load(values + (2 * j + 1) * Simd::VectorBytes / 2);
            Simd::store(half + j * Simd::VectorBytes, Simd::clip_pack_16(lo, hi));
        }
    }

    const std::int64_t diff =
        std::int64_t(acc.psqtValues[perspectives[0]][bucket]) - acc.psqtValues[perspectives[1]][bucket];
    return std::int32_t(diff / 2);
}

bool FeatureTransformer::read_parameters(std::istream& stream) {
    if (read_little_endian<std::uint32_t>(stream) != TransformerHash || stream.fail()) return false;
    read_little_endian(stream, biases, HalfDimensions);
    read_little_endian(stream, weights, std::size_t(InputDimensions) * HalfDimensions);
    read_little_endian(stream, psqtWeights, std::size_t(InputDimensions) * PsqtBuckets);
    return !stream.fail();
}

bool FeatureTransformer::write_parameters(std::ostream& stream) const {
    write_little_endian<std::uint32_t>(stream, TransformerHash);
    write_little_endian(stream, biases, HalfDimensions);
    write_little_endian(stream, weights, std::size_t(InputDimensions) * HalfDimensions);
    write_little_endian(stream, psqtWeights, std::size_t(InputDimensions) * PsqtBuckets);
    return !stream.fail();
}

} // namespace Velkor::Eval::NNUE
