#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "types.h"

namespace Velkor {

class Position;

enum EndgameCode {
    EVALUATION_FUNCTIONS,
    KNNK,  // two knights vs bare king
    KNNKP, // two knights vs king and pawn
    KXK,   // mating material vs bare king
    KBNK,  // bishop and knight vs bare king
    KPK,   // pawn vs bare king
    KRKP,  // rook vs pawn
    KRKB,  // rook vs bishop
    KRKN,  // rook vs knight
    KQKP,  // queen vs pawn
    KQKR,  // queen vs rook

    SCALING_FUNCTIONS,
    KBPsK,   // bishop and pawns vs anything
    KQKRPs,  // queen vs rook and pawns
    KRPKR,   // rook and pawn vs rook
    KRPKB,   // rook and pawn vs bishop
    KRPPKRP, // rook and two pawns vs rook and pawn
    KPsK,    // pawns vs bare king
    KBPKB,   // bishop and pawn vs bishop
    KBPPKB,  // bishop and two pawns vs bishop
    KBPKN,   // bishop and pawn vs knight
    KPKP     // pawn vs pawn
};

template<EndgameCode E>
using eg_type = std::conditional_t<(E < SCALING_FUNCTIONS), Value, ScaleFactor>;

// A value evaluator (T = Value, side to move's point of view) or a scaling evaluator
// (T = ScaleFactor, SCALE_FACTOR_NONE when it makes no statement) for a strong side.
template<typename T>
struct EndgameBase {
    explicit EndgameBase(Color c) : strongSide(c), weakSide(Color(c ^ 1)) {}
    virtual ~EndgameBase() = default;
    virtual T operator()(const Position& pos) const = 0;

    const Color strongSide, weakSide;
};

template<EndgameCode E, typename T = eg_type<E>>
struct Endgame : public EndgameBase<T> {
    explicit Endgame(Color c) : EndgameBase<T>(c) {}
    T operator()(const Position& pos) const override;
};

// Each evaluator is an explicit specialisation defined in endgame.cpp.
template<>
Value Endgame<KNNK>::operator()(const Position& pos) const;
template<>
Value Endgame<KNNKP>::operator()(const Position& pos) const;
template<>
Value Endgame<KXK>::operator()(const Position& pos) const;
template<>
Value Endgame<KBNK>::operator()(const Position& pos) const;
template<>
Value Endgame<KPK>::operator()(const Position& pos) const;
template<>
Value Endgame<KRKP>::operator()(const Position& pos) const;
template<>
Value Endgame<KRKB>::operator()(const Position& pos) const;
template<>
Value Endgame<KRKN>::operator()(const Position& pos) const;
template<>
Value Endgame<KQKP>::operator()(const Position& pos) const;
template<>
Value Endgame<KQKR>::operator()(const Position& pos) const;
template<>
ScaleFactor Endgame<KBPsK>::operator()(const Position& pos) const;
template<>
ScaleFactor Endgame<KQKRPs>::operator()(const Position& pos) const;
template<>
ScaleFactor Endgame<KRPKR>::operator()(const Position& pos) const;
template<>
ScaleFactor Endgame<KRPKB>::operator()(const Position& pos) const;
template<>
ScaleFactor Endgame<KRPPKRP>::operator()(const Position& pos) const;
template<>
ScaleFactor Endgame<KPsK>::operator()(const Position& pos) const;
template<>
ScaleFactor Endgame<KBPKB>::operator()(const Position& pos) const;
template<>
ScaleFactor Endgame<KBPPKB>::operator()(const Position& pos) const;
template<>
ScaleFactor Endgame<KBPKN>::operator()(const Position& pos) const;
template<>
ScaleFactor Endgame<KPKP>::operator()(const Position& pos) const;

namespace Endgames {

template<typename T>
using Ptr = std::unique_ptr<EndgameBase<T>>;
template<typename T>
using Map = std::unordered_map<Key, Ptr<T>>;

// The registry: value evaluators first, scaling evaluators second. Read-only after init().
extern std::pair<Map<Value>, Map<ScaleFactor>> maps;

template<typename T>
Map<T>& map() {
    return std::get<std::is_same_v<T, ScaleFactor>>(maps);
}

// Registers every fixed-material evaluator for both strong sides; needs Bitboards, Position
// and Bitbases initialised.
void init();

// Registers Endgame<E> under the material key of code (e.g. "KRPKR") for White and for Black
// as strong side, replacing an evaluator stored there before.
template<EndgameCode E, typename T = eg_type<E>>
void add(const std::string& code);

// The evaluator registered for the material key, or null.
template<typename T>
const EndgameBase<T>* probe(Key key) {
    auto it = map<T>().find(key);
    return it != map<T>().end() ? it->second.get() : nullptr;
}

} // namespace Endgames

} // namespace Velkor
