// The directory reader: the system's directory search, with the platform's
// directory functions as the other implementation and as the fallback.
#include "KyrFileSystem.h"
#include "KyrVltAssert.h"
#include "KyrVltFS.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltDirectoryReader";

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte characters stay as
// they are.
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The entry's name against the selected extension: exactly the text after the
// last "." with exact; otherwise ending with "." and the extension, ignoring
// ASCII case, as the system's wildcard "*.ext" does.
bool ExtensionMatches(const KyrUnicodeString& name, const KyrUnicodeString& extension, bool exact)
{
    // A null extension means that none was selected.
    if (extension.IsNull()) return true;
    if (exact) return KyrVltFS::GetExtension(name) == extension;
    const std::string text(name.CastToCharPtr(), static_cast<size_t>(name.GetLengthInByte()));
    const std::string ext(extension.CastToCharPtr(), static_cast<size_t>(extension.GetLengthInByte()));
    // The length test comes first, as the unsigned index would wrap on a short name. For "a.txt"
    // and "txt", 5 >= 4 holds and index 5 - 3 - 1 = 1 is the dot.
    if (text.size() < ext.size() + 1 || text[text.size() - ext.size() - 1] != '.') return false;
    for (size_t i = 0; i < ext.size(); ++i)
        if (Lower(text[text.size() - ext.size() + i]) != Lower(ext[i])) return false;
    return true;
}

// Matches "." and ".." alone; ".git" fails at its second character. Each character is read only
// after the one before it has matched, so the reads stop at the terminator.
bool IsDotEntry(const KyrUnicodeString& name)
{
    const char* s = name.CastToCharPtr();
    return s[0] == '.' && (s[1] == '\0' || (s[1] == '.' && s[2] == '\0'));
}

// A converted system error is a failure by construction.
HRESULT Failure(HRESULT hr)
{
    // A success code that arrives here is reported and replaced by E_FAIL, so that Next() cannot
    // signal success together with an empty name.
    if (!VLTASSERT_T(FAILED(hr), "FAILED(hr)")) return E_FAIL;
    return hr;
}

} // namespace

// Base of the two readers. Next() calls NextEntry() for a bare name; the derived readers fetch
// entries their own way but share Accepts() and the settings held here.
struct KyrVltFS::DirectoryReader::Impl
{
    Impl(const KyrUnicodeString& folder) : m_folder(folder) {}
    virtual ~Impl() = default;
    // The next entry's bare name, S_FALSE at the end.
    virtual HRESULT NextEntry(KyrUnicodeString& name) = 0;

    // Whether a bare name passes the extension and the mode.
    bool Accepts(const KyrUnicodeString& name, int isFolder) const
    {
        // The dot entries are dropped whatever the mode.
        if (IsDotEntry(name) || !ExtensionMatches(name, m_extension, m_exact)) return false;
        // An entry of unknown type, -1, counts as a file: it passes vlt_files_only, and the next
        // line rejects it for vlt_folders_only.
        if ((m_mode & vlt_files_only) && isFolder == 1) return false;
        if ((m_mode & vlt_folders_only) && isFolder != 1) return false;
        return true;
    }
    // Lets the readers avoid a file status call per entry when no type filter is set; they then
    // pass 0 as the type.
    bool NeedsType() const
    {
        return (m_mode & (KyrVltFS::DirectoryReader::vlt_files_only |
                          KyrVltFS::DirectoryReader::vlt_folders_only)) != 0;
    }
    // 1 a folder, 0 not, -1 unknown (a broken link, a loop): the platform's
    // stat of the entry, which follows links.
    int IsFolderByStat(const KyrUnicodeString& name) const
    {
        KyrStatInfo64 info{};
        if (FAILED(KyrFileStat64(KyrVltFS::Combine(m_folder, name), &info))) return -1;
        return info.IsDirectory() ? 1 : 0;
    }

    KyrUnicodeString m_folder;
    KyrUnicodeString m_extension;
    unsigned char m_exact = 0;
    int m_mode = 0;
};

namespace {

// The platform's directory functions.
struct PlatformImpl final : KyrVltFS::DirectoryReader::Impl
{
    using Impl::Impl;
    ~PlatformImpl() override
    {
        if (m_opened) KyrCloseDirectory(m_directory);
    }
    HRESULT NextEntry(KyrUnicodeString& name) override
    {
        if (!m_opened) {
            // A failed open is remembered and returned again by later calls, without another
            // attempt.
            if (m_error != S_OK) return m_error;
            const HRESULT hr = KyrOpenDirectory(m_folder, &m_directory);
            if (FAILED(hr)) return m_error = hr;
            m_opened = true;
        }
        for (;;) {
            const HRESULT hr = KyrReadDirectory(m_directory, name);
            // The end and a read error both leave here unchanged; Next() tells them apart.
            if (hr != S_OK) return hr;
            const bool needType = NeedsType();
            // The status call is also spared for dot entries, which Accepts() rejects anyway.
            if (Accepts(name, needType && !IsDotEntry(name) ? IsFolderByStat(name) : 0)) return S_OK;
        }
    }

