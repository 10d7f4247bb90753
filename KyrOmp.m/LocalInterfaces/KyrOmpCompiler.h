// The code generator of OSM sources and the compiler front end over it.
//
// KyrOmpCodeGenerator emits straight into the compilation unit of its session
// module as the parser reduces: labels are recorded with the relative
// instructions that name them and linked when the program ends without
// errors (the unit is then locked). KyrOmpCompiler opens the session and
// compiles a file or a memory text; the result is the error count.
#pragma once

#include "KyrOmpAny.h"
#include "KyrOmpCompilationUnit.h"
#include "KyrOmpFactory.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KyrOmpMethodEntry.h"

class KyrVltTextStream;

// A method written in a script: where its body starts in the unit of its
// module, and its parameters and locals by constant (parameters first). The
// machine runs it from the start.
class KyrOmpMethod : public KyrOmpMethodEntry
{
public:
    static KyrOmpMethod* Create(const KyrVltKeyString& name, int start) noexcept;
    int GetStart() const noexcept { return m_start; }
    int GetParameterCount() const noexcept { return m_parameters; }
    const std::vector<int>& GetLocals() const noexcept { return m_locals; }
    // The slot of a local, -1 when the method has none of that constant.
    int LocalSlot(int constant) const noexcept;
    // Declares a parameter (before any local) or a local; its slot.
    int AddParameter(int constant);
    int AddLocal(int constant);

private:
    KyrOmpMethod(const KyrVltKeyString& name, int start) noexcept
        : KyrOmpMethodEntry(name, 0, 0, kScript), m_start(start)
    {
    }
    int m_start;
    int m_parameters = 0;
    std::vector<int> m_locals;
};

// Module flags read or set by the code generator.
enum : unsigned int {
    KyrOmpModuleHasDefinitions = 0x40,
    KyrOmpModuleDeferred = 0x1000,
};

// The part of a script module the code generator fills: file, name, flags,
// version, deferred counter, the global names it declares and the unit.
// The module registry and the environment build on this.
class KyrOmp_module
{
public:
    KyrOmp_module(std::string file, unsigned int flags, std::string name)
        : m_file(std::move(file)), m_name(std::move(name)), m_flags(flags)
    {
    }
    std::string m_file;
    std::string m_name;
    unsigned int m_flags = 0;
    int m_version = 1;
    int m_deferred = 0;
    // Global symbols declared at compile time: the classes, by name.
    std::map<std::string, KyrOmpAny> m_globals;
    KyrOmpCompilationUnit m_unit;
};

// Error and warning counts of one compilation, and their report.
struct KyrOmpErrors
{
    unsigned int m_errors = 0;
    unsigned int m_warnings = 0;

    // Counts 'E' and 'F' as errors and 'W' as warnings, then starts the
    // "OSM-PAR" message "<message> <file>(<line>): <text>" (a text that
    // starts with a line feed is shown with "\n"); the caller may append and
    // ends it with endl.
    KyrVltTextStream& logerr(const KyrOmp_module* module, char severity, const char* message, int line,
                             const char* text);
    // Writes the summary of the errors (and of the warnings when the module's
    // flags are above 0x7F) on the standard error stream, resets the warnings
    // and returns the error count.
    int blame(const KyrOmp_module& module, const char* phase);
};

class KyrOmpCodeGenerator : public KyrOmpFactory, public KyrOmpErrors
{
public:
    KyrOmpCodeGenerator();
    ~KyrOmpCodeGenerator() override;

    // Creates the session module (at most one per generator).
    std::shared_ptr<KyrOmp_module> OpenSession(const std::string& file, unsigned int flags,
                                               const std::string& name);
    KyrOmp_module& GetSession() const;
    // The class being defined (null outside one).
    KyrOmp_class* CurrentClass() const noexcept { return m_class; }
    bool HasSession() const noexcept { return m_session != nullptr; }
    KyrOmpCompilationUnit& cu() const { return GetSession().m_unit; }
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
    bool Deferred() const { return (GetSession().m_flags & KyrOmpModuleDeferred) != 0; }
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

    std::shared_ptr<KyrOmp_module> m_session;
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
    // The method being defined: its name, start, locals by constant.
    KyrOmpMethod* m_method = nullptr; // one reference while open
    bool m_capture = false;
    std::string m_captured;
    std::string m_lastSource;
    KyrOmp_class* m_class = nullptr; // one reference while open
    int m_specials[3] = {0, 0, 0};
};

class KyrOmpCompiler
{
public:
    KyrOmpCompiler() : m_factory(new KyrOmpCodeGenerator), m_owns(1) {}
    explicit KyrOmpCompiler(KyrOmpCodeGenerator& factory) : m_factory(&factory), m_owns(0) {}
    ~KyrOmpCompiler()
    {
        if (m_owns) delete m_factory;
    }
    KyrOmpCompiler(const KyrOmpCompiler&) = delete;
    KyrOmpCompiler& operator=(const KyrOmpCompiler&) = delete;

    std::shared_ptr<KyrOmp_module> OpenSession(const std::string& file, unsigned int flags,
                                               const std::string& name)
    {
        return m_factory->OpenSession(file, flags, name);
    }
    // Both return the error count.
    int CompileFileSource(const std::string& path);
    int CompileMemorySource(const std::string& text);
    KyrOmpCodeGenerator& factory() noexcept { return *m_factory; }

private:
    // Opens a session when none is open; false when it was compiled already.
    bool Ready(const std::string& file);
    KyrOmpCodeGenerator* m_factory;
    int m_owns;
};
