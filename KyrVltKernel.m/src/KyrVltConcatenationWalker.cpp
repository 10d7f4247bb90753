// The walker over files spread across root folders.
#include "KyrVltConcatenationWalker.h"

#include "KyrFileSystem.h"
#include "KyrSystem.h"
#include "KyrVltArray.h"
#include "KyrVltRegex.h"
#include "KyrVltSet.h"

#include <memory>
#include <new>

namespace {

// Names seen: UTF-8 strings, kept by their payloads.
using NameSet = KyrVltSet<KyrVltUTF8StringInternal*, &KyrVltDefaultCollecManager<KyrVltUTF8String>::manager>;

} // namespace

// Holds the state of one walk. Next() drains the open folder, then OpenNextFolder() takes roots
// from m_roots until one opens. At most one directory is open at a time, and m_directory counts
// only while m_folderOpen is true.
struct KyrVltConcatenationWalker::Impl
{
    KyrVltUTF8String m_relativePath;
    KyrVltUTF8String m_currentPath;
    std::unique_ptr<KyrVltRegex> m_include;
    // Consumed root by root as folders are opened, so the walk runs forward once.
    KyrVltIter<const KyrVltUTF8String> m_roots;
    NameSet m_seen;
    // Ends with a separator, so that Next() can append the entry's name directly.
    KyrVltUTF8String m_folder;
    KyrDirectory* m_directory = nullptr;
    unsigned int m_flags;
    bool m_folderOpen = false;

    // A dot name entered here is skipped by the same Seen() test that drops repeated names, even
    // without vlt_hide_repeated.
    explicit Impl(unsigned int flags) : m_flags(flags)
    {
        if (flags & vlt_hide_dot)
            See(KyrVltUTF8String("."));
        else if (flags & vlt_hide_dot_dot)
            See(KyrVltUTF8String(".."));
    }
    ~Impl()
    {
        if (m_folderOpen) KyrCloseDirectory(m_directory);
    }
    void See(const KyrVltUTF8String& name) { m_seen.Insert(name._Payload()); }
    bool Seen(const KyrVltUTF8String& name) const { return m_seen.Contains(name._Payload()); }

    // Opens the next root's folder that opens; false when none is left.
    bool OpenNextFolder()
    {
        // Each root is taken once; one whose folder does not open is passed over without an error.
        while (const KyrVltUTF8String* root = m_roots.Next()) {
            KyrVltUTF8String folder = *root;
            const int n = m_relativePath.length();
            // An empty relative path or "." means the root itself. Root "C:\a" with "sub" gives
            // "C:\a\sub"; with "." it stays "C:\a".
            if (n > 0 && !(n == 1 && m_relativePath.rawMeat()[0] == '.'))
                folder = folder + "\\" + m_relativePath;
            // Guards the read of the last character below, which needs at least one.
            if (folder.length() == 0) continue;
            if (FAILED(KyrOpenDirectory(KyrUnicodeString(folder.rawMeat(), folder.length()), &m_directory)))
                continue;
            m_folderOpen = true;
            const char last = folder.rawMeat()[folder.length() - 1];
            // Adds a separator only where none stands: "C:\a" becomes "C:\a\", while "C:\" is
            // kept.
            m_folder = last == '\\' || last == '/' ? folder : folder + "\\";
            return true;
        }
        return false;
    }
};

// A constructor cannot return an error, so a failed allocation leaves m_impl null and the methods
// test for it.
KyrVltConcatenationWalker::KyrVltConcatenationWalker(unsigned int flags)
    : m_impl(new (std::nothrow) Impl(flags))
{
}

KyrVltConcatenationWalker::~KyrVltConcatenationWalker()
{
    delete m_impl;
}

// Appends the folders listed in an environment variable: "C:\a;D:\b" adds two roots, in that
// order. An unset variable is reported as E_INVALIDARG.
HRESULT KyrVltConcatenationWalker::AddConcatenationPath(const char* variable)
{
    if (variable == nullptr) return E_INVALIDARG;
    const char* value = KyrGetEnv(variable);
    if (value == nullptr) return E_INVALIDARG;
    if (!m_impl) return E_OUTOFMEMORY;
    KyrVltArray<KyrVltUTF8String> pieces;
    if (FAILED(KyrVltRegex::Split(KyrVltUTF8String(value), KyrVltUTF8String(";"), pieces))) return E_FAIL;
    // Later calls add behind the roots already there, and this order decides which of several
    // equal names is met first.
    m_impl->m_roots.AppendIterator(pieces.Iterator());
    return S_OK;
}

HRESULT KyrVltConcatenationWalker::AddConcatenationPath(KyrVltIter<const KyrVltUTF8String>& roots)
{
    if (!m_impl) return E_OUTOFMEMORY;
    m_impl->m_roots.AppendIterator(roots);
    return S_OK;
}

HRESULT KyrVltConcatenationWalker::SetRelativePath(const char* path)
{
    if (!m_impl) return E_OUTOFMEMORY;
    // Read when a folder is opened, so a change during a walk touches only the roots still to
    // come.
    m_impl->m_relativePath = KyrVltUTF8String(path);
    return S_OK;
}

HRESULT KyrVltConcatenationWalker::IncludePatternRegex(const char* pattern)
{
    if (!m_impl) return E_OUTOFMEMORY;
    if (pattern == nullptr) return E_INVALIDARG;
    std::unique_ptr<KyrVltRegex> regex(new (std::nothrow) KyrVltRegex);
    if (!regex) return E_OUTOFMEMORY;
    // The pattern is compiled before it is installed, so a bad one leaves the previous filter in
    // force.
    if (regex->Compile(KyrVltUTF8String(pattern), 0x1).Failed()) return E_INVALIDARG;
    m_impl->m_include = std::move(regex);
    return S_OK;
}

// Moves to the next entry that passes the filters and stores its path for CurrentPath(). Returns
// false once no further root opens.
unsigned char KyrVltConcatenationWalker::Next()
{
    if (!m_impl) return false;
    Impl& d = *m_impl;
    for (;;) {
        if (!d.m_folderOpen && !d.OpenNextFolder()) return false;
        KyrUnicodeString entry;
        // Whatever is not S_OK, a failure included, ends this folder, and the walk goes on with
        // the next root.
        while (KyrReadDirectory(d.m_directory, entry) == S_OK) {
            const KyrVltUTF8String name(entry.CastToCharPtr(), entry.GetLengthInByte());
            if (d.Seen(name)) continue;
            // With this flag the first root holding a name wins: "a.txt" in the first root hides
            // "a.txt" in the second. Only the bare name is compared.
            if (d.m_flags & vlt_hide_repeated) d.See(name);
            if (d.m_include && !d.m_include->Search(name)) continue;
            d.m_currentPath = d.m_folder + name;
            return true;
        }
        // The flag is cleared along with the handle, so that the loop opens the next root and the
        // destructor does not close the directory again.
        KyrCloseDirectory(d.m_directory);
        d.m_directory = nullptr;
        d.m_folderOpen = false;
    }
}

// Returns a copy. After Next() has returned false it still gives the last entry found.
KyrVltUTF8String KyrVltConcatenationWalker::CurrentPath() const
{
    return m_impl ? m_impl->m_currentPath : KyrVltUTF8String();
}
