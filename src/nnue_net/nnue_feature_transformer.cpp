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

// One pass over the sums of one perspective: to = from - removed + added, and the same into
// also when it is given. from may be the biases (with no PSQT start: zero); removals come
// first. When packed is given it also receives the transformer output of the result (the sums
// clipped to bytes), so that the evaluation need not read the sums back.
struct Step {
    const std::int16_t* fromValues;
    const std::int32_t* fromPsqt;
    std::int16_t* toValues;
    std::int32_t* toPsqt;
    std::int16_t* alsoValues = nullptr;
    std::int32_t* alsoPsqt = nullptr;
    std::uint8_t* packed = nullptr;
    IndexList removed, added;
};

// PSQT sums wrap around like the vector sums do, so no file can cause undefined behaviour.
inline void psqt_add(std::int32_t* acc, const std::int32_t* w) {
    for (int b = 0; b < PsqtBuckets; ++b) acc[b] = std::int32_t(std::uint32_t(acc[b]) + std::uint32_t(w[b]));
}
inline void psqt_sub(std::int32_t* acc, const std::int32_t* w) {
    for (int b = 0; b < PsqtBuckets; ++b) acc[b] = std::int32_t(std::uint32_t(acc[b]) - std::uint32_t(w[b]));
}

// Bytes min(max(v, 0), 127) of two vectors of sums, in the order of the vector pack
// (Simd::packed_lane), which the first layer's weights follow.
inline void pack_pair(std::uint8_t* out, Simd::vec_t lo, Simd::vec_t hi) {
    Simd::store(out, Simd::clip_pack_16(lo, hi));
}

void accumulate_psqt(const FeatureTransformer& ft, const Step& s) {
    // The buckets of a feature fill whole vectors (AVX2: one); otherwise lane by lane.
    constexpr int Lanes = Simd::VectorBytes / 4;
    if constexpr (PsqtBuckets % Lanes == 0) {
        for (int v = 0; v < PsqtBuckets / Lanes; ++v) {
            Simd::vec_t sum = s.fromPsqt ? Simd::load(s.fromPsqt + v * Lanes) : Simd::zero();
            for (unsigned index : s.removed)
                sum = Simd::sub_32(sum, Simd::load(ft.columns[index].psqt + v * Lanes));
            for (unsigned index : s.added)
                sum = Simd::add_32(sum, Simd::load(ft.columns[index].psqt + v * Lanes));
            Simd::store(s.toPsqt + v * Lanes, sum);
            if (s.alsoPsqt) Simd::store(s.alsoPsqt + v * Lanes, sum);
        }
    } else {
        std::int32_t psqt[PsqtBuckets];
        for (int b = 0; b < PsqtBuckets; ++b) psqt[b] = s.fromPsqt ? s.fromPsqt[b] : 0;
        for (unsigned index : s.removed) psqt_sub(psqt, ft.columns[index].psqt);
        for (unsigned index : s.added) psqt_add(psqt, ft.columns[index].psqt);
        for (int b = 0; b < PsqtBuckets; ++b) s.toPsqt[b] = psqt[b];
        if (s.alsoPsqt)
            for (int b = 0; b < PsqtBuckets; ++b) s.alsoPsqt[b] = psqt[b];
    }
}

// A column's 8-bit weights, or null where the vector code keeps none.
template<typename C>
std::int8_t* narrow_weights(C& column) {
    if constexpr (requires { column.narrow; })
        return column.narrow;
    else
        return nullptr;
}
template<typename C>
const std::int8_t* narrow_weights(const C& column) {
    return narrow_weights(const_cast<C&>(column));
}

