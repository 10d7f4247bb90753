// Parsed file paths, path utilities and the catalog-path search.
#include "KyrVltFilePath.h"

#include "KyrFileSystem.h"
#include "KyrVltAny.h"
#include "KyrVltEnv.h"
#include "KyrVltFS.h"

#include <cstring>

namespace {

// Splits file paths into folder, name and extension, joins them again, and looks files up along
// lists of folders. KyrVltFilePath::Set stores the full path with backslashes and derives the
// parts from it; the access tests and Delete then work on the full path, while Build works on the
// parts. Paths are kept as KyrVltUTF8String and converted to KyrUnicodeString for the system
// calls. The searches in KyrVltFS check the name first, then try it in each folder of a
// semicolon-separated list and pass a hit to Set.
bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

KyrVltUTF8String Utf8(const KyrUnicodeString& text)
{
    return KyrVltUTF8String(text.CastToCharPtr(), text.GetLengthInByte());
}

KyrUnicodeString Unicode(const KyrVltUTF8String& text)
{
    return KyrUnicodeString(text.rawMeat(), text.length());
}

// Position of the last "." after the last separator, or -1.
int ExtensionDot(const char* bytes, int length)
{
    // Scanning from the end finds the last dot first: "a.tar.gz" gives 5. In "dir.x/file" the
    // separator is met before the dot, so the result is -1.
    for (int i = length - 1; i >= 0; --i) {
        if (bytes[i] == '.') return i;
        if (IsSeparator(bytes[i])) return -1;
    }
    return -1;
}

KyrVltUTF8String WithSeparators(const KyrVltUTF8String& text, char separator)
{
    KyrVltUTF8String result(text);
    result.Translate(separator == '/' ? '\\' : '/', separator);
    return result;
}

} // namespace

// The callers here take 0 as granted and ask with mode 0 for existence, 2 for writing and 4 for
// reading.
HRESULT KyrFileAccess(const KyrVltUTF8String& path, int mode)
{
    return _KyrFileAccess(Unicode(path), mode);
}

// ---- KyrVltFilePath --------------------------------------------------------------------------

void KyrVltFilePath::Set(const KyrVltUTF8String& path)
{
    m_fullPath = WithSeparators(path, '\\');
    KyrUnicodeString directory, fileName;
    if (FAILED(KyrSplitPathEx(Unicode(m_fullPath), directory, fileName))) {
        // A path that cannot be split is kept whole as the file name, with no folder.
        directory = KyrUnicodeString();
        fileName = Unicode(m_fullPath);
    }
    m_directory = Utf8(directory);
    m_fileName = Utf8(fileName);
    ExtractNameAndExtensionFromDocumentName();
}

HRESULT KyrVltFilePath::Set(const KyrVltAny& value)
{
    const KyrUnicodeString text = value.GetString();
    // A value without text fails before anything is stored, so the former path remains.
    if (text.IsNull()) return E_FAIL;
    Set(Utf8(text));
    return S_OK;
}

void KyrVltFilePath::ExtractNameAndExtensionFromDocumentName()
{
    const char* bytes = m_fileName.rawMeat();
    const int n = m_fileName.length();
    int at = n - 1;
    // The last dot divides: "part.v2.osm" gives "part.v2" and "osm", and ".osm" gives an empty
    // name. A name ending in a dot gets an empty extension.
    while (at >= 0 && bytes[at] != '.')
        --at;
    if (at < 0) {
        m_name = m_fileName;
        m_extension = KyrVltUTF8String();
        return;
    }
    m_name = KyrVltUTF8String(bytes, at);
    m_extension = KyrVltUTF8String(bytes + at + 1, n - at - 1);
}

