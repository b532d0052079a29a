#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <string>

#include "attack_tables.h"
#include "nnue_net/nnue_accumulator.h"
#include "piece_square.h"
#include "types.h"

namespace Velkor {

class Thread;

// Pieces changed by the last move: from == SQ_NONE means the piece appeared, to == SQ_NONE it vanished.
struct DirtyPiece {
    int dirty_num;
    Piece piece[3];
    Square from[3];
    Square to[3];
};

// One ply of undo information. Records chain backwards through `previous`.
struct StateInfo {
    // Copied from the previous record by do_move.
    Key pawnKey;
    Key materialKey;
    Value nonPawnMaterial[COLOR_NB];
    int castlingRights;
    int rule50;
    int pliesFromNull;
    Square epSquare;

    // Recomputed by do_move.
    Key key;
    Bitboard checkersBB;
    StateInfo* previous;
    Bitboard blockersForKing[COLOR_NB];
    Bitboard pinners[COLOR_NB];
    Bitboard checkSquares[PIECE_TYPE_NB];
    Piece capturedPiece;
    int repetition;

    // Network data; everything above is what a null move copies.
    Eval::NNUE::Accumulator accumulator;
    DirtyPiece dirtyPiece;
};

// The position every game starts from.
inline constexpr const char* StartFEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// The states of a game history; a deque so that records never move while on the chain.
using StateList = std::deque<StateInfo>;
using StateListHandle = std::unique_ptr<StateList>;

namespace Zobrist {
extern Key psq[PIECE_NB][SQUARE_NB];
extern Key enpassant[FILE_NB];
extern Key castling[CASTLING_RIGHT_NB];
extern Key side;
extern Key noPawns;
} // namespace Zobrist

// Cuckoo tables of reversible piece moves for upcoming-repetition detection.
constexpr int CuckooSize = 8192;
extern Key cuckoo[CuckooSize];
extern Move cuckooMove[CuckooSize];
constexpr int H1(Key h) { return int(h & 0x1FFF); }
constexpr int H2(Key h) { return int((h >> 16) & 0x1FFF); }

class Position {
public:
    // Fills the Zobrist keys and cuckoo tables; runs once after Bitboards::init().
    static void init();

    // Whether fen can be given to set(): well-formed fields, reachable material, legal placement.
    // On rejection a short explanation goes to *reason (if not null). Never reads out of bounds.
    static bool is_valid_fen(const std::string& fen, bool isChess960, std::string* reason);

    // A copy shares the state chain of the original; give it its own record with set() before moving.
    Position() = default;

    // Sets the position from FEN; si is cleared and becomes the current state. Bounded on any input.
    Position& set(const std::string& fenStr, bool isChess960, StateInfo* si, Thread* th);
    // Sets a position with the material of an endgame code such as "KBPKN"; side c gets the lower-case group.
    Position& set(const std::string& code, Color c, StateInfo* si);
    std::string fen() const;

    // Board
    Bitboard pieces(PieceType pt = ALL_PIECES) const { return byTypeBB[pt]; }
    template<typename... PieceTypes>
    Bitboard pieces(PieceType pt, PieceTypes... pts) const {
        return pieces(pt) | pieces(pts...);
    }
    Bitboard pieces(Color c) const { return byColorBB[c]; }
    template<typename... PieceTypes>
    Bitboard pieces(Color c, PieceTypes... pts) const {
        return pieces(c) & pieces(pts...);
    }
    Piece piece_on(Square s) const { return board[s]; }
    Square ep_square() const { return st->epSquare; }
    bool empty(Square s) const { return piece_on(s) == NO_PIECE; }
    template<PieceType Pt>
    int count(Color c) const {
        return pieceCount[make_piece(c, Pt)];
    }
    template<PieceType Pt>
    int count() const {
        return count<Pt>(WHITE) + count<Pt>(BLACK);
    }
    // The single piece of type Pt of colour c (used for kings).
    template<PieceType Pt>
    Square square(Color c) const {
        return lsb(pieces(c, Pt));
    }

    // Castling
    int castling_rights(Color c) const { return c & CastlingRights(st->castlingRights); }
    bool can_castle(CastlingRights cr) const { return st->castlingRights & cr; }
    bool castling_impeded(CastlingRights cr) const { return pieces() & castlingPath[cr]; }
    Square castling_rook_square(CastlingRights cr) const { return castlingRookSquare[cr]; }

