// Compilation units: instruction storage, constants, globals, line table and
// the bytecode listing.
#include "KyrOmpCompilationUnit.h"

#include "KyrOmpNode.h"
#include "KyrVltAssert.h"
#include "KyrVltTextStream.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

// Holds the code of one compilation in blocks of four opcodes and four operands, with its
// constants, its globals and a table from positions to source lines. The two addOp overloads
// append at m_pc, making room with Reserve and noting line changes with LineStep; patchOp and
// ungetOp then alter what was emitted. finish_link sets m_lock and trims the arrays, after which
// addOp refuses further code. disasm reads the same arrays back as text. Constants are numbered
// from 0 by the methods, while the array behind them counts from 1.
static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpCompilationUnit";

namespace {

constexpr unsigned int kFirstCapacity = 2048;
constexpr unsigned int kFirstLineCapacity = 256;

// The index is the opcode itself, so each name must stay at its place. Entries after
// GetAttrReference are null pointers because the initializer ends there, which is why Name turns
// null into an empty string.
const char* const kOpNames[256] = {
    "OP", "Pushi", "LdInstance", "LdInstanceUUID", "AddSp", "Call", "CallFrame", "LdM", "StM", "LdByTag",
    "StByTag", "LdL", "StL", "Nop", "Pushd", "NewListAppend", "Append", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "If", "Elif", "While", "Catch", "Break", "Continue", "Jend", "LAnd", "LOr", "Try",
    "Resume", "Deferred", "CallRel", "AddDef",
    // 46 to 127 have no name.
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "", "", "", "",
    // 128: constants.
    "AddFacet", "AddFacett", "AddDefAttr", "AddDefLocal", "Pushc", "Import", "LdUnscopedInstance",
    "LdGlobalOrIdentifier", "PushScope", "PushDocumentScope", "LdByUrn", "AddDefEpilog", "SetValueFacet",
    "GetValueFacet", "GetAttrReference"};

// Indexed by the operand of an RTE_OP instruction, not by an opcode. The names have to keep the
// order of the operation numbers, with End at 0.
const char* const kSystemNames[kKyrOmpSystemOpCount] = {"End",
                                                        "Throw",
                                                        "Throw2",
                                                        "This",
                                                        "Pusht",
                                                        "Pushf",
                                                        "Pushn",
                                                        "Dup",
                                                        "Else",
                                                        "SolveIdentifier",
                                                        "GetItem",
                                                        "SetItem",
                                                        "Neg",
                                                        "BNot",
                                                        "LNot",
                                                        "Mul",
                                                        "Add",
                                                        "Sub",
                                                        "Div",
                                                        "Mod",
                                                        "BAnd",
                                                        "BOr",
                                                        "BXor",
                                                        "Ne",
                                                        "Eq",
                                                        "Ge",
                                                        "Gt",
                                                        "Le",
                                                        "Lt",
                                                        "Cmp",
                                                        "EndCatch",
                                                        "Ret",
                                                        "New",
                                                        "Newv",
                                                        "NewFacetBag",
                                                        "NewList",
                                                        "NewBinary",
                                                        "NewClass",
                                                        "NewWith",
                                                        "Father",
                                                        "CreateInContext",
                                                        "PopFrame",
                                                        "PushFrame",
                                                        "InitClass",
                                                        "Coerce"};

// Expects the opcode with its flag bits already masked off; with a flag left in, no case would
// match and the name would be empty.
const char* AttributeName(unsigned int base) noexcept
{
    switch (base) {
    case RTE_GetAttr:
        return "GetAttr";
    case RTE_SetAttr:
        return "SetAttr";
    case RTE_AppendAttr:
        return "AppendAttr";
    case RTE_GetAttrFacet:
        return "GetAttrFacet";
    case RTE_SetAttrFacet:
        return "SetAttrFacet";
    default:
        return "";
    }
}

void WritePosition(KyrVltTextStream& out, unsigned int p)
{
    char text[24];
    // Left-aligned in eight columns, so position 12 is followed by six spaces. A longer number
    // widens the column and is not cut.
    std::snprintf(text, sizeof text, "%-8d", static_cast<int>(p));
    out << text;
}

} // namespace

