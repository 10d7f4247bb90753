// Environment, dynamic lookup of exported functions, exit hooks.
#include "KyrSystem.h"

#include "KyrAbendInfo.h"
#include "KyrPlatformTest.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {
// Maps a library and function name pair to an address, starting with one built-in entry. Both
// lookup functions consult it before they turn to the dynamic loader, so an entry here wins over a
// real library.
struct Registry
{
    // The system functions that the platform itself stands in for.
    Registry()
    {
        functions[{"DbgHelp.dll", "MiniDumpWriteDump"}] = reinterpret_cast<void*>(&KyrSysWriteMemoryDump);
    }
    std::mutex lock;
    std::map<std::pair<std::string, std::string>, void*> functions;
};

Registry& TheRegistry()
{
    // Never freed, so a lookup made from an exit handler or a static destructor still finds a live
    // map and lock.
    static Registry* registry = new Registry;
    return *registry;
}

// A bare library or module name: no way to reach outside the loader's search.
bool IsBareName(const char* name)
{
    if (!name || !*name) return false;
    // dlopen takes a name with a slash in it as a path instead of searching for it.
    if (std::strchr(name, '/') || std::strchr(name, '\\')) return false;
    if (std::strstr(name, "..")) return false;
    return true;
}

// Reports a hit through found, apart from the result, so the callers know whether to go on to the
// loader.
void* Registered(const char* library, const char* function, bool* found)
{
    *found = false;
    try {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.lock);
        auto it = registry.functions.find({library, function});
        if (it == registry.functions.end()) return nullptr;
        *found = true;
        return it->second;
    } catch (...) {
        // Building the string key can throw; that counts as not found.
        return nullptr;
    }
}
} // namespace

const char* KyrGetEnv(const char* name)
{
    if (!name || !*name) return nullptr;
    return std::getenv(name);
}

void* KyrGetFunctionAddress(const char* library, const char* function, void*, int, int, int)
{
    if (!IsBareName(library) || !function || !*function) return nullptr;
    bool found;
    void* address = Registered(library, function, &found);
    if (found) return address;
    std::string file;
    try {
        // A library "foo" is looked for as "libfoo.so".
        file = std::string("lib") + library + ".so";
    } catch (...) {
        return nullptr;
    }
    // Kept loaded: the caller holds on to the address.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    address = dlsym(handle, function);
    // Without a symbol there is no address to keep valid, so the reference is given back.
    if (!address) dlclose(handle);
    return address;
}

void* KyrGetLoadedModuleFunction(const char* module, const char* function)
{
    if (!IsBareName(module) || !function || !*function) return nullptr;
    bool found;
    void* address = Registered(module, function, &found);
    if (found) return address;
    // RTLD_NOLOAD yields a handle only if the module is already loaded. The name is used as given,
    // with nothing added.
    void* handle = dlopen(module, RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
    if (!handle) return nullptr;
    address = dlsym(handle, function);
    // Drops just the reference taken above; the address stays good only while something else keeps
    // the module loaded.
    dlclose(handle);
    return address;
}

int KyrCallOnExit(void (*function)(), int)
{
    if (!function) return -1;
    return std::atexit(function) == 0 ? 0 : -1;
}

void KyrMakeStartPoint(void*, const char*, int) {}
void KyrMakeStopPoint(void*, const char*, int) {}

// Returns the address it replaces, or null, so that a caller can pass it back to restore the
// earlier state. A null address removes the entry, the built-in one included.
void* KyrTestRegisterFunction(const char* library, const char* function, void* address)
{
    if (!library || !function) return nullptr;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.lock);
    auto key = std::make_pair(std::string(library), std::string(function));
    auto it = registry.functions.find(key);
    void* previous = it == registry.functions.end() ? nullptr : it->second;
    if (address)
        registry.functions[key] = address;
    else if (it != registry.functions.end())
        registry.functions.erase(it);
    return previous;
}
