// What the unit tests share: the start-up tables, built once per test process in the
// engine's own start-up order, and a position that belongs to no search thread.
#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "attack_tables.h"
#include "endgame.h"
#include "kpk_bitbase.h"
#include "piece_square.h"
#include "position.h"

namespace QuorvexTest {

inline void init_engine_tables() {
    static const bool done = [] {
        Velkor::PSQT::init();
        Velkor::Bitboards::init();
        Velkor::Position::init();
        Velkor::Bitbases::init();
        Velkor::Endgames::init();
        return true;
    }();
    (void)done;
}

// A threadless position with its own state record.
struct Board {
    explicit Board(const std::string& fen, bool chess960 = false)
        : st(std::make_unique<Velkor::StateInfo>()) {
        pos.set(fen, chess960, st.get(), nullptr);
    }
    std::unique_ptr<Velkor::StateInfo> st;
    Velkor::Position pos;
};

// The concrete evaluator behind a registry entry, or void for none: tests compare what a lookup
// found with what they expect without knowing its template arguments.
template<typename T>
std::type_index kind(const Velkor::EndgameBase<T>* e) {
    return e ? std::type_index(typeid(*e)) : std::type_index(typeid(void));
}

} // namespace QuorvexTest
