// The code generator of OSM sources, behind the compiler front end
// (KyrOmpCompiler.h).
//
// KyrOmpCodeGenerator emits straight into the compilation unit of its session
// module as the parser reduces: labels are recorded with the relative
// instructions that name them and linked when the program ends without
// errors (the unit is then locked).
#pragma once

#include "KyrOmpAny.h"
#include "KyrOmpCompilationUnit.h"
#include "KyrOmpCompiler.h"
#include "KyrOmpFactory.h"
#include "KyrOmpModule.h"
#include "KyrOmpScriptMethodEntry.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class KyrVltTextStream;

class KyrOmpCodeGenerator : public KyrOmpFactory, public KyrOmpErrors
{
public:
    KyrOmpCodeGenerator();
    ~KyrOmpCodeGenerator() override;

    // Creates the session module (at most one per generator).
    KyrVltSR<KyrOmp_module> OpenSession(const std::string& file, const KyrOmpFlags& flags,
                                        const std::string& name);
    KyrOmp_module& GetSession() const;
    // The class being defined (null outside one).
    KyrOmp_class* CurrentClass() const noexcept { return m_class; }
    bool HasSession() const noexcept { return m_session != nullptr; }
    KyrOmpCompilationUnit& cu() const { return GetSession().Module(); }
    int errors() const noexcept { return static_cast<int>(m_errors); }

    // --- scanner side ---------------------------------------------------------
    int SymbolLookup(int flags, const char* text, int length) override;
    int addUuidConstant(const KyrUuid& uuid) override;
    int addBinaryConstant(const unsigned char* bytes, int count) override;
    int addKindConstant(KyrVltKind kind) override;
    void source_code_callback(const char* text, int length) override;
    int addLabel() override;
    int addLabel2() override;
    int defloop() override;
    KyrVltTextStream& logerr(char severity, const char* message, const char* text, int line) override;
    void version_changed(int version) override;

    // --- grammar side ---------------------------------------------------------
    int bootstrap_program() override;
    void finish_progam(int program) override;
    void return_value() override;
    int addCodop(int operation) override;
    int addCodop(int opcode, int operand) override;
    int pc() override;
    int addRel(int opcode, int label) override;
    void defLabel(int label) override;
    void refLabel(int label);
    int loop() override { return m_loop; }
    int addModuleConstant(const KyrOmpAny& value);
    int beginDeferred() override;
    void endDeferred(int deferred) override;
    void beginDeferredNewFeature() override;
    void callFrame(const char* name, int count) override;
    void callFrame(int constant, int count);
    void voidCall(const char* name, int count) override;
    void voidCall(int constant, int count) override;
    int call(const char* name, int count) override;
    void end() override;
    void end(const char* name) override;
    int endPatchCall(int constant, int count) override;
    void endPatchIndex(int constant) override;
    int patchSet(int position, int facet, int append) override;
    int patchCall() override;
    int patchIndex() override;
    int patchGetFacet(int position, int facet) override;
    int patchGetReference() override;
    void patch_value_for_facet() override;
    int loadInstance(int name, int tag, int scopes) override;
    int loadInstanceUUID(int uuid, int name) override;
    void CoerceUrnList() override;
    int add_def_attr(int name) override;
    void setValue(int name) override;
    int add_facet_bag_if_cmt() override;
    int BeginAddFacetToBag() override;
    void EndAddFacetToBag(int bag, int facet) override;
    void add_class(int name) override;
    void end_class() override;
    void start_def_prolog(int name) override;
    void add_parm(int name) override;
    void end_def_epilog() override;
    void DefMetaDeclaredMethod(int name, int library, int function) override;

    // The listing of the whole unit.
    std::string Listing() const;
    // The source text captured for the last method.
    const std::string& LastMethodSource() const noexcept { return m_lastSource; }

private:
    static constexpr int kUnbound = -1;
    bool Deferred() const { return (GetSession().get_flags() & KyrOmpModuleDeferred) != 0; }
    int Emit(int opcode, int operand);
    int Identifier(const char* name);
    std::string ConstantText(int constant) const;
    void Link();
    void DropNestedMethod();
    // patchCall and patchIndex; the error of each kind of load, by kind.
    int PatchCallOrIndex(const char* const (&errors)[8]);
    // Emits again the instructions from..to - 1 (a deferred facet value).
    void CopyCode(int from, int to);
    // The last instruction when it is the load just emitted (no label bound
    // after it), else -1.
    int LastLoad() const;

    KyrVltSR<KyrOmp_module> m_session;
    std::vector<int> m_labels;
    std::vector<std::pair<int, int>> m_references;
    int m_loop = 0;
    std::vector<int> m_loops; // the open loops, innermost last
    int m_chainFirst = 0, m_chainCurrent = 0;
    // The open feature definitions, innermost last: their label pair and the
    // deferred section of their body (-1 until it starts). Features nest, so
    // each body closes its own definition.
    struct Feature
    {
        int first, second, body;
    };
    std::vector<Feature> m_features;
    int m_facetValueStart = -1;
    int m_programDepth = 0;
    int m_boundAt = -1; // position a label was last bound to
    std::map<std::pair<int, std::string>, int> m_symbols;
    // The method being defined (one reference while open), where its body
    // starts, and the slot of a local named by a constant (-1 for none).
    KyrOmpScriptMethodEntry* m_method = nullptr;
    int m_methodStart = 0;
    int LocalSlot(int constant) const;
    bool m_capture = false;
    std::string m_captured;
    std::string m_lastSource;
    KyrOmp_class* m_class = nullptr; // one reference while open
    int m_specials[3] = {0, 0, 0};
};
