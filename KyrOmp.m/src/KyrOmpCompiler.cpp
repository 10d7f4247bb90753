// The code generator: emission into the session's unit, labels and linking,
// the program frame, deferred sections, rewrites of the last load, facet
// bags, classes and methods; and the compiler front end.
#include "KyrOmpCodeGenerator.h"

#include "KyrOmpAny.h"
#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpInternal.h"
#include "KyrOmpMethod.h"
#include "KyrOmpParser.h"
#include "KyrPlatformTest.h"
#include "KyrVltAssert.h"
#include "KyrVltEvent.h"
#include "KyrVltKeyString.h"
#include "KyrVltLogerr.h"
#include "KyrVltTextStream.h"
#include "KyrVltUTF8String.h"

#include <cstdio>
#include <cstring>

// Turns the calls a parser makes while reading a script into bytecode in the unit of an open
// session. Jumps go out with operand 0 and are recorded against labels, and Link fills in the
// distances at the end. A name is first emitted as a plain load; the patch methods rewrite that
// load when the name turns out to be called, indexed, assigned or asked for a facet. The compiler
// class at the end owns or borrows a generator, makes sure its session is open and not yet linked,
// runs the parser and reports the error count.
static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpCompiler";

// --- method locals -----------------------------------------------------------

int KyrOmpCodeGenerator::LocalSlot(int constant) const
{
    // Gives -1 outside a method. A constant that is no identifier is looked up as an empty name,
    // since ConstantText has no text for it.
    return m_method != nullptr ? m_method->FindLocal(KyrVltKeyString(ConstantText(constant).c_str())) : -1;
}

// --- session -----------------------------------------------------------------

KyrOmpCodeGenerator::KyrOmpCodeGenerator() = default;

KyrOmpCodeGenerator::~KyrOmpCodeGenerator()
{
    // Either can still be set when a definition was begun but not finished; otherwise
    // end_def_epilog and end_class have cleared them.
    if (m_method != nullptr) m_method->Release();
    if (m_class != nullptr) m_class->Release();
}

KyrVltSR<KyrOmp_module> KyrOmpCodeGenerator::OpenSession(const std::string& file, const KyrOmpFlags& flags,
                                                         const std::string& name)
{
    VLTASSERT_T(m_session == nullptr, "m_session == NULL");
    m_session = KyrVltSR<KyrOmp_module>(KyrOmp_module::Create(), vlt_steal);
    VLTASSERT_T(m_session != nullptr, "m_session != NULL");
    m_session->OpenSession(KyrVltUTF8String(file.c_str(), static_cast<int>(file.size())), flags,
                           KyrVltUTF8String(name.c_str(), static_cast<int>(name.size())));
    // These lookups store constants in the session's unit, so they have to follow its creation.
    m_specials[0] = Identifier("__new_document__");
    m_specials[1] = Identifier("__new_feature__");
    m_specials[2] = Identifier("__new_container__");
    return m_session;
}

KyrOmp_module& KyrOmpCodeGenerator::GetSession() const
{
    VLTASSERT_T(m_session != nullptr, "m_session != NULL");
    return *m_session;
}

// --- constants ---------------------------------------------------------------

int KyrOmpCodeGenerator::SymbolLookup(int flags, const char* text, int length)
{
    // A negative length means that the text ends at its null character.
    if (length < 0) length = static_cast<int>(std::strlen(text));
    // The flags are part of the key, so the same text used as an identifier and as a string gives
    // two constants, while repeated use in one role shares one index.
    std::pair<int, std::string> key(flags, std::string(text, static_cast<size_t>(length)));
    auto found = m_symbols.find(key);
    if (found != m_symbols.end()) return found->second;
    KyrOmpAny value;
    if (flags & KyrOmpSymbolIdentifier)
        value = KyrOmpAny::CreateIdentifier(KyrVltKeyString(key.second.c_str(), length));
    else
        value = KyrOmpAny(KyrVltUTF8String(key.second.c_str(), length).asString());
    const int index = addModuleConstant(value);
    m_symbols.emplace(std::move(key), index);
    return index;
}

int KyrOmpCodeGenerator::Identifier(const char* name)
{
    return SymbolLookup(KyrOmpSymbolIdentifier, name, static_cast<int>(std::strlen(name)));
}

int KyrOmpCodeGenerator::addModuleConstant(const KyrOmpAny& value)
{
    return static_cast<int>(cu().addConstant(value));
}

int KyrOmpCodeGenerator::addUuidConstant(const KyrUuid& uuid)
{
    KyrOmpAny value;
    value.SetUuid(uuid);
    return addModuleConstant(value);
}

int KyrOmpCodeGenerator::addBinaryConstant(const unsigned char* bytes, int count)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < count; ++i) {
        // The high half comes first, so byte 0x3f becomes the characters 3f. A count of 0 gives an
        // empty text.
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return addModuleConstant(KyrOmpAny::CreateBinary(hex.c_str(), static_cast<int>(hex.size())));
}

int KyrOmpCodeGenerator::addKindConstant(KyrVltKind kind)
{
    KyrOmp_class* type = KyrOmpEnv::env().basic_kind(kind);
    VLTASSERT_T(type != nullptr, "tmp");
    return addModuleConstant(KyrOmpAny(type, vlt_class));
}

// Only identifiers have a text here. A string constant, another kind of value or an index out of
// range gives an empty string.
std::string KyrOmpCodeGenerator::ConstantText(int constant) const
{
    const KyrOmpAny value = cu().getConstant(constant);
    if (value.Kind() == vlt_identifier) {
        const KyrVltKeyString key = value.GetIdentifier();
        return key.asChar();
    }
    return "";
}