const char* KyrOmpOpCodes::Name(unsigned int op) noexcept
{
    // Attribute opcodes carry their flags in the same number, so an indexed GetAttr is named plain
    // GetAttr here, and the caller has to mark the flag itself.
    if (op >= kKyrOmpFirstAttribute) return AttributeName(op & ~kKyrOmpAttributeFlags & 0xFFu);
    if (op < 256) {
        const char* name = kOpNames[op];
        return name != nullptr ? name : "";
    }
    return "";
}

const char* KyrOmpOpCodes::SystemName(uint32_t operation) noexcept
{
    // Out of range gives null, not an empty string; disasm relies on that to print the operation
    // as invalid.
    return operation < kKyrOmpSystemOpCount ? kSystemNames[operation] : nullptr;
}

KyrOmpCompilationUnit::KyrOmpCompilationUnit(const KyrOmpCompilationUnit& other) noexcept
{
    CopyFrom(other);
}

KyrOmpCompilationUnit& KyrOmpCompilationUnit::operator=(const KyrOmpCompilationUnit& other) noexcept
{
    // Without this test a self-assignment would free the arrays that CopyFrom is about to read.
    if (this != &other) {
        FreeArrays();
        CopyFrom(other);
    }
    return *this;
}

KyrOmpCompilationUnit::~KyrOmpCompilationUnit()
{
    GarbageCollect();
}

// Overwrites the array pointers without freeing them, so operator= calls FreeArrays first. Counts
// and capacities are zeroed before anything is allocated and set only after the matching copy, so
// a failed malloc never leaves a count without storage. m_lock is taken over too: a copy of a
// linked unit also refuses new code.
void KyrOmpCompilationUnit::CopyFrom(const KyrOmpCompilationUnit& other) noexcept
{
    m_constants = other.m_constants;
    m_globals = other.m_globals;
    m_pc = m_capacity = m_lineCount = m_lineCapacity = 0;
    m_globalCount = other.m_globalCount;
    m_lock = other.m_lock;
    if (other.m_bytecode != nullptr && other.m_capacity > 0) {
        const size_t blocks = other.m_capacity / 4 + 1;
        m_bytecode = static_cast<Block*>(std::malloc(blocks * sizeof(Block)));
        if (!VLTASSERT_T(m_bytecode != nullptr, "bytecode")) return;
        std::memcpy(m_bytecode, other.m_bytecode, blocks * sizeof(Block));
        m_pc = other.m_pc;
        m_capacity = other.m_capacity;
    }
    if (other.m_lines != nullptr && other.m_lineCapacity > 0) {
        m_lines = static_cast<LineEntry*>(std::malloc(other.m_lineCapacity * sizeof(LineEntry)));
        if (!VLTASSERT_T(m_lines != nullptr, "lineinfo")) return;
        std::memcpy(m_lines, other.m_lines, other.m_lineCount * sizeof(LineEntry));
        m_lineCount = other.m_lineCount;
        m_lineCapacity = other.m_lineCapacity;
    }
}

void KyrOmpCompilationUnit::FreeArrays() noexcept
{
    std::free(m_bytecode);
    std::free(m_lines);
    m_bytecode = nullptr;
    m_lines = nullptr;
    // With the capacities at zero, Reserve and LineStep start again from their first sizes.
    m_pc = m_capacity = m_lineCount = m_lineCapacity = 0;
}

