// Assembles compilation units for the tests of the bytecode and the virtual
// machine, with named labels for relative operands:
//
//     UnitBuilder b(unit);
//     b.Imm(RTE_Pushi, 1).Jump(RTE_If, "else").Sys(RTE_Pusht).Label("else").Link();
#pragma once

#include "KyrOmpCompilationUnit.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kyrtest {

class UnitBuilder
{
public:
    explicit UnitBuilder(KyrOmpCompilationUnit& unit) : m_unit(unit) {}

    // Source line of the next instructions.
    UnitBuilder& Line(unsigned int line)
    {
        m_line = line;
        return *this;
    }
    UnitBuilder& Sys(KyrOmpSystemOp operation)
    {
        m_unit.addOp(RTE_OP, operation, m_line);
        return *this;
    }
    UnitBuilder& Imm(unsigned int op, int arg = 0)
    {
        m_unit.addOp(op, arg, m_line);
        return *this;
    }
    UnitBuilder& Double(double value)
    {
        m_unit.addOp(RTE_Pushd, value, m_line);
        return *this;
    }
    // A constant instruction (or attribute opcode) on a new constant.
    UnitBuilder& Const(unsigned int op, const KyrOmpAny& constant)
    {
        m_unit.addOp(op, static_cast<int>(m_unit.addConstant(constant)), m_line);
        return *this;
    }
    UnitBuilder& Pushc(const KyrOmpAny& constant) { return Const(RTE_Pushc, constant); }
    // A relative instruction to a label, bound by Link.
    UnitBuilder& Jump(unsigned int op, const std::string& label)
    {
        m_fixups.emplace_back(m_unit.addOp(op, 0, m_line), label);
        return *this;
    }
    UnitBuilder& Label(const std::string& name)
    {
        m_labels[name] = m_unit.pc();
        return *this;
    }
    unsigned int Position(const std::string& label) const { return m_labels.at(label); }
    // Patches the relative operands and locks the unit.
    KyrOmpCompilationUnit& Link()
    {
        for (const auto& [at, label] : m_fixups) {
            const KyrOmpOpCode code = m_unit.fetch(at);
            m_unit.patchOp(at, code.op, static_cast<int>(m_labels.at(label)) - static_cast<int>(at) - 1);
        }
        m_unit.finish_link();
        return m_unit;
    }

private:
    KyrOmpCompilationUnit& m_unit;
    unsigned int m_line = 1;
    std::map<std::string, unsigned int> m_labels;
    std::vector<std::pair<unsigned int, std::string>> m_fixups;
};

} // namespace kyrtest