    // Checking
    Bitboard checkers() const { return st->checkersBB; }
    Bitboard blockers_for_king(Color c) const { return st->blockersForKing[c]; }
    Bitboard pinners(Color c) const { return st->pinners[c]; }
    Bitboard check_squares(PieceType pt) const { return st->checkSquares[pt]; }

    // Attacks to and from a given square (pieces of both colours)
    Bitboard attackers_to(Square s) const { return attackers_to(s, pieces()); }
    Bitboard attackers_to(Square s, Bitboard occupied) const;
    // Union of the attacks of all pieces of type Pt and colour c with the current occupancy.
    template<PieceType Pt>
    Bitboard attacks_by(Color c) const;

    // Properties of moves
    // Whether a pseudo-legal move leaves our king safe.
    bool legal(Move m) const;
    // Whether an arbitrary 16-bit move could be generated in this position.
    bool pseudo_legal(const Move m) const;
    bool capture(Move m) const {
        return (!empty(to_sq(m)) && type_of(m) != CASTLING) || type_of(m) == EN_PASSANT;
    }
    bool capture_or_promotion(Move m) const {
        return type_of(m) != NORMAL ? type_of(m) != CASTLING : !empty(to_sq(m));
    }
    // Whether a pseudo-legal move checks the enemy king.
    bool gives_check(Move m) const;
    Piece moved_piece(Move m) const { return piece_on(from_sq(m)); }
    Piece captured_piece() const { return st->capturedPiece; }

    // Doing and undoing moves; m must be legal, newSt must outlive its time on the chain.
    void do_move(Move m, StateInfo& newSt);
    void do_move(Move m, StateInfo& newSt, bool givesCheck);
    void undo_move(Move m);
    // Passes the move; never called in check.
    void make_null_move(StateInfo& newSt);
    void unmake_null_move();

    // Whether the static exchange on m's destination gains at least threshold.
    bool see_ge(Move m, Value threshold = VALUE_ZERO) const;

    // Hash keys: key() is adjusted for the fifty-move counter (the TT / experience / MCTS key).
    Key key() const;
    Key raw_key() const { return st->key; }
    // key() after the legal move m without making it: exact for normal moves and captures,
    // approximate for castling, en passant, double pushes and promotions (a TT prefetch address).
    Key key_after(Move m) const;
    Key pawn_key() const { return st->pawnKey; }
    Key material_key() const { return st->materialKey; }

    // Other properties of the position
    Color side_to_move() const { return sideToMove; }
    int game_ply() const { return gamePly; }
    bool is_chess960() const { return chess960; }
    Thread* this_thread() const { return thisThread; }
    // ply is the distance from the search root.
    bool is_draw(int ply) const;
    bool has_upcoming_cycle(int ply) const;
    bool king_danger() const;
    bool opposite_bishops() const;
    int rule50_count() const { return st->rule50; }
    Value non_pawn_material(Color c) const { return st->nonPawnMaterial[c]; }
    Value non_pawn_material() const { return non_pawn_material(WHITE) + non_pawn_material(BLACK); }
    Score psq_score() const { return psq; }
    StateInfo* state() const { return st; }

    // Mirrors the position (colours and ranks swapped) in place, reusing the current state record.
    void flip();

    // Consistency of the incremental data with the board (for tests and debugging).
    bool pos_is_ok() const;
    // pos_is_ok() and, in addition, keys, non-pawn material and checkers equal to what a fresh
    // set-up computes. Costs a full recomputation: the debug builds assert it after every move.
    bool is_consistent() const;

    // Board manipulation that keeps bitboards, counts and the piece-square sum in step.
    void put_piece(Piece pc, Square s);
    void remove_piece(Square s);

private:
    void set_castling_right(Color c, Square rfrom);
    void set_state(StateInfo* si) const;
    void set_check_info(StateInfo* si) const;
    Bitboard slider_blockers(Bitboard sliders, Square s, Bitboard& pinnersOut) const;

    void move_piece(Square from, Square to);
    template<bool Do>
    void do_castling(Color us, Square from, Square& to, Square& rfrom, Square& rto);

