// A code generator that records what the scanner and the parser ask of it,
// for tests, the fuzz target and the benchmark.
//
// The trace is one line of text per emitted instruction or call, constants
// shown by their text: "Pushi 1", "OP Add", "Pushc `a`", "Pushc \"s\"",
// "If L3", "L3:", "callFrame __new_document__ 2". Messages are kept with
// their severity, texts and line. With m_record off only the counts and the
// symbol table are kept (the benchmark's lean mode).
#pragma once

#include "KyrOmpOpCode.h"

#include "KyrOmpFactory.h"
#include "KyrVltTextStream.h"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

// Turns the calls of the scanner and the parser into lines of text instead of code. The scanner
// side stores constants by their shown text and hands out indexes, which the grammar side turns
// back into text through Constant. Calls that count as instructions go through Emit, which numbers
// them; labels, patches and markers go through Record, which adds a line but takes no number. The
// lines are mostly passed as small functions, so that without recording they are not built, while
// indexes and labels come out the same in both modes.
class KyrOmpRecordingFactory : public KyrOmpFactory
{
public:
    struct Message
    {
        // 'E' and 'F' count as errors and 'W' as a warning; messages with other letters are kept
        // but not counted.
        char severity;
        std::string message;
        std::string text;
        int line;
    };

    // The stream is opened in memory because logerr returns it for the caller to write on. Nothing
    // here reads that text back.
    explicit KyrOmpRecordingFactory(bool record = true) : m_record(record) { m_tail.StartMemory(); }

    bool m_record;
    std::vector<std::string> m_trace;
    // The shown text of each constant. An index stays good because entries are added at the end
    // and not removed here.
    std::vector<std::string> m_constants;
    std::vector<Message> m_messages;
    std::string m_source;         // every text the scanner matched
    // Has one entry per recorded instruction, so it does not run in step with m_trace, which also
    // holds labels and markers.
    std::vector<int> m_emitLines; // the current location's first line at each emission
    int m_errors = 0;
    int m_warnings = 0;
    int m_instructions = 0;
    // The next free label number.
    int m_labels = 0;
    // The first of the two labels made by the latest defloop, or -1 before the first one.
    int m_loopLabel = -1;

    // The trace as one text, lines joined by "; ".
    std::string Trace() const
    {
        std::string out;
        for (const std::string& line : m_trace) {
            if (!out.empty()) out += "; ";
            out += line;
        }
        return out;
    }
    // The messages as "E line: message [text]" lines joined by "\n".
    std::string Messages() const
    {
        std::string out;
        for (const Message& m : m_messages) {
            if (!out.empty()) out += "\n";
            out += m.severity;
            out += " " + std::to_string(m.line) + ": " + m.message;
            if (!m.text.empty()) out += " [" + m.text + "]";
        }
        return out;
    }
    // An index out of range gives "?" and so shows up in the trace. The reference holds until the
    // next constant is added, which may move the vector's items.
    const std::string& Constant(int index) const
    {
        static const std::string bad = "?";
        return index >= 0 && index < static_cast<int>(m_constants.size())
                   ? m_constants[static_cast<size_t>(index)]
                   : bad;
    }

    // --- scanner side ------------------------------------------------------
    int SymbolLookup(int flags, const char* text, int length) override
    {
        // The flags become the first character of the key, so one text used as an identifier and
        // as a string gets two constants. Flags 1 with text abc, for example, give the key "1abc".
        std::string key(1, static_cast<char>('0' + flags));
        key.append(text, static_cast<size_t>(length));
        auto found = m_symbols.find(key);
        // A repeated symbol returns its first index and adds no constant.
        if (found != m_symbols.end()) return found->second;
        std::string shown(text, static_cast<size_t>(length));
        if (flags & KyrOmpSymbolIdentifier)
            shown = "`" + shown + "`";
        else if (flags & KyrOmpSymbolSingleQuoted)
            shown = "'" + shown + "'";
        else
            shown = "\"" + shown + "\"";
        const int index = NewConstant(shown);
        m_symbols.emplace(std::move(key), index);
        return index;
    }
    // Uuid, binary and kind constants skip the symbol table, so equal values get a new index each
    // time.
    int addUuidConstant(const KyrUuid& uuid) override
    {
        unsigned char b[16];
        uuid.get(b);
        return NewConstant("uuid:" + Hex(b, 16));
    }
    int addBinaryConstant(const unsigned char* bytes, int count) override
    {
        return NewConstant("bin:" + Hex(bytes, count));
    }
    int addKindConstant(KyrVltKind kind) override { return NewConstant("kind:" + std::to_string(kind)); }
    void source_code_callback(const char* text, int length) override
    {
        if (m_record) m_source.append(text, static_cast<size_t>(length));
    }
    int addLabel() override { return m_labels++; }
    // Reserves two labels in a row and returns the first; the caller gets the second by adding 1.
    // With m_labels at 3 it returns 3 and leaves 5.
    int addLabel2() override
    {
        const int l = m_labels;
        m_labels += 2;
        return l;
    }
    int defloop() override { return m_loopLabel = addLabel2(); }
    KyrVltTextStream& logerr(char severity, const char* message, const char* text, int line) override
    {
        if (severity == 'E' || severity == 'F') ++m_errors;
        if (severity == 'W') ++m_warnings;
        // A line below 1 means that the caller has none, so the current location is used.
        if (line < 1) line = m_location.first_line;
        m_messages.push_back(Message{severity, message, text != nullptr ? text : "", line});
        return m_tail;
    }

