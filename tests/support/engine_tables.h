// What the unit tests share: a position that belongs to no search thread and the endgame
// registry's kind check. The start-up tables come from Startup::init_tables().
#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "endgame.h"
#include "position.h"
#include "startup.h"

namespace QuorvexTest {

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
