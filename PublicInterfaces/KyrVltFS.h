// Path utilities, the directory reader and the search along the feature
// catalog path, on KyrUnicodeString paths. "/" and "\" both separate.
#pragma once

#include "KyrUnicodeString.h"
#include "KyrVltUTF8String.h"

class KyrVltFilePath;

namespace KyrVltFS {

// Which part _GetPathPart returns.
enum PathPart {
    vlt_file_name = 1,
    vlt_file_name_without_extension = 2,
    vlt_directory = 3,
    vlt_extension = 4
};

// name when folder is empty; folder + name when folder ends with "/";
// otherwise the platform's KyrMakePath.
KyrUnicodeString Combine(const KyrUnicodeString& folder, const KyrUnicodeString& name);
// Replaces what follows the last "." after the last separator by extension;
// a null extension removes the dot as well. A path without such a dot is
// returned unchanged.
KyrUnicodeString ChangeExtension(const KyrUnicodeString& path, const KyrUnicodeString& extension);
// 1 the file name, 2 the file name without extension, 3 the directory, any
// other part the extension (empty when none).
KyrUnicodeString _GetPathPart(const KyrUnicodeString& path, PathPart part);
inline KyrUnicodeString GetFileName(const KyrUnicodeString& path)
{
    return _GetPathPart(path, vlt_file_name);
}
inline KyrUnicodeString GetFileNameWithoutExtension(const KyrUnicodeString& path)
{
    return _GetPathPart(path, vlt_file_name_without_extension);
}
inline KyrUnicodeString GetDirectory(const KyrUnicodeString& path)
{
    return _GetPathPart(path, vlt_directory);
}
inline KyrUnicodeString GetExtension(const KyrUnicodeString& path)
{
    return _GetPathPart(path, vlt_extension);
}

// When set, new directory readers use the platform's directory functions
// instead of the system's directory search. False at start.
extern bool ForceDirectoryReaderImplKyrDIR;

// Lists one folder, entries sorted by name (byte order), "." and ".."
// skipped. Nothing is opened before the first Next. One reader belongs to one
// thread.
class DirectoryReader
{
public:
    // Bits of the mode; they are ORed, never cleared.
    enum Mode { vlt_files_only = 1, vlt_folders_only = 2, vlt_full_paths = 4 };

    explicit DirectoryReader(const KyrUnicodeString& folder);
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    DirectoryReader& SetMode(Mode m);
    DirectoryReader& SetMode(int m) { return SetMode(static_cast<Mode>(m)); }
    // Only names with this extension: exactly (the text after the last ".")
    // or, without exact, ignoring case. Once per reader; an extension holding
    // a "." fails a recoverable check and is ignored unless the check goes on.
    DirectoryReader& SelectExtension(const KyrUnicodeString& extension, bool exact);
    // S_OK with the next name (the folder combined with it under
    // vlt_full_paths), S_FALSE with an empty name at the end, or the failure
    // of the listing (0x80070003 for a missing folder, ...).
    HRESULT Next(KyrUnicodeString& name);

    struct Impl;

private:
    Impl* m_impl;
};

// The file named fileName (a plain name: no "/", "\", ":", NUL or "..")
// along the feature catalog path ("KyrFeatureCatalogPath", folders separated
// by ";"), the first folder that has it winning. S_OK with found set;
// 0x80070002 when no folder has it; E_INVALIDARG for a name that is not plain,
// so that no name can reach outside the catalog folders.
HRESULT FindInCatalogPath(const KyrVltUTF8String& fileName, KyrVltFilePath& found);
// The same along the given path list.
HRESULT FindInPathList(const KyrVltUTF8String& pathList, const KyrVltUTF8String& fileName,
                       KyrVltFilePath& found);
// The script module moduleName: the file "%s.osm" along the catalog path.
HRESULT FindCatalogModule(const KyrVltUTF8String& moduleName, KyrVltFilePath& found);

} // namespace KyrVltFS