void KyrOmpCodeGenerator::source_code_callback(const char* text, int length)
{
    // Capturing is on only between start_def_prolog and end_def_epilog, so source outside a method
    // is dropped.
    if (m_capture) m_captured.append(text, static_cast<size_t>(length));
}

void KyrOmpCodeGenerator::version_changed(int version)
{
    GetSession().set_version(static_cast<uint16_t>(version));
}

KyrVltTextStream& KyrOmpCodeGenerator::logerr(char severity, const char* message, const char* text, int line)
{
    // Without a line from the caller, the message takes the start of the current location, or
    // m_line if no location is set. The callers end the returned stream with endl.
    if (line < 1) line = m_location.first_line != 0 ? m_location.first_line : m_line;
    return KyrOmpErrors::logerr(m_session.Get(), severity, message, line, text);
}

// --- emission and labels -----------------------------------------------------

int KyrOmpCodeGenerator::Emit(int opcode, int operand)
{
    const unsigned int line =
        m_location.first_line > 0 ? static_cast<unsigned int>(m_location.first_line) : 0;
    // Pushd ignores operand and takes m_pending_double, which must be set before this call. The
    // position returned is then the second slot of the pair.
    if (opcode == RTE_Pushd) return static_cast<int>(cu().addOp(RTE_Pushd, m_pending_double, line));
    return static_cast<int>(cu().addOp(static_cast<unsigned int>(opcode), operand, line));
}

int KyrOmpCodeGenerator::addCodop(int operation)
{
    return Emit(RTE_OP, operation);
}

int KyrOmpCodeGenerator::addCodop(int opcode, int operand)
{
    // A dot in the scope's name selects the document form: a.b goes out as PushDocumentScope, a as
    // PushScope.
    if (opcode == RTE_PushScope && ConstantText(operand).find('.') != std::string::npos)
        opcode = RTE_PushDocumentScope;
    return Emit(opcode, operand);
}

int KyrOmpCodeGenerator::pc()
{
    // Position of the last instruction, whereas cu().pc() is where the next one will go; -1 while
    // the unit is empty.
    return static_cast<int>(cu().pc()) - 1;
}

int KyrOmpCodeGenerator::addLabel()
{
    // A label is an index into m_labels, and the entry holds the position it is bound to.
    m_labels.push_back(kUnbound);
    return static_cast<int>(m_labels.size()) - 1;
}

int KyrOmpCodeGenerator::addLabel2()
{
    // Callers keep the first number and reach the second as label + 1, so the two must be
    // neighbours.
    const int label = addLabel();
    const int second = addLabel();
    VLTASSERT_T(label + 1 == second, "lbl + 1 == l2");
    return label;
}

// m_loops lists the open loops, innermost last, each by the first label of its pair. The second
// label is the loop's end, and defLabel removes the loop when it binds that one.
int KyrOmpCodeGenerator::defloop()
{
    m_loop = addLabel2();
    m_loops.push_back(m_loop);
    return m_loop;
}

// Binds the label to the position of the next instruction. A label may be bound only once, unless
// errors have already been counted.
void KyrOmpCodeGenerator::defLabel(int label)
{
    VLTASSERT_T(label >= 0 && static_cast<size_t>(label) < m_labels.size(), "clabel < m_def_size");
    VLTASSERT_T(m_labels[label] == kUnbound || m_errors != 0, "m_def[clabel] == DEF_UNBOUND || errcount");
    m_labels[label] = static_cast<int>(cu().pc());
    // Tells LastLoad that a jump may arrive right behind the last instruction.
    m_boundAt = m_labels[label];
    // A loop ends where its end label is bound: "break" and "continue"
    // after it belong to the enclosing loop again.
    for (auto it = m_loops.begin(); it != m_loops.end(); ++it) {
        if (*it + 1 == label) {
            m_loops.erase(it);
            m_loop = m_loops.empty() ? 0 : m_loops.back();
            break;
        }
    }
}

// Records the position about to be written, so the jump has to be the very next instruction
// emitted.
void KyrOmpCodeGenerator::refLabel(int label)
{
    m_references.emplace_back(label, static_cast<int>(cu().pc()));
}

int KyrOmpCodeGenerator::addRel(int opcode, int label)
{
    // Outside a loop there is nothing to leave or repeat.
    if ((opcode == RTE_Break || opcode == RTE_Continue) && m_loops.empty())
        logerr('E', opcode == RTE_Break ? "break outside a loop" : "continue outside a loop", "", 0)
            << KyrVlt::endl;
    refLabel(label);
    return Emit(opcode, 0);
}

void KyrOmpCodeGenerator::Link()
{
    KyrOmpCompilationUnit& unit = cu();
    for (const auto& [label, position] : m_references) {
        const int target =
            label >= 0 && static_cast<size_t>(label) < m_labels.size() ? m_labels[label] : kUnbound;
        VLTASSERT_T(target != kUnbound, "dst != DEF_UNBOUND");
        KyrOmpOpCode code = unit.fetch(static_cast<unsigned int>(position));
        // The distance counts from the instruction after the jump: from 4 to a label at 10 it is
        // 5, and from 10 back to 4 it is -7.
        code.arg = target - position - 1;
        unit.patchOp(static_cast<unsigned int>(position), code);
    }
    unit.finish_link();
}

