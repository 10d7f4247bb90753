// A parsed file path and the file tests that the script loader uses.
//
// The path is kept in its canonical form, with "\" as separator: the full
// path as set (every "/" made "\"), its directory, the file name, the name
// without extension and the extension without the dot. The platform's file
// functions turn "\" back into "/" before a path reaches the system, so a file
// whose name holds a "\" cannot be reached.
#pragma once

#include "KyrVltUTF8String.h"

class KyrVltAny;

// The platform's access test on path: mode 0 exists, 2 writable, 4 readable.
// 0 means yes; a failure code otherwise (0x80070002 for a missing file,
// 0x8007007B for a path holding a NUL).
HRESULT KyrFileAccess(const KyrVltUTF8String& path, int mode);

class KyrVltFilePath
{
public:
    KyrVltFilePath() = default;
    explicit KyrVltFilePath(const KyrVltUTF8String& path) { Set(path); }
    KyrVltFilePath(const KyrVltFilePath&) = default;
    KyrVltFilePath(KyrVltFilePath&&) noexcept = default;
    KyrVltFilePath& operator=(const KyrVltFilePath&) = default;
    KyrVltFilePath& operator=(KyrVltFilePath&&) noexcept = default;

    // Parses path: directory and file name split at the last separator, name
    // and extension at the file name's last ".".
    void Set(const KyrVltUTF8String& path);
    // The value's text (a string or an identifier); E_FAIL for an empty text.
    HRESULT Set(const KyrVltAny& value);

    // The directory (its separators made "\" with backslash, "/" otherwise), a
    // separator unless the directory is empty or ends with one, the name, and
    // "." with the extension when there is one.
    KyrVltUTF8String Build(unsigned char backslash) const;
    // Looks for relative along pathList (the platform's KyrFindPath: folders
    // separated by ";" or ":"; an absolute relative is taken as it is); when a
    // file is found, this path is set to it and true returned; else false and
    // no change.
    unsigned char BuildRelativePath(const KyrVltUTF8String& pathList, const char* relative);
    // BuildRelativePath with the file name (name and extension).
    unsigned char FindPath(const KyrVltUTF8String& pathList);
    // Makes the directory (or "." when empty) absolute; the platform's result.
    HRESULT SetAbsolutePath();

    unsigned char Exists() const;
    bool IsReadable() const;
    // Writable, or absent with a writable directory.
    unsigned char IsWritable() const;
    // Deletes the file; true when it was deleted.
    unsigned char Delete() const;
    // The extension is exactly "osm".
    bool IsOsm() const;
    // The extension is exactly "feat" or "Kyrfct".
    bool IsCatalog() const;
    // Recomputes name and extension from the file name.
    void ExtractNameAndExtensionFromDocumentName();

    const KyrVltUTF8String& FullPath() const noexcept { return m_fullPath; }
    const KyrVltUTF8String& Directory() const noexcept { return m_directory; }
    const KyrVltUTF8String& FileName() const noexcept { return m_fileName; }
    const KyrVltUTF8String& Name() const noexcept { return m_name; }
    const KyrVltUTF8String& Extension() const noexcept { return m_extension; }

private:
    KyrVltUTF8String m_fullPath;
    KyrVltUTF8String m_directory;
    KyrVltUTF8String m_fileName;
    KyrVltUTF8String m_name;
    KyrVltUTF8String m_extension;
};
