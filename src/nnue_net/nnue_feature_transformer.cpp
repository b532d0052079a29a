#include "nnue_feature_transformer.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <memory>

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

// Bytes min(max(v, 0), 127) of two vectors of sums, in lane order.
inline void pack_pair(std::uint8_t* out, Simd::vec_t lo, Simd::vec_t hi) {
    Simd::store(out, Simd::clip_pack_16(lo, hi));
}

// to = from - removed + added (and the same into also, when given), one tile of columns at a
// time held in registers; from may be the biases, and removals come first. When packed is given
// it also receives the transformer output of the result (the sums clipped to bytes), so that
// the evaluation need not read the sums back.
void accumulate(const FeatureTransformer& ft, const std::int16_t* from, std::int16_t* to, std::int16_t* also,
                const IndexList& removed, const IndexList& added, std::uint8_t* packed) {
    for (int t = 0; t < HalfDims / TileColumns; ++t) {
        const int offset = t * TileColumns;
        Simd::vec_t regs[TileRegisters];
        for (int k = 0; k < TileRegisters; ++k)
            regs[k] = Simd::load(from + offset + k * Simd::VectorBytes / 2);

        // One column into the registers: op is the add or the subtraction.
        const auto apply = [&](unsigned index, auto op) {
            if (ft.narrowColumn[index]) {
                const std::int8_t* column = &ft.narrowWeights[std::size_t(index) * HalfDims + offset];
                for (int k = 0; k < TileRegisters; ++k)
                    regs[k] = op(regs[k], Simd::load_widen_8(column + k * Simd::VectorBytes / 2));
            } else {
                const std::int16_t* column = &ft.weights[std::size_t(index) * HalfDims + offset];
                for (int k = 0; k < TileRegisters; ++k)
                    regs[k] = op(regs[k], Simd::load(column + k * Simd::VectorBytes / 2));
            }
        };
        for (unsigned index : removed)
            apply(index, [](Simd::vec_t a, Simd::vec_t b) { return Simd::sub_16(a, b); });
        for (unsigned index : added)
            apply(index, [](Simd::vec_t a, Simd::vec_t b) { return Simd::add_16(a, b); });

        for (int k = 0; k < TileRegisters; ++k) Simd::store(to + offset + k * Simd::VectorBytes / 2, regs[k]);
        if (also)
            for (int k = 0; k < TileRegisters; ++k)
                Simd::store(also + offset + k * Simd::VectorBytes / 2, regs[k]);
        if (packed)
            for (int k = 0; k < TileRegisters; k += 2)
                pack_pair(packed + offset + k * Simd::VectorBytes / 2, regs[k], regs[k + 1]);
    }
}

void accumulate_psqt(const FeatureTransformer& ft, const std::int32_t* from, std::int32_t* to,
                     std::int32_t* also, const IndexList& removed, const IndexList& added) {
    // The buckets of a feature fill whole vectors (AVX2: one); otherwise lane by lane.
    constexpr int Lanes = Simd::VectorBytes / 4;
    if constexpr (PsqtBuckets % Lanes == 0) {
        for (int v = 0; v < PsqtBuckets / Lanes; ++v) {
            Simd::vec_t sum = from ? Simd::load(from + v * Lanes) : Simd::zero();
            for (unsigned index : removed)
                sum = Simd::sub_32(sum,
                                   Simd::load(&ft.psqtWeights[std::size_t(index) * PsqtBuckets + v * Lanes]));
            for (unsigned index : added)
                sum = Simd::add_32(sum,
                                   Simd::load(&ft.psqtWeights[std::size_t(index) * PsqtBuckets + v * Lanes]));
            Simd::store(to + v * Lanes, sum);
            if (also) Simd::store(also + v * Lanes, sum);
        }
    } else {
        std::int32_t psqt[PsqtBuckets];
        for (int b = 0; b < PsqtBuckets; ++b) psqt[b] = from ? from[b] : 0;
        for (unsigned index : removed) psqt_sub(psqt, &ft.psqtWeights[std::size_t(index) * PsqtBuckets]);
        for (unsigned index : added) psqt_add(psqt, &ft.psqtWeights[std::size_t(index) * PsqtBuckets]);
        for (int b = 0; b < PsqtBuckets; ++b) to[b] = psqt[b];
        if (also)
            for (int b = 0; b < PsqtBuckets; ++b) also[b] = psqt[b];
    }
}