// --- program frame -----------------------------------------------------------

int KyrOmpCodeGenerator::bootstrap_program()
{
    // Only the outermost program gets a frame. Nested calls just count and return 0, which
    // finish_progam does not look at because it leaves early for them too.
    if (++m_programDepth != 1) return 0;
    const int program = addLabel();
    addRel(RTE_Try, program);
    const int chain = addLabel();
    // This label is where the first deferred section will begin. m_chainCurrent moves on with each
    // section, while m_chainFirst keeps the entry to the chain.
    m_chainFirst = m_chainCurrent = chain;
    return program;
}

void KyrOmpCodeGenerator::finish_progam(int program)
{
    if (--m_programDepth != 0) return;
    addRel(RTE_Resume, program);
    defLabel(program);
    // Once the main code is over, control is sent to the first deferred section. The sections
    // follow one another through their closing Jend, and the label left open by the last is bound
    // in front of End. Without any section both chain labels are the same and lead straight to
    // End.
    if (Deferred()) {
        const int q = addLabel2();
        addRel(RTE_Try, q);
        addRel(RTE_Deferred, m_chainFirst);
        addRel(RTE_Resume, q + 1);
        defLabel(q);
        Emit(RTE_AddSp, -1);
        defLabel(q + 1);
        defLabel(m_chainCurrent);
    }
    addCodop(RTE_End);
    // After an error some labels may never have been bound, so linking is left out and the unit
    // stays unlocked.
    if (m_errors == 0) Link();
}

void KyrOmpCodeGenerator::return_value()
{
    if (m_programDepth == 1) addCodop(RTE_End);
}

// --- deferred sections -------------------------------------------------------

int KyrOmpCodeGenerator::beginDeferred()
{
    // The first label is the handler of the section's Try, the second marks the code behind the
    // whole section. endDeferred binds both, so it must be given this return value.
    const int d = addLabel2();
    if (Deferred()) {
        // In deferred mode the main code only stores the value in slot n and goes on behind the
        // section. The section itself begins at the open end of the chain and loads the value back
        // from the same n. The counter lives in the module, so each section of a session gets its
        // own slot.
        const int n = GetSession().m_deferred++;
        Emit(RTE_StM, n);
        addRel(RTE_Deferred, d + 1);
        defLabel(m_chainCurrent);
        Emit(RTE_LdM, n);
    }
    // The body of a feature just defined.
    if (!m_features.empty() && m_features.back().body < 0) m_features.back().body = d;
    addRel(RTE_Try, d);
    addCodop(RTE_This);
    voidCall("__enter__", 0);
    return d;
}

void KyrOmpCodeGenerator::endDeferred(int d)
{
    const int e = addLabel();
    addCodop(RTE_This);
    voidCall("__leave__", 0);
    // The normal path resumes at e, behind the handler. The handler at d drops one stack entry and
    // then reaches e as well, so both paths run PopFrame.
    addRel(RTE_Resume, e);
    defLabel(d);
    Emit(RTE_AddSp, -1);
    defLabel(e);
    addCodop(RTE_PopFrame);
    if (Deferred()) {
        const int g = addLabel();
        // The next section, or the end of the program, will be bound to this label.
        m_chainCurrent = g;
        addRel(RTE_Jend, g);
    }
    defLabel(d + 1);
    // Closes the facet chain opened by beginDeferredNewFeature: the last open end of the chain
    // leads back to feature.second, and h takes the normal flow around that link.
    if (!m_features.empty() && m_features.back().body == d) {
        const Feature feature = m_features.back();
        m_features.pop_back();
        const int h = addLabel();
        addRel(RTE_Deferred, h);
        defLabel(feature.first);
        addRel(RTE_Deferred, feature.second);
        defLabel(h);
    }
}

void KyrOmpCodeGenerator::beginDeferredNewFeature()
{
    // The main code leaves for f, where facets are added to the new bag, and comes back at f + 1.
    // Label f is bound later, by BeginAddFacetToBag at the first facet or by endDeferred if there
    // was none.
    const int f = addLabel2();
    m_features.push_back({f, f + 1, -1});
    addCodop(RTE_NewFacetBag);
    addRel(RTE_Deferred, f);
    defLabel(f + 1);
}

// --- frames and calls --------------------------------------------------------

void KyrOmpCodeGenerator::callFrame(int constant, int count)
{
    Emit(RTE_Pushc, constant);
    Emit(RTE_CallFrame, count);
}

void KyrOmpCodeGenerator::callFrame(const char* name, int count)
{
    callFrame(Identifier(name), count);
}

// A call whose result is not wanted: AddSp -1 takes it off the stack again, while call and
// endPatchCall leave it there.
void KyrOmpCodeGenerator::voidCall(int constant, int count)
{
    Emit(RTE_Pushc, constant);
    Emit(RTE_Call, count);
    Emit(RTE_AddSp, -1);
}

void KyrOmpCodeGenerator::voidCall(const char* name, int count)
{
    voidCall(Identifier(name), count);
}

int KyrOmpCodeGenerator::call(const char* name, int count)
{
    return endPatchCall(Identifier(name), count);
}

// Closes a frame like endDeferred does, but with no handler for a failure and no link to a further
// section.
void KyrOmpCodeGenerator::end()
{
    addCodop(RTE_This);
    voidCall("__leave__", 0);
    addCodop(RTE_PopFrame);
}

void KyrOmpCodeGenerator::end(const char* name)
{
    // The named method is called ahead of __leave__, while the frame still exists.
    addCodop(RTE_This);
    voidCall(name, 0);
    end();
}