KyrVltUTF8String KyrVltFilePath::Build(unsigned char backslash) const
{
    const char separator = backslash ? '\\' : '/';
    KyrVltUTF8String result = WithSeparators(m_directory, separator);
    // A root directory already ends with its separator: a second one would
    // make "\\name", a network path.
    if (result.length() > 0 && !IsSeparator(result.rawMeat()[result.length() - 1]))
        result = result + (backslash ? "\\" : "/");
    result = result + m_name;
    // The dot is written only with an extension, so the final dot of a name such as "part." does
    // not come back.
    if (m_extension.length() > 0) result = result + "." + m_extension;
    return result;
}

unsigned char KyrVltFilePath::BuildRelativePath(const KyrVltUTF8String& pathList, const char* relative)
{
    KyrUnicodeString found;
    // The object changes only after a hit; a failed search leaves the old path in place.
    if (relative == nullptr || FAILED(KyrFindPath(KyrUnicodeString(relative), Unicode(pathList), found)))
        return false;
    Set(Utf8(found));
    return true;
}

unsigned char KyrVltFilePath::FindPath(const KyrVltUTF8String& pathList)
{
    // Only name and extension take part in the search; the folder held so far is ignored.
    KyrVltUTF8String relative = m_name;
    if (m_extension.length() > 0) relative = relative + "." + m_extension;
    // The name is passed on as a C string, where an embedded zero would cut it short and search
    // for another file.
    if (relative.length() == 0 || relative.FindChar('\0') >= 0) return false;
    return BuildRelativePath(pathList, relative.asChar());
}

HRESULT KyrVltFilePath::SetAbsolutePath()
{
    KyrUnicodeString absolute;
    const HRESULT hr =
        KyrGetAbsolutePath(m_directory.length() > 0 ? Unicode(m_directory) : KyrUnicodeString("."), absolute);
    // Only the folder changes: Build then gives the absolute path, while m_fullPath keeps the text
    // from Set, which Exists and Delete go on using.
    if (SUCCEEDED(hr)) m_directory = WithSeparators(Utf8(absolute), '\\');
    return hr;
}

unsigned char KyrVltFilePath::Exists() const
{
    return KyrFileAccess(m_fullPath, 0) == 0;
}

bool KyrVltFilePath::IsReadable() const
{
    return KyrFileAccess(m_fullPath, 4) == 0;
}

unsigned char KyrVltFilePath::IsWritable() const
{
    // The file need not exist. One that exists but refuses writing gives false; for a missing one
    // the answer is whether its folder can be written, with "." for an empty folder.
    if (KyrFileAccess(m_fullPath, 2) == 0) return true;
    if (KyrFileAccess(m_fullPath, 0) == 0) return false;
    return KyrFileAccess(m_directory.length() > 0 ? m_directory : KyrVltUTF8String("."), 2) == 0;
}

unsigned char KyrVltFilePath::Delete() const
{
    return SUCCEEDED(_KyrDeleteFile(Unicode(m_fullPath)));
}

bool KyrVltFilePath::IsOsm() const
{
    return m_extension == KyrVltUTF8String("osm");
}

bool KyrVltFilePath::IsCatalog() const
{
    return m_extension == KyrVltUTF8String("feat") || m_extension == KyrVltUTF8String("Kyrfct");
}

// ---- KyrVltFS --------------------------------------------------------------------------------