    Piece board[SQUARE_NB];
    Bitboard byTypeBB[PIECE_TYPE_NB];
    Bitboard byColorBB[COLOR_NB];
    int pieceCount[PIECE_NB];
    int castlingRightsMask[SQUARE_NB];
    Square castlingRookSquare[CASTLING_RIGHT_NB];
    Bitboard castlingPath[CASTLING_RIGHT_NB];
    Thread* thisThread;
    StateInfo* st;
    int gamePly;
    Color sideToMove;
    Score psq;
    bool chess960;

public:
    // Set by the search before evaluating, read by the evaluation; set() clears it.
    bool shallowDepth;
};

// The `d` diagram: board, FEN, key and checkers.
std::ostream& operator<<(std::ostream& os, const Position& pos);

// Coordinate text of a square: "e4".
std::string square_text(Square s);
// Coordinate text of a move as the protocol writes it: "e2e4", "e7e8q", "(none)" for no move,
// "0000" for the null move. Castling is the king's target square in standard chess and "king
// takes own rook" in Chess960, which is also the raw from-to of the move encoding.
std::string move_text(Move m, bool chess960);

template<PieceType Pt>
inline Bitboard Position::attacks_by(Color c) const {
    if constexpr (Pt == PAWN)
        return pawn_attacks_bb(c, pieces(c, PAWN));
    else {
        Bitboard threats = 0;
        Bitboard attackers = pieces(c, Pt);
        while (attackers) threats |= attacks_bb<Pt>(pop_lsb(attackers), pieces());
        return threats;
    }
}

inline Bitboard Position::attackers_to(Square s, Bitboard occupied) const {
    return (pawn_attacks_bb(BLACK, s) & pieces(WHITE, PAWN)) |
           (pawn_attacks_bb(WHITE, s) & pieces(BLACK, PAWN)) | (attacks_bb<KNIGHT>(s) & pieces(KNIGHT)) |
           (attacks_bb<ROOK>(s, occupied) & pieces(ROOK, QUEEN)) |
           (attacks_bb<BISHOP>(s, occupied) & pieces(BISHOP, QUEEN)) | (attacks_bb<KING>(s) & pieces(KING));
}

inline Key Position::key() const {
    if (st->rule50 < 14) return st->key;
    const Key n = Key((st->rule50 - 14) / 8);
    return st->key ^ (n * 6364136223846793005ULL + 1442695040888963407ULL);
}

inline Key Position::key_after(Move m) const {
    const Square from = from_sq(m);
    const Square to = to_sq(m);
    const Piece pc = piece_on(from);
    const Piece captured = piece_on(to);

    Key k = st->key ^ Zobrist::side ^ Zobrist::psq[pc][from] ^ Zobrist::psq[pc][to];
    if (captured) k ^= Zobrist::psq[captured][to];
    if (st->epSquare != SQ_NONE) k ^= Zobrist::enpassant[file_of(st->epSquare)];
    const int rights = st->castlingRights & ~(castlingRightsMask[from] | castlingRightsMask[to]);
    if (rights != st->castlingRights) k ^= Zobrist::castling[st->castlingRights] ^ Zobrist::castling[rights];

    const int rule50 = captured || type_of(pc) == PAWN ? 0 : st->rule50 + 1;
    if (rule50 < 14) return k;
    const Key n = Key((rule50 - 14) / 8);
    return k ^ (n * 6364136223846793005ULL + 1442695040888963407ULL);
}

// Wrapping addition: an unchecked board of many heavy pieces must not overflow the packed sum.
constexpr Score add_scores(Score a, Score b) { return Score(unsigned(a) + unsigned(b)); }

inline void Position::put_piece(Piece pc, Square s) {
    board[s] = pc;
    byTypeBB[ALL_PIECES] |= byTypeBB[type_of(pc)] |= s;
    byColorBB[color_of(pc)] |= s;
    pieceCount[pc]++;
    pieceCount[make_piece(color_of(pc), ALL_PIECES)]++;
    psq = add_scores(psq, PSQT::psq[pc][s]);
}

inline void Position::remove_piece(Square s) {
    const Piece pc = board[s];
    byTypeBB[ALL_PIECES] ^= s;
    byTypeBB[type_of(pc)] ^= s;
    byColorBB[color_of(pc)] ^= s;
    board[s] = NO_PIECE;
    pieceCount[pc]--;
    pieceCount[make_piece(color_of(pc), ALL_PIECES)]--;
    psq = add_scores(psq, -PSQT::psq[pc][s]);
}

inline void Position::move_piece(Square from, Square to) {
    const Piece pc = board[from];
    const Bitboard fromTo = square_bb(from) | to;
    byTypeBB[ALL_PIECES] ^= fromTo;
    byTypeBB[type_of(pc)] ^= fromTo;
    byColorBB[color_of(pc)] ^= fromTo;
    board[from] = NO_PIECE;
    board[to] = pc;
    psq = add_scores(psq, PSQT::psq[pc][to] - PSQT::psq[pc][from]);
}

inline void Position::do_move(Move m, StateInfo& newSt) { do_move(m, newSt, gives_check(m)); }

} // namespace Velkor