int KyrOmpCodeGenerator::endPatchCall(int constant, int count)
{
    Emit(RTE_Pushc, constant);
    return Emit(RTE_Call, count);
}

void KyrOmpCodeGenerator::endPatchIndex(int constant)
{
    // Second half of an indexed read: patchIndex supplied the constant, and the code for the index
    // was emitted in between.
    Emit(RTE_GetAttr + kKyrOmpIndexed, constant);
}

// --- loads and their rewriting -----------------------------------------------

int KyrOmpCodeGenerator::loadInstance(int name, int tag, int scopes)
{
    // A tag forces the scoped form, and with no scope given, "this" takes its place. The result is
    // 1 for a lookup through a scope and 0 for a bare name.
    if (tag != 0) {
        if (scopes == 0) addCodop(RTE_This);
        Emit(RTE_Pushc, name);
        Emit(RTE_LdInstance, tag);
        return 1;
    }
    if (scopes == 0) {
        // A local of the current method wins over an instance of the same name.
        const int slot = LocalSlot(name);
        if (slot >= 0)
            Emit(RTE_LdL, slot);
        else
            Emit(RTE_LdUnscopedInstance, name);
        return 0;
    }
    Emit(RTE_Pushc, name);
    Emit(RTE_LdInstance, 0);
    return 1;
}

int KyrOmpCodeGenerator::loadInstanceUUID(int uuid, int name)
{
    addCodop(RTE_Pushf);
    // Goes through addCodop and not Emit, so that a dotted name gets the document scope.
    addCodop(RTE_PushScope, name);
    Emit(RTE_LdInstanceUUID, uuid);
    return 1;
}

void KyrOmpCodeGenerator::patch_value_for_facet()
{
    // Only a bare name loaded by the last instruction is changed, and it keeps its operand.
    // Locals, attributes and other values stay as they are.
    const int last = LastLoad();
    if (last >= 0 && cu().fetch_op(static_cast<unsigned int>(last)) == RTE_LdUnscopedInstance)
        cu().patchOp(static_cast<unsigned int>(last), RTE_LdGlobalOrIdentifier, cu().fetch(last).arg);
}

void KyrOmpCodeGenerator::CoerceUrnList()
{
    // The value to convert must have been emitted before; this code puts the UrnList class behind
    // it for Coerce.
    addCodop(RTE_Pushf);
    addCodop(RTE_PushScope, Identifier("corevexil"));
    Emit(RTE_Pushc, Identifier("UrnList"));
    Emit(RTE_LdInstance, 0);
    addCodop(RTE_Coerce);
}

int KyrOmpCodeGenerator::LastLoad() const
{
    const int last = static_cast<int>(cu().pc()) - 1;
    // A label bound right behind the last instruction means that other paths arrive there with
    // their own value, as after a "&&". Rewriting the instruction would change just one of those
    // paths, so no load is offered.
    if (last < 0 || m_boundAt == last + 1) return -1;
    return last;
}

namespace {
// What a rewrite finds at a position.
enum class Load { This, Scoped, Returned, Local, Unscoped, Attr, Indexed, Other };

// Attribute reads with other flags and facet reads fall under Other, so the patch methods do not
// take them for plain or indexed reads.
Load Classify(const KyrOmpOpCode& code)
{
    switch (code.op) {
    case RTE_OP:
        return code.arg == RTE_This ? Load::This : Load::Other;
    case RTE_LdInstance:
    case RTE_LdInstanceUUID:
        return Load::Scoped;
    case RTE_Call:
        return Load::Returned;
    case RTE_LdL:
        return Load::Local;
    case RTE_LdUnscopedInstance:
        return Load::Unscoped;
    case RTE_GetAttr:
        return Load::Attr;
    case RTE_GetAttr + kKyrOmpIndexed:
        return Load::Indexed;
    default:
        return Load::Other;
    }
}

// The load at position last (-1: none), its instruction and what it loads.
struct Loaded
{
    int last;
    KyrOmpOpCode code;
    Load load;
};

Loaded LoadAt(const KyrOmpCompilationUnit& unit, int last)
{
    if (last < 0) return {last, KyrOmpOpCode{}, Load::Other};
    const KyrOmpOpCode code = unit.fetch(static_cast<unsigned int>(last));
    return {last, code, Classify(code)};
}
} // namespace