// Room for count more instructions. Checked before every write, so that a
// pair never steps over an odd capacity.
bool KyrOmpCompilationUnit::Reserve(unsigned int count) noexcept
{
    if (m_pc + count <= m_capacity) return true;
    unsigned int capacity = m_capacity;
    // Grows by a fifth with the fraction dropped: 0 becomes 2048, then 2457, then 2948, until the
    // requested count fits.
    while (m_pc + count > capacity)
        capacity = capacity == 0 ? kFirstCapacity : capacity * 12 / 10;
    const size_t oldBlocks = m_bytecode != nullptr ? m_capacity / 4 + 1 : 0;
    // The extra block covers the remainder of the division: a capacity of 2457 gives 615 blocks or
    // 2460 slots, where 614 blocks would end at 2456.
    const size_t blocks = capacity / 4 + 1;
    // Kept in a separate pointer because a failed realloc leaves the old array valid, and
    // m_bytecode must go on owning it.
    Block* grown = static_cast<Block*>(std::realloc(m_bytecode, blocks * sizeof(Block)));
    if (!VLTASSERT_T(grown != nullptr, "bytecode")) return false;
    // realloc does not initialize what it adds, so the new blocks are cleared here.
    std::memset(grown + oldBlocks, 0, (blocks - oldBlocks) * sizeof(Block));
    m_bytecode = grown;
    m_capacity = capacity;
    return true;
}

// Adds an entry only when the line differs from the last one, so a run of instructions from one
// line shares the entry of its first. Positions must not go backwards, since pc_to_lineno searches
// the table by halving.
void KyrOmpCompilationUnit::LineStep(unsigned int line, unsigned int pc) noexcept
{
    if (m_lineCount > 0 && m_lines[m_lineCount - 1].line == line) return;
    if (m_lineCount == m_lineCapacity) {
        unsigned int capacity = m_lineCapacity == 0 ? kFirstLineCapacity : m_capacity * 12 / 10;
        if (capacity <= m_lineCapacity) capacity = m_lineCapacity + kFirstLineCapacity;
        LineEntry* grown = static_cast<LineEntry*>(std::realloc(m_lines, capacity * sizeof(LineEntry)));
        if (!VLTASSERT_T(grown != nullptr, "lineinfo")) return;
        m_lines = grown;
        m_lineCapacity = capacity;
    }
    m_lines[m_lineCount].line = line;
    m_lines[m_lineCount].pc = pc;
    ++m_lineCount;
}

// Returns the position of the instruction, or m_pc with nothing written when the unit is locked or
// out of memory. An append directly after a pushed double takes over the Nop of that pair: with
// Pushd at 4 and Nop at 5, NewListAppend is written at 5, 5 is returned and m_pc stays 6. arg is
// dropped in that case.
unsigned int KyrOmpCompilationUnit::addOp(unsigned int op, int arg, unsigned int line) noexcept
{
    if (!VLTASSERT_T(m_lock == 0, "0 == m_lock")) return m_pc;
    // Only a pair whose Nop is still free fuses: [[1.5]] puts a second
    // NewListAppend right after a fused one, which is a plain instruction.
    if ((op == RTE_NewListAppend || op == RTE_Append) && m_pc >= 2 && fetch_op(m_pc - 2) == RTE_Pushd &&
        (fetch_op(m_pc - 1) == RTE_Nop || ((m_pc - 2) & 1) != 0)) {
        // A Pushd at an odd position breaks the pairing rule. The condition above lets that case
        // in, so the assertion below catches it.
        const unsigned int pairIndex = (m_pc - 2) & 3;
        const unsigned int nop = m_pc - 1;
        if (!VLTASSERT_T(
                pairIndex % 2 == 0 && fetch_op(nop) == RTE_Nop,
                "(potentialPushdRelativeOpIndex % 2 == 0) && "
                "(bytecode[potentialPushdBlockIndex].op[potentialPushdRelativeOpIndex + 1] == RTE_Nop)"))
            return m_pc;
        // The operand slot keeps the upper half of the double.
        m_bytecode[nop >> 2].op[nop & 3] = static_cast<uint8_t>(op);
        LineStep(line, nop);
        return nop;
    }
    if (!Reserve(1)) return m_pc;
    const unsigned int at = m_pc++;
    Write(at, op, arg);
    LineStep(line, at);
    return at;
}

