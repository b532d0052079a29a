/*
 * Keeps a chess board and its derived data in step while moves are made and taken back. Text
 * enters through set(), which fills the board and has set_state() compute the hash keys, material
 * and check data from scratch. do_move() then updates the same data incrementally in a StateInfo
 * supplied by the caller and linked to the one before it, and undo_move() steps back along that
 * chain. Move tests, exchange evaluation and draw detection read the current StateInfo and the
 * chain behind it. Position::init() must run before the first position is set up, since the keys
 * come from its random tables.
 */
#include "position.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "move_generation.h"
#include "thread.h"

namespace Velkor {

namespace Zobrist {
// The second index is normally a square, but materialKey reuses the same table with a running
// piece count in its place.
Key psq[PIECE_NB][SQUARE_NB];
// One key per file is enough, because the rank of the en-passant square follows from the side to
// move.
Key enpassant[FILE_NB];
Key castling[CASTLING_RIGHT_NB];
Key side;
// Starting value of pawnKey, so a board without pawns does not hash to plain zero.
Key noPawns;
} // namespace Zobrist

// Hash table of the reversible moves, filled by init() and probed by has_upcoming_cycle(). A slot
// here and the slot of the same index in cuckooMove belong together and must be changed as a pair.
Key cuckoo[CuckooSize];
Move cuckooMove[CuckooSize];

namespace {

constexpr Piece Pieces[] = {W_PAWN, W_KNIGHT, W_BISHOP, W_ROOK, W_QUEEN, W_KING,
                            B_PAWN, B_KNIGHT, B_BISHOP, B_ROOK, B_QUEEN, B_KING};

// The position of a letter in this string is the Piece value itself, which is why the parsers can
// cast the result of find() straight to Piece.
constexpr std::string_view PieceChars = PieceToChar;

// The rook square a castling letter names, or SQ_NONE when the first rank holds no matching rook.
Square castling_rook_for(const Piece board[], Color c, char upper) {
    const Piece rook = make_piece(c, ROOK);
    const Rank r = relative_rank(c, RANK_1);
    if (upper == 'K') {
        // Scans inwards from the h-file, so the outermost rook wins. The king's square plays no
        // part here; is_valid_fen() compares the two itself.
        for (int f = FILE_H; f >= FILE_A; --f)
            if (board[make_square(File(f), r)] == rook) return make_square(File(f), r);
        return SQ_NONE;
    }
    if (upper == 'Q') {
        for (int f = FILE_A; f <= FILE_H; ++f)
            if (board[make_square(File(f), r)] == rook) return make_square(File(f), r);
        return SQ_NONE;
    }
    if (upper >= 'A' && upper <= 'H') {
        const Square s = make_square(File(upper - 'A'), r);
        return board[s] == rook ? s : SQ_NONE;
    }
    return SQ_NONE;
}

} // namespace

// Fills the key tables first and the cuckoo table second, because the cuckoo entries are built
// from psq and side.
void Position::init() {
    // The fixed seed gives the same keys in each run. Reordering the draws below, or inserting
    // one, changes the keys that follow it.
    PRNG rng(1070372);

    for (Piece pc : Pieces)
        for (Square s = SQ_A1; s <= SQ_H8; ++s) Zobrist::psq[pc][s] = rng.rand<Key>();

    for (File f = FILE_A; f <= FILE_H; ++f) Zobrist::enpassant[f] = rng.rand<Key>();

    for (int cr = NO_CASTLING; cr <= ANY_CASTLING; ++cr) Zobrist::castling[cr] = rng.rand<Key>();

    Zobrist::side = rng.rand<Key>();
    Zobrist::noPawns = rng.rand<Key>();

    std::fill_n(cuckoo, CuckooSize, 0);
    std::fill_n(cuckooMove, CuckooSize, MOVE_NONE);
    // Stores one entry per piece and pair of squares that the piece can travel between on an empty
    // board. Taking s2 above s1 covers both directions at once, since the XOR below is the same
    // either way. Pawns are left out because they cannot move back.
    for (Piece pc : Pieces) {
        if (type_of(pc) == PAWN) continue;
        for (Square s1 = SQ_A1; s1 <= SQ_H8; ++s1)
            for (Square s2 = Square(s1 + 1); s2 <= SQ_H8; ++s2)
                if (attacks_bb(type_of(pc), s1, 0) & s2) {
                    Move move = make_move(s1, s2);
                    // Equals the difference between the keys of two positions that differ just by
                    // this move and the side to move.
                    Key key = Zobrist::psq[pc][s1] ^ Zobrist::psq[pc][s2] ^ Zobrist::side;
                    // Cuckoo insertion: the new entry takes its slot and pushes out whatever was
                    // there, which then goes to the other of its own two slots. The chain ends
                    // when the entry pushed out is MOVE_NONE, meaning the slot was free.
                    int i = H1(key);
                    while (true) {
                        std::swap(cuckoo[i], key);
                        std::swap(cuckooMove[i], move);
                        if (move == MOVE_NONE) break;
                        i = (i == H1(key)) ? H2(key) : H1(key);
                    }
                }
    }
}

// Replaces the whole position with the one in the text. The parser is lenient: it skips or clamps
// what it cannot use and reports nothing, so input that needs checking goes through is_valid_fen()
// first. The position keeps a pointer to si, which must therefore outlive its use here.
Position& Position::set(const std::string& fenStr, bool isChess960, StateInfo* si, Thread* th) {
    *this = Position();
    // The zeroes matter later: castling rights are ORed in, and pliesFromNull has to start at 0 so
    // that the repetition walk in do_move() stays within the chain.
    std::memset(static_cast<void*>(si), 0, sizeof(StateInfo));
    st = si;

    const std::size_t n = fenStr.size();
    std::size_t idx = 0;

    // Board. The square index is kept in a bounded range whatever the input.
    int sq = SQ_A8;
    while (idx < n && fenStr[idx] != ' ') {
        const char token = fenStr[idx++];
        std::size_t p;
        // Squares run a1 = 0 to h8 = 63. After the eighth rank sq is 64, and a slash takes off two
        // ranks: 64 - 16 = 48, which is a7.
        if (token >= '0' && token <= '9')
            sq += token - '0';
        else if (token == '/')
            sq -= 2 * NORTH;
        else if ((p = PieceChars.find(token)) != std::string_view::npos) {
            // A piece that falls off the board or on an occupied square is dropped, yet the index
            // still advances, so later pieces keep their places.
            if (sq >= SQ_A1 && sq <= SQ_H8 && board[sq] == NO_PIECE) put_piece(Piece(p), Square(sq));
            ++sq;
        }
        sq = std::clamp(sq, -2 * SQUARE_NB, 2 * SQUARE_NB);
    }
    if (idx < n) ++idx;

    // Side to move and the blank after it.
    sideToMove = (idx < n && fenStr[idx] == 'w') ? WHITE : BLACK;
    idx = std::min(idx + 2, n);

    // Castling rights; letters without a king and matching rook on the first rank are ignored.
    while (idx < n && fenStr[idx] != ' ') {
        const unsigned char token = static_cast<unsigned char>(fenStr[idx++]);
        const Color c = std::islower(token) ? BLACK : WHITE;
        const Square rsq = castling_rook_for(board, c, char(std::toupper(token)));
        // The king test has to come before square<KING>(), which needs a king to look up.
        if (rsq == SQ_NONE || !pieces(c, KING)) continue;
        const Square ksq = square<KING>(c);
        if (relative_rank(c, ksq) == RANK_1) set_castling_right(c, rsq);
    }
    if (idx < n) ++idx;

    // En passant square, kept only when an en-passant capture is possible.
    st->epSquare = SQ_NONE;
    if (idx < n) {
        const char col = fenStr[idx++];
        if (col >= 'a' && col <= 'h' && idx < n) {
            const char row = fenStr[idx++];
            if (row == (sideToMove == WHITE ? '6' : '3')) {
                const Square ep = make_square(File(col - 'a'), Rank(row - '1'));
                const Color them = ~sideToMove;
                // Requires a pawn able to capture, the enemy pawn that has just made the double
                // step, and two empty squares behind it. With White to move and e6 given: a white
                // pawn on d5 or f5, a black pawn on e5, and e6 and e7 empty. do_move() also asks
                // for a capturing pawn, so a position reached by moves and the same one read from
                // text get equal keys.
                if ((pawn_attacks_bb(them, ep) & pieces(sideToMove, PAWN)) &&
                    (pieces(them, PAWN) & (ep + pawn_push(them))) &&
                    !(pieces() & (ep | (ep + pawn_push(sideToMove)))))
                    st->epSquare = ep;
            }
        }
    }

    // Counters; missing ones stay 0, absurd ones are clamped so that nothing overflows.
    long long rule50 = 0, fullMove = 0;
    {
        std::istringstream ss(fenStr.substr(std::min(idx, n)));
        ss >> std::skipws >> rule50 >> fullMove;
    }
    constexpr long long CounterLimit = 1 << 20;
    st->rule50 = int(std::clamp(rule50, 0LL, CounterLimit));
    // Counts half-moves from the start of the game: move 10 with Black to move gives 2 * 9 + 1 =
    // 19. A missing move number would give -2 and is raised to 0.
    gamePly = int(std::max(2 * (std::clamp(fullMove, 0LL, CounterLimit) - 1), 0LL)) + (sideToMove == BLACK);

    chess960 = isChess960;
    thisThread = th;
    shallowDepth = false;
    // Must come last, as it reads the pieces, side to move, castling rights and en-passant square
    // set above.
    set_state(st);

    return *this;
}

// Registers one right; the king of c must already be on the board. Whether it is king side or
// queen side depends on where the rook stands relative to the king, not on the letter in the text.
void Position::set_castling_right(Color c, Square rfrom) {
    const Square kfrom = square<KING>(c);
    const CastlingRights cr = c & (kfrom < rfrom ? KING_SIDE : QUEEN_SIDE);

    st->castlingRights |= cr;
    // do_move() clears the rights found in the masks of a move's two squares. Marking both king
    // and rook squares means that a king move, a rook move and a capture of the rook all cancel
    // the right.
    castlingRightsMask[kfrom] |= cr;
    castlingRightsMask[rfrom] |= cr;
    castlingRookSquare[cr] = rfrom;

    const Square kto = relative_square(c, cr & KING_SIDE ? SQ_G1 : SQ_C1);
    const Square rto = relative_square(c, cr & KING_SIDE ? SQ_F1 : SQ_D1);

    // Squares that king and rook cross or land on, without the two they start from. between_bb()
    // includes its second square, so a king on e1 and a rook on a1 give b1, c1 and d1.
    castlingPath[cr] = (between_bb(rfrom, rto) | between_bb(kfrom, kto)) & ~(square_bb(kfrom) | rfrom);
}

// Finds the pieces, of either colour, that stand alone between s and one of the given sliders. The
// slider is added to pinnersOut just when the blocker has the colour of the piece on s, so s must
// be occupied.
Bitboard Position::slider_blockers(Bitboard sliders, Square s, Bitboard& pinnersOut) const {
    Bitboard blockers = 0;
    pinnersOut = 0;

    // The attacks are taken on an empty board, so sliders with pieces in the way are found too.
    Bitboard snipers =
        ((attacks_bb<ROOK>(s) & pieces(QUEEN, ROOK)) | (attacks_bb<BISHOP>(s) & pieces(QUEEN, BISHOP))) &
        sliders;
    // Leaving the snipers out keeps one from counting as the blocker of another on the same line.
    // It also removes the sniper's own square, which between_bb() includes, from b below.
    const Bitboard occupancy = pieces() ^ snipers;

    while (snipers) {
        const Square sniperSq = pop_lsb(snipers);
        const Bitboard b = between_bb(s, sniperSq) & occupancy;

        // An empty b is a direct attack with nothing in between, and two or more pieces shield s
        // even after one of them moves.
        if (b && !more_than_one(b)) {
            blockers |= b;
            if (b & pieces(color_of(piece_on(s)))) pinnersOut |= sniperSq;
        }
    }
    return blockers;
}

// Needs both kings on the board and sideToMove already set to the side that moves next. pinners is
// indexed by the colour of the pinning sliders, blockersForKing by the colour of the king.
void Position::set_check_info(StateInfo* si) const {
    si->blockersForKing[WHITE] = slider_blockers(pieces(BLACK), square<KING>(WHITE), si->pinners[BLACK]);
    si->blockersForKing[BLACK] = slider_blockers(pieces(WHITE), square<KING>(BLACK), si->pinners[WHITE]);

    const Square ksq = square<KING>(~sideToMove);

    // Looks outwards from the enemy king: a pawn of the side to move gives check from the squares
    // that a pawn of the king's colour would attack from there.
    si->checkSquares[PAWN] = pawn_attacks_bb(~sideToMove, ksq);
    si->checkSquares[KNIGHT] = attacks_bb<KNIGHT>(ksq);
    si->checkSquares[BISHOP] = attacks_bb<BISHOP>(ksq, pieces());
    si->checkSquares[ROOK] = attacks_bb<ROOK>(ksq, pieces());
    si->checkSquares[QUEEN] = si->checkSquares[BISHOP] | si->checkSquares[ROOK];
    // A king never gives check directly; when it uncovers one, gives_check() finds that through
    // the blockers.
    si->checkSquares[KING] = 0;
}

// Computes the keys, material and check data from the board alone, taking castlingRights and
// epSquare as already stored in si. is_consistent() compares this result with what do_move()
// maintained, so a change to how a key is formed has to be made in both places.
void Position::set_state(StateInfo* si) const {
    si->key = si->materialKey = 0;
    si->pawnKey = Zobrist::noPawns;
    si->nonPawnMaterial[WHITE] = si->nonPawnMaterial[BLACK] = VALUE_ZERO;

    // Check data needs both kings; a king-less board (only from unchecked input) keeps it empty.
    if (pieces(WHITE, KING) && pieces(BLACK, KING)) {
        si->checkersBB = attackers_to(square<KING>(sideToMove)) & pieces(~sideToMove);
        set_check_info(si);
    }

    for (Bitboard b = pieces(); b;) {
        const Square s = pop_lsb(b);
        const Piece pc = piece_on(s);
        si->key ^= Zobrist::psq[pc][s];

        if (type_of(pc) == PAWN)
            si->pawnKey ^= Zobrist::psq[pc][s];
        else if (type_of(pc) != KING)
            si->nonPawnMaterial[color_of(pc)] += PieceValue[MG][pc];
    }

    if (si->epSquare != SQ_NONE) si->key ^= Zobrist::enpassant[file_of(si->epSquare)];

    if (sideToMove == BLACK) si->key ^= Zobrist::side;

    si->key ^= Zobrist::castling[si->castlingRights];

    // With two white rooks this XORs entries 0 and 1 of W_ROOK. Capturing one is then undone by
    // toggling entry 1 alone, whichever rook was taken.
    for (Piece pc : Pieces)
        for (int cnt = 0; cnt < pieceCount[pc]; ++cnt) si->materialKey ^= Zobrist::psq[pc][cnt];
}

// Builds a position from a material code with two groups, each starting with K. For KRPvKR and c =
// WHITE the first group becomes KRP5 on the second rank for White, and the second becomes kr6 on
// the seventh for Black. With c = BLACK the colours change places but not the ranks.
Position& Position::set(const std::string& code, Color c, StateInfo* si) {
    const std::size_t secondKing = code.find('K', 1);
    std::string sides[] = {"", ""};
    if (secondKing != std::string::npos) {
        sides[0] = code.substr(secondKing);
        sides[1] = code.substr(0, std::min(code.find('v'), secondKing));
    }
    // A group has to fit on one rank. If either is too long both are emptied, which gives a board
    // without pieces. A group of exactly 8 gets the digit 0 appended, which set() reads as no
    // squares.
    if (sides[0].size() > 8 || sides[1].size() > 8) sides[0].clear(), sides[1].clear();

    std::transform(sides[c].begin(), sides[c].end(), sides[c].begin(),
                   [](unsigned char ch) { return char(std::tolower(ch)); });

    // An empty group prints as the digit 8, which is a full empty rank.
    const std::string fenStr = "8/" + sides[0] + char(8 - sides[0].length() + '0') + "/8/8/8/8/" + sides[1] +
                               char(8 - sides[1].length() + '0') + "/8 w - - 0 10";

    return set(fenStr, false, si, nullptr);
}

std::string Position::fen() const {
    std::ostringstream ss;

    for (Rank r = RANK_8; r >= RANK_1; --r) {
        for (File f = FILE_A; f <= FILE_H; ++f) {
            int emptyCnt = 0;
            // This loop advances the file of the outer loop, so f can end up past FILE_H when a
            // rank ends in empty squares; hence the second test below.
            for (; f <= FILE_H && empty(make_square(f, r)); ++f) ++emptyCnt;
            if (emptyCnt) ss << emptyCnt;
            if (f <= FILE_H) ss << PieceToChar[piece_on(make_square(f, r))];
        }
        if (r > RANK_1) ss << '/';
    }

    ss << (sideToMove == WHITE ? " w " : " b ");

    // In Chess960 the letter is the rook's file, because K or Q would not tell which rook is meant
    // when several stand on the first rank.
    if (can_castle(WHITE_OO)) ss << (chess960 ? char('A' + file_of(castling_rook_square(WHITE_OO))) : 'K');
    if (can_castle(WHITE_OOO)) ss << (chess960 ? char('A' + file_of(castling_rook_square(WHITE_OOO))) : 'Q');
    if (can_castle(BLACK_OO)) ss << (chess960 ? char('a' + file_of(castling_rook_square(BLACK_OO))) : 'k');
    if (can_castle(BLACK_OOO)) ss << (chess960 ? char('a' + file_of(castling_rook_square(BLACK_OOO))) : 'q');
    if (!can_castle(ANY_CASTLING)) ss << '-';

    if (ep_square() == SQ_NONE)
        ss << " - ";
    else
        ss << ' ' << square_text(ep_square()) << ' ';
    // Reverses the calculation in set(): ply 19 with Black to move prints as 1 + 18 / 2 = 10.
    ss << st->rule50 << " " << 1 + (gamePly - (sideToMove == BLACK)) / 2;

    return ss.str();
}

// ---- Making and unmaking moves ----

template<bool Do>
void Position::do_castling(Color us, Square from, Square& to, Square& rfrom, Square& rto) {
    // Castling is encoded as the king moving onto its own rook, so to arrives as the rook's square
    // and is rewritten as the king's target. For e1h1 this yields rfrom h1, rto f1 and to g1.
    // Undoing derives the same squares from the same move.
    const bool kingSide = to > from;
    rfrom = to;
    rto = relative_square(us, kingSide ? SQ_F1 : SQ_D1);
    to = relative_square(us, kingSide ? SQ_G1 : SQ_C1);

    if (Do) {
        DirtyPiece& dp = st->dirtyPiece;
        dp.piece[0] = make_piece(us, KING);
        dp.from[0] = from;
        dp.to[0] = to;
        dp.piece[1] = make_piece(us, ROOK);
        dp.from[1] = rfrom;
        dp.to[1] = rto;
        dp.dirty_num = 2;
    }

    // Both pieces leave first: in Chess960 a target may be the other piece's origin.
    remove_piece(Do ? from : to);
    remove_piece(Do ? rfrom : rto);
    put_piece(make_piece(us, KING), Do ? to : from);
    put_piece(make_piece(us, ROOK), Do ? rto : rfrom);
}

// Plays m, which must be legal, and makes newSt the current state. newSt must differ from the
// current one and stay alive until undo_move(), as later states link back through it. The key is
// gathered in k and stored near the end.
void Position::do_move(Move m, StateInfo& newSt, bool givesCheck) {
    // Relaxed order is enough for a plain counter. Positions set up without a thread are not
    // counted.
    if (thisThread) thisThread->nodes.fetch_add(1, std::memory_order_relaxed);

    Key k = st->key ^ Zobrist::side;

    // Copies just the fields declared before key. Those updated in place below, such as pawnKey,
    // materialKey, castlingRights and rule50, must therefore stay ahead of it in StateInfo, while
    // those from key on have to be written anew.
    std::memcpy(static_cast<void*>(&newSt), st, offsetof(StateInfo, key));
    newSt.previous = st;
    st = &newSt;

    ++gamePly;
    ++st->rule50;
    ++st->pliesFromNull;

    st->accumulator.computed[WHITE] = false;
    st->accumulator.computed[BLACK] = false;
    DirtyPiece& dp = st->dirtyPiece;
    dp.dirty_num = 1;

    const Color us = sideToMove;
    const Color them = ~us;
    const Square from = from_sq(m);
    Square to = to_sq(m);
    const Piece pc = piece_on(from);
    // For castling this is the mover's own rook, because to still names the rook's square. The
    // block below uses it for the rook's key and then clears it, so that nothing is treated as
    // captured.
    Piece captured = type_of(m) == EN_PASSANT ? make_piece(them, PAWN) : piece_on(to);

    if (type_of(m) == CASTLING) {
        Square rfrom, rto;
        do_castling<true>(us, from, to, rfrom, rto);

        k ^= Zobrist::psq[captured][rfrom] ^ Zobrist::psq[captured][rto];
        captured = NO_PIECE;
    }

    if (captured) {
        Square capsq = to;

        if (type_of(captured) == PAWN) {
            // The captured pawn stands behind the target square: for e5xd6 it is removed from d5.
            if (type_of(m) == EN_PASSANT) capsq -= pawn_push(us);
            st->pawnKey ^= Zobrist::psq[captured][capsq];
        } else
            st->nonPawnMaterial[them] -= PieceValue[MG][captured];

        dp.dirty_num = 2;
        dp.piece[1] = captured;
        dp.from[1] = capsq;
        dp.to[1] = SQ_NONE;

        remove_piece(capsq);

        k ^= Zobrist::psq[captured][capsq];
        // remove_piece() has already lowered the count, so the count itself is now the index of
        // the entry to drop: going from two rooks to one toggles entry 1. Doing this before the
        // removal would toggle the wrong entry.
        st->materialKey ^= Zobrist::psq[captured][pieceCount[captured]];
        st->rule50 = 0;
    }

    // For castling, to is by now the king's final square, so this line holds for it as well.
    k ^= Zobrist::psq[pc][from] ^ Zobrist::psq[pc][to];

    if (st->epSquare != SQ_NONE) {
        k ^= Zobrist::enpassant[file_of(st->epSquare)];
        st->epSquare = SQ_NONE;
    }

    // Testing both squares covers a rook captured at home as well as a king or rook leaving. The
    // key of the old set of rights goes out and that of the reduced set comes in.
    if (st->castlingRights && (castlingRightsMask[from] | castlingRightsMask[to])) {
        k ^= Zobrist::castling[st->castlingRights];
        st->castlingRights &= ~(castlingRightsMask[from] | castlingRightsMask[to]);
        k ^= Zobrist::castling[st->castlingRights];
    }

    if (type_of(m) != CASTLING) {
        dp.piece[0] = pc;
        dp.from[0] = from;
        dp.to[0] = to;
        move_piece(from, to);
    }

    if (type_of(pc) == PAWN) {
        // The square is recorded just when an enemy pawn attacks it. Otherwise positions that
        // offer the same moves would get different keys and repetitions would be missed.
        if (int(to) - int(from) == 2 * int(pawn_push(us)) &&
            (pawn_attacks_bb(us, to - pawn_push(us)) & pieces(them, PAWN))) {
            st->epSquare = to - pawn_push(us);
            k ^= Zobrist::enpassant[file_of(st->epSquare)];
        } else if (type_of(m) == PROMOTION) {
            const Piece promotion = make_piece(us, promotion_type(m));

            remove_piece(to);
            put_piece(promotion, to);

            // The pawn disappears rather than arrives, and the new piece is appended as an entry
            // without an origin. With a capture that makes three entries.
            dp.to[0] = SQ_NONE;
            dp.piece[dp.dirty_num] = promotion;
            dp.from[dp.dirty_num] = SQ_NONE;
            dp.to[dp.dirty_num] = to;
            dp.dirty_num++;

            // The pawn was entered on its target square by the general update above; this takes it
            // out again. The pawnKey line does the same in advance for the update that closes the
            // pawn block.
            k ^= Zobrist::psq[pc][to] ^ Zobrist::psq[promotion][to];
            st->pawnKey ^= Zobrist::psq[pc][to];
            // Both counts are already updated. Going from one queen to two adds entry 1 of the
            // queen, and going from three pawns to two removes entry 2 of the pawn.
            st->materialKey ^=
                Zobrist::psq[promotion][pieceCount[promotion] - 1] ^ Zobrist::psq[pc][pieceCount[pc]];
            st->nonPawnMaterial[us] += PieceValue[MG][promotion];
        }

        st->pawnKey ^= Zobrist::psq[pc][from] ^ Zobrist::psq[pc][to];
        st->rule50 = 0;
    }

    st->capturedPiece = captured;
    st->key = k;

    // givesCheck is taken at its word: if it is false no checkers are looked for, so the caller
    // must pass the true answer for m.
    st->checkersBB = givesCheck ? attackers_to(square<KING>(them)) & pieces(us) : 0;

    // Switch sides before set_check_info(), which works out the checking squares for the side to
    // move.
    sideToMove = them;
    set_check_info(st);

    // Distance to the previous occurrence; negative when that one was itself a repetition.
    st->repetition = 0;
    // No earlier position can recur across a capture or pawn move, and the search does not look
    // past a null move. The soonest repetition is 4 plies back, and steps of 2 keep the same side
    // to move.
    const int end = std::min(st->rule50, st->pliesFromNull);
    if (end >= 4) {
        const StateInfo* stp = st->previous->previous;
        for (int i = 4; i <= end; i += 2) {
            stp = stp->previous->previous;
            if (stp->key == st->key) {
                st->repetition = stp->repetition ? -i : i;
                break;
            }
        }
    }

    assert(is_consistent());
}

// Takes back m, which must be the last move made. Just the board is restored by hand; keys, rights
// and counters return by stepping back to the previous StateInfo.
void Position::undo_move(Move m) {
    sideToMove = ~sideToMove;

    const Color us = sideToMove;
    const Square from = from_sq(m);
    Square to = to_sq(m);

    // Turn the piece back into a pawn first, so that the normal path below moves a pawn back.
    if (type_of(m) == PROMOTION) {
        remove_piece(to);
        put_piece(make_piece(us, PAWN), to);
    }

    if (type_of(m) == CASTLING) {
        Square rfrom, rto;
        do_castling<false>(us, from, to, rfrom, rto);
    } else {
        // The mover has to leave before a captured piece can return to the same square.
        move_piece(to, from);

        if (st->capturedPiece) {
            Square capsq = to;
            if (type_of(m) == EN_PASSANT) capsq -= pawn_push(us);
            put_piece(st->capturedPiece, capsq);
        }
    }

    st = st->previous;
    --gamePly;

    assert(is_consistent());
}

// Passes the turn without moving a piece. The side to move must not be in check, or its king could
// be captured next. gamePly is left alone here and in unmake_null_move().
void Position::make_null_move(StateInfo& newSt) {
    // Unlike do_move(), this copies the key too, since the changes below are applied to it
    // directly.
    std::memcpy(static_cast<void*>(&newSt), st, offsetof(StateInfo, accumulator));

    newSt.previous = st;
    st = &newSt;

    st->dirtyPiece.dirty_num = 0;
    st->dirtyPiece.piece[0] = NO_PIECE;
    st->accumulator.computed[WHITE] = false;
    st->accumulator.computed[BLACK] = false;

    if (st->epSquare != SQ_NONE) {
        st->key ^= Zobrist::enpassant[file_of(st->epSquare)];
        st->epSquare = SQ_NONE;
    }

    st->key ^= Zobrist::side;
    ++st->rule50;
    // Stops the repetition and cycle searches from reaching back across the null move.
    st->pliesFromNull = 0;

    sideToMove = ~sideToMove;

    set_check_info(st);

    st->repetition = 0;

    assert(is_consistent());
}

void Position::unmake_null_move() {
    st = st->previous;
    sideToMove = ~sideToMove;
}

// ---- Queries ----

bool Position::legal(Move m) const {
    // Expects a pseudo-legal move and decides whether it leaves the mover's own king attacked.
    const Color us = sideToMove;
    const Square from = from_sq(m);
    Square to = to_sq(m);

    if (type_of(m) == EN_PASSANT) {
        const Square ksq = square<KING>(us);
        const Square capsq = to - pawn_push(us);
        // Two pawns leave their squares at once, which the blocker data cannot show. With a white
        // king on a5, pawns on e5 and d5 and a black rook on h5, neither pawn is a lone blocker,
        // yet the capture opens the rank. So the lines to the king are tested on the resulting
        // board.
        const Bitboard occupied = (pieces() ^ from ^ capsq) | to;

        return !(attacks_bb<ROOK>(ksq, occupied) & pieces(~us, QUEEN, ROOK)) &&
               !(attacks_bb<BISHOP>(ksq, occupied) & pieces(~us, QUEEN, BISHOP));
    }

    if (type_of(m) == CASTLING) {
        to = relative_square(us, to > from ? SQ_G1 : SQ_C1);
        // Uses the rewritten to. A Chess960 king on b1 castling queen side goes right to c1, so
        // the walk back to it runs WEST. The king's starting square is not tested.
        const Direction step = to > from ? WEST : EAST;

        for (Square s = to; s != from; s += step)
            if (attackers_to(s) & pieces(~us)) return false;

        // In Chess960 the castling rook may be what shields the king from a slider on the first rank.
        return !chess960 || !(blockers_for_king(us) & to_sq(m));
    }

    // The king is lifted off the board, as otherwise it would hide the square behind it: moving
    // from e2 to e1 does not escape a rook on e8.
    if (type_of(piece_on(from)) == KING) return !(attackers_to(to, pieces() ^ from) & pieces(~us));

    // A pinned piece may still move along the line between its king and the pinner, capture
    // included.
    return !(blockers_for_king(us) & from) || aligned(from, to, square<KING>(us));
}

// Checks a move that may not belong to this position at all. Pins are not considered; that is left
// to legal().
bool Position::pseudo_legal(const Move m) const {
    const Color us = sideToMove;
    const Square from = from_sq(m);
    const Square to = to_sq(m);
    const Piece pc = moved_piece(m);

    // Castling, promotion and en passant are rare enough to be looked up in the generated moves.
    if (type_of(m) != NORMAL)
        return checkers() ? MoveBuffer<EVASIONS>(*this).contains(m)
                          : MoveBuffer<NON_EVASIONS>(*this).contains(m);

    // These two bits must be clear in a NORMAL move, so that one move does not have several
    // encodings.
    if ((m >> 12) & 3) return false;

    if (pc == NO_PIECE || color_of(pc) != us) return false;

    if (pieces(us) & to) return false;

    if (type_of(pc) == PAWN) {
        // A pawn reaching the last rank must come as a PROMOTION, which was handled above.
        if ((Rank8BB | Rank1BB) & to) return false;

        if (!(pawn_attacks_bb(us, from) & pieces(~us) & to) && !((from + pawn_push(us) == to) && empty(to)) &&
            !((from + 2 * pawn_push(us) == to) && (relative_rank(us, from) == RANK_2) && empty(to) &&
              empty(to - pawn_push(us))))
            return false;
    } else if (!(attacks_bb(type_of(pc), from, pieces()) & to))
        return false;

    if (checkers()) {
        if (type_of(pc) != KING) {
            // Against two checkers just a king move helps. Against one, the move must block the
            // line or capture the checker, whose square is part of between_bb().
            if (more_than_one(checkers())) return false;
            if (!(between_bb(square<KING>(us), lsb(checkers())) & to)) return false;
        } else if (attackers_to(to, pieces() ^ from) & pieces(~us))
            return false;
    }

    return true;
}

// Tells whether m checks the enemy king, before it is played. It looks for a direct check, then
// for one uncovered by leaving a line, then for what the special moves add.
bool Position::gives_check(Move m) const {
    const Square from = from_sq(m);
    const Square to = to_sq(m);
    const Square ksq = square<KING>(~sideToMove);

    if (check_squares(type_of(piece_on(from))) & to) return true;

    if ((blockers_for_king(~sideToMove) & from) && !aligned(from, to, ksq)) return true;

    switch (type_of(m)) {
        case NORMAL: return false;

        // The pawn's old square is emptied because the new piece can check back through it: e7e8
        // making a queen checks a king on e1 along an open file.
        case PROMOTION: return attacks_bb(promotion_type(m), to, pieces() ^ from) & ksq;

        case EN_PASSANT: {
            // The captured pawn also leaves the board, and its departure can open a line that no
            // blocker data describes.
            const Square capsq = make_square(file_of(to), rank_of(from));
            const Bitboard b = (pieces() ^ from ^ capsq) | to;

            return (attacks_bb<ROOK>(ksq, b) & pieces(sideToMove, QUEEN, ROOK)) |
                   (attacks_bb<BISHOP>(ksq, b) & pieces(sideToMove, QUEEN, BISHOP));
        }

        default: {
            // The rook is tested from its final square, first on an empty board as a quick filter,
            // then with the starting squares of king and rook vacated. From f1 it can thus check a
            // king on a1 across e1.
            const Square rto = relative_square(sideToMove, to > from ? SQ_F1 : SQ_D1);

            return (attacks_bb<ROOK>(rto) & ksq) && (attacks_bb<ROOK>(rto, pieces() ^ from ^ to) & ksq);
        }
    }
}

// Tells whether the captures on the target square, begun by m and answered with the cheapest piece
// each time, net the mover at least threshold. No move is played. Moves other than NORMAL count as
// an even exchange.
bool Position::see_ge(Move m, Value threshold) const {
    if (type_of(m) != NORMAL) return VALUE_ZERO >= threshold;

    const Square from = from_sq(m);
    const Square to = to_sq(m);

    // Winning the target piece for nothing is the best case; if even that falls short the answer
    // is no.
    int swap = PieceValue[MG][piece_on(to)] - threshold;
    if (swap < 0) return false;

    // The worst case is losing the moving piece at once; if the balance still holds the answer is
    // yes.
    swap = PieceValue[MG][piece_on(from)] - swap;
    if (swap <= 0) return true;

    Bitboard occupied = pieces() ^ from ^ to;
    Color stm = sideToMove;
    Bitboard attackers = attackers_to(to, occupied);
    Bitboard stmAttackers, bb;
    int res = 1;

    // res holds the answer if the exchange stopped now, and flips when the other side finds a
    // recapture. Take a rook capturing a pawn guarded by a pawn, threshold 0: swap starts at P,
    // becomes R - P, then P - (R - P). That is below res = 0, so the loop ends with false.
    while (true) {
        stm = ~stm;
        attackers &= occupied;

        if (!(stmAttackers = attackers & pieces(stm))) break;

        // A pinned piece may not join the exchange while its pinner is still on the board.
        if (pinners(~stm) & occupied) {
            stmAttackers &= ~blockers_for_king(stm);
            if (!stmAttackers) break;
        }

        res ^= 1;

        // Cheapest attacker first. Once it is used, sliders behind it may join: along diagonals
        // after a pawn or bishop, along ranks and files after a rook, along both after a queen. A
        // knight never stands on a line with its target, so it uncovers nothing.
        if ((bb = stmAttackers & pieces(PAWN))) {
            if ((swap = PawnValueMg - swap) < res) break;
            occupied ^= lsb(bb);
            attackers |= attacks_bb<BISHOP>(to, occupied) & pieces(BISHOP, QUEEN);
        } else if ((bb = stmAttackers & pieces(KNIGHT))) {
            if ((swap = KnightValueMg - swap) < res) break;
            occupied ^= lsb(bb);
        } else if ((bb = stmAttackers & pieces(BISHOP))) {
            if ((swap = BishopValueMg - swap) < res) break;
            occupied ^= lsb(bb);
            attackers |= attacks_bb<BISHOP>(to, occupied) & pieces(BISHOP, QUEEN);
        } else if ((bb = stmAttackers & pieces(ROOK))) {
            if ((swap = RookValueMg - swap) < res) break;
            occupied ^= lsb(bb);
            attackers |= attacks_bb<ROOK>(to, occupied) & pieces(ROOK, QUEEN);
        } else if ((bb = stmAttackers & pieces(QUEEN))) {
            if ((swap = QueenValueMg - swap) < res) break;
            occupied ^= lsb(bb);
            attackers |= (attacks_bb<BISHOP>(to, occupied) & pieces(BISHOP, QUEEN)) |
                         (attacks_bb<ROOK>(to, occupied) & pieces(ROOK, QUEEN));
        } else
            // The king captures last: it may only do so if the other side has no attacker left.
            return (attackers & ~pieces(stm)) ? res ^ 1 : res;
    }

    return bool(res);
}

// At 100 half-moves checkmate takes precedence, so a side in check needs a legal move for the draw
// to count. A repetition distance of 4 is a draw from ply 5 on, while a negative distance passes
// the comparison at any ply from 0.
bool Position::is_draw(int ply) const {
    if (st->rule50 > 99 && (!checkers() || MoveBuffer<LEGAL>(*this).size())) return true;

    // A repetition within the search counts at once; one reaching back before the root only as a third
    // occurrence.
    return st->repetition && st->repetition < ply;
}

// Tells whether the side to move has a reversible move leading back to an earlier position,
// without generating moves. Such a position has the other side to move, so it lies an odd number
// of plies back, 3 at the least.
bool Position::has_upcoming_cycle(int ply) const {
    const int end = std::min(st->rule50, st->pliesFromNull);
    if (end < 3) return false;

    const Key originalKey = st->key;
    const StateInfo* stp = st->previous;

    for (int i = 3; i <= end; i += 2) {
        stp = stp->previous->previous;

        // If one reversible move separates the two positions, all else cancels and this is exactly
        // a key stored by init().
        const Key moveKey = originalKey ^ stp->key;
        int j;
        // The comma expressions leave j at the slot that matched, which the lookup below relies
        // on.
        if ((j = H1(moveKey), cuckoo[j] == moveKey) || (j = H2(moveKey), cuckoo[j] == moveKey)) {
            const Move move = cuckooMove[j];
            const Square s1 = from_sq(move);
            const Square s2 = to_sq(move);

            // The table was built on an empty board, so the squares between must be free here.
            // Either end may hold the piece, as an entry stands for both directions.
            if ((between_bb(s1, s2) ^ s2) & pieces()) continue;

            if (ply > i) return true;

            // Before the root: only our own reversible move counts, and only into a position seen twice.
            if (color_of(piece_on(empty(s1) ? s2 : s1)) != side_to_move()) continue;

            if (stp->repetition) return true;
        }
    }
    return false;
}

// Rates the squares around the king. An escape is one that is neither attacked nor occupied by an
// own piece. The result is true with two or more attackers and fewer than two escapes, or with at
// least one attacker and no escape.
bool Position::king_danger() const {
    const Color us = sideToMove;
    const Square ksq = square<KING>(us);
    Bitboard later = attacks_bb<KING>(ksq);
    Bitboard escapes = 0, attackers = 0;

    while (later) {
        const Square s = pop_lsb(later);
        const Bitboard a = attackers_to(s) & pieces(~us);

        if (!a) {
            if (!(pieces(us) & s)) escapes |= s;
            continue;
        }

        // A lone attacker of this square that stands on a later ring square is counted there.
        const bool single = !more_than_one(a);
        for (Bitboard x = a; x;) {
            const Square xs = pop_lsb(x);
            if (!(single && (later & xs))) attackers |= xs;
        }
    }

    return (popcount(attackers) >= 2 && popcount(escapes) < 2) || (attackers && !escapes);
}

// The counts are tested first because square<BISHOP>() needs exactly one bishop of that colour.
bool Position::opposite_bishops() const {
    return pieceCount[W_BISHOP] == 1 && pieceCount[B_BISHOP] == 1 &&
           opposite_colors(square<BISHOP>(WHITE), square<BISHOP>(BLACK));
}

// Mirrors the board top to bottom and swaps the colours by rewriting the FEN. set() then clears
// and reuses the current StateInfo, so moves made before the flip can no longer be taken back.
void Position::flip() {
    std::string f, token;
    std::istringstream ss(fen());

    std::string ranks[RANK_NB];
    for (Rank r = RANK_8; r >= RANK_1; --r) std::getline(ss, ranks[r], r > RANK_1 ? '/' : ' ');
    for (Rank r = RANK_1; r <= RANK_8; ++r) f += ranks[r] + (r < RANK_8 ? "/" : " ");

    ss >> token;
    // Written in capitals because the case swap below turns it into the lower-case letter that
    // set() expects.
    f += (token == "w" ? "B " : "W ");

    ss >> token;
    f += token + " ";

    std::transform(f.begin(), f.end(), f.begin(),
                   [](unsigned char c) { return char(std::islower(c) ? std::toupper(c) : std::tolower(c)); });

    // The en-passant square is added after the case swap, which would spoil its file letter. Just
    // its rank changes, 3 to 6 or back, and a lone dash passes through.
    ss >> token;
    if (token.size() == 2) token[1] = token[1] == '3' ? '6' : '3';
    f += token;

    std::getline(ss, token);
    f += token;

    set(f, is_chess960(), st, this_thread());
}

// Cross-checks the board array, bitboards, piece counts and piece-square score against each other.
// The king count comes first, as the last test looks up a king's square.
bool Position::pos_is_ok() const {
    if (popcount(pieces(WHITE, KING)) != 1 || popcount(pieces(BLACK, KING)) != 1) return false;
    if ((pieces(WHITE) & pieces(BLACK)) || (pieces(WHITE) | pieces(BLACK)) != pieces()) return false;

    Score sum = SCORE_ZERO;
    int counts[PIECE_NB] = {};
    for (Square s = SQ_A1; s <= SQ_H8; ++s) {
        const Piece pc = board[s];
        if (pc == NO_PIECE) {
            if (pieces() & s) return false;
            continue;
        }
        if (!(pieces(color_of(pc), type_of(pc)) & s)) return false;
        ++counts[pc];
        // pieceCount also keeps a total per colour in the ALL_PIECES slot, so that one is compared
        // too.
        ++counts[make_piece(color_of(pc), ALL_PIECES)];
        sum += PSQT::psq[pc][s];
    }
    for (int pc = 0; pc < PIECE_NB; ++pc)
        if (counts[pc] != pieceCount[pc]) return false;

    for (PieceType p1 = PAWN; p1 <= KING; ++p1)
        for (PieceType p2 = PAWN; p2 <= KING; ++p2)
            if (p1 != p2 && (pieces(p1) & pieces(p2))) return false;

    return sum == psq && !(attackers_to(square<KING>(~sideToMove)) & pieces(sideToMove));
}

// Recomputes the state in a copy and compares it with the incremental one. It is costly and is
// called here from asserts alone, so it vanishes when NDEBUG is defined.
bool Position::is_consistent() const {
    if (!pos_is_ok()) return false;
    StateInfo fresh = *st;
    set_state(&fresh);
    return fresh.key == st->key && fresh.pawnKey == st->pawnKey && fresh.materialKey == st->materialKey &&
           fresh.nonPawnMaterial[WHITE] == st->nonPawnMaterial[WHITE] &&
           fresh.nonPawnMaterial[BLACK] == st->nonPawnMaterial[BLACK] && fresh.checkersBB == st->checkersBB;
}

std::ostream& operator<<(std::ostream& os, const Position& pos) {
    os << "\n +---+---+---+---+---+---+---+---+\n";

    for (Rank r = RANK_8; r >= RANK_1; --r) {
        for (File f = FILE_A; f <= FILE_H; ++f) os << " | " << PieceToChar[pos.piece_on(make_square(f, r))];

        os << " | " << (1 + r) << "\n +---+---+---+---+---+---+---+---+\n";
    }

    // The key is padded to 16 hexadecimal digits; number base, case and fill are then set back so
    // that later output to the stream is not affected.
    os << "   a   b   c   d   e   f   g   h\n"
       << "\nFen: " << pos.fen() << "\nKey: " << std::hex << std::uppercase << std::setfill('0')
       << std::setw(16) << pos.key() << std::setfill(' ') << std::dec << std::nouppercase << "\nCheckers: ";

    for (Bitboard b = pos.checkers(); b;) os << square_text(pop_lsb(b)) << " ";

    return os;
}

// ---- FEN validation ----

namespace {

// Keeps empty parts: a//b gives three, the middle one empty, and an empty string gives one.
// is_valid_fen() relies on this to notice doubled blanks.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = s.find(sep, start);
        parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Returns false so that a caller can record the reason and leave in one statement; reason may be
// null.
bool reject(std::string* reason, const std::string& text) {
    if (reason) *reason = text;
    return false;
}

} // namespace

// Strict counterpart to the lenient set(). The text is checked field by field and the first
// failure is reported. Just when all fields pass is a real position built, so its king lookups
// find exactly one king per side.
bool Position::is_valid_fen(const std::string& fenText, bool isChess960, std::string* reason) {
    constexpr std::size_t MaxFenLength = 256;
    if (fenText.size() > MaxFenLength) return reject(reason, "FEN too long");

    std::string fenStr = fenText;
    while (!fenStr.empty() && fenStr.back() == ' ') fenStr.pop_back();
    if (fenStr.empty()) return reject(reason, "empty FEN");

    const std::vector<std::string> fields = split(fenStr, ' ');
    // The two counters may be left out, as set() then falls back to 0.
    if (fields.size() < 4) return reject(reason, "missing FEN fields");
    if (fields.size() > 6) return reject(reason, "too many FEN fields");
    for (const std::string& field : fields)
        if (field.empty()) return reject(reason, "FEN fields must be separated by single blanks");

    // Board
    const std::vector<std::string> ranks = split(fields[0], '/');
    if (ranks.size() != 8) return reject(reason, "board must have 8 ranks");

    Piece board[SQUARE_NB] = {};
    int count[PIECE_NB] = {};
    for (int i = 0; i < 8; ++i) {
        const Rank r = Rank(RANK_8 - i);
        int f = 0;
        for (const char c : ranks[i]) {
            if (c >= '1' && c <= '8') {
                f += c - '0';
                if (f > 8)
                    return reject(reason, "rank " + std::to_string(r + 1) + " has more than 8 squares");
                continue;
            }
            const std::size_t p = PieceChars.find(c);
            if (p == std::string_view::npos || c == ' ')
                return reject(reason, std::string("unknown piece letter '") + c + "'");
            // Must precede the write to board, which needs a file from 0 to 7.
            if (f >= 8) return reject(reason, "rank " + std::to_string(r + 1) + " has more than 8 squares");
            const Piece pc = Piece(p);
            if (type_of(pc) == PAWN && (r == RANK_1 || r == RANK_8))
                return reject(reason, "pawn on the first or last rank");
            board[make_square(File(f), r)] = pc;
            ++count[pc];
            ++f;
        }
        if (f != 8) return reject(reason, "rank " + std::to_string(r + 1) + " has fewer than 8 squares");
    }

    for (Color c : {WHITE, BLACK}) {
        const std::string side = c == WHITE ? "white" : "black";
        if (count[make_piece(c, KING)] != 1) return reject(reason, side + " must have exactly one king");
        int total = 0;
        for (PieceType pt = PAWN; pt <= KING; ++pt) total += count[make_piece(c, pt)];
        if (total > 16) return reject(reason, side + " has more than 16 pieces");
        const int pawns = count[make_piece(c, PAWN)];
        if (pawns > 8) return reject(reason, side + " has more than 8 pawns");
        // Pieces beyond the starting set must have been pawns. Three knights and two queens mean
        // two promotions, which leaves room for at most 6 pawns.
        const int promoted =
            std::max(count[make_piece(c, KNIGHT)] - 2, 0) + std::max(count[make_piece(c, BISHOP)] - 2, 0) +
            std::max(count[make_piece(c, ROOK)] - 2, 0) + std::max(count[make_piece(c, QUEEN)] - 1, 0);
        if (promoted > 8 - pawns)
            return reject(reason, side + " has more promoted pieces than missing pawns");
    }

    // Side to move
    if (fields[1] != "w" && fields[1] != "b") return reject(reason, "side to move must be 'w' or 'b'");
    const Color us = fields[1] == "w" ? WHITE : BLACK;

    // Castling
    if (fields[2] != "-") {
        int seen = NO_CASTLING;
        if (fields[2].size() > 4) return reject(reason, "too many castling letters");
        for (const char token : fields[2]) {
            const unsigned char uc = static_cast<unsigned char>(token);
            const char upper = char(std::toupper(uc));
            if (!(upper == 'K' || upper == 'Q' || (upper >= 'A' && upper <= 'H')))
                return reject(reason, std::string("bad castling letter '") + token + "'");
            const Color c = std::islower(uc) ? BLACK : WHITE;
            Square ksq = SQ_NONE;
            for (Square s = SQ_A1; s <= SQ_H8; ++s)
                if (board[s] == make_piece(c, KING)) ksq = s;
            const Square rsq = castling_rook_for(board, c, upper);
            if (relative_rank(c, ksq) != RANK_1 || rsq == SQ_NONE)
                return reject(reason,
                              std::string("castling letter '") + token + "' has no king and rook to match");
            // castling_rook_for() returns the outermost rook wherever the king is, so the side is
            // verified here.
            if ((upper == 'K' && rsq < ksq) || (upper == 'Q' && rsq > ksq))
                return reject(reason, std::string("castling letter '") + token +
                                          "' has no rook on that side of the king");
            // Standard chess skips the rook-shield test in legal(), which is only sound from the usual
            // squares.
            if (!isChess960 && (file_of(ksq) != FILE_E || (file_of(rsq) != FILE_A && file_of(rsq) != FILE_H)))
                return reject(reason, "castling needs king and rook on their original squares (or Chess960)");
            // Derived as in set_castling_right(), so two letters for one right, such as K and H
            // with a rook on h1, are caught as a duplicate.
            const int cr = c & (ksq < rsq ? KING_SIDE : QUEEN_SIDE);
            if (seen & cr) return reject(reason, "castling right given twice");
            seen |= cr;
        }
    }

    // En passant
    if (fields[3] != "-") {
        const std::string& ep = fields[3];
        // Just the form and rank are checked. A square where no capture is possible is accepted
        // here and dropped by set().
        if (ep.size() != 2 || ep[0] < 'a' || ep[0] > 'h' || ep[1] != (us == WHITE ? '6' : '3'))
            return reject(reason, "bad en passant square");
    }

    // Counters
    if (fields.size() > 4 && (!all_digits(fields[4]) || fields[4].size() > 3))
        return reject(reason, "bad halfmove clock");
    if (fields.size() > 5 && (!all_digits(fields[5]) || fields[5].size() > 5))
        return reject(reason, "bad fullmove number");

    // The side that has just moved cannot be in check.
    StateInfo si;
    Position pos;
    pos.set(fenStr, isChess960, &si, nullptr);
    if (pos.attackers_to(pos.square<KING>(~us)) & pos.pieces(us))
        return reject(reason, "the side not to move is in check");

    return true;
}

std::string square_text(Square s) { return std::string{char('a' + file_of(s)), char('1' + rank_of(s))}; }

// Outside Chess960 castling is written with the king's target, so the internal e1h1 becomes e1g1;
// in Chess960 the rook's square stays.
std::string move_text(Move m, bool chess960) {
    if (m == MOVE_NONE) return "(none)";
    if (m == MOVE_NULL) return "0000";

    const Square from = from_sq(m);
    Square to = to_sq(m);

    if (type_of(m) == CASTLING && !chess960) to = make_square(to > from ? FILE_G : FILE_C, rank_of(from));

    std::string text = square_text(from) + square_text(to);
    // Indexed by piece type, which starts at 1 for the pawn; the leading blank fills index 0.
    if (type_of(m) == PROMOTION) text += " pnbrqk"[promotion_type(m)];
    return text;
}

} // namespace Velkor
