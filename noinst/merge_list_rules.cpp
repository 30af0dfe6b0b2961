// The pair rules for list instructions: how two concurrent edits of one list
// shift each other's indexes and sizes, which of them survives, and how an
// element linking to an object erased on the other side is removed on both.

#include "sync/merge.hpp"

#include <string>
#include <utility>

namespace ombix {
namespace sync {

namespace {

using Type = Instruction::Type;
using I = Instruction;

[[noreturn]] void failed(const char* condition)
{
    throw TransformError(std::string("Assertion failed: ") + condition);
}

bool same_container(const MergeSide& a, const MergeSide& b)
{
    const Selection& sa = a.selection;
    const Selection& sb = b.selection;
    if (sa.table == InternString::npos || sb.table == InternString::npos || sa.field == InternString::npos ||
        sb.field == InternString::npos || sa.object != sb.object)
        return false;
    return a.same_table_and_field_names(b);
}

uint32_t* prior_size_of(Instruction& instr) noexcept
{
    switch (instr.type) {
        case Type::ArraySet:
            return &instr.get_as<I::ArraySet>().prior_size;
        case Type::ArrayInsert:
            return &instr.get_as<I::ArrayInsert>().prior_size;
        case Type::ArrayErase:
            return &instr.get_as<I::ArrayErase>().prior_size;
        default:
            return nullptr;
    }
}

void check_prior_sizes(MergeSide& x, MergeSide& y)
{
    if (*prior_size_of(x.get()) != *prior_size_of(y.get()))
        failed("left().prior_size == right().prior_size");
}

uint32_t inc(uint32_t v)
{
    return checked_add(v, 1);
}
uint32_t dec(uint32_t v)
{
    return checked_sub(v, 1);
}

void set_set(MergeSide& x, MergeSide& y)
{
    check_prior_sizes(x, y);
    if (x.get().get_as<I::ArraySet>().ndx == y.get().get_as<I::ArraySet>().ndx)
        (x.is_older_than(y) ? x : y).discard();
}

void set_insert(MergeSide& set_side, MergeSide& insert_side)
{
    check_prior_sizes(set_side, insert_side);
    auto& set = set_side.get().get_as<I::ArraySet>();
    const uint32_t i = insert_side.get().get_as<I::ArrayInsert>().ndx;
    set.prior_size = inc(set.prior_size);
    if (set.ndx >= i)
        set.ndx = inc(set.ndx);
}

void set_move(MergeSide& set_side, MergeSide& move_side)
{
    auto& s = set_side.get().get_as<I::ArraySet>().ndx;
    const auto& move = move_side.get().get_as<I::ArrayMove>();
    if (s == move.ndx_1) {
        s = move.ndx_2;
        return;
    }
    if (move.ndx_1 < s)
        --s;
    if (s >= move.ndx_2)
        s = inc(s);
}

void set_swap(MergeSide& set_side, MergeSide& swap_side)
{
    auto& s = set_side.get().get_as<I::ArraySet>().ndx;
    const auto& swap = swap_side.get().get_as<I::ArraySwap>();
    if (s == swap.ndx_1)
        s = swap.ndx_2;
    else if (s == swap.ndx_2)
        s = swap.ndx_1;
}

void set_erase(MergeSide& set_side, MergeSide& erase_side)
{
    check_prior_sizes(set_side, erase_side);
    auto& set = set_side.get().get_as<I::ArraySet>();
    const uint32_t e = erase_side.get().get_as<I::ArrayErase>().ndx;
    set.prior_size = dec(set.prior_size);
    if (set.ndx == e)
        set_side.discard();
    else if (e < set.ndx)
        --set.ndx;
}

void insert_insert(MergeSide& x, MergeSide& y)
{
    check_prior_sizes(x, y);
    auto& a = x.get().get_as<I::ArrayInsert>();
    auto& b = y.get().get_as<I::ArrayInsert>();
    a.prior_size = inc(a.prior_size);
    b.prior_size = inc(b.prior_size);
    // At one index the older insert's element comes first.
    if (a.ndx > b.ndx || (a.ndx == b.ndx && y.is_older_than(x)))
        a.ndx = inc(a.ndx);
    else
        b.ndx = inc(b.ndx);
}

void insert_move(MergeSide& insert_side, MergeSide& move_side)
{
    auto& i = insert_side.get().get_as<I::ArrayInsert>().ndx;
    auto& move = move_side.get().get_as<I::ArrayMove>();
    if (move.ndx_1 < i)
        --i;
    else
        move.ndx_1 = inc(move.ndx_1);
    if (i < move.ndx_2)
        move.ndx_2 = inc(move.ndx_2);
    else if (i > move.ndx_2)
        i = inc(i);
    else if (move_side.is_older_than(insert_side))
        move.ndx_2 = inc(move.ndx_2);
    else
        i = inc(i);
}

void insert_swap(MergeSide& insert_side, MergeSide& swap_side)
{
    auto& swap = swap_side.get().get_as<I::ArraySwap>();
    if (!(swap.ndx_1 < swap.ndx_2))
        failed("left().ndx_1 < left().ndx_2");
    const uint32_t i = insert_side.get().get_as<I::ArrayInsert>().ndx;
    if (swap.ndx_2 >= i) {
        swap.ndx_2 = inc(swap.ndx_2);
        if (swap.ndx_1 >= i)
            swap.ndx_1 = inc(swap.ndx_1);
    }
}

void insert_erase(MergeSide& insert_side, MergeSide& erase_side)
{
    check_prior_sizes(insert_side, erase_side);
    auto& insert = insert_side.get().get_as<I::ArrayInsert>();
    auto& erase = erase_side.get().get_as<I::ArrayErase>();
    erase.prior_size = inc(erase.prior_size);
    insert.prior_size = dec(insert.prior_size);
    if (erase.ndx < insert.ndx)
        --insert.ndx;
    else
        erase.ndx = inc(erase.ndx);
}

// Two moves of different elements, as an erasure and an insertion each: the
// indexes of `first` (f1 to t1) and `second` (f2 to t2) are rewritten so that
// each applies after the other. At one destination the older side's element
// comes first.
void cross_moves(uint32_t& f1, uint32_t& t1, uint32_t& f2, uint32_t& t2, bool first_older)
{
    if (f1 < f2)
        --f2;
    else
        --f1;
    if (f2 < t1)
        --t1;
    else
        f2 = inc(f2);
    if (f1 < t2)
        --t2;
    else
        f1 = inc(f1);
    if (t1 < t2)
        t2 = inc(t2);
    else if (t1 > t2)
        t1 = inc(t1);
    else if (first_older)
        t2 = inc(t2);
    else
        t1 = inc(t1);
}

// Discards each side whose move is left without effect; the received one goes
// last, as discarding it ends its walk.
void discard_empty_moves(MergeSide& x, bool x_empty, MergeSide& y, bool y_empty)
{
    if (x_empty && y_empty)
        discard_both(x, y);
    else if (x_empty)
        x.discard();
    else if (y_empty)
        y.discard();
}

void move_move(MergeSide& major, MergeSide& minor)
{
    auto& m1 = major.get().get_as<I::ArrayMove>();
    auto& m2 = minor.get().get_as<I::ArrayMove>();
    if (m1.ndx_1 == m2.ndx_1) {
        // Both moved the same element: the newer move starts where the older left it.
        MergeSide& older = major.is_older_than(minor) ? major : minor;
        MergeSide& newer = older.other();
        auto& newer_move = newer.get().get_as<I::ArrayMove>();
        newer_move.ndx_1 = older.get().get_as<I::ArrayMove>().ndx_2;
        const bool newer_is_noop = newer_move.ndx_1 == newer_move.ndx_2;
        if (newer_is_noop)
            discard_both(major, minor);
        else
            older.discard();
        return;
    }
    cross_moves(m1.ndx_1, m1.ndx_2, m2.ndx_1, m2.ndx_2, major.is_older_than(minor));
    discard_empty_moves(major, m1.ndx_1 == m1.ndx_2, minor, m2.ndx_1 == m2.ndx_2);
}

void move_swap(MergeSide& move_side, MergeSide& swap_side)
{
    const auto& move = move_side.get().get_as<I::ArrayMove>();
    auto& swap = swap_side.get().get_as<I::ArraySwap>();
    if (move.ndx_1 == move.ndx_2)
        failed("right().ndx_1 != right().ndx_2");
    if (!(swap.ndx_1 < swap.ndx_2))
        failed("left().ndx_1 < left().ndx_2");
    const uint32_t f = move.ndx_1;
    const uint32_t t = move.ndx_2;
    uint32_t& a = swap.ndx_1;
    uint32_t& b = swap.ndx_2;
    if (f != a && f != b) {
        if (f < b) {
            if (f < a)
                --a;
            --b;
        }
        if (b >= t) {
            if (a >= t)
                a = inc(a);
            b = inc(b);
        }
        return;
    }
    // The moved element X is a swapped one; Y is the other. X goes where the
    // move puts it, and Y where X was, whichever side is older: each side's
    // instruction becomes one move (or nothing), so nothing is inserted and
    // the rule holds inside sequences of edits. The swap is read as X moved
    // to Y's index, then Y moved to X's; the first of these yields to the move,
    // which then carries X on from Y's index; the second crosses it as any two
    // moves of different elements do.
    const uint32_t o = f == a ? b : a;
    uint32_t x_from = o;
    uint32_t x_to = t;
    uint32_t y_from = f < o ? o - 1 : o + 1;
    uint32_t y_to = f;
    if (x_from != x_to && y_from != y_to)
        cross_moves(y_from, y_to, x_from, x_to, swap_side.is_older_than(move_side));
    const bool swap_empty = y_from == y_to;
    const bool move_empty = x_from == x_to;
    if (!swap_empty)
        swap_side.get() = Instruction(I::ArrayMove{y_from, y_to});
    if (!move_empty) {
        auto& m = move_side.get().get_as<I::ArrayMove>();
        m.ndx_1 = x_from;
        m.ndx_2 = x_to;
    }
    discard_empty_moves(swap_side, swap_empty, move_side, move_empty);
}

void move_erase(MergeSide& move_side, MergeSide& erase_side)
{
    auto& move = move_side.get().get_as<I::ArrayMove>();
    auto& e = erase_side.get().get_as<I::ArrayErase>().ndx;
    if (e == move.ndx_1) {
        e = move.ndx_2;
        move_side.discard();
        return;
    }
    if (move.ndx_1 < e)
        --e;
    else
        --move.ndx_1;
    if (e < move.ndx_2)
        --move.ndx_2;
    else
        e = inc(e);
    if (move.ndx_1 == move.ndx_2)
        move_side.discard();
}

void swap_swap(MergeSide& x, MergeSide& y)
{
    // The older swap is rewritten through the newer one.
    MergeSide& older = x.is_older_than(y) ? x : y;
    const auto newer = older.other().get().get_as<I::ArraySwap>();
    auto& swap = older.get().get_as<I::ArraySwap>();
    auto through = [&](uint32_t v) { return v == newer.ndx_1 ? newer.ndx_2 : v == newer.ndx_2 ? newer.ndx_1 : v; };
    swap.ndx_1 = through(swap.ndx_1);
    swap.ndx_2 = through(swap.ndx_2);
    if (swap.ndx_2 < swap.ndx_1)
        std::swap(swap.ndx_1, swap.ndx_2);
    else if (swap.ndx_1 == swap.ndx_2)
        older.discard();
}

void swap_erase(MergeSide& swap_side, MergeSide& erase_side)
{
    auto& swap = swap_side.get().get_as<I::ArraySwap>();
    auto& e = erase_side.get().get_as<I::ArrayErase>().ndx;
    const uint32_t a = swap.ndx_1;
    const uint32_t b = swap.ndx_2;
    if (!(a < b))
        failed("right().ndx_1 < right().ndx_2");
    if (e < a) {
        --swap.ndx_1;
        --swap.ndx_2;
        return;
    }
    if (e > b)
        return;
    if (e != a && e != b) {
        --swap.ndx_2;
        return;
    }
    // The other swapped element goes where the erased one was.
    I::ArrayMove move;
    if (e == a) {
        e = b;
        move = I::ArrayMove{b - 1, a};
    }
    else {
        e = a;
        move = I::ArrayMove{a, b - 1};
    }
    if (b == a + 1)
        swap_side.discard();
    else
        swap_side.get() = Instruction(move);
}

void erase_erase(MergeSide& x, MergeSide& y)
{
    check_prior_sizes(x, y);
    auto& a = x.get().get_as<I::ArrayErase>();
    auto& b = y.get().get_as<I::ArrayErase>();
    if (a.ndx == b.ndx) {
        discard_both(x, y);
        return;
    }
    a.prior_size = dec(a.prior_size);
    b.prior_size = dec(b.prior_size);
    if (a.ndx > b.ndx)
        --a.ndx;
    else
        --b.ndx;
}

// An element linking to the object `erase` erases: the erasing changeset
// first removes the element, and the list side's instruction goes.
void nullify_link(MergeSide& list, MergeSide& erase)
{
    Instruction& instr = list.get();
    const bool is_set = instr.type == Type::ArraySet;
    const Payload& payload = is_set ? instr.get_as<I::ArraySet>().payload : instr.get_as<I::ArrayInsert>().payload;
    if (payload.type != Payload::Type::Link || list.selection.link_target_table == InternString::npos ||
        erase.selection.table == InternString::npos)
        return;
    if (payload.link_value.target != erase.get().get_as<I::EraseObject>().object ||
        list.name(list.selection.link_target_table) != erase.table_name())
        return;
    const uint32_t ndx = is_set ? instr.get_as<I::ArraySet>().ndx : instr.get_as<I::ArrayInsert>().ndx;
    uint32_t prior_size;
    if (is_set) {
        prior_size = instr.get_as<I::ArraySet>().prior_size;
        if (prior_size == 0)
            failed("nullify_instr.prior_size != 0");
    }
    else {
        prior_size = inc(instr.get_as<I::ArrayInsert>().prior_size);
    }

    const std::string list_table(list.table_name());
    const std::string field(list.field_name());
    const ObjectID object = list.selection.object;
    const InternString erased_table = erase.selection.table;
    const Instruction instrs[] = {
        I::SelectTable{erase.intern(list_table)},
        I::SelectField{object, erase.intern(field), erased_table},
        I::ArrayErase{ndx, prior_size, true},
        I::SelectTable{erased_table},
    };
    auto rewrite_list_side = [&] {
        if (is_set)
            list.get() = Instruction(I::ArrayErase{ndx, prior_size, true});
        else
            list.discard();
    };
    // The received side's insertions are walked against the local side at
    // once, so the local instruction changes first.
    if (erase.is_major) {
        rewrite_list_side();
        erase.insert_before(instrs, 4);
    }
    else {
        erase.insert_before(instrs, 4);
        rewrite_list_side();
    }
}

} // namespace

void merge_list_instructions(MergeSide& major, MergeSide& minor)
{
    if (!same_container(major, minor))
        return;
    MergeSide* x = &major;
    MergeSide* y = &minor;
    if (y->get().type < x->get().type)
        std::swap(x, y);
    const Type tx = x->get().type;
    const Type ty = y->get().type;
    if (ty == Type::ArrayClear) {
        if (tx != Type::ArrayClear)
            x->discard();
        return;
    }
    switch (tx) {
        case Type::ArraySet:
            switch (ty) {
                case Type::ArraySet:
                    return set_set(*x, *y);
                case Type::ArrayInsert:
                    return set_insert(*x, *y);
                case Type::ArrayMove:
                    return set_move(*x, *y);
                case Type::ArraySwap:
                    return set_swap(*x, *y);
                case Type::ArrayErase:
                    return set_erase(*x, *y);
                default:
                    return;
            }
        case Type::ArrayInsert:
            switch (ty) {
                case Type::ArrayInsert:
                    return insert_insert(*x, *y);
                case Type::ArrayMove:
                    return insert_move(*x, *y);
                case Type::ArraySwap:
                    return insert_swap(*x, *y);
                case Type::ArrayErase:
                    return insert_erase(*x, *y);
                default:
                    return;
            }
        case Type::ArrayMove:
            switch (ty) {
                case Type::ArrayMove:
                    return move_move(major, minor);
                case Type::ArraySwap:
                    return move_swap(*x, *y);
                case Type::ArrayErase:
                    return move_erase(*x, *y);
                default:
                    return;
            }
        case Type::ArraySwap:
            if (ty == Type::ArraySwap)
                return swap_swap(*x, *y);
            return swap_erase(*x, *y);
        case Type::ArrayErase:
            return erase_erase(*x, *y);
        default:
            return;
    }
}

bool merge_list_with_other(MergeSide& list, MergeSide& other)
{
    switch (other.get().type) {
        case Type::ClearTable: {
            const StringData cleared = other.selection.table == InternString::npos ? StringData() : other.table_name();
            if (cleared.is_null())
                return false;
            const bool in_cleared = list.selection.table != InternString::npos && list.table_name() == cleared;
            const bool to_cleared = list.selection.link_target_table != InternString::npos &&
                                    list.name(list.selection.link_target_table) == cleared;
            if (in_cleared || to_cleared) {
                list.discard();
                return true;
            }
            return false;
        }
        case Type::EraseObject: {
            const Type type = list.get().type;
            if (type == Type::ArraySet || type == Type::ArrayInsert)
                nullify_link(list, other);
            return true;
        }
        default:
            return false;
    }
}

} // namespace sync
} // namespace ombix
