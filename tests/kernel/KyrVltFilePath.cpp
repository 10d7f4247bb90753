// Parsed paths, path utilities, the directory reader and the catalog-path search.
#include "KyrVltFilePath.h"
#include "KyrFileSystem.h"
#include "KyrPlatformTest.h"
#include "KyrTempFolder.h"
#include "KyrTestSupport.h"
#include "KyrVltAny.h"
#include "KyrVltEnv.h"
#include "KyrVltFS.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Copies by the stored length and not up to the first NUL, so embedded zero bytes would show up in
// a comparison. A null buffer is swapped for "" because std::string must not be built from a null
// pointer.
std::string S(const KyrVltUTF8String& s)
{
    return std::string(s.rawMeat() ? s.rawMeat() : "", static_cast<size_t>(s.length()));
}
std::string S(const KyrUnicodeString& s)
{
    return std::string(s.CastToCharPtr(), static_cast<size_t>(s.GetLengthInByte()));
}
// Passes the byte count explicitly. The reader test with a NUL at the end of its folder name
// depends on this: a plain C string conversion would drop that byte before the reader saw it.
KyrUnicodeString U(const std::string& s)
{
    return KyrUnicodeString(s.c_str(), static_cast<int>(s.size()));
}

// Parses each path once and compares every accessor with its row in the table. FullPath and
// Directory come back with backslashes whatever the input used, while Build picks the separator by
// its argument.
TEST(KyrVltFilePath, ParsesAndBuilds)
{
    struct Case
    {
        const char* path;
        const char* full;
        // Has no separator at its end, except at the root: "/top.osm" gives "\\", which tells a
        // file in the root from one with no directory at all.
        const char* directory;
        const char* fileName;
        // Runs up to the last dot of the file name, so "model.rev.osm" gives "model.rev". In
        // ".bashrc" the only dot comes first, which leaves the name empty and makes "bashrc" the
        // extension.
        const char* name;
        // Only dots after the last separator count: "a.b/c" has no extension, because its dot
        // belongs to the directory.
        const char* extension;
        // Build puts the path together from its parts, so it can differ from FullPath. "name." has
        // an empty extension and comes back as "name", while FullPath keeps the dot.
        const char* buildSlash;
        const char* buildBackslash;
    } cases[] = {
        {"C:/data/model.rev.osm", "C:\\data\\model.rev.osm", "C:\\data", "model.rev.osm", "model.rev", "osm",
         "C:/data/model.rev.osm", "C:\\data\\model.rev.osm"},
        {"README", "README", "", "README", "README", "", "README", "README"},
        {"a.b/c", "a.b\\c", "a.b", "c", "c", "", "a.b/c", "a.b\\c"},
        {"dir\\sub/.bashrc", "dir\\sub\\.bashrc", "dir\\sub", ".bashrc", "", "bashrc", "dir/sub/.bashrc",
         "dir\\sub\\.bashrc"},
        {"/etc/x.feat", "\\etc\\x.feat", "\\etc", "x.feat", "x", "feat", "/etc/x.feat", "\\etc\\x.feat"},
        {"/top.osm", "\\top.osm", "\\", "top.osm", "top", "osm", "/top.osm", "\\top.osm"},
        {"\\\\server\\share\\f.Kyrfct", "\\\\server\\share\\f.Kyrfct", "\\\\server\\share", "f.Kyrfct", "f",
         "Kyrfct", "//server/share/f.Kyrfct", "\\\\server\\share\\f.Kyrfct"},
        {"name.", "name.", "", "name.", "name", "", "name", "name"},
        {"folder/", "folder\\", "folder", "", "", "", "folder/", "folder\\"},
    };
    for (const Case& c : cases) {
        KyrVltFilePath p{KyrVltUTF8String(c.path)};
        EXPECT_EQ(S(p.FullPath()), c.full) << c.path;
        EXPECT_EQ(S(p.Directory()), c.directory) << c.path;
        EXPECT_EQ(S(p.FileName()), c.fileName) << c.path;
        EXPECT_EQ(S(p.Name()), c.name) << c.path;
        EXPECT_EQ(S(p.Extension()), c.extension) << c.path;
        EXPECT_EQ(S(p.Build(false)), c.buildSlash) << c.path;
        EXPECT_EQ(S(p.Build(true)), c.buildBackslash) << c.path;
    }
    // The extension is compared with its case, and only the last one counts: "b.OSM" and
    // "b.osm.bak" are both refused. The catalog extensions below follow the same case rule.
    EXPECT_TRUE(KyrVltFilePath(KyrVltUTF8String("a/b.osm")).IsOsm());
    EXPECT_FALSE(KyrVltFilePath(KyrVltUTF8String("a/b.OSM")).IsOsm());
    EXPECT_FALSE(KyrVltFilePath(KyrVltUTF8String("a/b.osm.bak")).IsOsm());
    EXPECT_TRUE(KyrVltFilePath(KyrVltUTF8String("b.feat")).IsCatalog());
    EXPECT_TRUE(KyrVltFilePath(KyrVltUTF8String("b.Kyrfct")).IsCatalog());
    EXPECT_FALSE(KyrVltFilePath(KyrVltUTF8String("b.kyrfct")).IsCatalog());
}