// Turns the load at position into the target of an assignment and appends the store. The value's
// code lies between them, so the load is replaced in place and no position shifts. For a = 5 the
// load of a becomes This, the 5 stays, and SetAttr a follows; for a.b = 5 the read of b becomes
// SolveIdentifier and SetAttr b follows.
int KyrOmpCodeGenerator::patchSet(int position, int facet, int append)
{
    KyrOmpCompilationUnit& unit = cu();
    const int base = facet != KyrOmpNoFacet ? RTE_SetAttrFacet : append ? RTE_AppendAttr : RTE_SetAttr;
    // A position of -1, which pc() gives for an empty unit, must not reach fetch.
    if (position < 0 || position >= static_cast<int>(unit.pc())) {
        logerr('E', "Cannot set this value", "", 0) << KyrVlt::endl;
        return pc();
    }
    const KyrOmpOpCode code = unit.fetch(static_cast<unsigned int>(position));
    const unsigned int p = static_cast<unsigned int>(position);
    switch (Classify(code)) {
    case Load::This:
        // The operand of "this" names no attribute.
        logerr('E', "Cannot set this", "", 0) << KyrVlt::endl;
        break;
    case Load::Scoped:
        logerr('E', "Cannot set scoped instance ", "", 0) << KyrVlt::endl;
        Emit(base, code.arg);
        break;
    case Load::Returned:
        logerr('E', "Cannot set returned value", "", 0) << KyrVlt::endl;
        Emit(base, code.arg);
        break;
    case Load::Local:
        // StL finds its slot by operand and needs nothing from the stack but the value, so the
        // load is blanked out.
        unit.patchOp(p, RTE_Nop, 0);
        Emit(RTE_StL, code.arg);
        break;
    case Load::Unscoped:
        unit.patchOp(p, RTE_OP, RTE_This);
        Emit(base, code.arg);
        break;
    case Load::Attr:
        unit.patchOp(p, RTE_OP, RTE_SolveIdentifier);
        Emit(base, code.arg);
        break;
    case Load::Indexed:
        unit.patchOp(p, RTE_OP, RTE_SolveIdentifier);
        // The flag is carried over to the store because the index is already among the emitted
        // code.
        Emit(base + kKyrOmpIndexed, code.arg);
        break;
    case Load::Other:
        logerr('E', "Cannot set this value", "", 0) << KyrVlt::endl;
        break;
    }
    return pc();
}

// The constant returned goes to endPatchCall or endPatchIndex once the arguments are emitted. f(1)
// becomes This, the 1, Pushc f and Call 1; a.f(1) keeps the load of a and loses the read of f.
int KyrOmpCodeGenerator::PatchCallOrIndex(const char* const (&errors)[8])
{
    // Both take the name of the last load as the callee or the attribute:
    // an unscoped name is looked up on "this", an attribute read is dropped.
    KyrOmpCompilationUnit& unit = cu();
    const auto [last, code, load] = LoadAt(unit, LastLoad());
    if (load == Load::Unscoped) {
        unit.patchOp(static_cast<unsigned int>(last), RTE_OP, RTE_This);
        return code.arg;
    }
    if (load == Load::Attr) {
        // No label is bound behind this read, or LastLoad would have refused it, so its position
        // can be used again.
        unit.ungetOp();
        return code.arg;
    }
    // The Load value is the index into the table, so both tables must keep the order of the
    // enumerators. Their entries 4 and 5 are empty because Unscoped and Attr have returned above.
    logerr('E', errors[static_cast<int>(load)], "", 0) << KyrVlt::endl;
    return 0;
}

int KyrOmpCodeGenerator::patchCall()
{
    static const char* const errors[8] = {"This call scoped instance ",
                                          "Cannot call scoped instance ",
                                          "Cannot call call return value",
                                          "Cannot call local variable",
                                          "",
                                          "",
                                          "Cannot call indexed instance ",
                                          "Cannot call this value"};
    return PatchCallOrIndex(errors);
}

int KyrOmpCodeGenerator::patchIndex()
{
    static const char* const errors[8] = {"Cannot index this value",
                                          "Cannot index scoped instance ",
                                          "Cannot index call return value",
                                          "Cannot use local indexed value",
                                          "",
                                          "",
                                          "Cannot index indexed instance ",
                                          "Cannot index this value"};
    return PatchCallOrIndex(errors);
}

// A bare name x becomes This, Pushc x, GetAttrFacet. For a.x the read turns into SolveIdentifier
// and the same two instructions follow, with the index flag kept if there was one. Any other value
// on the stack is asked with GetValueFacet.
int KyrOmpCodeGenerator::patchGetFacet(int /*position*/, int facet)
{
    // Only the load just emitted is rewritten: the position the grammar hands
    // over is not always a load, and any other value takes its facet as is.
    KyrOmpCompilationUnit& unit = cu();
    const auto [last, code, load] = LoadAt(unit, LastLoad());
    if (load == Load::Unscoped) {
        unit.patchOp(static_cast<unsigned int>(last), RTE_OP, RTE_This);
        Emit(RTE_Pushc, code.arg);
        Emit(RTE_GetAttrFacet, facet);
    } else if (load == Load::Attr || load == Load::Indexed) {
        unit.patchOp(static_cast<unsigned int>(last), RTE_OP, RTE_SolveIdentifier);
        Emit(RTE_Pushc, code.arg);
        Emit(RTE_GetAttrFacet + (load == Load::Indexed ? kKyrOmpIndexed : 0), facet);
    } else {
        Emit(RTE_GetValueFacet, facet);
    }
    return pc();
}

int KyrOmpCodeGenerator::patchGetReference()
{
    KyrOmpCompilationUnit& unit = cu();
    const auto [last, code, load] = LoadAt(unit, LastLoad());
    if (load == Load::Unscoped) {
        unit.patchOp(static_cast<unsigned int>(last), RTE_OP, RTE_This);
        Emit(RTE_GetAttrReference, code.arg);
    } else if (load == Load::Attr) {
        // The object is already on the stack, so the read is exchanged on the spot; a bare name
        // first needs "this" as its object.
        unit.patchOp(static_cast<unsigned int>(last), RTE_GetAttrReference, code.arg);
    } else {
        logerr('E', "Cannot set this kind of reference value", "", 0) << KyrVlt::endl;
    }
    return pc();
}

// --- attributes and facets ---------------------------------------------------