    KyrDirectory* m_directory = nullptr;
    bool m_opened = false;
    HRESULT m_error = S_OK;
};

// The system's directory search: the listing is read whole at the start and
// sorted by name, so that the order does not depend on the file system.
struct SystemImpl final : KyrVltFS::DirectoryReader::Impl
{
    using Impl::Impl;
    // The first call reads the listing through Start() or sets up the fallback; later calls only
    // step through whichever answered.
    HRESULT NextEntry(KyrUnicodeString& name) override
    {
        if (m_fallback) return m_fallback->NextEntry(name);
        if (!m_started) {
            // Start() records entry types only if the mode asks for them at this moment, so the
            // mode must be set before the first call to Next().
            m_started = true;
            if (!Start()) {
                m_fallback.reset(new (std::nothrow) PlatformImpl(m_folder));
                if (!m_fallback) return E_OUTOFMEMORY;
                // The fallback is built from the folder alone and filters by its own fields, so
                // the selections made so far have to be copied.
                m_fallback->m_extension = m_extension;
                m_fallback->m_exact = m_exact;
                m_fallback->m_mode = m_mode;
                return m_fallback->NextEntry(name);
            }
        }
        while (m_next < m_entries.size()) {
            // The index moves on before the test, so a rejected entry is not looked at again.
            const Entry& entry = m_entries[m_next++];
            name = KyrUnicodeString(entry.name.c_str(), static_cast<int>(entry.name.size()));
            if (Accepts(name, entry.isFolder)) return S_OK;
        }
        // Clears the name of a rejected entry that the loop may have left behind.
        name = KyrUnicodeString();
        return S_FALSE;
    }

    // False when the search cannot start; the platform's reader then answers.
    bool Start()
    {
        KyrUnicodeString folder;
        if (m_folder.IsNull() || FAILED(KyrGetSystemPath(m_folder, folder))) return false;
        try {
            // With an error_code a missing or unreadable folder comes back as a value, not as an
            // exception.
            std::error_code error;
            std::filesystem::directory_iterator it(std::filesystem::path(folder.CastToCharPtr()), error);
            if (error) return false;
            const bool needType = NeedsType();
            for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
                if (error) return false;
                // The type stays 0 unless a type filter is set.
                Entry entry{it->path().filename().string(), 0};
                if (needType) {
                    std::error_code statError;
                    const bool folderEntry = it->is_directory(statError);
                    // The same three values as in IsFolderByStat(), and links are followed here
                    // too.
                    entry.isFolder = statError ? -1 : (folderEntry ? 1 : 0);
                }
                m_entries.push_back(std::move(entry));
            }
            // A failed increment turns the iterator into the end iterator, which stops the loop as
            // a complete listing would. This test tells the two apart.
            if (error) return false;
            // Compares bytes, not words of a language: "B.txt" comes before "a.txt".
            std::sort(m_entries.begin(), m_entries.end(),
                      [](const Entry& a, const Entry& b) { return a.name < b.name; });
            return true;
        } catch (...) {
            // Path conversion or memory may throw. The partial listing is dropped, and false sends
            // the caller to the fallback.
            m_entries.clear();
            return false;
        }
    }

    struct Entry
    {
        std::string name;
        int isFolder;
    };
    std::vector<Entry> m_entries;
    size_t m_next = 0;
    bool m_started = false;
    std::unique_ptr<PlatformImpl> m_fallback;
};

} // namespace

// The cast gives both arms of the conditional the common type Impl*. If the allocation fails the
// pointer stays null, the setters do nothing and Next() returns E_OUTOFMEMORY.
KyrVltFS::DirectoryReader::DirectoryReader(const KyrUnicodeString& folder)
    : m_impl(ForceDirectoryReaderImplKyrDIR ? static_cast<Impl*>(new (std::nothrow) PlatformImpl(folder))
                                            : new (std::nothrow) SystemImpl(folder))
{
}

KyrVltFS::DirectoryReader::~DirectoryReader()
{
    delete m_impl;
}

// Modes add up over several calls and are not taken back. vlt_files_only together with
// vlt_folders_only lets nothing through.
KyrVltFS::DirectoryReader& KyrVltFS::DirectoryReader::SetMode(Mode m)
{
    if (m_impl) m_impl->m_mode |= static_cast<int>(m);
    return *this;
}

// Can be set once: a second call is reported and leaves the first extension in place. The result
// allows calls to be chained.
KyrVltFS::DirectoryReader& KyrVltFS::DirectoryReader::SelectExtension(const KyrUnicodeString& extension,
                                                                      bool exact)
{
    if (!m_impl || !VLTASSERT_T(m_impl->m_extension.IsNull(), "m_extension.IsNull()")) return *this;
    const KyrUnicodeString& iExtension = extension;
    // The extension is given without any dot part of its own: "txt" is taken, "tar.gz" is refused
    // and leaves the filter unset.
    if (!VLTCHECK_T(KyrVltFS::GetExtension(iExtension).IsNull(),
                    "KyrVltFS::GetExtension(iExtension).IsNull()"))
        return *this;
    m_impl->m_extension = extension;
    m_impl->m_exact = exact ? 1 : 0;
    return *this;
}

// Yields S_OK with a name, S_FALSE at the end, or a failure code; in the last two cases the name
// is emptied.
HRESULT KyrVltFS::DirectoryReader::Next(KyrUnicodeString& name)
{
    if (!m_impl) {
        name = KyrUnicodeString();
        return E_OUTOFMEMORY;
    }
    HRESULT hr;
    try {
        hr = m_impl->NextEntry(name);
    } catch (const std::bad_alloc&) {
        // Building the strings may run out of memory; callers get that as a code like the other
        // errors.
        hr = E_OUTOFMEMORY;
    }
    if (hr != S_OK) {
        name = KyrUnicodeString();
        return hr == S_FALSE ? hr : Failure(hr);
    }
    // The folder is added last because the filters work on bare names.
    if (m_impl->m_mode & vlt_full_paths) name = Combine(m_impl->m_folder, name);
    return S_OK;
}
