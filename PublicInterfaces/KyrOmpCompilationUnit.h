// The executable form of a script module: a flat instruction array (blocks of
// four opcodes then four operands, so that a double immediate fills the two
// operands of a Pushd/Nop pair), the constants, the global slots and the
// table that maps instruction positions back to source lines.
//
// The code generator appends instructions and constants, patches relative
// operands (target - position - 1) and locks the unit with finish_link; the
// virtual machine then fetches by position. Emitting into a locked unit is a
// broken invariant.
#pragma once

#include "KyrOmpAny.h"
#include "KyrOmpOpCode.h"
#include "KyrVltArray.h"

#include <cstdint>
#include <cstring>

class KyrVltTextStream;

class KyrOmpCompilationUnit
{
public:
    // Four instructions: the opcodes, then the operands (also read as two
    // doubles, over arg[0..1] and arg[2..3]).
    struct Block
    {
        uint8_t op[4];
        int32_t arg[4];
    };
    struct LineEntry
    {
        uint32_t line;
        uint32_t pc;
    };

    KyrOmpCompilationUnit() noexcept = default;
    KyrOmpCompilationUnit(const KyrOmpCompilationUnit& other) noexcept;
    KyrOmpCompilationUnit& operator=(const KyrOmpCompilationUnit& other) noexcept;
    ~KyrOmpCompilationUnit();

    // Appends one instruction and returns its position. NewListAppend and
    // Append right after a double pair take the pair's Nop instead (its
    // operand keeps the double) and return its position.
    unsigned int addOp(unsigned int op, int arg, unsigned int line) noexcept;
    // Appends a Pushd/Nop pair holding value on an even position (a Nop
    // first when pc is odd) and returns the position of the pair's Nop.
    unsigned int addOp(unsigned int op, double value, unsigned int line) noexcept;
    // Appends value (equal values are not merged); its 0-based index.
    unsigned int addConstant(const KyrOmpAny& value) noexcept;
    // The constant at the 0-based index (void outside the table).
    KyrOmpAny getConstant(int index) const noexcept;
    int constantCount() const noexcept { return m_constants.Size(); }
    // The current global count, which then grows by one.
    int addGlobal() noexcept { return static_cast<int>(m_globalCount++); }
    unsigned int globalCount() const noexcept { return m_globalCount; }
    // Sizes the globals to the global count (nothing when it is 0).
    void initGlobals() noexcept;
    // Global slot i (0-based); the machine checks i against globalCount.
    KyrVltArray<KyrOmpAny>& globals() noexcept { return m_globals; }
    const KyrVltArray<KyrOmpAny>& constants() const noexcept { return m_constants; }

    KyrOmpOpCode fetch(unsigned int pc) const noexcept
    {
        const Block& b = m_bytecode[pc >> 2];
        KyrOmpOpCode code;
        code.op = b.op[pc & 3];
        code.arg = b.arg[pc & 3];
        return code;
    }
    // The opcode byte alone.
    uint8_t fetch_op(unsigned int pc) const noexcept { return m_bytecode[pc >> 2].op[pc & 3]; }
    // The double of the pair holding pc.
    double fetch_imm_double(unsigned int pc) const noexcept
    {
        double d;
        std::memcpy(&d, &m_bytecode[pc >> 2].arg[pc & 2], sizeof d);
        return d;
    }
    void patchOp(unsigned int pc, unsigned char op, int arg) noexcept;
    void patchOp(unsigned int pc, KyrOmpOpCode code) noexcept { patchOp(pc, code.op, code.arg); }

    unsigned int pc() const noexcept { return m_pc; }
    unsigned int capacity() const noexcept { return m_capacity; }
    // Drops the last instruction (and a line entry that began at it).
    void ungetOp() noexcept;
    unsigned int lineno_count() const noexcept { return m_lineCount; }
    const LineEntry* lines() const noexcept { return m_lines; }
    // The source line of pc: that of the last entry not after pc (the first
    // entry's before it); 0 without a line table.
    unsigned int pc_to_lineno(unsigned int pc) const noexcept;
    // Locks the unit and trims its arrays.
    void finish_link() noexcept;
    bool locked() const noexcept { return m_lock != 0; }

    // The listing of positions from to to - 1.
    void disasm(KyrVltTextStream& out, unsigned int from, unsigned int to) const;
    // Breaks the cycles held by constants and globals, then frees bytecode
    // and line table (the unit is then empty and unlocked).
    void GarbageCollect() noexcept;

private:
    bool Reserve(unsigned int count) noexcept;
    void LineStep(unsigned int line, unsigned int pc) noexcept;
    void Write(unsigned int pc, unsigned int op, int arg) noexcept
    {
        m_bytecode[pc >> 2].op[pc & 3] = static_cast<uint8_t>(op);
        m_bytecode[pc >> 2].arg[pc & 3] = arg;
    }
    void CopyFrom(const KyrOmpCompilationUnit& other) noexcept;
    void FreeArrays() noexcept;

    Block* m_bytecode = nullptr;
    KyrVltArray<KyrOmpAny> m_constants;
    KyrVltArray<KyrOmpAny> m_globals;
    LineEntry* m_lines = nullptr;
    uint32_t m_pc = 0;
    uint32_t m_capacity = 0;
    uint32_t m_globalCount = 0;
    uint32_t m_lineCount = 0;
    uint32_t m_lineCapacity = 0;
    uint32_t m_lock = 0;
};