int KyrOmpCodeGenerator::add_def_attr(int name)
{
    if (m_method != nullptr) {
        // Declared only when new, so defining a name again, or one that is a parameter, keeps its
        // slot. The false marks it as no parameter.
        if (LocalSlot(name) < 0) m_method->DeclareLocal(KyrVltKeyString(ConstantText(name).c_str()), false);
        // AddDefLocal carries the constant of the name, not the slot that StL and LdL use.
        Emit(RTE_AddDefLocal, name);
    } else {
        Emit(RTE_AddDefAttr, name);
    }
    return name;
}

void KyrOmpCodeGenerator::setValue(int name)
{
    if (m_method != nullptr) {
        // Inside a method the name must have been declared by add_def_attr or add_parm before, or
        // there is no slot to store into.
        const int slot = LocalSlot(name);
        VLTASSERT_T(slot >= 0, "NULL != sz");
        Emit(RTE_StL, slot);
    } else {
        Emit(RTE_SetAttr, name);
    }
}

int KyrOmpCodeGenerator::add_facet_bag_if_cmt()
{
    // The result tells the caller whether a bag was left on the stack.
    if (m_comment.empty()) return 0;
    addCodop(RTE_NewFacetBag);
    // Flags of 0 store the text as a string and not as an identifier.
    Emit(RTE_Pushc, SymbolLookup(0, m_comment.data(), static_cast<int>(m_comment.size())));
    Emit(RTE_AddFacet, Identifier("comment"));
    // Cleared so that the same comment is not attached to the next definition as well.
    reset_comment();
    return 1;
}

// Returns 0 outside a feature, and EndAddFacetToBag then sets the facet directly. Label 0 must
// therefore be taken already, as bootstrap_program does, or a real pair starting at 0 would count
// as no bag.
int KyrOmpCodeGenerator::BeginAddFacetToBag()
{
    if (m_features.empty()) {
        m_facetValueStart = -1;
        return 0;
    }
    const int b = addLabel2();
    // The main code goes around the facet to b. The chain from the previous facet arrives just
    // behind this jump, and b + 1 becomes its new open end.
    addRel(RTE_Deferred, b);
    defLabel(m_features.back().first);
    m_features.back().first = b + 1;
    // This is the position of the jump, so the code of the value starts one later.
    m_facetValueStart = pc();
    return b;
}

// The value's code is needed twice: in the chain, where AddFacet puts it into the bag, and in the
// main code for SetValueFacet. With the jump at 30 and the value at 31 and 32, AddFacet lands at
// 33, the link to the next facet at 34, and the copy starts at 35, where bag is bound.
void KyrOmpCodeGenerator::EndAddFacetToBag(int bag, int facet)
{
    if (bag == 0 || m_features.empty()) {
        Emit(RTE_SetValueFacet, facet);
        return;
    }
    const int current = pc();
    VLTASSERT_T(m_facetValueStart < current, "m_pcBeforeFacetValuePush < currentPc");
    Emit(RTE_AddFacet, facet);
    addRel(RTE_Deferred, m_features.back().first);
    defLabel(bag);
    CopyCode(m_facetValueStart + 1, current + 1);
    Emit(RTE_SetValueFacet, facet);
}

void KyrOmpCodeGenerator::CopyCode(int from, int to)
{
    // The copy must stand on its own: double pairs are emitted again as
    // pairs, and the jumps inside the range (a "&&" in the value) go to new
    // labels bound at the copied places instead of into the original.
    KyrOmpCompilationUnit& unit = cu();
    const unsigned int line =
        m_location.first_line > 0 ? static_cast<unsigned int>(m_location.first_line) : 0;
    // A copied pair may need a filler Nop at its new place, so the copy can be longer than the
    // range and a fixed offset would not do.
    std::map<int, int> moved; // old position -> new position
    for (int p = from; p < to; ++p) {
        const KyrOmpOpCode code = unit.fetch(static_cast<unsigned int>(p));
        if (code.op == RTE_Pushd && p + 1 < to) {
            // For a Pushd at 32 copied while the unit ends at 37, the filler takes 37 and the pair
            // 38 and 39; addOp returns 39, so 32 maps to 38.
            const int nop = static_cast<int>(
                unit.addOp(RTE_Pushd, unit.fetch_imm_double(static_cast<unsigned int>(p)), line));
            moved[p] = nop - 1;
            ++p;
            const KyrOmpOpCode second = unit.fetch(static_cast<unsigned int>(p));
            // The second slot may have been taken over by an append. Emitting that append right
            // after the new pair fuses it again, and addOp returns the same slot.
            moved[p] = second.op == RTE_Nop ? nop : static_cast<int>(unit.addOp(second.op, 0, line));
            continue;
        }
        moved[p] = static_cast<int>(unit.addOp(code.op, code.arg, line));
    }
    // The end of the range can be a jump target too, as with a "&&" that closes the value.
    moved[to] = static_cast<int>(unit.pc());
    std::map<int, int> labels; // old label -> new label
    for (size_t l = 0; l < m_labels.size(); ++l) {
        // A label exactly at "from" is left out: BeginAddFacetToBag bound the chain there, and it
        // is not part of the value. Labels added by this loop lie behind the range, so they are
        // not copied again.
        if (m_labels[l] > from && m_labels[l] <= to) {
            const int fresh = addLabel();
            m_labels[fresh] = moved[m_labels[l]];
            labels[static_cast<int>(l)] = fresh;
        }
    }
    // Taken beforehand because the loop appends to the same vector. The entry is copied out below
    // for the same reason, since emplace_back may move the elements.
    const size_t count = m_references.size();
    for (size_t i = 0; i < count; ++i) {
        const auto [label, position] = m_references[i];
        if (position < from || position >= to) continue;
        const auto found = labels.find(label);
        // A jump that leaves the range keeps its label, and Link computes its distance from the
        // copied position.
        m_references.emplace_back(found != labels.end() ? found->second : label, moved[position]);
    }
}

