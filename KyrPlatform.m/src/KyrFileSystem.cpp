// File-system services on POSIX calls. "\" separates components like "/".
#include "KyrFileSystem.h"

#include "KyrUnicodeCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Offers POSIX file operations with HRESULT results and the platform's string type. Paths bound
// for the system go through one conversion that unifies separators and strips extended-length
// prefixes, and one with an embedded NUL is refused. Where the work runs inside the guard,
// exceptions become result codes, and errno values are translated by KyrConvertError. A directory
// is read and sorted completely when opened; later reads only step through the stored names until
// it is closed. Splitting and joining work on the text alone, without asking the system.
struct KyrDirectory
{
    std::vector<std::string> names;
    // Index of the next name to hand out; equal to the number of names once the listing is used
    // up.
    size_t next = 0;
};

namespace {
bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// A path with a NUL inside: the system would see only the part before it.
const HRESULT kInvalidName = KYR_HRESULT(0x8007007B);

// The system's form of a path (see KyrGetSystemPath); false for a path that
// holds a NUL, which then names nothing.
bool ToSystem(const char* bytes, size_t length, std::string& text)
{
    text.assign(bytes, length);
    if (text.find('\0') != std::string::npos) return false;
    // Done first, so the prefixes need testing in one spelling only. "\\?\C:\x" ends as "C:/x".
    // "\\?\UNC\srv\a" becomes "//?/UNC/srv/a", and erasing 6 characters from position 1 leaves
    // "//srv/a". The UNC form is tried first because the shorter prefix matches it too.
    std::replace(text.begin(), text.end(), '\\', '/');
    // Extended-length forms: "//?/UNC/server/share" and "//?/C:/x".
    if (text.compare(0, 8, "//?/UNC/") == 0 || text.compare(0, 8, "//?/unc/") == 0)
        text.erase(1, 6);
    else if (text.compare(0, 4, "//?/") == 0)
        text.erase(0, 4);
    return true;
}

std::string SystemPath(const KyrUnicodeString& path)
{
    std::string text;
    // A path with a NUL becomes one that cannot exist: "" is refused by every call.
    if (!ToSystem(path.CastToCharPtr(), static_cast<size_t>(path.GetLengthInByte()), text)) text.clear();
    return text;
}

bool HasNul(const KyrUnicodeString& path)
{
    // Searches by length, since a C string function would stop at the very NUL being looked for.
    return std::memchr(path.CastToCharPtr(), 0, static_cast<size_t>(path.GetLengthInByte())) != nullptr;
}

KyrUnicodeString FromBytes(const std::string& text)
{
    return KyrUnicodeString(text.c_str(), static_cast<int>(text.size()));
}

HRESULT LastError()
{
    // Call this right after the failing call, before anything else can change errno. An errno of 0
    // is replaced by EIO, so that a failure never converts to S_OK.
    return KyrConvertError(errno ? errno : EIO);
}

// Runs body, turning a failed allocation of the standard library into its code.
template <class Body> HRESULT Guarded(Body&& body)
{
    // Body must free what it holds before an exception leaves it; only the code survives past this
    // point.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
} // namespace

HRESULT KyrConvertError(int systemError)
{
    switch (systemError) {
    case 0:
        return S_OK;
    case ENOENT:
        return KYR_HRESULT(0x80070002);
    case ENOTDIR:
        return KYR_HRESULT(0x80070003);
    case EMFILE:
    case ENFILE:
        return KYR_HRESULT(0x80070004);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return E_ACCESSDENIED;
    case ENOMEM:
        return E_OUTOFMEMORY;
    case EINVAL:
        return E_INVALIDARG;
    case ENOSPC:
        return KYR_HRESULT(0x80070070);
    case ENOTEMPTY:
        return KYR_HRESULT(0x80070091);
    case EBUSY:
        return KYR_HRESULT(0x800700AA);
    case EEXIST:
        return KYR_HRESULT(0x800700B7);
    case ENAMETOOLONG:
        return KYR_HRESULT(0x800700CE);
    default:
        break;
    }
    // Only values that fit into the low 16 bits can be packed into the code: an unlisted 18 gives
    // 0x80070012, while a negative one becomes E_FAIL.
    if (systemError < 0 || systemError > 0xFFFF) return E_FAIL;
    return static_cast<HRESULT>(0x80070000u | static_cast<uint32_t>(systemError));
}

HRESULT KyrOpenDirectory(const KyrUnicodeString& path, KyrDirectory** directory)
{
    if (!directory) return E_POINTER;
    *directory = nullptr;
    return Guarded([&]() -> HRESULT {
        if (HasNul(path)) return kInvalidName;
        std::string folder = SystemPath(path);
        // An empty path is answered here as not found.
        if (folder.empty()) return KyrConvertError(ENOENT);
        DIR* dir = opendir(folder.c_str());
        if (!dir) return LastError();
        auto* listing = new KyrDirectory;
        try {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart, so it must start at 0.
            errno = 0;
            while (dirent* entry = readdir(dir))
                listing->names.emplace_back(entry->d_name);
        } catch (...) {
            // Storing a name can run out of memory; the stream and the listing are released before
            // the guard turns the exception into a code.
            closedir(dir);
            delete listing;
            throw;
        }
        // Saved before closedir, which may overwrite errno.
        int error = errno;
        closedir(dir);
        if (error) {
            delete listing;
            return KyrConvertError(error);
        }
        // Gives byte order whatever order the file system uses. Entries such as "." and ".." stay
        // in the list if readdir delivers them.
        std::sort(listing->names.begin(), listing->names.end());
        *directory = listing;
        return S_OK;
    });
}

HRESULT KyrReadDirectory(KyrDirectory* directory, KyrUnicodeString& name)
{
    // Cleared first, so the caller holds no old name at the end or on an error.
    name = KyrUnicodeString();
    if (!directory) return E_INVALIDARG;
    // S_FALSE is a success code, so a loop over the names must compare with S_OK and not merely
    // test for failure.
    if (directory->next >= directory->names.size()) return S_FALSE;
    name = FromBytes(directory->names[directory->next++]);
    return S_OK;
}

HRESULT KyrCloseDirectory(KyrDirectory* directory)
{
    delete directory;
    return S_OK;
}

bool KyrStatInfo64::IsDirectory() const noexcept
{
    return S_ISDIR(m_mode);
}
bool KyrStatInfo64::IsRegularFile() const noexcept
{
    return S_ISREG(m_mode);
}

HRESULT KyrFileStat64(const KyrUnicodeString& path, KyrStatInfo64* info)
{
    if (!info) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        if (HasNul(path)) return kInvalidName;
        struct stat st;
        // stat follows symbolic links, so the data describes the target. The caller's record is
        // filled only after success, with times in whole seconds.
        if (stat(SystemPath(path).c_str(), &st) != 0) return LastError();
        info->m_size = static_cast<int64_t>(st.st_size);
        info->m_mode = static_cast<uint32_t>(st.st_mode);
        info->m_modificationTime = static_cast<int64_t>(st.st_mtime);
        info->m_accessTime = static_cast<int64_t>(st.st_atime);
        info->m_changeTime = static_cast<int64_t>(st.st_ctime);
        return S_OK;
    });
}

