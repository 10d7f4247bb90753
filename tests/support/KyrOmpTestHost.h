// A host for the tests of the virtual machine: a driver and a tag broker
// that log their calls and answer from small tables, so that each opcode
// that reaches the host is tested without a real one. Never installed.
#pragma once

#include "KyrOmpRTEContext.h"
#include "KyrVltTextStream.h"

#include <map>
#include <string>
#include <vector>

namespace kyrtest {

inline std::string TextOf(const KyrOmpAny& v)
{
    KyrVltTextStream s;
    s << static_cast<const KyrVltAny&>(v);
    const KyrVltUTF8String t = s.ToUTF8String();
    return t.rawMeat() != nullptr ? t.rawMeat() : "";
}

class TestDriver : public KyrOmp_driver
{
public:
    std::vector<std::string> calls;
    // Names the driver knows, with the value it pushes for them.
    std::map<std::string, KyrOmpAny> instances;
    HRESULT answer = S_OK; // forced result of the slots that answer codes

    void GetContainer(const KyrVltUTF8String& name, const KyrOmpAny& container, KyrOmpAny& out) override
    {
        calls.push_back("container " + std::string(name.rawMeat() ? name.rawMeat() : "") + " in " +
                        TextOf(container));
        auto it = instances.find(name.rawMeat() ? name.rawMeat() : "");
        if (it != instances.end()) out = it->second;
    }
    HRESULT LoadInstance(const KyrOmpAny& name, int flags, const KyrOmpAny& scope,
                         KyrOmpRTEContext& c) override
    {
        calls.push_back("instance " + TextOf(name) + " " + std::to_string(flags) + " in " + TextOf(scope));
        return Answer(TextOf(name), c);
    }
    HRESULT LoadUnscopedInstance(const KyrOmpAny& scope, const KyrOmpAny& name, KyrOmpRTEContext& c) override
    {
        calls.push_back("unscoped " + TextOf(name) + " in " + TextOf(scope));
        return Answer(TextOf(name), c);
    }
    HRESULT PushDocumentScope(const KyrOmpAny& constant, const KyrOmpAny& value, KyrOmpRTEContext& c) override
    {
        calls.push_back("document " + TextOf(constant) + " " + TextOf(value));
        return Answer(TextOf(constant), c);
    }
    HRESULT SolveIdentifier(const KyrOmpAny& value, KyrOmpRTEContext& c) override
    {
        calls.push_back("solve " + TextOf(value));
        return Answer(TextOf(value), c);
    }
    HRESULT NewMetadata(const KyrVltKeyString& attribute, const KyrOmpAny& value, KyrOmpRTEContext&) override
    {
        calls.push_back(std::string("metadata ") + attribute.asChar() + " " + TextOf(value));
        return answer;
    }

private:
    // Pushes the known value (or the text itself) unless told to fail.
    HRESULT Answer(const std::string& key, KyrOmpRTEContext& c)
    {
        if (answer < 0) return answer;
        auto it = instances.find(key);
        return c.push(it != instances.end() ? it->second : KyrOmpAny(key.c_str()));
    }
};

class TestTagBroker : public KyrOmpRTETagBroker
{
public:
    std::vector<std::string> calls;
    std::map<int, KyrOmpAny> tags;
    std::map<std::string, KyrOmpAny> urns;
    HRESULT setAnswer = S_OK;

    void GetByTag(KyrOmpAny& out, int tag) override
    {
        calls.push_back("get " + std::to_string(tag));
        auto it = tags.find(tag);
        if (it != tags.end()) out = it->second;
    }
    void GetByUrn(KyrOmpAny& out, const KyrVltUTF8String& urn) override
    {
        const std::string u = urn.rawMeat() ? urn.rawMeat() : "";
        calls.push_back("urn " + u);
        auto it = urns.find(u);
        if (it != urns.end()) out = it->second;
    }
    HRESULT SetByTag(const KyrOmpAny& value, int tag) override
    {
        calls.push_back("set " + std::to_string(tag) + " " + TextOf(value));
        if (setAnswer >= 0) tags[tag] = value;
        return setAnswer;
    }
};

} // namespace kyrtest