// --- classes and methods -----------------------------------------------------

void KyrOmpCodeGenerator::add_class(int name)
{
    KyrOmp_module& module = GetSession();
    const std::string text = ConstantText(name);
    if (m_class != nullptr) m_class->Release();
    m_class = KyrOmp_class::Create(KyrVltKeyString(text.c_str()));
    VLTASSERT_T(m_class != nullptr, "tmp");
    KyrOmpAny id;
    id.SetIdentifier(KyrVltKeyString(text.c_str()));
    // A name already taken is reported, but the generator goes on with the new class.
    if (!module.SetGlobalSymbol(id, KyrOmpAny(m_class, vlt_class))) {
        KyrVltParameters parameters;
        parameters.Parameter("class") << text.c_str();
        const KyrVltUTF8String block = parameters.end_block();
        logerr('E', "ClassAllreadyExist", "", 0)
            << (block.rawMeat() != nullptr ? block.rawMeat() : "") << KyrVlt::endl;
    }
    module.set_disable_gc();
    addCodop(RTE_NewClass);
    // The comment is stored on the class object itself, without a facet bag in the bytecode.
    if (!m_comment.empty()) {
        m_class->Facets().SetValue(
            KyrVltKeyString("comment"),
            KyrVltAny(KyrVltUTF8String(m_comment.data(), static_cast<int>(m_comment.size())).asString()));
        reset_comment();
    }
}

void KyrOmpCodeGenerator::end_class()
{
    end();
    if (m_class != nullptr) m_class->Release();
    m_class = nullptr;
}

void KyrOmpCodeGenerator::DropNestedMethod()
{
    // A definition inside another one: an error, and the outer one is
    // dropped so that the inner one starts clean (the unit is not linked).
    logerr('E', "Cannot define a method inside a method", "", 0) << KyrVlt::endl;
    m_method->Release();
    m_method = nullptr;
    // start_def_prolog asserts that capturing is off, so this has to happen before the inner
    // definition starts.
    m_capture = false;
    m_captured.clear();
}

void KyrOmpCodeGenerator::start_def_prolog(int name)
{
    if (m_method != nullptr) DropNestedMethod();
    GetSession().set_disable_gc();
    // Placeholder for the length of the body. end_def_epilog patches it at m_methodStart - 1, so
    // nothing may be emitted before m_methodStart is read below.
    Emit(RTE_AddDef, 0);
    const std::string text = ConstantText(name);
    m_method = KyrOmpScriptMethodEntry::Create(KyrVltKeyString(text.c_str()));
    m_methodStart = static_cast<int>(cu().pc());
    VLTASSERT_T(m_method != nullptr, "def");
    VLTASSERT_T(!m_capture, "m_source_callback_enabled == FALSE");
    KyrVltTextStream head;
    head << "def ";
    head.quote('`', text.c_str());
    head << "(";
    const KyrVltUTF8String headText = head.ToUTF8String();
    // The head is rebuilt here because capturing starts only now; the callback appends the source
    // that follows.
    m_captured = headText.rawMeat() != nullptr ? headText.rawMeat() : "";
    m_capture = true;
}

void KyrOmpCodeGenerator::add_parm(int name)
{
    // The true declares a parameter, where add_def_attr passes false. Without a current method the
    // name is ignored.
    if (m_method != nullptr) m_method->DeclareLocal(KyrVltKeyString(ConstantText(name).c_str()), true);
}

void KyrOmpCodeGenerator::end_def_epilog()
{
    // The outer brace of a nested definition closes nothing: its error was
    // reported when the inner one started.
    if (m_method == nullptr && m_errors != 0) return;
    VLTASSERT_T(m_method != nullptr, "def");
    VLTASSERT_T(m_capture, "m_source_callback_enabled == TRUE");
    // A constructor returns its instance, so "this" is pushed for the Ret below.
    if (std::strcmp(m_method->GetName().asChar(), "__init__") == 0) addCodop(RTE_This);
    // Added even if the body ends with its own return, so that no path runs on into the code
    // behind the method.
    addCodop(RTE_Ret);
    KyrOmpCompilationUnit& unit = cu();
    const int start = m_methodStart;
    m_method->SetCode(m_session.Get(), &unit, static_cast<uint32_t>(start));
    // Must run before AddDefEpilog is emitted, which is not part of the body. With AddDef at 9 and
    // the body from 10 to 17, start is 10, the unit ends at 18 and the operand becomes 8, which
    // leads from 9 to 18 like other relative operands.
    unit.patchOp(static_cast<unsigned int>(start - 1), RTE_AddDef, static_cast<int>(unit.pc()) - start);
    while (!m_captured.empty() && (m_captured.back() == '\n' || m_captured.back() == '\r'))
        m_captured.pop_back();
    m_method->SetText(KyrVltUTF8String(m_captured.c_str(), static_cast<int>(m_captured.size())));
    m_lastSource = m_captured;
    Emit(RTE_AddDefEpilog, addModuleConstant(KyrOmpAny(m_method, vlt_def)));
    m_capture = false;
    m_captured.clear();
    m_method->Release();
    m_method = nullptr;
}