TEST(KyrVltFilePath, SetFromValue)
{
    KyrVltFilePath p;
    EXPECT_EQ(p.Set(KyrVltAny(KyrUnicodeString("x/y.osm"))), S_OK);
    EXPECT_EQ(S(p.FullPath()), "x\\y.osm");
    // Neither a default-made string nor a number is taken as a path. Both fail with E_FAIL, and
    // the path set before them must survive.
    EXPECT_EQ(p.Set(KyrVltAny(KyrUnicodeString())), E_FAIL);
    EXPECT_EQ(p.Set(KyrVltAny(42)), E_FAIL);
    EXPECT_EQ(S(p.FullPath()), "x\\y.osm"); // a failed Set changes nothing
}

// These functions work on the text as given. Unlike KyrVltFilePath they leave the separators
// alone, so "d\\e.f.g" and "a.b/c" keep their own style in the results.
TEST(KyrVltFS, ChangeExtensionAndParts)
{
    struct Change
    {
        const char* path;
        const char* extension; // null: remove
        // An extension is replaced only where the file name has a dot: "a.b/c" stays as it is even
        // when "x" is asked for. A dot at the end is enough, so "x." with "y" becomes "x.y", and
        // an empty path stays empty.
        const char* result;
    } changes[] = {
        {"a.b/c", "x", "a.b/c"},       {"c.txt", nullptr, "c"}, {"c.txt", "osm", "c.osm"},
        {"d\\e.f.g", "h", "d\\e.f.h"}, {"x.", "y", "x.y"},      {"", "y", ""},
        {"a.b\\c", nullptr, "a.b\\c"},
    };
    for (const Change& c : changes)
        EXPECT_EQ(S(KyrVltFS::ChangeExtension(c.path, c.extension ? KyrUnicodeString(c.extension)
                                                                  : KyrUnicodeString())),
                  c.result)
            << c.path;

    struct Part
    {
        const char* path;
        const char* fileName;
        const char* bare;
        const char* directory;
        const char* extension;
    } parts[] = {
        {"dir.v2/sub\\model.rev.osm", "model.rev.osm", "model.rev", "dir.v2/sub", "osm"},
        {"dir.v2/noext", "noext", "noext", "dir.v2", ""},
        {"plain", "plain", "plain", "", ""},
        {"C:\\x\\.hidden", ".hidden", "", "C:\\x", "hidden"},
    };
    for (const Part& p : parts) {
        EXPECT_EQ(S(KyrVltFS::GetFileName(p.path)), p.fileName) << p.path;
        EXPECT_EQ(S(KyrVltFS::GetFileNameWithoutExtension(p.path)), p.bare) << p.path;
        EXPECT_EQ(S(KyrVltFS::GetDirectory(p.path)), p.directory) << p.path;
        EXPECT_EQ(S(KyrVltFS::GetExtension(p.path)), p.extension) << p.path;
        // Part number 9 is expected to give the extension, the same answer as GetExtension in the
        // line before.
        EXPECT_EQ(S(KyrVltFS::_GetPathPart(p.path, static_cast<KyrVltFS::PathPart>(9))), p.extension);
    }

    // A separator is added only when the folder is not empty and does not already end in one. The
    // added one is '/', and a backslash already there is kept.
    EXPECT_EQ(S(KyrVltFS::Combine("", "n")), "n");
    EXPECT_EQ(S(KyrVltFS::Combine("f/", "n")), "f/n");
    EXPECT_EQ(S(KyrVltFS::Combine("f", "n")), "f/n");
    EXPECT_EQ(S(KyrVltFS::Combine("f\\", "n")), "f\\n");
}

using FileTests = kyrtest::TempFolder;

