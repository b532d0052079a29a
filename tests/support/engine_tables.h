// What the unit tests share: the start-up tables (built before the first test of any executable
// that includes this header), a position that belongs to no search thread and the endgame
// registry's kind check.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "endgame.h"
#include "move_generation.h"
#include "position.h"
#include "startup.h"

namespace QuorvexTest {

struct TablesEnvironment : testing::Environment {
    void SetUp() override { Velkor::Startup::init_tables(); }
};
inline const testing::Environment* const tablesEnvironment =
    testing::AddGlobalTestEnvironment(new TablesEnvironment);

// A threadless position with its own state history, so that a test can play moves by text.
// Not copyable or movable: the position points into its states.
struct Board {
    explicit Board(const std::string& fen = Velkor::StartFEN, bool chess960 = false) {
        pos.set(fen, chess960, &states.back(), nullptr);
    }
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // The legal move with this raw from-to text (castling as the king taking its own rook).
    Velkor::Move find(const std::string& text) const {
        for (const Velkor::ExtMove& m : Velkor::MoveBuffer<Velkor::LEGAL>(pos))
            if (Velkor::move_text(m, true) == text) return m;
        return Velkor::MOVE_NONE;
    }

    // Plays blank-separated moves in raw from-to text; a move that is not legal fails the test.
    void play(const std::string& moves) {
        std::istringstream ss(moves);
        for (std::string text; ss >> text;) {
            const Velkor::Move m = find(text);
            ASSERT_NE(m, Velkor::MOVE_NONE) << text << " in " << pos.fen();
            states.emplace_back();
            pos.do_move(m, states.back());
        }
    }

    std::deque<Velkor::StateInfo> states{1};
    Velkor::Position pos;
};

// The concrete evaluator behind a registry entry, or void for none: tests compare what a lookup
// found with what they expect without knowing its template arguments.
template<typename T>
std::type_index kind(const Velkor::EndgameBase<T>* e) {
    return e ? std::type_index(typeid(*e)) : std::type_index(typeid(void));
}

} // namespace QuorvexTest