// The step's sums, one tile of columns at a time held in registers. AllNarrow: every column of
// the step has its 8-bit copy (nearly every column of a trained network has), so no column needs
// a test in every tile.
template<bool AllNarrow>
void accumulate_values(const FeatureTransformer& ft, const Step& s) {
    // Copied out first: the byte stores of the packing may alias anything, so the compiler would
    // read the step's fields anew after each.
    const std::int16_t* const from = s.fromValues;
    std::int16_t* const to = s.toValues;
    std::int16_t* const also = s.alsoValues;
    std::uint8_t* const packed = s.packed;
    const int removedCount = int(s.removed.size()), addedCount = int(s.added.size());
    const unsigned* const removed = s.removed.begin();
    const unsigned* const added = s.added.begin();

    for (int t = 0; t < HalfDims / TileColumns; ++t) {
        const int offset = t * TileColumns;
        Simd::vec_t regs[TileRegisters];
        for (int k = 0; k < TileRegisters; ++k)
            regs[k] = Simd::load(from + offset + k * Simd::VectorBytes / 2);

        // One column into the registers: op is the add or the subtraction.
        const auto apply = [&](unsigned index, auto op) {
            if constexpr (Simd::NarrowColumns)
                if (AllNarrow || ft.narrowColumn[index]) {
                    const std::int8_t* column = narrow_weights(ft.columns[index]) + offset;
                    Simd::each_register<TileRegisters>([&](auto k) {
                        regs[k] = op(regs[k], Simd::load_widen_8(column + k * Simd::VectorBytes / 2));
                    });
                    return;
                }
            const std::int16_t* column = &ft.weights[std::size_t(index) * HalfDims + offset];
            Simd::each_register<TileRegisters>(
                [&](auto k) { regs[k] = op(regs[k], Simd::load(column + k * Simd::VectorBytes / 2)); });
        };
        for (int i = 0; i < removedCount; ++i)
            apply(removed[i], [](Simd::vec_t a, Simd::vec_t b) { return Simd::sub_16(a, b); });
        for (int i = 0; i < addedCount; ++i)
            apply(added[i], [](Simd::vec_t a, Simd::vec_t b) { return Simd::add_16(a, b); });

        for (int k = 0; k < TileRegisters; ++k) Simd::store(to + offset + k * Simd::VectorBytes / 2, regs[k]);
        if (also)
            for (int k = 0; k < TileRegisters; ++k)
                Simd::store(also + offset + k * Simd::VectorBytes / 2, regs[k]);
        if (packed)
            for (int k = 0; k < TileRegisters; k += 2)
                pack_pair(packed + offset + k * Simd::VectorBytes / 2, regs[k], regs[k + 1]);
    }
}

