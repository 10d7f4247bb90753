// File-system services of the platform layer on KyrUnicodeString paths.
//
// Paths are UTF-8. Both "/" and "\" separate path components: a "\" is
// turned into "/" before a path reaches the system, and the extended-length
// forms "\\?\C:\x" and "\\?\UNC\server\share" become "C:/x" and
// "//server/share". A path holding a NUL names nothing: every function answers
// it with 0x8007007B. A path too long for the system gets 0x800700CE. Results
// are result codes; a system error becomes KyrConvertError of its errno.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrUnicodeString.h"

// A system error number (errno) as a result code: S_OK for 0, the usual
// codes for the usual errors (E_ACCESSDENIED, E_OUTOFMEMORY, E_INVALIDARG,
// 0x80070002 for a missing file, 0x80070003 for a missing folder, 0x800700B7
// for an existing one, ...), 0x80070000 + the number otherwise.
HRESULT KyrConvertError(int systemError);

// Directory listings: every entry, "." and ".." included, sorted by name
// (byte order), read at the open.
struct KyrDirectory;
// E_POINTER for a null output; a system error when the folder cannot be read.
HRESULT KyrOpenDirectory(const KyrUnicodeString& path, KyrDirectory** directory);
// S_OK with the next name, S_FALSE with an empty name at the end, E_INVALIDARG
// for a null directory.
HRESULT KyrReadDirectory(KyrDirectory* directory, KyrUnicodeString& name);
// Frees the listing; a null directory is ignored.
HRESULT KyrCloseDirectory(KyrDirectory* directory);

struct KyrStatInfo64
{
    int64_t m_size;             // bytes
    uint32_t m_mode;            // the system's mode bits
    int64_t m_modificationTime; // seconds since 1970
    int64_t m_accessTime;
    int64_t m_changeTime;
    bool IsDirectory() const noexcept;
    bool IsRegularFile() const noexcept;
};
// Follows symbolic links. E_POINTER for a null output.
HRESULT KyrFileStat64(const KyrUnicodeString& path, KyrStatInfo64* info);

// Access test: mode 0 exists, 2 writable, 4 readable, 6 both. S_OK (0) means
// yes; E_INVALIDARG for another mode; a failure code otherwise.
HRESULT _KyrFileAccess(const KyrUnicodeString& path, int mode);
// Deletes a file (not a folder).
HRESULT _KyrDeleteFile(const KyrUnicodeString& path);
// Creates one folder; its parent must exist, and an existing folder is an error.
HRESULT _KyrCreateDirectory(const KyrUnicodeString& path);
// Creates a folder and its missing parents; an existing folder is success.
HRESULT KyrCreateDirectory(const KyrUnicodeString& path);

// The path made absolute against the current folder, with "." and ".."
// components and repeated separators resolved by the text alone (the path
// need not exist; symbolic links are not followed). "/" separators.
HRESULT KyrGetAbsolutePath(const KyrUnicodeString& path, KyrUnicodeString& absolute);

// Splits at the last separator: the folder (without the separator, except a
// root folder, which keeps it) and the file name. A path without separator
// has an empty folder.
HRESULT KyrSplitPathEx(const KyrUnicodeString& path, KyrUnicodeString& directory, KyrUnicodeString& fileName);
// The folder and the name joined by one "/" (none when the folder is empty
// or already ends with a separator, or the name starts with one).
HRESULT KyrMakePath(const KyrUnicodeString& directory, const KyrUnicodeString& name, KyrUnicodeString& path);
// Looks for relative in each folder of pathList (separated by ";" or ":",
// empty entries skipped), in order; S_OK with the first existing path in
// found, 0x80070002 when none has it. An absolute relative path is tested as
// it is. The found text keeps the folder's own spelling.
HRESULT KyrFindPath(const KyrUnicodeString& relative, const KyrUnicodeString& pathList,
                    KyrUnicodeString& found);
// The path in the form the system takes (see above); 0x8007007B for a path
// holding a NUL. For callers that open files themselves.
HRESULT KyrGetSystemPath(const KyrUnicodeString& path, KyrUnicodeString& systemPath);
// The folder for temporary files: $TMPDIR when set and not empty, else "/tmp".
HRESULT KyrGetTempDirectory(KyrUnicodeString& directory);

class KyrCodePage
{
public:
    // True when the bytes are well-formed UTF-8 (no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    static bool IsUTF8(const char* bytes, size_t length) noexcept;
    static bool IsUTF8(const char* text) noexcept;
};