namespace KyrVltFS {

bool ForceDirectoryReaderImplKyrDIR = false;

KyrUnicodeString Combine(const KyrUnicodeString& folder, const KyrUnicodeString& name)
{
    if (folder.IsNull()) return name;
    const int n = folder.GetLengthInByte();
    // A folder that already ends in "/" is joined directly; other folders leave the separator to
    // KyrMakePath, whose failure gives an empty string.
    if (folder.CastToCharPtr()[n - 1] == '/') return folder + name;
    KyrUnicodeString path;
    if (FAILED(KyrMakePath(folder, name, path))) return KyrUnicodeString();
    return path;
}

KyrUnicodeString ChangeExtension(const KyrUnicodeString& path, const KyrUnicodeString& extension)
{
    const char* bytes = path.CastToCharPtr();
    const int dot = ExtensionDot(bytes, path.GetLengthInByte());
    if (dot < 0) return path;
    if (extension.IsNull()) return KyrUnicodeString(bytes, dot);
    // The dot is kept, so extension comes without one: "a/b.txt" with "osm" keeps "a/b." and gives
    // "a/b.osm". A path without an extension is returned as it is, and a null extension drops the
    // dot too.
    return KyrUnicodeString(bytes, dot + 1) + extension;
}

KyrUnicodeString _GetPathPart(const KyrUnicodeString& path, PathPart part)
{
    if (part == vlt_file_name || part == vlt_file_name_without_extension || part == vlt_directory) {
        KyrUnicodeString directory, fileName;
        if (FAILED(KyrSplitPathEx(path, directory, fileName))) return KyrUnicodeString();
        if (part == vlt_directory) return directory;
        return part == vlt_file_name ? fileName : ChangeExtension(fileName, KyrUnicodeString());
    }
    const char* bytes = path.CastToCharPtr();
    const int n = path.GetLengthInByte();
    const int dot = ExtensionDot(bytes, n);
    // Any other part yields the extension without its dot: for "a/b.txt", dot is 3 and n is 7,
    // which leaves the 3 bytes "txt".
    return dot < 0 ? KyrUnicodeString() : KyrUnicodeString(bytes + dot + 1, n - dot - 1);
}

namespace {

// A name that stays inside the folder it is looked up in.
bool IsPlainName(const KyrVltUTF8String& name)
{
    const int n = name.length();
    if (n == 0) return false;
    const char* bytes = name.rawMeat();
    for (int i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
        // Two dots in a row are refused anywhere, so "a..b" fails as well as ".."; single dots
        // pass.
        if (c == '.' && i + 1 < n && bytes[i + 1] == '.') return false;
    }
    return true;
}

} // namespace

HRESULT FindInPathList(const KyrVltUTF8String& pathList, const KyrVltUTF8String& fileName,
                       KyrVltFilePath& found)
{
    if (!IsPlainName(fileName)) return E_INVALIDARG;
    const KyrUnicodeString name = Unicode(fileName);
    const char* list = pathList.rawMeat();
    const int n = pathList.length();
    int start = 0;
    while (start < n) {
        const void* semicolon = std::memchr(list + start, ';', static_cast<size_t>(n - start));
        const int end =
            semicolon != nullptr ? static_cast<int>(static_cast<const char*>(semicolon) - list) : n;
        // Empty entries, as in "a;;b", are skipped; Combine would return the bare name for them
        // and the search would leave the listed folders.
        if (end > start) {
            const KyrUnicodeString candidate = Combine(KyrUnicodeString(list + start, end - start), name);
            KyrStatInfo64 info{};
            // A folder that bears the name does not count as a hit, and the search goes on to the
            // next entry.
            if (SUCCEEDED(KyrFileStat64(candidate, &info)) && !info.IsDirectory()) {
                found.Set(Utf8(candidate));
                return S_OK;
            }
        }
        // Steps over the semicolon. For "a;bc" the entries are 0 to 1 and 2 to 4; start then
        // becomes 5, past n, and the loop ends.
        start = end + 1;
    }
    // Reached when no entry held such a file; found is left as it was.
    return KYR_HRESULT(0x80070002);
}

HRESULT FindInCatalogPath(const KyrVltUTF8String& fileName, KyrVltFilePath& found)
{
    return FindInPathList(vlt_env().FeatureCatalogPath(), fileName, found);
}

HRESULT FindCatalogModule(const KyrVltUTF8String& moduleName, KyrVltFilePath& found)
{
    // Checked before the suffix, so that ".." + ".osm" cannot slip through as "...osm".
    if (!IsPlainName(moduleName)) return E_INVALIDARG;
    // The full name is checked again further down, so "a." passes above but fails there as
    // "a..osm".
    return FindInCatalogPath(moduleName + ".osm", found);
}

} // namespace KyrVltFS