    // --- grammar side ------------------------------------------------------
    int bootstrap_program() override
    {
        Record("bootstrap");
        return 0;
    }
    void finish_progam(int) override { Record("finish"); }
    void return_value() override { Record("return_value"); }
    int addCodop(int operation) override
    {
        return Emit([&] { return std::string("OP ") + OperationName(operation); });
    }
    int addCodop(int opcode, int operand) override
    {
        // The value does not come through the operand but from m_pending_double, which must be set
        // before this call. With 17 significant digits the text identifies the double exactly.
        if (opcode == RTE_Pushd) {
            char text[64];
            std::snprintf(text, sizeof text, "Pushd %.17g", m_pending_double);
            return Emit([&] { return std::string(text); });
        }
        // A scope name with a dot in it is shown as a document scope. The opcode is changed before
        // the test below, which therefore sees the new one.
        if (opcode == RTE_PushScope && Constant(operand).find('.') != std::string::npos)
            opcode = RTE_PushDocumentScope;
        // From 128 up the operand is shown as the text of a constant, below that as a plain
        // number.
        if (opcode >= 128)
            return Emit([&] { return std::string(OpcodeName(opcode)) + " " + Constant(operand); });
        return Emit([&] { return std::string(OpcodeName(opcode)) + " " + std::to_string(operand); });
    }
    // The index of the last emitted instruction, or -1 before the first. Recorded lines that are
    // not instructions do not move it.
    int pc() override { return m_instructions - 1; }
    int addRel(int opcode, int label) override
    {
        return Emit([&] { return std::string(OpcodeName(opcode)) + " L" + std::to_string(label); });
    }
    // A label marks a place and is no instruction, so it takes no index.
    void defLabel(int label) override
    {
        Record([&] { return std::string("L").append(std::to_string(label)).append(":"); });
    }
    int loop() override { return m_loopLabel; }
    int beginDeferred() override
    {
        // Takes two labels and returns the first, the number that endDeferred shows again to match
        // the two lines.
        const int d = addLabel2();
        Record([&] { return std::string("beginDeferred L" + std::to_string(d)); });
        return d;
    }
    void endDeferred(int d) override
    {
        Record([&] { return std::string("endDeferred L" + std::to_string(d)); });
    }
    void beginDeferredNewFeature() override { Record("beginDeferredNewFeature"); }
    void callFrame(const char* name, int count) override
    {
        Emit([&] { return std::string("callFrame ") + name + " " + std::to_string(count); });
    }
    void voidCall(const char* name, int count) override
    {
        Emit([&] { return std::string("voidCall ") + name + " " + std::to_string(count); });
    }
    void voidCall(int constant, int count) override
    {
        Emit([&] { return std::string("voidCall " + Constant(constant) + " " + std::to_string(count)); });
    }
    int call(const char* name, int count) override
    {
        return Emit([&] { return std::string("call ") + name + " " + std::to_string(count); });
    }
    void end() override { Record("end"); }
    void end(const char* name) override
    {
        Record([&] { return std::string("end ") + name; });
    }
    int endPatchCall(int constant, int count) override
    {
        // The capital C keeps this line apart from the one that call writes.
        return Emit([&] { return std::string("Call " + Constant(constant) + " " + std::to_string(count)); });
    }
    void endPatchIndex(int constant) override
    {
        Emit([&] { return std::string("GetAttri " + Constant(constant)); });
    }
    // Recorded and not emitted, so the instruction count stays as it is and the result is still
    // the index of the last instruction. patchGetFacet and patchGetReference do the same.
    int patchSet(int position, int facet, int append) override
    {
        Record([&] {
            return std::string("patchSet " + std::to_string(position) +
                               (facet == KyrOmpNoFacet ? "" : " " + Constant(facet)) +
                               (append ? " append" : ""));
        });
        return pc();
    }
    int patchCall() override
    {
        Record("patchCall");
        // The name constant left by the latest loadInstance or loadInstanceUUID, not an
        // instruction index; it is 0 if neither has run.
        return m_lastName;
    }
    int patchIndex() override
    {
        Record("patchIndex");
        return m_lastName;
    }
    int patchGetFacet(int position, int facet) override
    {
        Record(
            [&] { return std::string("patchGetFacet " + std::to_string(position) + " " + Constant(facet)); });
        return pc();
    }
    int patchGetReference() override
    {
        Record("patchGetReference");
        return pc();
    }
    void patch_value_for_facet() override { Record("patch_value_for_facet"); }
    int loadInstance(int name, int tag, int scopes) override
    {
        m_lastName = name;
        return Emit([&] {
            return std::string("loadInstance " + Constant(name) + " " + std::to_string(tag) + " " +
                               std::to_string(scopes));
        });
    }
    int loadInstanceUUID(int uuid, int name) override
    {
        m_lastName = name;
        return Emit([&] { return std::string("loadInstanceUUID " + Constant(uuid) + " " + Constant(name)); });
    }
    void CoerceUrnList() override
    {
        Emit([&] { return std::string("CoerceUrnList"); });
    }
    int add_def_attr(int name) override
    {
        Emit([&] { return std::string("AddDefAttr " + Constant(name)); });
        // Returns the constant it was given, unlike the calls that return the index Emit gives.
        return name;
    }
    void setValue(int name) override
    {
        Emit([&] { return std::string("SetAttr " + Constant(name)); });
    }
    int add_facet_bag_if_cmt() override
    {
        // Without a pending comment nothing is emitted and 0 tells the caller so.
        if (m_comment.empty()) return 0;
        Emit([&] { return std::string("comment \"" + m_comment + "\""); });
        // Cleared after Emit, which reads the text, so that one comment is not emitted twice.
        m_comment.clear();
        return 1;
    }
    int BeginAddFacetToBag() override
    {
        Record("BeginAddFacetToBag");
        return 0;
    }
    void EndAddFacetToBag(int, int facet) override
    {
        Emit([&] { return std::string("SetValueFacet " + Constant(facet)); });
    }
    void add_class(int name) override
    {
        Emit([&] { return std::string("add_class " + Constant(name)); });
    }
    void end_class() override { Record("end_class"); }
    void start_def_prolog(int name) override
    {
        Record([&] { return std::string("start_def_prolog " + Constant(name)); });
    }
    void add_parm(int name) override
    {
        Record([&] { return std::string("add_parm " + Constant(name)); });
    }
    void end_def_epilog() override { Record("end_def_epilog"); }
    void DefMetaDeclaredMethod(int name, int library, int function) override
    {
        Emit([&] {
            return std::string("DefMetaDeclaredMethod " + Constant(name) + " " + Constant(library) + " " +
                               Constant(function));
        });
    }
    void version_changed(int version) override
    {
        Record([&] { return std::string("version " + std::to_string(version)); });
    }