void apply_changes(const FeatureTransformer& ft, const Accumulator& from, Accumulator& to, Color p,
                   const IndexList& removed, const IndexList& added, std::uint8_t* packed) {
    accumulate(ft, from.values[p], to.values[p], nullptr, removed, added, packed);
    accumulate_psqt(ft, from.psqtValues[p], to.psqtValues[p], nullptr, removed, added);
    to.computed[p] = true;
}

// A thread's last accumulator for every king square and perspective, with the board it was
// computed for. A refresh after a king move starts from the entry of the king's new square and
// applies only the pieces that differ from that board: in a search the king walks among a few
// squares and the rest of the board changes little, so this costs a few columns, not one per
// piece. The sums wrap around, so any route to the same set of features gives the same integers.
struct RefreshCache {
    struct alignas(64) Entry {
        std::int16_t values[HalfDims];
        std::int32_t psqtValues[PsqtBuckets];
        // The board of the entry; all empty means the entry holds nothing yet.
        Bitboard byColorBB[COLOR_NB];
        Bitboard byTypeBB[PIECE_TYPE_NB];
    };
    Entry entries[SQUARE_NB][COLOR_NB];
    // The transformer the entries belong to; another one empties them.
    std::uint64_t transformerId;
};

std::atomic<std::uint64_t> lastTransformerId{0};

// This thread's cache, emptied when the network changed since its last use. Allocated on a
// thread's first refresh; null when memory runs out (a refresh then works without it).
RefreshCache* refresh_cache(const FeatureTransformer& ft) {
    // Freed as it was allocated (aligned_alloc, so free, not delete) when the thread ends.
    thread_local AlignedPtr<RefreshCache> cache;
    if (!cache) {
        cache.reset(allocate_zeroed<RefreshCache>(64));
        if (!cache) return nullptr;
    }
    if (cache->transformerId != ft.id) {
        for (auto& square : cache->entries)
            for (RefreshCache::Entry& e : square) {
                std::memset(e.byColorBB, 0, sizeof e.byColorBB);
                std::memset(e.byTypeBB, 0, sizeof e.byTypeBB);
            }
        cache->transformerId = ft.id;
    }
    return cache.get();
}

} // namespace

void FeatureTransformer::refresh_accumulator(const Position& pos, Color p, std::uint8_t* packed) const {
    Accumulator& acc = pos.state()->accumulator;
    IndexList active;
    HalfKAv2_hm::append_active_indices(pos, p, active);
    accumulate(*this, biases, acc.values[p], nullptr, IndexList(), active, packed);
    accumulate_psqt(*this, nullptr, acc.psqtValues[p], nullptr, IndexList(), active);
    acc.computed[p] = true;
}

void FeatureTransformer::refresh_from_cache(const Position& pos, Color p, std::uint8_t* packed) const {
    RefreshCache* cache = refresh_cache(*this);
    if (!cache) {
        refresh_accumulator(pos, p, packed);
        return;
    }

    const Square ksq = pos.square<KING>(p);
    RefreshCache::Entry& e = cache->entries[ksq][p];
    IndexList removed, added;
    for (Color c : {WHITE, BLACK})
        for (PieceType pt = PAWN; pt <= KING; ++pt) {
            const Bitboard then = e.byColorBB[c] & e.byTypeBB[pt];
            const Bitboard now = pos.pieces(c, pt);
            const Piece pc = make_piece(c, pt);
            for (Bitboard gone = then & ~now; gone;)
                removed.push_back(Features::make_index(p, pop_lsb(gone), pc, ksq));
            for (Bitboard come = now & ~then; come;)
                added.push_back(Features::make_index(p, pop_lsb(come), pc, ksq));
        }

    Accumulator& acc = pos.state()->accumulator;
    if (removed.size() + added.size() < std::size_t(popcount(pos.pieces()))) {
        accumulate(*this, e.values, e.values, acc.values[p], removed, added, packed);
        accumulate_psqt(*this, e.psqtValues, e.psqtValues, acc.psqtValues[p], removed, added);
    } else {
        // Nothing to gain from the entry (an empty one always lands here): start from the biases.
        IndexList active;
        HalfKAv2_hm::append_active_indices(pos, p, active);
        accumulate(*this, biases, e.values, acc.values[p], IndexList(), active, packed);
        accumulate_psqt(*this, nullptr, e.psqtValues, acc.psqtValues[p], IndexList(), active);
    }
    for (Color c : {WHITE, BLACK}) e.byColorBB[c] = pos.pieces(c);
    for (PieceType pt = PAWN; pt <= KING; ++pt) e.byTypeBB[pt] = pos.pieces(pt);
    acc.computed[p] = true;
}