HRESULT _KyrFileAccess(const KyrUnicodeString& path, int mode)
{
    // Accepts 0, 2, 4 and 6: 2 asks for writing, 4 for reading, 6 for both and 0 just for
    // existence.
    if (mode & ~6) return E_INVALIDARG;
    return Guarded([&]() -> HRESULT {
        if (HasNul(path)) return kInvalidName;
        int how = ((mode & 2) ? W_OK : 0) | ((mode & 4) ? R_OK : 0);
        // access judges by the real user id, not the effective one, and the answer can be outdated
        // by the time the file is opened.
        if (access(SystemPath(path).c_str(), how == 0 ? F_OK : how) != 0) return LastError();
        return S_OK;
    });
}

HRESULT _KyrDeleteFile(const KyrUnicodeString& path)
{
    if (HasNul(path)) return kInvalidName;
    // unlink removes a symbolic link itself, not its target.
    return Guarded([&]() -> HRESULT { return unlink(SystemPath(path).c_str()) == 0 ? S_OK : LastError(); });
}

HRESULT _KyrCreateDirectory(const KyrUnicodeString& path)
{
    if (HasNul(path)) return kInvalidName;
    // Makes one level only: the parent must exist, and a folder already there is an error, unlike
    // in KyrCreateDirectory. The process's umask reduces the 0777.
    return Guarded(
        [&]() -> HRESULT { return mkdir(SystemPath(path).c_str(), 0777) == 0 ? S_OK : LastError(); });
}