TEST_F(FileTests, AccessDeleteAndAbsolute)
{
    Write("d/f.osm", "x");
    KyrVltFilePath p{KyrVltUTF8String(Path("d/f.osm").c_str())};
    EXPECT_TRUE(p.Exists());
    EXPECT_TRUE(p.IsReadable());
    EXPECT_TRUE(p.IsWritable());
    KyrVltFilePath absent{KyrVltUTF8String(Path("d/none.osm").c_str())};
    EXPECT_FALSE(absent.Exists());
    EXPECT_FALSE(absent.IsReadable());
    EXPECT_TRUE(absent.IsWritable()); // the folder is
    // For a file that does not exist, IsWritable depends on its folder. "d" is there, so
    // d/none.osm counts as writable; "nope" is not, so this one does not.
    KyrVltFilePath noFolder{KyrVltUTF8String(Path("nope/none.osm").c_str())};
    EXPECT_FALSE(noFolder.IsWritable());
    EXPECT_EQ(KyrFileAccess(KyrVltUTF8String(Path("d/none.osm").c_str()), 0),
              static_cast<HRESULT>(0x80070002u));
    // The text before the NUL names a file that exists. A check that stopped at the zero byte
    // would report success for d/f.osm, so the whole name has to be refused as invalid
    // (0x8007007B) instead.
    const std::string withNul = Path("d/f.osm") + std::string("\0x", 2);
    EXPECT_EQ(KyrFileAccess(KyrVltUTF8String(withNul.data(), static_cast<int>(withNul.size())), 0),
              static_cast<HRESULT>(0x8007007Bu));
    EXPECT_TRUE(p.Delete());
    EXPECT_FALSE(p.Exists());
    EXPECT_FALSE(p.Delete());

    // A relative directory becomes absolute, in the canonical form.
    char cwd[4096];
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end; otherwise later tests would run inside the temporary folder.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(m_root.c_str()), 0);
    // The file was deleted above, so SetAbsolutePath has to work from the folder alone. "d/../d"
    // must fold to a single "d" under the root.
    KyrVltFilePath rel{KyrVltUTF8String("d/../d/f.osm")};
    EXPECT_EQ(rel.SetAbsolutePath(), S_OK);
    std::string expected = m_root + "/d";
    for (char& c : expected)
        if (c == '/') c = '\\';
    EXPECT_EQ(S(rel.Directory()), expected);
    // With no directory part, the current directory is used, which is the temporary root at this
    // point.
    KyrVltFilePath bare{KyrVltUTF8String("f.osm")};
    EXPECT_EQ(bare.SetAbsolutePath(), S_OK);
    EXPECT_EQ(S(bare.Build(false)), m_root + "/f.osm");
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(FileTests, FindPathAlongAList)
{
    Write("r2/res/m.osm", "x");
    Write("r1/m.txt", "x");
    const KyrVltUTF8String list((Path("none") + ";" + Path("r1") + ";" + Path("r2")).c_str());
    // FindPath looks for the file name only. The directory "ignored" plays no part in the search,
    // but it must still be there after the search fails.
    KyrVltFilePath p{KyrVltUTF8String("ignored/m.osm")};
    EXPECT_FALSE(p.FindPath(list)); // r2 has it only under res
    EXPECT_EQ(S(p.FullPath()), "ignored\\m.osm");
    // The relative part is tried under each folder of the list, so "res/m.osm" is found below r2,
    // where the bare file name was not.
    EXPECT_TRUE(p.BuildRelativePath(list, "res/m.osm"));
    EXPECT_TRUE(p.Exists());
    EXPECT_EQ(S(p.FileName()), "m.osm");
    KyrVltFilePath txt{KyrVltUTF8String("m.txt")};
    EXPECT_TRUE(txt.FindPath(list));
    EXPECT_EQ(S(txt.Build(false)), Path("r1/m.txt"));
}