void accumulate(const FeatureTransformer& ft, const Step& s) {
    accumulate_psqt(ft, s);
    if constexpr (Simd::NarrowColumns) {
        const auto narrow = [&](unsigned index) { return ft.narrowColumn[index]; };
        if (std::all_of(s.removed.begin(), s.removed.end(), narrow) &&
            std::all_of(s.added.begin(), s.added.end(), narrow))
            return accumulate_values<true>(ft, s);
    }
    accumulate_values<false>(ft, s);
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

// The step that computes acc's sums of p from the biases and every piece on the board.
void plan_from_biases(const FeatureTransformer& ft, const Position& pos, Color p, Accumulator& acc, Step& s) {
    s.fromValues = ft.biases;
    s.fromPsqt = nullptr;
    s.toValues = acc.values[p];
    s.toPsqt = acc.psqtValues[p];
    HalfKAv2_hm::append_active_indices(pos, p, s.added);
}

// The step that refreshes the current state's sums of p by way of the thread's cache (see
// RefreshCache); the cache entry is given the current board at once.
void plan_refresh(const FeatureTransformer& ft, const Position& pos, Color p, Step& s) {
    Accumulator& acc = pos.state()->accumulator;
    RefreshCache* cache = refresh_cache(ft);
    if (!cache) {
        plan_from_biases(ft, pos, p, acc, s);
        return;
    }

    const Square ksq = pos.square<KING>(p);
    RefreshCache::Entry& e = cache->entries[ksq][p];
    for (Color c : {WHITE, BLACK})
        for (PieceType pt = PAWN; pt <= KING; ++pt) {
            const Bitboard then = e.byColorBB[c] & e.byTypeBB[pt];
            const Bitboard now = pos.pieces(c, pt);
            const Piece pc = make_piece(c, pt);
            for (Bitboard gone = then & ~now; gone;)
                s.removed.push_back(Features::make_index(p, pop_lsb(gone), pc, ksq));
            for (Bitboard come = now & ~then; come;)
                s.added.push_back(Features::make_index(p, pop_lsb(come), pc, ksq));
        }

    if (s.removed.size() + s.added.size() < std::size_t(popcount(pos.pieces()))) {
        s.fromValues = e.values;
        s.fromPsqt = e.psqtValues;
    } else {
        // Nothing to gain from the entry (an empty one always lands here): start from the biases.
        s.removed = IndexList();
        s.added = IndexList();
        HalfKAv2_hm::append_active_indices(pos, p, s.added);
        s.fromValues = ft.biases;
        s.fromPsqt = nullptr;
    }
    s.toValues = e.values;
    s.toPsqt = e.psqtValues;
    s.alsoValues = acc.values[p];
    s.alsoPsqt = acc.psqtValues[p];
    for (Color c : {WHITE, BLACK}) e.byColorBB[c] = pos.pieces(c);
    for (PieceType pt = PAWN; pt <= KING; ++pt) e.byTypeBB[pt] = pos.pieces(pt);
}

// The steps (none, one or two) that make the current state's accumulator of p valid:
// incrementally from the last computed state on the path when that is cheaper, by a refresh
// otherwise. The last step writes the clipped bytes to packed. Marks the states it will compute.
int plan_update(const FeatureTransformer& ft, const Position& pos, Color p, std::uint8_t* packed,
                Step* steps) {
    StateInfo* const current = pos.state();
    if (current->accumulator.computed[p]) return 0;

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

    current->accumulator.computed[p] = true;
    if (!st->accumulator.computed[p] || !next) {
        plan_refresh(ft, pos, p, steps[0]);
        steps[0].packed = packed;
        return 1;
    }

    // The king of p has not moved since st, so its square now is its square on the whole path.
    // First the state right after st, so that its siblings in the search can start from it too.
    const Square ksq = pos.square<KING>(p);
    Step& first = steps[0];
    HalfKAv2_hm::append_changed_indices(ksq, next->dirtyPiece, p, first.removed, first.added);
    first.fromValues = st->accumulator.values[p];
    first.fromPsqt = st->accumulator.psqtValues[p];
    first.toValues = next->accumulator.values[p];
    first.toPsqt = next->accumulator.psqtValues[p];
    next->accumulator.computed[p] = true;
    if (next == current) {
        first.packed = packed;
        return 1;
    }

    Step& second = steps[1];
    for (StateInfo* s = current; s != next; s = s->previous)
        HalfKAv2_hm::append_changed_indices(ksq, s->dirtyPiece, p, second.removed, second.added);
    second.fromValues = next->accumulator.values[p];
    second.fromPsqt = next->accumulator.psqtValues[p];
    second.toValues = current->accumulator.values[p];
    second.toPsqt = current->accumulator.psqtValues[p];
    second.packed = packed;
    return 2;
}

} // namespace

void FeatureTransformer::refresh_accumulator(const Position& pos, Color p) const {
    Accumulator& acc = pos.state()->accumulator;
    Step s;
    plan_from_biases(*this, pos, p, acc, s);
    accumulate(*this, s);
    acc.computed[p] = true;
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
        Step steps[2];
        const int count = plan_update(*this, pos, p, out + (p == stm ? 0 : HalfDims), steps);
        for (int i = 0; i < count; ++i) accumulate(*this, steps[i]);
        if (count) {
            check_against_refresh(pos, p);
            continue;
        }
        // Computed before: clip the stored sums.
        std::uint8_t* half = out + (p == stm ? 0 : HalfDims);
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
    for (Column& c : columns) read_little_endian(stream, c.psqt, PsqtBuckets);

    for (int f = 0; f < InputDimensions; ++f) {
        const std::int16_t* column = &weights[std::size_t(f) * HalfDimensions];
        narrowColumn[f] =
            Simd::NarrowColumns &&
            std::all_of(column, column + HalfDimensions, [](std::int16_t w) { return w == std::int8_t(w); });
        if constexpr (Simd::NarrowColumns)
            if (narrowColumn[f])
                for (int j = 0; j < HalfDimensions; ++j)
                    narrow_weights(columns[f])[j] = std::int8_t(column[j]);
    }

    id = ++lastTransformerId;
    return !stream.fail();
}

bool FeatureTransformer::write_parameters(std::ostream& stream) const {
    write_little_endian<std::uint32_t>(stream, TransformerHash);
    write_little_endian(stream, biases, HalfDimensions);
    write_little_endian(stream, weights, std::size_t(InputDimensions) * HalfDimensions);
    for (const Column& c : columns) write_little_endian(stream, c.psqt, PsqtBuckets);
    return !stream.fail();
}

} // namespace Velkor::Eval::NNUE