HRESULT KyrCreateDirectory(const KyrUnicodeString& path)
{
    return Guarded([&]() -> HRESULT {
        if (HasNul(path)) return kInvalidName;
        std::string full = SystemPath(path);
        if (full.empty()) return KyrConvertError(ENOENT);
        // Tries each prefix that ends before a separator or at the end of the path. For "/a//b"
        // these are "/a" at i = 2 and "/a//b" at i = 5; i = 3 is skipped because a separator
        // precedes it. Starting at 1 leaves out the root.
        for (size_t i = 1; i <= full.size(); ++i) {
            if (i < full.size() && full[i] != '/') continue;
            if (full[i - 1] == '/') continue;
            std::string part = full.substr(0, i);
            if (mkdir(part.c_str(), 0777) == 0) continue;
            // An existing name is accepted if it is a folder or a link to one, which also covers
            // another process creating it at the same moment. Folders made before a failure are
            // left in place.
            if (errno != EEXIST) return LastError();
            struct stat st;
            if (stat(part.c_str(), &st) != 0) return LastError();
            if (!S_ISDIR(st.st_mode)) return KyrConvertError(ENOTDIR);
        }
        return S_OK;
    });
}

HRESULT KyrGetAbsolutePath(const KyrUnicodeString& path, KyrUnicodeString& absolute)
{
    return Guarded([&]() -> HRESULT {
        if (HasNul(path)) return kInvalidName;
        std::string text = SystemPath(path);
        // A relative path is put behind the working directory; an empty one yields the working
        // directory itself.
        if (text.empty() || text[0] != '/') {
            std::string cwd(4096, '\0');
            while (!getcwd(&cwd[0], cwd.size())) {
                // ERANGE means the buffer is too small, so it doubles from 4096 bytes until it has
                // passed 1 MiB. Other errors end the search at once.
                if (errno != ERANGE || cwd.size() > (1u << 20)) return LastError();
                cwd.resize(cwd.size() * 2);
            }
            // Cuts off the zero padding, which would otherwise end up in the middle of the path.
            cwd.resize(std::strlen(cwd.c_str()));
            text = cwd + "/" + text;
        }
        std::vector<std::string> parts;
        size_t start = 0;
        // Resolves dots by text alone, without following links or checking that anything exists.
        // "/a/./b/../c" collects a and b, drops b at "..", adds c and gives "/a/c". A ".." at the
        // root has no effect, and empty parts from doubled separators vanish.
        while (start <= text.size()) {
            size_t end = text.find('/', start);
            if (end == std::string::npos) end = text.size();
            std::string part = text.substr(start, end - start);
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            start = end + 1;
        }
        std::string result;
        for (const std::string& part : parts) {
            result += '/';
            result += part;
        }
        // When every part has been cancelled, as in "/a/..", the root remains.
        if (result.empty()) result.push_back('/');
        absolute = FromBytes(result);
        return S_OK;
    });
}

HRESULT KyrSplitPathEx(const KyrUnicodeString& path, KyrUnicodeString& directory, KyrUnicodeString& fileName)
{
    return Guarded([&]() -> HRESULT {
        // Uses the original bytes, so backslashes come back unchanged in both results.
        std::string text(path.CastToCharPtr(), static_cast<size_t>(path.GetLengthInByte()));
        size_t last = std::string::npos;
        for (size_t i = 0; i < text.size(); ++i) {
            if (IsSeparator(text[i])) last = i;
        }
        if (last == std::string::npos) {
            directory = KyrUnicodeString();
            fileName = path;
            return S_OK;
        }
        // The last separator normally belongs to neither half: "/usr/lib" gives "/usr" and "lib",
        // and "a/" gives "a" and an empty name. If only separators precede it, it stays with the
        // folder, so "/x" gives "/" and "x".
        size_t keep = last;
        bool onlySeparators = true;
        for (size_t i = 0; i < last; ++i)
            onlySeparators = onlySeparators && IsSeparator(text[i]);
        if (onlySeparators) keep = last + 1; // a root folder keeps its separator
        directory = FromBytes(text.substr(0, keep));
        fileName = FromBytes(text.substr(last + 1));
        return S_OK;
    });
}