// The opcode argument is ignored; this overload writes Pushd. The double needs two neighbouring
// operands of one block, so the pair starts at an even position. With m_pc at 7, a filler Nop goes
// to 7, Pushd to 8 and its Nop to 9, the value fills operands 0 and 1 of block 2, m_pc becomes 10,
// and 9, the second slot, is returned.
unsigned int KyrOmpCompilationUnit::addOp(unsigned int, double value, unsigned int line) noexcept
{
    if (!VLTASSERT_T(m_lock == 0, "0 == m_lock")) return m_pc;
    // Noted before the padding, so a filler Nop already belongs to the new line.
    LineStep(line, m_pc);
    // Three slots cover the worst case of one filler and the pair.
    if (!Reserve(3)) return m_pc;
    if (m_pc % 2 != 0) Write(m_pc++, RTE_Nop, 0);
    if (!VLTASSERT_T(m_pc % 2 == 0, "relativeOpIndex % 2 == 0")) return m_pc;
    const unsigned int at = m_pc;
    Write(at, RTE_Pushd, 0);
    Write(at + 1, RTE_Nop, 0);
    std::memcpy(&m_bytecode[at >> 2].arg[at & 3], &value, sizeof value);
    m_pc += 2;
    return at + 1;
}

// Does not look for an equal value, so adding one twice gives two indexes.
unsigned int KyrOmpCompilationUnit::addConstant(const KyrOmpAny& value) noexcept
{
    m_constants.Append(value);
    return static_cast<unsigned int>(m_constants.Size() - 1);
}

KyrOmpAny KyrOmpCompilationUnit::getConstant(int index) const noexcept
{
    // An index out of range gives an empty value, not an error.
    if (index < 0 || index >= m_constants.Size()) return KyrOmpAny();
    return m_constants[index + 1];
}

void KyrOmpCompilationUnit::initGlobals() noexcept
{
    if (m_globalCount == 0) return;
    m_globals.Resize(static_cast<int>(m_globalCount));
}

// Changes an instruction in place and leaves the line table alone. Unlike addOp it does not test
// m_lock, but it accepts only positions already emitted.
void KyrOmpCompilationUnit::patchOp(unsigned int pc, unsigned char op, int arg) noexcept
{
    if (!VLTASSERT_T(pc < m_pc, "pc < m_pc")) return;
    Write(pc, op, arg);
}

void KyrOmpCompilationUnit::ungetOp() noexcept
{
    if (m_pc == 0) return;
    --m_pc;
    // A line entry that began at the removed instruction goes as well, or the table would point
    // past the end of the code.
    if (m_lineCount > 0 && m_lines[m_lineCount - 1].pc >= m_pc) --m_lineCount;
}

unsigned int KyrOmpCompilationUnit::pc_to_lineno(unsigned int pc) const noexcept
{
    if (m_lineCount == 0) return 0;
    unsigned int lo = 0, hi = m_lineCount; // first entry after pc
    while (lo < hi) {
        const unsigned int mid = lo + (hi - lo) / 2;
        if (m_lines[mid].pc <= pc)
            lo = mid + 1;
        else
            hi = mid;
    }
    return m_lines[lo == 0 ? 0 : lo - 1].line;
}

void KyrOmpCompilationUnit::finish_link() noexcept
{
    if (!VLTASSERT_T(m_lock == 0, "0 == m_lock")) return;
    // Set before anything can fail, so an empty unit or one whose trim fails is closed to addOp as
    // well.
    m_lock = 1;
    if (m_pc == 0) return;
    const unsigned int blocks = m_pc / 4 + 1;
    Block* trimmed = static_cast<Block*>(std::realloc(m_bytecode, blocks * sizeof(Block)));
    if (!VLTASSERT_T(trimmed != nullptr, "bytecode")) return;
    m_bytecode = trimmed;
    m_capacity = blocks * 4;
    if (m_lineCount > 0) {
        LineEntry* lines = static_cast<LineEntry*>(std::realloc(m_lines, m_lineCount * sizeof(LineEntry)));
        if (!VLTASSERT_T(lines != nullptr, "lineinfo")) return;
        m_lines = lines;
        m_lineCapacity = m_lineCount;
    }
}