// Both implementations list the same way; the platform one is chosen by the switch.
class DirectoryReaderTest : public kyrtest::TempFolder, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        kyrtest::TempFolder::SetUp();
        // The switch is static and so shared by all readers. It is set before a test makes its
        // reader, and TearDown puts it back to false so that other tests are not affected.
        KyrVltFS::ForceDirectoryReaderImplKyrDIR = GetParam();
        Write("list/b.osm", "x");
        Write("list/a.OSM", "x");
        Write("list/c.osm.bak", "x");
        Write("list/d.txt", "x");
        Folder("list/sub.osm");
        Folder("list/zdir");
        // The two links point at each other, so neither can be resolved. The listings below still
        // expect them, and count them as files and not as folders.
        std::filesystem::create_symlink(Path("list/loop2"), Path("list/loop1"));
        std::filesystem::create_symlink(Path("list/loop1"), Path("list/loop2"));
    }
    void TearDown() override
    {
        KyrVltFS::ForceDirectoryReaderImplKyrDIR = false;
        kyrtest::TempFolder::TearDown();
    }
    // Drains the reader and hands back the code that stopped it, which is S_FALSE at a normal end
    // and an error code otherwise. The name must be null afterwards in both cases.
    std::vector<std::string> List(KyrVltFS::DirectoryReader& reader, HRESULT* end = nullptr)
    {
        std::vector<std::string> names;
        KyrUnicodeString name;
        HRESULT hr;
        // The test is for S_OK exactly. S_FALSE is a success code too, so a loop on SUCCEEDED
        // would not stop at the end of the folder.
        while ((hr = reader.Next(name)) == S_OK)
            names.push_back(S(name));
        EXPECT_TRUE(name.IsNull());
        if (end) *end = hr;
        return names;
    }
};

TEST_P(DirectoryReaderTest, ModesAndExtensions)
{
    using R = KyrVltFS::DirectoryReader;
    const KyrUnicodeString folder = U(Path("list"));
    using V = std::vector<std::string>;
    {
        R r(folder);
        HRESULT end = S_OK;
        // The names are expected in byte order and not in the order SetUp made them. Once the end
        // is reached, another Next gives S_FALSE again.
        EXPECT_EQ(List(r, &end),
                  (V{"a.OSM", "b.osm", "c.osm.bak", "d.txt", "loop1", "loop2", "sub.osm", "zdir"}));
        EXPECT_EQ(end, S_FALSE);
        KyrUnicodeString again;
        EXPECT_EQ(r.Next(again), S_FALSE);
    }
    {
        R r(folder);
        r.SetMode(R::vlt_files_only);
        EXPECT_EQ(List(r), (V{"a.OSM", "b.osm", "c.osm.bak", "d.txt", "loop1", "loop2"}));
    }
    {
        R r(folder);
        r.SetMode(R::vlt_folders_only).SetMode(R::vlt_full_paths); // bits add up
        EXPECT_EQ(List(r), (V{Path("list/sub.osm"), Path("list/zdir")}));
    }
    {
        R r(folder);
        // False ignores case, so "a.OSM" matches as well. The filter alone does not look at the
        // kind of entry, which is why the folder "sub.osm" is listed; "c.osm.bak" is out because
        // its extension is "bak".
        r.SelectExtension("osm", false);
        EXPECT_EQ(List(r), (V{"a.OSM", "b.osm", "sub.osm"}));
    }
    {
        R r(folder);
        r.SelectExtension("osm", true).SetMode(R::vlt_files_only);
        EXPECT_EQ(List(r), (V{"b.osm"}));
    }
    {
        // A backslash folder works, and full paths keep the folder's spelling.
        std::string back = Path("list");
        // Replaces the separator just after the root. The full path must then be this same text, a
        // '/' and the name, with the backslash left as it was.
        back[m_root.size()] = '\\';
        R r(U(back));
        r.SetMode(R::vlt_full_paths).SelectExtension("txt", true);
        EXPECT_EQ(List(r), (V{back + "/d.txt"}));
    }
}

TEST_P(DirectoryReaderTest, FailuresAndChecks)
{
    using R = KyrVltFS::DirectoryReader;
    {
        R r(U(Path("missing")));
        HRESULT end = S_OK;
        EXPECT_TRUE(List(r, &end).empty());
        EXPECT_EQ(end, static_cast<HRESULT>(0x80070002u));
    }
    {
        // A file given as the folder fails with path not found (0x80070003), where a missing
        // folder gives file not found (0x80070002).
        R r(U(Path("list/d.txt")));
        HRESULT end = S_OK;
        EXPECT_TRUE(List(r, &end).empty());
        EXPECT_EQ(end, static_cast<HRESULT>(0x80070003u));
    }
    {
        R r(U(Path("list") + std::string("\0", 1)));
        HRESULT end = S_OK;
        EXPECT_TRUE(List(r, &end).empty());
        EXPECT_EQ(end, static_cast<HRESULT>(0x8007007Bu));
    }
    {
        kyrtest::RecordingHandlers handlers(0);
        R r(U(Path("list")));
        r.SelectExtension("osm.bak", true); // refused by the check: no filter
        ASSERT_EQ(handlers.checks().size(), 1u);
        EXPECT_EQ(handlers.checks()[0].message,
                  "ExpressionCheck:KyrVltFS::GetExtension(iExtension).IsNull()");
        EXPECT_EQ(List(r).size(), 8u);
    }
    {
        // The argument decides what happens after a failed check: with 0 the call above gave up,
        // with 1 it carries on. "osm.bak" then becomes the filter and matches nothing, since
        // c.osm.bak has only "bak" as its extension.
        kyrtest::RecordingHandlers handlers(1);
        R r(U(Path("list")));
        r.SelectExtension("osm.bak", true); // the check goes on: taken as it is
        EXPECT_EQ(List(r), std::vector<std::string>{});
        // The extension may be set once per reader. The value taken above is still in place, so
        // this second call raises the assertion.
        r.SelectExtension("txt", true);
        ASSERT_EQ(handlers.fatal().size(), 1u);
        EXPECT_EQ(handlers.fatal()[0].message, "AssertionFailed:m_extension.IsNull()");
    }
}