HRESULT KyrMakePath(const KyrUnicodeString& directory, const KyrUnicodeString& name, KyrUnicodeString& path)
{
    return Guarded([&]() -> HRESULT {
        std::string dir(directory.CastToCharPtr(), static_cast<size_t>(directory.GetLengthInByte()));
        std::string leaf(name.CastToCharPtr(), static_cast<size_t>(name.GetLengthInByte()));
        std::string result;
        // An empty side yields the other one unchanged. Otherwise a separator is inserted only if
        // neither side brings one: "a" with "b" and "a" with "/b" both give "a/b".
        if (dir.empty())
            result = leaf;
        else if (leaf.empty())
            result = dir;
        else if (IsSeparator(dir.back())) {
            // The folder already ends in a separator, so those leading the name are dropped: "a/"
            // and "/b" give "a/b".
            size_t skip = 0;
            while (skip < leaf.size() && IsSeparator(leaf[skip]))
                ++skip;
            result = dir + leaf.substr(skip);
        } else if (IsSeparator(leaf.front()))
            result = dir + leaf;
        else
            result = dir + "/" + leaf;
        path = FromBytes(result);
        return S_OK;
    });
}

HRESULT KyrFindPath(const KyrUnicodeString& relative, const KyrUnicodeString& pathList,
                    KyrUnicodeString& found)
{
    return Guarded([&]() -> HRESULT {
        if (relative.IsNull()) return KyrConvertError(ENOENT);
        if (HasNul(relative) || HasNul(pathList)) return kInvalidName;
        // A path that starts with a separator bypasses the list and is returned as given if it
        // exists. Whatever the reason access fails, the answer is not found.
        if (IsSeparator(relative.CastToCharPtr()[0])) {
            if (access(SystemPath(relative).c_str(), F_OK) != 0) return KyrConvertError(ENOENT);
            found = relative;
            return S_OK;
        }
        std::string list(pathList.CastToCharPtr(), static_cast<size_t>(pathList.GetLengthInByte()));
        size_t start = 0;
        while (start <= list.size()) {
            // Either character ends an entry, so an entry cannot contain one. In ":/a;/b" the
            // empty first entry is skipped, not read as the working directory, and "/a" is tried
            // before "/b".
            size_t end = list.find_first_of(";:", start);
            if (end == std::string::npos) end = list.size();
            if (end > start) {
                KyrUnicodeString candidate;
                KyrMakePath(FromBytes(list.substr(start, end - start)), relative, candidate);
                if (access(SystemPath(candidate).c_str(), F_OK) == 0) {
                    // The first match wins and is returned as joined, not in its converted system
                    // form.
                    found = candidate;
                    return S_OK;
                }
            }
            start = end + 1;
        }
        return KyrConvertError(ENOENT);
    });
}

HRESULT KyrGetSystemPath(const KyrUnicodeString& path, KyrUnicodeString& systemPath)
{
    return Guarded([&]() -> HRESULT {
        std::string text;
        // Here a NUL is reported as an invalid name, whereas SystemPath turns such a path into an
        // empty one. No file is touched.
        if (!ToSystem(path.CastToCharPtr(), static_cast<size_t>(path.GetLengthInByte()), text))
            return kInvalidName;
        systemPath = FromBytes(text);
        return S_OK;
    });
}

HRESULT KyrGetTempDirectory(KyrUnicodeString& directory)
{
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both lead to "/tmp". The text is therefore never empty, and a
    // null string afterwards means the allocation failed.
    directory = KyrUnicodeString(tmp && *tmp ? tmp : "/tmp");
    return directory.IsNull() ? E_OUTOFMEMORY : S_OK;
}

bool KyrCodePage::IsUTF8(const char* bytes, size_t length) noexcept
{
    // A null pointer passes as valid text only with length 0, which is what the overload below
    // supplies for null.
    if (!bytes) return length == 0;
    return KyrUnicodeCodec::ValidateUTF8(bytes, length);
}

bool KyrCodePage::IsUTF8(const char* text) noexcept
{
    return IsUTF8(text, text ? std::strlen(text) : 0);
}
