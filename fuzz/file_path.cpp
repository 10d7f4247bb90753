// Fuzz target: path texts as the script loader meets them (module names,
// catalog folders, document names). KyrVltFilePath::Set splits the bytes into
// directory, file name, name and extension; the KyrVltFS helpers split the
// same text on their own, so the two must agree. The catalog search refuses
// any name that could leave its folder, and only looks in a folder that does
// not exist, so nothing on the machine is reached. Any mismatch aborts.
#include "KyrVltFS.h"
#include "KyrVltFilePath.h"
#include "KyrVltUTF8String.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "file_path: %s\n", what);
        std::abort();
    }
}

KyrUnicodeString Unicode(const KyrVltUTF8String& text)
{
    return KyrUnicodeString(text.rawMeat(), text.length());
}

std::string Bytes(const KyrUnicodeString& text)
{
    return std::string(text.CastToCharPtr(), static_cast<size_t>(text.GetLengthInByte()));
}

std::string Bytes(const KyrVltUTF8String& text)
{
    return std::string(text.rawMeat(), static_cast<size_t>(text.length()));
}

bool HasSeparator(const std::string& text)
{
    return text.find_first_of("/\\") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = (setenv("KyrFeatureCatalogPath", "/nonexistent/file-path-fuzz", 1), true);
    (void)ready;
    const KyrVltUTF8String raw(reinterpret_cast<const char*>(data), static_cast<int>(size));
    KyrVltFilePath path(raw);

    // The parts come through the platform string, which makes bytes that are
    // not UTF-8 into U+FFFD; the full path keeps the bytes as given.
    const std::string full = Bytes(Unicode(path.FullPath()));
    const std::string fileName = Bytes(path.FileName());
    const std::string name = Bytes(path.Name());
    const std::string extension = Bytes(path.Extension());
    Check(path.FullPath().FindChar('/') < 0, "a \"/\" is left in the full path");
    Check(!HasSeparator(fileName), "the file name holds a separator");
    Check(full.size() >= fileName.size() &&
              full.compare(full.size() - fileName.size(), fileName.size(), fileName) == 0,
          "the file name does not end the full path");
    if (fileName.find('.') == std::string::npos)
        Check(name == fileName && extension.empty(), "a name without a dot has an extension");
    else
        Check(name + "." + extension == fileName && extension.find('.') == std::string::npos,
              "name and extension do not make the file name");

    // The helpers split the same text the same way.
    const KyrUnicodeString text = Unicode(path.FullPath());
    Check(Bytes(KyrVltFS::GetFileName(text)) == fileName, "GetFileName differs");
    Check(Bytes(KyrVltFS::GetFileNameWithoutExtension(text)) == name, "GetFileNameWithoutExtension differs");
    Check(Bytes(KyrVltFS::GetDirectory(text)) == Bytes(path.Directory()), "GetDirectory differs");
    Check(Bytes(KyrVltFS::GetExtension(text)) == extension, "GetExtension differs");
    const std::string changed = Bytes(KyrVltFS::ChangeExtension(text, KyrUnicodeString("x")));
    if (fileName.find('.') == std::string::npos)
        Check(changed == full, "ChangeExtension changed a path without extension");
    else
        Check(changed == full.substr(0, full.size() - extension.size()) + "x", "ChangeExtension");

    // A rebuilt path parses to the same name, with either separator. (Build
    // joins directory and name with one separator, so doubled separators
    // before the name shrink at each rebuild.)
    for (unsigned char backslash = 0; backslash < 2; ++backslash) {
        const KyrVltUTF8String built = path.Build(backslash);
        Check(built.FindChar(backslash ? '/' : '\\') < 0, "Build mixed the separators");
        const KyrVltFilePath again(built);
        // An empty extension writes no dot, so "a.." comes back as "a.".
        if (!extension.empty() || fileName.find('.') == std::string::npos)
            Check(Bytes(again.Name()) == name && Bytes(again.Extension()) == extension,
                  "Build lost name or extension");
    }
    path.ExtractNameAndExtensionFromDocumentName();
    Check(Bytes(path.Name()) == name && Bytes(path.Extension()) == extension, "re-extraction differs");

    // The catalog search: a name that could leave its folder is refused.
    const KyrVltUTF8String folders("/nonexistent/file-path-fuzz;/nonexistent/other");
    KyrVltFilePath found;
    const HRESULT hr = KyrVltFS::FindInPathList(folders, raw, found);
    const std::string request(reinterpret_cast<const char*>(data), size);
    const bool escapes = request.empty() || HasSeparator(request) || request.find(':') != std::string::npos ||
                         request.find('\0') != std::string::npos || request.find("..") != std::string::npos;
    if (escapes)
        Check(hr == E_INVALIDARG, "a name that leaves its folder was searched for");
    else
        Check(hr == KYR_HRESULT(0x80070002), "a missing file was found");
    const HRESULT mhr = KyrVltFS::FindCatalogModule(raw, found);
    Check(FAILED(mhr), "a module was found in a folder that does not exist");
    if (escapes) Check(mhr == E_INVALIDARG, "a module name that leaves its folder was searched for");
    return 0;
}