INSTANTIATE_TEST_SUITE_P(BothImplementations, DirectoryReaderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Platform") : std::string("System");
                         });

// Module names come from scripts: nothing they hold may reach outside the
// catalog folders, and the first folder holding the module wins.
TEST_F(FileTests, CatalogModuleSearch)
{
    Write("cat1/other.osm", "1");
    Write("cat2/mod.osm", "2");
    // Makes a folder "mod.osm.d" in cat1, a near match that must not be taken for the module. The
    // search for "mod" has to go on to cat2.
    Write("cat1/mod.osm.d/keep", "");
    Write("cat2/other.osm", "2");
    // Lies beside the catalog folders, so "../secret" from cat1 would reach it if the name were
    // simply joined to the folder.
    Write("secret.osm", "s");
    Folder("cat1/dir.osm");
    std::filesystem::create_symlink(Path("cat1/loop.osm"), Path("cat1/loop.osm.tmp"));
    std::filesystem::rename(Path("cat1/loop.osm.tmp"), Path("cat1/loop.osm")); // points at itself
    // Holds a folder that does not exist and an empty entry between the two semicolons. The search
    // has to pass over both and still reach cat1 and cat2.
    const std::string list = Path("absent") + ";;" + Path("cat1") + ";" + Path("cat2");
    ASSERT_EQ(setenv("KyrFeatureCatalogPath", list.c_str(), 1), 0);
    vlt_env_modify().sync();

    KyrVltFilePath found;
    ASSERT_EQ(KyrVltFS::FindCatalogModule("mod", found), S_OK);
    EXPECT_EQ(S(found.Build(false)), Path("cat2/mod.osm"));
    EXPECT_TRUE(found.IsOsm());
    ASSERT_EQ(KyrVltFS::FindCatalogModule("other", found), S_OK);
    EXPECT_EQ(S(found.Build(false)), Path("cat1/other.osm"));

    const HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);
    EXPECT_EQ(KyrVltFS::FindCatalogModule("none", found), kNotFound);
    EXPECT_EQ(KyrVltFS::FindCatalogModule("dir", found), kNotFound);  // a folder is no module
    EXPECT_EQ(KyrVltFS::FindCatalogModule("loop", found), kNotFound); // a link in a circle
    const std::string secret = Path("secret");
    const std::string withNul("mod\0x", 5);
    // Each of these is refused as an argument, which differs from not being found. "cat2/mod"
    // shows that any separator is enough, and the absolute path is refused although secret.osm
    // exists there.
    for (const std::string& bad :
         {std::string("../secret"), std::string("..\\secret"), std::string("cat2/mod"), secret,
          std::string(".."), std::string("C:mod"), withNul, std::string("")}) {
        // Set again before each name, to show that a refused call leaves the caller's path
        // untouched.
        found = KyrVltFilePath(KyrVltUTF8String("kept"));
        EXPECT_EQ(
            KyrVltFS::FindCatalogModule(KyrVltUTF8String(bad.data(), static_cast<int>(bad.size())), found),
            E_INVALIDARG)
            << bad;
        EXPECT_EQ(S(found.FullPath()), "kept");
    }
    // The variable is removed and synced again before the last search. With no catalog path, a
    // module found earlier is reported as not found.
    unsetenv("KyrFeatureCatalogPath");
    vlt_env_modify().sync();
    EXPECT_EQ(KyrVltFS::FindCatalogModule("mod", found), kNotFound);
}

} // namespace
