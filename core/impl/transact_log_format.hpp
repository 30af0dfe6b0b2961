#ifndef OMBIX_IMPL_TRANSACT_LOG_FORMAT_HPP
#define OMBIX_IMPL_TRANSACT_LOG_FORMAT_HPP

// The transaction log: a plain concatenation of instructions (one code byte,
// then the operands; no header, length, padding or checksum). Integers use a
// variable-length form: 7 bits per continuation byte (bit 0x80 set), then a
// last byte holding 6 bits and, in bit 0x40, the mark of a negative value
// stored as its complement. Strings and binary values are a length and the
// bytes; floats and doubles their little-endian IEEE bytes.
//
// Writers: `TransactLogEncoder` appends instructions to a `TransactLogStream`;
// `TransactLogConvenientEncoder` (the first half of every `Replication`) turns
// accessor-level changes into instructions and keeps the log free of repeated
// select instructions. Readers: `TransactLogParser` decodes a log from a
// `NoCopyInputStream` into a handler, checking everything it reads.

#include <cstddef>

namespace ombix {
namespace _impl {

static_assert(sizeof(size_t) == 8, "log operands and paths are 64-bit");

/// Instruction codes. 0, 4, 27 and 41..255 are never written and never read.
enum Instruction : unsigned char {
    instr_InsertGroupTable = 1,
    instr_EraseGroupTable = 2,
    instr_RenameGroupTable = 3,
    instr_SelectTable = 5,
    instr_Set = 6,
    instr_SetUnique = 7,
    instr_SetDefault = 8,
    instr_AddInt = 9,
    instr_NullifyLink = 10,
    instr_InsertSubstring = 11,
    instr_EraseSubstring = 12,
    instr_InsertEmptyRows = 13,
    instr_EraseRows = 14,
    instr_SwapRows = 15,
    instr_MoveRow = 16,
    instr_MergeRows = 17,
    instr_ClearTable = 18,
    instr_OptimizeTable = 19,
    instr_SelectDescriptor = 20,
    instr_InsertColumn = 21,
    instr_InsertLinkColumn = 22,
    instr_InsertNullableColumn = 23,
    instr_EraseColumn = 24,
    instr_EraseLinkColumn = 25,
    instr_RenameColumn = 26,
    instr_AddSearchIndex = 28,
    instr_RemoveSearchIndex = 29,
    instr_SetLinkType = 30,
    instr_SelectLinkList = 31,
    instr_LinkListSet = 32,
    instr_LinkListInsert = 33,
    instr_LinkListMove = 34,
    instr_LinkListSwap = 35,
    instr_LinkListErase = 36,
    instr_LinkListNullify = 37,
    instr_LinkListClear = 38,
    instr_LinkListSetAll = 39,
    instr_AddRowWithKey = 40,
};
using TransactLogInstruction = Instruction;

/// The type byte of a set instruction that makes the cell null.
constexpr int set_type_null = -1;

} // namespace _impl
} // namespace ombix

#endif