    // The unit's own names, so the trace and the listing cannot drift apart.
    static const char* OperationName(int operation)
    {
        // A negative number would become a very large unsigned one, so it is stopped before the
        // cast. An unknown operation is known by a null name.
        const char* name =
            operation >= 0 ? KyrOmpOpCodes::SystemName(static_cast<uint32_t>(operation)) : nullptr;
        return name ? name : "?";
    }
    static const char* OpcodeName(int opcode)
    {
        // An unknown opcode is known here by an empty name and not by null, as the next line reads
        // the first character at once.
        const char* name = opcode >= 0 ? KyrOmpOpCodes::Name(static_cast<unsigned int>(opcode)) : "";
        return *name ? name : "?";
    }

private:
    int NewConstant(const std::string& shown)
    {
        m_constants.push_back(shown);
        return static_cast<int>(m_constants.size()) - 1;
    }
    // A string literal picks this overload and not the template below, because a plain function
    // wins when both match equally well.
    void Record(const char* line)
    {
        if (m_record) m_trace.emplace_back(line);
    }
    // The line is only made when recording.
    template <class Line> void Record(Line line)
    {
        if (m_record) m_trace.push_back(line());
    }
    // Returns the number before counting up, so the first instruction is 0 and pc() then gives 0
    // as well. Counting does not depend on m_record.
    template <class Line> int Emit(Line line)
    {
        Record(line);
        if (m_record) m_emitLines.push_back(m_location.first_line);
        return m_instructions++;
    }
    static std::string Hex(const unsigned char* bytes, int count)
    {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (int i = 0; i < count; ++i) {
            // Two digits per byte, the high half first: A5 gives "a5".
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 15];
        }
        return out;
    }

    // Maps the flag character and text to the index in m_constants.
    std::unordered_map<std::string, int> m_symbols;
    KyrVltTextStream m_tail;
    int m_lastName = 0;
};
