// The code generator as the scanner and the parser see it.
//
// The scanner hands every literal and keyword to the factory, which interns it
// and gives back the token's value (a constant index, a label, an integer);
// the parser calls the factory from each rule action. There is no syntax tree:
// the factory emits instructions as the grammar reduces.
//
// KyrOmpFactory keeps the few fields the scanner reads and writes on every
// token (line, location, pending double, pending comment, language version)
// and does the scanner's own decisions (keyword table, number and literal
// decoding); everything that touches a compilation unit is pure virtual and
// belongs to the code generator. Values cross as plain kernel types (integers,
// doubles, texts, KyrUuid, bytes), so the code generator turns them into
// script values.
#pragma once

#include "KyrOmpOpCode.h"
#include "KyrUuid.h"
#include "KyrVltKind.h"

#include <string>

class KyrVltTextStream;

// A token's or a reduction's place in the source. Columns are not kept (1).
struct KyrOmp_location
{
    int first_line;
    int first_column;
    int last_line;
    int last_column;
};

// Flags of an interned symbol (SymbolLookup): an identifier, a text whose
// escapes were decoded, a double- or a single-quoted text.
enum : int {
    KyrOmpSymbolIdentifier = 1,
    KyrOmpSymbolEscaped = 2,
    KyrOmpSymbolDoubleQuoted = 4,
    KyrOmpSymbolSingleQuoted = 8,
};

// patchSet without a facet constant.
constexpr int KyrOmpNoFacet = -1;

class KyrOmpFactory
{
public:
    KyrOmpFactory() = default;
    KyrOmpFactory(const KyrOmpFactory&) = delete;
    KyrOmpFactory& operator=(const KyrOmpFactory&) = delete;
    virtual ~KyrOmpFactory();

    // --- state shared with the scanner -------------------------------------
    // The scanner's line counter, read before and stored after each token.
    int m_line = 1;
    // The current location: the last token's, then the span of the reduction
    // whose action runs (its first line stamps emitted instructions).
    KyrOmp_location m_location = {1, 1, 1, 1};
    // The last floating literal (emitted by addCodop(RTE_Pushd, ...)).
    double m_pending_double = 0.0;
    // The text between the last "/*" and its "*/"; the code generator attaches
    // it to the next facet bag or class and clears it.
    std::string m_comment;
    // The language version, 1 until "#omp::version = 2".
    int m_version = 1;

    // --- operations of the scanner (done here) ------------------------------
    // A word: kind 0 (a "#omp..." or "__x__" word: unknown ones are reported),
    // 1 (a keyword or an identifier), 2 (always an identifier). Returns the
    // token and sets value (a label, a label pair or an identifier constant).
    int set_identifier(int kind, const char* text, int length, int& value);
    // An integer read like a 32-bit strtol: it stops at the first digit out of
    // base and saturates at the int32 limits.
    static int set_integer(const char* text, int base);
    // Reads a floating literal (NUL-terminated) into m_pending_double.
    void set_double(const char* text);
    // Interns a quoted text or a backquoted name (flags as SymbolLookup; with
    // KyrOmpSymbolEscaped the escapes are decoded first); its constant index.
    int set_string(int flags, const char* text, int length);
    // A dashed identifier of 32 hexadecimal digits; its constant index.
    int set_uuid(const char* text, int length);
    // An even number of hexadecimal digits; its constant index.
    int set_binary(const char* text, int length);
    void set_location(const KyrOmp_location& location) noexcept { m_location = location; }
    void add_comment(const char* text, int length) { m_comment.append(text, static_cast<size_t>(length)); }
    void reset_comment() noexcept { m_comment.clear(); }
    // "#omp::version = n": 1 or 2, once, while the version is still 1; else
    // the error "OMP-PAR" "invalid #omp::version<n>".
    void set_version(int n);

    // --- what the code generator provides to the scanner -------------------
    // The constant of a symbol; equal (flags, text) pairs share one.
    virtual int SymbolLookup(int flags, const char* text, int length) = 0;
    // A new constant (never shared) of an identifier, a byte string (one byte:
    // a one-item list of that octet), or the script type of a kind.
    virtual int addUuidConstant(const KyrUuid& uuid) = 0;
    virtual int addBinaryConstant(const unsigned char* bytes, int count) = 0;
    virtual int addKindConstant(KyrVltKind kind) = 0;
    // Every matched text, white space and comments included (source capture).
    virtual void source_code_callback(const char* text, int length) = 0;
    virtual int addLabel() = 0;
    virtual int addLabel2() = 0;
    // A new label pair W, W + 1 that becomes the loop label.
    virtual int defloop() = 0;
    // Reports a compile message: severity 'E' or 'F' counts an error, 'W' a
    // warning. A line below 1 means the current location's line.
    virtual KyrVltTextStream& logerr(char severity, const char* message, const char* text, int line) = 0;
    // The version changed (the module keeps it as well).
    virtual void version_changed(int /*version*/) {}

    // --- what the code generator provides to the grammar -------------------
    virtual int bootstrap_program() = 0;
    virtual void finish_progam(int program) = 0;
    virtual void return_value() = 0;
    // Emits RTE_OP with the operation; its position.
    virtual int addCodop(int operation) = 0;
    // Emits an instruction (RTE_Pushd takes m_pending_double, RTE_PushScope
    // of a name holding "." becomes RTE_PushDocumentScope); its position.
    virtual int addCodop(int opcode, int operand) = 0;
    // Position of the last emitted instruction.
    virtual int pc() = 0;
    virtual int addRel(int opcode, int label) = 0;
    virtual void defLabel(int label) = 0;
    virtual int loop() = 0;
    virtual int beginDeferred() = 0;
    virtual void endDeferred(int deferred) = 0;
    virtual void beginDeferredNewFeature() = 0;
    virtual void callFrame(const char* name, int count) = 0;
    virtual void voidCall(const char* name, int count) = 0;
    virtual void voidCall(int constant, int count) = 0;
    virtual int call(const char* name, int count) = 0;
    virtual void end() = 0;
    virtual void end(const char* name) = 0;
    virtual int endPatchCall(int constant, int count) = 0;
    virtual void endPatchIndex(int constant) = 0;
    // Rewrites of the load at a position (the last path).
    virtual int patchSet(int position, int facet, int append) = 0;
    virtual int patchCall() = 0;
    virtual int patchIndex() = 0;
    virtual int patchGetFacet(int position, int facet) = 0;
    virtual int patchGetReference() = 0;
    virtual void patch_value_for_facet() = 0;
    virtual int loadInstance(int name, int tag, int scopes) = 0;
    virtual int loadInstanceUUID(int uuid, int name) = 0;
    virtual void CoerceUrnList() = 0;
    virtual int add_def_attr(int name) = 0;
    virtual void setValue(int name) = 0;
    virtual int add_facet_bag_if_cmt() = 0;
    virtual int BeginAddFacetToBag() = 0;
    virtual void EndAddFacetToBag(int bag, int facet) = 0;
    virtual void add_class(int name) = 0;
    virtual void end_class() = 0;
    virtual void start_def_prolog(int name) = 0;
    virtual void add_parm(int name) = 0;
    virtual void end_def_epilog() = 0;
    virtual void DefMetaDeclaredMethod(int name, int library, int function) = 0;
};
