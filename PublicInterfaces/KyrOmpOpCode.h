// The instruction set of compiled scripts: one 8-bit opcode and one signed
// 32-bit operand per instruction. The opcode byte falls into five families,
// told apart by range:
//
//   0          RTE_OP      operations without operand (the operand selects one)
//   1 - 15     immediate   a plain integer (Pushd: the double of a pair)
//   16 - 127   relative    target = position after the instruction + operand
//   128 - 191  constant    0-based index into the unit's constants
//   192 - 255  attribute   base (multiple of 8) + 3 flag bits; constant index
#pragma once

#include <cstdint>

enum KyrOmpOpCodeNumber : uint8_t {
    RTE_OP = 0,
    RTE_Pushi = 1,
    RTE_LdInstance = 2,
    RTE_LdInstanceUUID = 3,
    RTE_AddSp = 4,
    RTE_Call = 5,
    RTE_CallFrame = 6,
    RTE_LdM = 7,
    RTE_StM = 8,
    RTE_LdByTag = 9,
    RTE_StByTag = 10,
    RTE_LdL = 11,
    RTE_StL = 12,
    RTE_Nop = 13,
    RTE_Pushd = 14,
    RTE_NewListAppend = 15,
    RTE_Append = 16,
    RTE_If = 32,
    RTE_Elif = 33,
    RTE_While = 34,
    RTE_Catch = 35,
    RTE_Break = 36,
    RTE_Continue = 37,
    RTE_Jend = 38,
    RTE_LAnd = 39,
    RTE_LOr = 40,
    RTE_Try = 41,
    RTE_Resume = 42,
    RTE_Deferred = 43,
    RTE_CallRel = 44,
    RTE_AddDef = 45,
    RTE_AddFacet = 128,
    RTE_AddFacett = 129,
    RTE_AddDefAttr = 130,
    RTE_AddDefLocal = 131,
    RTE_Pushc = 132,
    RTE_Import = 133,
    RTE_LdUnscopedInstance = 134,
    RTE_LdGlobalOrIdentifier = 135,
    RTE_PushScope = 136,
    RTE_PushDocumentScope = 137,
    RTE_LdByUrn = 138,
    RTE_AddDefEpilog = 139,
    RTE_SetValueFacet = 140,
    RTE_GetValueFacet = 141,
    RTE_GetAttrReference = 142,
    RTE_GetAttr = 192,
    RTE_SetAttr = 200,
    RTE_AppendAttr = 208,
    RTE_GetAttrFacet = 216,
    RTE_SetAttrFacet = 224,
};

// Family bounds of the opcode byte.
constexpr unsigned int kKyrOmpFirstImmediate = 1;
constexpr unsigned int kKyrOmpFirstRelative = 16;
constexpr unsigned int kKyrOmpFirstConstant = 128;
constexpr unsigned int kKyrOmpFirstAttribute = 192;
// Attribute opcodes: flag bits under the base; bit 0 marks the indexed form.
constexpr unsigned int kKyrOmpAttributeFlags = 7;
constexpr unsigned int kKyrOmpIndexed = 1;

// The operations of RTE_OP, by operand.
enum KyrOmpSystemOp : int32_t {
    RTE_End = 0,
    RTE_Throw = 1,
    RTE_Throw2 = 2,
    RTE_This = 3,
    RTE_Pusht = 4,
    RTE_Pushf = 5,
    RTE_Pushn = 6,
    RTE_Dup = 7,
    RTE_Else = 8,
    RTE_SolveIdentifier = 9,
    RTE_GetItem = 10,
    RTE_SetItem = 11,
    RTE_Neg = 12,
    RTE_BNot = 13,
    RTE_LNot = 14,
    RTE_Mul = 15,
    RTE_Add = 16,
    RTE_Sub = 17,
    RTE_Div = 18,
    RTE_Mod = 19,
    RTE_BAnd = 20,
    RTE_BOr = 21,
    RTE_BXor = 22,
    RTE_Ne = 23,
    RTE_Eq = 24,
    RTE_Ge = 25,
    RTE_Gt = 26,
    RTE_Le = 27,
    RTE_Lt = 28,
    RTE_Cmp = 29,
    RTE_EndCatch = 30,
    RTE_Ret = 31,
    RTE_New = 32,
    RTE_Newv = 33,
    RTE_NewFacetBag = 34,
    RTE_NewList = 35,
    RTE_NewBinary = 36,
    RTE_NewClass = 37,
    RTE_NewWith = 38,
    RTE_Father = 39,
    RTE_CreateInContext = 40,
    RTE_PopFrame = 41,
    RTE_PushFrame = 42,
    RTE_InitClass = 43,
    RTE_Coerce = 44,
};
// Operands from this number on (taken as unsigned) are no operation.
constexpr uint32_t kKyrOmpSystemOpCount = 45;

// One instruction as fetched from a unit.
struct KyrOmpOpCode
{
    uint8_t op = 0;
    int32_t arg = 0;
};

namespace KyrOmpOpCodes {
// The listing name of an opcode byte: "" for numbers without one. Attribute
// opcodes are named by their base (the flag bits ignored, no "i" suffix).
const char* Name(unsigned int op) noexcept;
// The name of a system operation; null for an operand of 45 or more.
const char* SystemName(uint32_t operation) noexcept;
} // namespace KyrOmpOpCodes