// A method that names a library and a function has no body here, so no AddDef is emitted, only the
// epilog with the entry as its constant.
void KyrOmpCodeGenerator::DefMetaDeclaredMethod(int name, int library, int function)
{
    if (m_method != nullptr) DropNestedMethod();
    const KyrOmpAny lib = cu().getConstant(library);
    const KyrOmpAny fn = cu().getConstant(function);
    const std::string text = ConstantText(name);
    const KyrVltUTF8String libText(lib.GetString());
    const KyrVltUTF8String fnText(fn.GetString());
    // Create takes the function ahead of the library, while the source text below puts the library
    // first.
    KyrOmpMethodEntry* entry =
        KyrOmpMetaDeclaredMethodEntry::Create(KyrVltKeyString(text.c_str()), fnText, libText);
    VLTASSERT_T(entry != nullptr, "methodDefinition");
    std::string source = "def `" + text + "` = `" + (libText.rawMeat() ? libText.rawMeat() : "") + "`@`" +
                         (fnText.rawMeat() ? fnText.rawMeat() : "") + "`";
    entry->SetText(KyrVltUTF8String(source.c_str(), static_cast<int>(source.size())));
    Emit(RTE_AddDefEpilog, addModuleConstant(KyrOmpAny(entry, vlt_def)));
    entry->Release();
}

std::string KyrOmpCodeGenerator::Listing() const
{
    KyrVltTextStream s;
    // Before Link has run, jumps to labels still hold 0 and are listed as leading to the next
    // position.
    cu().disasm(s, 0, cu().pc());
    const KyrVltUTF8String text = s.ToUTF8String();
    return text.rawMeat() != nullptr ? text.rawMeat() : "";
}

// --- compiler ----------------------------------------------------------------

namespace {
// "parse_error" (with errors) and "parser" on the environment's "omp" source:
// the error count, the memory text (void for a file) and the path.
void Report(int errors, const char* text, const char* path)
{
    KyrVltEventSource& events = KyrOmpEnv::env().EventSource();
    // Id 2 is "parse_error" and id 1 is "parser", so after errors the specific event goes out
    // ahead of the general one.
    for (uint64_t id : {uint64_t{2}, uint64_t{1}}) {
        if (id == 2 && errors == 0) continue;
        if (!events.IsEmitted(id)) continue;
        events.Emit(id)
            .add(KyrVltAny(errors))
            .add(text != nullptr ? KyrVltAny(text) : KyrVltAny())
            .add(KyrVltAny(path))
            .Commit();
    }
}
} // namespace

KyrOmpCompiler::KyrOmpCompiler() : m_factory(new KyrOmpCodeGenerator), m_owns(true) {}

// The caller keeps ownership, so factory has to outlive this compiler.
KyrOmpCompiler::KyrOmpCompiler(KyrOmpCodeGenerator& factory) noexcept : m_factory(&factory), m_owns(false) {}

KyrOmpCompiler::~KyrOmpCompiler()
{
    if (m_owns) delete m_factory;
}

KyrVltSR<KyrOmp_module> KyrOmpCompiler::OpenSession(const std::string& file, const KyrOmpFlags& flags,
                                                    const std::string& name)
{
    // A second open is an error but still hands back the running session; the new file, flags and
    // name are ignored.
    if (m_factory->HasSession()) {
        m_factory->logerr('E', "OSM-PAR", "a session is open already", 0) << KyrVlt::endl;
        return KyrVltSR<KyrOmp_module>(&m_factory->GetSession());
    }
    return m_factory->OpenSession(file, flags, name);
}

KyrOmp_module* KyrOmpCompiler::GetSession() const noexcept
{
    return m_factory->HasSession() ? &m_factory->GetSession() : nullptr;
}

KyrOmpErrors& KyrOmpCompiler::Errors() noexcept
{
    return *m_factory;
}

bool KyrOmpCompiler::Ready(const std::string& file)
{
    // A caller that opened no session gets one with default flags and an empty name.
    if (!m_factory->HasSession()) m_factory->OpenSession(file, KyrOmpFlags(), "");
    if (!m_factory->cu().locked()) return true;
    // A session holds one compilation: its unit is locked once linked.
    m_factory->logerr('E', "OSM-PAR", "the session was already compiled", 0) << KyrVlt::endl;
    return false;
}

int KyrOmpCompiler::CompileFileSource(const std::string& path)
{
    // The comma operator flushes the messages first and then returns the error count. No event is
    // reported on this path.
    if (!Ready(path)) return KyrOmpDetail::FlushDiagnostic(), m_factory->errors();
    FILE* file = std::fopen(path.c_str(), "r");
    if (file != nullptr) {
        KyrOmp_parse_file(*m_factory, file);
        std::fclose(file);
    } else {
        // A file that cannot be opened goes through the same flush and report as one that was
        // parsed.
        m_factory->logerr('E', "OpenFileError", path.c_str(), 0) << KyrVlt::endl;
    }
    KyrOmpDetail::FlushDiagnostic();
    Report(m_factory->errors(), nullptr, path.c_str());
    return m_factory->errors();
}

int KyrOmpCompiler::CompileMemorySource(const std::string& text)
{
    if (!Ready("")) return KyrOmpDetail::FlushDiagnostic(), m_factory->errors();
    // The parser takes the length as an int, so the text must not be longer than an int can hold.
    KyrOmp_parse_bytes(*m_factory, text.data(), static_cast<int>(text.size()));
    KyrOmpDetail::FlushDiagnostic();
    Report(m_factory->errors(), text.c_str(), "memory");
    return m_factory->errors();
}