bool FeatureTransformer::update_accumulator(const Position& pos, Color p, std::uint8_t* packed) const {
    StateInfo* const current = pos.state();
    if (current->accumulator.computed[p]) return false;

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
        refresh_from_cache(pos, p, packed);
        check_against_refresh(pos, p);
        return packed != nullptr;
    }

    // The king of p has not moved since st, so its square now is its square on the whole path.
    const Square ksq = pos.square<KING>(p);
    IndexList removed1, added1, removed2, added2;
    HalfKAv2_hm::append_changed_indices(ksq, next->dirtyPiece, p, removed1, added1);
    for (StateInfo* s = current; s != next; s = s->previous)
        HalfKAv2_hm::append_changed_indices(ksq, s->dirtyPiece, p, removed2, added2);

    // First the state right after st, so that its siblings in the search can start from it too.
    apply_changes(*this, st->accumulator, next->accumulator, p, removed1, added1,
                  next == current ? packed : nullptr);
    if (next != current)
        apply_changes(*this, next->accumulator, current->accumulator, p, removed2, added2, packed);

    check_against_refresh(pos, p);
    return packed != nullptr;
}

void FeatureTransformer::check_against_refresh([[maybe_unused]] const Position& pos,
                                               [[maybe_unused]] Color p) const {
#ifndef NDEBUG
    // Incremental and cached sums must be exactly what a refresh from the board computes.
    const Accumulator kept = pos.state()->accumulator;
    refresh_accumulator(pos, p);
    const Accumulator& fresh = pos.state()->accumulator;
    assert(std::equal(std::begin(kept.values[p]), std::end(kept.values[p]), fresh.values[p]) &&
           std::equal(std::begin(kept.psqtValues[p]), std::end(kept.psqtValues[p]), fresh.psqtValues[p]));
#endif
}

std::int32_t FeatureTransformer::transform(const Position& pos, std::uint8_t* out, int bucket) const {
    const Color stm = pos.side_to_move();
    const Accumulator& acc = pos.state()->accumulator;
    for (Color p : {WHITE, BLACK}) {
        std::uint8_t* half = out + (p == stm ? 0 : HalfDims);
        if (update_accumulator(pos, p, half)) continue;
        // Computed before: clip the stored sums.
        const std::int16_t* values = acc.values[p];
        for (int j = 0; j < HalfDims / Simd::VectorBytes; ++j)
            pack_pair(half + j * Simd::VectorBytes, Simd::load(values + (2 * j) * Simd::VectorBytes / 2),
                      Simd::load(values + (2 * j + 1) * Simd::VectorBytes / 2));
    }

    const std::int64_t diff = std::int64_t(acc.psqtValues[stm][bucket]) - acc.psqtValues[~stm][bucket];
    return std::int32_t(diff / 2);
}

bool FeatureTransformer::read_parameters(std::istream& stream) {
    if (read_little_endian<std::uint32_t>(stream) != TransformerHash || stream.fail()) return false;
    read_little_endian(stream, biases, HalfDimensions);
    read_little_endian(stream, weights, std::size_t(InputDimensions) * HalfDimensions);
    read_little_endian(stream, psqtWeights, std::size_t(InputDimensions) * PsqtBuckets);

    for (int f = 0; f < InputDimensions; ++f) {
        const std::int16_t* column = &weights[std::size_t(f) * HalfDimensions];
        narrowColumn[f] =
            Simd::NarrowColumns &&
            std::all_of(column, column + HalfDimensions, [](std::int16_t w) { return w == std::int8_t(w); });
        if (narrowColumn[f])
            std::copy(column, column + HalfDimensions, &narrowWeights[std::size_t(f) * HalfDimensions]);
    }
    id = ++lastTransformerId;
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
