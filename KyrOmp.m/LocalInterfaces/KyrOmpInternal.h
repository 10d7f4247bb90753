// Shared pieces of the script runtime's sources.
#pragma once

#include "KyrOmpAny.h"
#include "KyrVltAnyConvert.h"

#include <atomic>
#include <climits>
#include <cstdint>

// Bounds the recursion through nested script objects (lists holding lists,
// a list holding itself): each level that may recurse holds a guard and
// stops when Deep is true.
class KyrOmpDepthGuard
{
public:
    KyrOmpDepthGuard() noexcept { ++s_depth; }
    ~KyrOmpDepthGuard() { --s_depth; }
    KyrOmpDepthGuard(const KyrOmpDepthGuard&) = delete;
    KyrOmpDepthGuard& operator=(const KyrOmpDepthGuard&) = delete;

    bool Deep() const noexcept { return s_depth > KyrVltAnyMaxNesting; }

private:
    static thread_local int s_depth;
};

struct KyrOmpDiagnostic;

namespace KyrOmpDetail {
// Installs the environment's hooks in the kernel (map factory, error names,
// attribute reader).
void InstallKernelHooks() noexcept;
// The built-in tables installed by init_operators.
void InstallBuiltinOperators(class KyrOmpEnv& env) noexcept;
// The table of module values (attributes are the module's globals).
void InstallModuleOperators(class KyrOmpEnv& env) noexcept;
// out = a new error value of that name, class 'E'; returns out.
KyrOmpAny& ErrorValue(KyrOmpAny& out, const char* name) noexcept;

// The arithmetic operations, in the order of the machine's opcodes Mul to BXor.
enum class ArithOp { mul, add, sub, div, mod, band, bor, bxor };
// r = x op y in 32-bit integers of scripts: wrapping, and INT_MIN % -1 is 0.
// False, r unset, for a division by zero and for INT_MIN / -1: the caller
// reports them ("DivisionByZero", "ArithmeticOverflow").
inline bool IntegerOp(ArithOp op, int x, int y, int& r) noexcept
{
    const uint32_t a = static_cast<uint32_t>(x), b = static_cast<uint32_t>(y);
    switch (op) {
    case ArithOp::mul:
        r = static_cast<int>(a * b);
        return true;
    case ArithOp::add:
        r = static_cast<int>(a + b);
        return true;
    case ArithOp::sub:
        r = static_cast<int>(a - b);
        return true;
    case ArithOp::div:
        if (y == 0 || (x == INT_MIN && y == -1)) return false;
        r = x / y;
        return true;
    case ArithOp::mod:
        if (y == 0) return false;
        // INT_MIN % -1 traps on some machines; the remainder is 0.
        r = y == -1 ? 0 : x % y;
        return true;
    case ArithOp::band:
        r = static_cast<int>(a & b);
        return true;
    case ArithOp::bor:
        r = static_cast<int>(a | b);
        return true;
    case ArithOp::bxor:
        r = static_cast<int>(a ^ b);
        return true;
    }
    return false;
}
// Gives the compile message in progress to the diagnostics handler (when
// one is installed and a message is pending).
void FlushDiagnostic() noexcept;
// Writes the diagnostic's record into the harness log file.
void LogToFile(const KyrOmpDiagnostic& d) noexcept;
// True while a tool's diagnostics handler is installed.
bool DiagnosticsHooked() noexcept;
// The registered message catalog of the script library.
void RegisterMessageCatalog() noexcept;

// dynamic_cast<T*>(p) with a small cache of the vtable pointers that cast to
// T at the same address: a hit skips the cast. The same vtable pointer means
// the same most-derived class and the same place of p within it, so a cast
// that once gave p itself gives it for every such object. A miss, or the
// fast paths off, takes dynamic_cast.
template <class T> struct CastCache
{
    static inline std::atomic<const void*> s_slots[16] = {};
};
template <class T, class From> T* FastCast(From* p) noexcept
{
    if (p == nullptr) return nullptr;
    if (!FastPaths()) return dynamic_cast<T*>(p);
    const void* vptr = *reinterpret_cast<const void* const*>(p);
    std::atomic<const void*>& slot = CastCache<T>::s_slots[(reinterpret_cast<uintptr_t>(vptr) >> 4) & 15];
    if (slot.load(std::memory_order_relaxed) == vptr) return reinterpret_cast<T*>(static_cast<void*>(p));
    T* cast = dynamic_cast<T*>(p);
    if (cast != nullptr && static_cast<void*>(cast) == static_cast<void*>(p))
        slot.store(vptr, std::memory_order_relaxed);
    return cast;
}
} // namespace KyrOmpDetail