// Lists the positions from "from" up to, but not including, "to", cut off at m_pc. A start beyond
// the code, such as 0 in an empty unit, gives a single #NoCode line.
void KyrOmpCompilationUnit::disasm(KyrVltTextStream& out, unsigned int from, unsigned int to) const
{
    if (from >= m_pc) {
        char text[48];
        std::snprintf(text, sizeof text, "%-8d #NoCode %d\n", static_cast<int>(from), static_cast<int>(to));
        out << text;
        return;
    }
    const unsigned int end = to < m_pc ? to : m_pc;
    const int constants = m_constants.Size();
    for (unsigned int p = from; p < end; ++p) {
        const KyrOmpOpCode code = fetch(p);
        const unsigned int op = code.op;
        WritePosition(out, p);
        if (op == RTE_OP) {
            const char* name = KyrOmpOpCodes::SystemName(static_cast<uint32_t>(code.arg));
            if (name != nullptr)
                out << name;
            else
                out << "#InvalidOpcode " << 0 << ' ' << code.arg;
            out << KyrVlt::endl;
            continue;
        }
        // The ranges are tested from the highest opcodes down, so each branch needs only its lower
        // bound.
        if (op >= kKyrOmpFirstAttribute) {
            const unsigned int base = op & ~kKyrOmpAttributeFlags;
            if (base <= RTE_SetAttrFacet && code.arg >= 1 && code.arg < constants) {
                out << AttributeName(base);
                if (op & kKyrOmpIndexed) out << 'i';
                out << ' ' << code.arg << static_cast<const KyrVltAny&>(m_constants[code.arg + 1]);
            } else {
                out << "#InvalidOpcode " << base << ' ' << code.arg;
            }
            out << KyrVlt::endl;
            continue;
        }
        const char* name = KyrOmpOpCodes::Name(op);
        if (op >= kKyrOmpFirstConstant) {
            if (code.arg >= 0 && code.arg < constants)
                out << name << ' ' << code.arg << static_cast<const KyrVltAny&>(m_constants[code.arg + 1]);
            else
                out << "#InvalidConstant " << name << ' ' << code.arg;
        } else if (op >= kKyrOmpFirstRelative) {
            // Relative operands count from the following instruction: at position 10 an operand of
            // 5 is listed as leading to 16. The sum is widened first so that an extreme operand
            // cannot overflow int.
            out << name << ' ' << code.arg << " (to "
                << static_cast<long long>(p) + 1 + static_cast<long long>(code.arg) << ")";
        } else {
            out << name << ' ';
            // The double is read across both operands of the pair. Nop and NewListAppend show no
            // operand because theirs may be half of such a double.
            if (op == RTE_Pushd)
                out << fetch_imm_double(p);
            else if (op != RTE_Nop && op != RTE_NewListAppend)
                out << static_cast<double>(code.arg);
        }
        const unsigned int line = pc_to_lineno(p + 1);
        if (line != 0) out << " #" << line;
        out << KyrVlt::endl;
    }
}

// Also does the whole work of the destructor. m_lock is not reset, so a linked unit stays closed
// to addOp after it has been emptied.
void KyrOmpCompilationUnit::GarbageCollect() noexcept
{
    // Emptied before the nodes are asked to let go, so that a node that
    // reaches back into this unit finds nothing left to walk.
    {
        KyrVltArray<KyrOmpAny> held(std::move(m_constants));
        // Assigned afresh, so that being empty does not depend on what the move leaves behind.
        m_constants = KyrVltArray<KyrOmpAny>();
        for (const KyrOmpAny& v : held)
            if (KyrOmpNode* node = v.AsNode()) node->GarbageCollect();
    }
    {
        KyrVltArray<KyrOmpAny> held(std::move(m_globals));
        m_globals = KyrVltArray<KyrOmpAny>();
        for (const KyrOmpAny& v : held)
            if (KyrOmpNode* node = v.AsNode()) node->GarbageCollect();
    }
    FreeArrays();
}
