// File-system services on KyrUnicodeString paths.
#include "KyrFileSystem.h"
#include "KyrTempFolder.h"
#include "KyrTestSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The set top bit makes the value a failure for FAILED() too. The low 16 bits hold the Win32 error
// number, here 2.
const HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);
const HRESULT kAlreadyExists = static_cast<HRESULT>(0x800700B7u);

// A fresh folder under the temporary folder, removed with its content.
class TempFolder : public kyrtest::TempFolder
{
protected:
    // A failed ASSERT_NE returns from Touch() alone, so the calling test runs on without the file.
    // The default text makes the file one byte long, not empty.
    void Touch(const std::string& name, const char* text = "x") const
    {
        FILE* f = std::fopen(Path(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    // Passes a bare C string, so a NUL inside s would end the path there. PathsFromOutside needs
    // such a NUL and therefore uses the constructor that takes a length.
    static KyrUnicodeString U(const std::string& s) { return KyrUnicodeString(s.c_str()); }
};

TEST_F(TempFolder, FileAccessModes)
{
    Touch("rw");
    Touch("ro");
    // Mode 0444 leaves no write bit, so asking for 2 or 6 on "ro" must fail unless the test runs
    // as root.
    ASSERT_EQ(chmod(Path("ro").c_str(), 0444), 0);
    bool root = geteuid() == 0; // root may write anything
    struct Case
    {
        const char* name;
        // Bits as in POSIX access(): 0 asks for existence, 4 for reading, 2 for writing, and 6 for
        // both.
        int mode;
        bool yes;
    } cases[] = {
        {"rw", 0, true}, {"rw", 2, true}, {"rw", 4, true}, {"rw", 6, true},      {"ro", 0, true},
        {"ro", 2, root}, {"ro", 4, true}, {"ro", 6, root}, {"absent", 0, false}, {"absent", 4, false},
    };
    for (const Case& c : cases) {
        HRESULT hr = _KyrFileAccess(U(Path(c.name)), c.mode);
        EXPECT_EQ(hr == S_OK, c.yes) << c.name << " mode " << c.mode;
        // S_FALSE also differs from S_OK and would pass the check above, so a refusal must be a
        // real failure code as well.
        if (!c.yes) {
            EXPECT_TRUE(FAILED(hr));
        }
    }
    EXPECT_EQ(_KyrFileAccess(U(Path("absent")), 0), kFileNotFound);
    // The file exists and can be read, so E_INVALIDARG can come only from the mode: 1 and 8 are
    // bits outside 2 and 4.
    EXPECT_EQ(_KyrFileAccess(U(Path("rw")), 1), E_INVALIDARG);
    EXPECT_EQ(_KyrFileAccess(U(Path("rw")), 8), E_INVALIDARG);
    // Backslashes separate components as slashes do.
    std::string back = Path("rw");
    // The character right after the root is the separator before the name. Only this one is
    // turned; the root keeps its slashes.
    back[m_root.size()] = '\\';
    EXPECT_EQ(_KyrFileAccess(U(back), 0), S_OK);
}

TEST_F(TempFolder, DirectoryListingIsSortedByName)
{
    // Created out of order, so a sorted result cannot come from the order of creation.
    for (const char* name : {"b.osm", "a.osm", "C.txt", "_x", "a.osk"})
        Touch(name);
    ASSERT_EQ(_KyrCreateDirectory(U(Path("sub"))), S_OK);
    KyrDirectory* dir = nullptr;
    ASSERT_EQ(KyrOpenDirectory(U(m_root), &dir), S_OK);
    std::vector<std::string> names;
    KyrUnicodeString name;
    HRESULT hr;
    // S_OK brings an entry and any other code ends the loop. The code is kept in hr because a read
    // error would end it just as S_FALSE does.
    while ((hr = KyrReadDirectory(dir, name)) == S_OK)
        names.push_back(name.CastToCharPtr());
    EXPECT_EQ(hr, S_FALSE);
    // The end of the listing clears the name instead of leaving the last entry, "sub", in it. A
    // further read gives S_FALSE again.
    EXPECT_TRUE(name.IsNull());
    EXPECT_EQ(KyrReadDirectory(dir, name), S_FALSE);
    EXPECT_EQ(KyrCloseDirectory(dir), S_OK);
    // The order is by byte value: '.' (0x2E), 'C' (0x43), '_' (0x5F), then 'a' (0x61). An order
    // that ignores case would put C.txt after b.osm. The entries "." and ".." are part of the
    // listing.
    std::vector<std::string> expected = {".", "..", "C.txt", "_x", "a.osk", "a.osm", "b.osm", "sub"};
    EXPECT_EQ(names, expected);

    // dir still holds the pointer closed above, so the null check that follows proves that a
    // failed open resets the output.
    EXPECT_EQ(KyrOpenDirectory(U(Path("absent")), &dir), kFileNotFound);
    EXPECT_EQ(dir, nullptr);
    EXPECT_TRUE(FAILED(KyrOpenDirectory(U(Path("b.osm")), &dir)));
    EXPECT_EQ(KyrOpenDirectory(U(m_root), nullptr), E_POINTER);
    EXPECT_EQ(KyrReadDirectory(nullptr, name), E_INVALIDARG);
    // Closing null succeeds, while reading from null is an argument error.
    EXPECT_EQ(KyrCloseDirectory(nullptr), S_OK);
}

TEST_F(TempFolder, StatCreateDelete)
{
    Touch("file", "12345");
    KyrStatInfo64 info{};
    ASSERT_EQ(KyrFileStat64(U(Path("file")), &info), S_OK);
    // fputs() writes neither the closing NUL nor a newline, so "12345" gives exactly 5 bytes.
    EXPECT_EQ(info.m_size, 5);
    EXPECT_TRUE(info.IsRegularFile());
    EXPECT_FALSE(info.IsDirectory());
    // The same structure is used again, so the answer for the folder has to replace the one for
    // the regular file.
    ASSERT_EQ(KyrFileStat64(U(m_root), &info), S_OK);
    EXPECT_TRUE(info.IsDirectory());
    EXPECT_EQ(KyrFileStat64(U(Path("absent")), &info), kFileNotFound);
    EXPECT_EQ(KyrFileStat64(U(m_root), nullptr), E_POINTER);

    EXPECT_EQ(_KyrCreateDirectory(U(Path("d"))), S_OK);
    EXPECT_EQ(_KyrCreateDirectory(U(Path("d"))), kAlreadyExists);
    // The form with the underscore makes one level only. This check must run while "x" does not
    // exist, thus before the next line creates it.
    EXPECT_EQ(_KyrCreateDirectory(U(Path("x/y"))), kFileNotFound);
    // The form without the underscore also makes the missing parents x and x/y, and it accepts a
    // trailing slash.
    EXPECT_EQ(KyrCreateDirectory(U(Path("x/y/z/"))), S_OK);
    EXPECT_EQ(_KyrFileAccess(U(Path("x/y/z")), 0), S_OK);
    // A directory that already exists is a success here, whereas _KyrCreateDirectory reports
    // kAlreadyExists for it.
    EXPECT_EQ(KyrCreateDirectory(U(Path("x/y"))), S_OK);
    // A regular file cannot be a parent. "file" must still exist for this, so the deletion comes
    // later.
    EXPECT_TRUE(FAILED(KyrCreateDirectory(U(Path("file/sub")))));

    EXPECT_EQ(_KyrDeleteFile(U(Path("file"))), S_OK);
    EXPECT_EQ(_KyrDeleteFile(U(Path("file"))), kFileNotFound);
    EXPECT_TRUE(FAILED(_KyrDeleteFile(U(Path("d")))));
}

// The path is cut at its last separator of either kind, and the directory loses that separator:
// "a/b\c" gives "a/b" and "c". A directory made of separators alone keeps them, so "/top" gives
// "/" and "//top" gives "//".
TEST(KyrPath, SplitPathEx)
{
    struct Case
    {
        const char* path;
        const char* directory;
        const char* file;
    } cases[] = {
        {"C:\\data\\model.rev.osm", "C:\\data", "model.rev.osm"},
        {"/usr/lib/x.so", "/usr/lib", "x.so"},
        {"a/b\\c", "a/b", "c"},
        {"README", "", "README"},
        {"/top", "/", "top"},
        {"//top", "//", "top"},
        {"dir/", "dir", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        // Both outputs start with text so that an empty result, such as the directory of "README",
        // must be written and not merely left alone.
        KyrUnicodeString dir("junk"), file("junk");
        EXPECT_EQ(KyrSplitPathEx(c.path, dir, file), S_OK);
        EXPECT_STREQ(dir.CastToCharPtr(), c.directory) << c.path;
        EXPECT_STREQ(file.CastToCharPtr(), c.file) << c.path;
    }
}

// One "/" is put between the parts unless the directory already ends in a separator of either
// kind. Leading slashes of the name are dropped, so "a/" and "//b" give "a/b". An empty part adds
// no separator.
TEST(KyrPath, MakePath)
{
    struct Case
    {
        const char* directory;
        const char* name;
        const char* path;
    } cases[] = {
        {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a\\", "b", "a\\b"}, {"", "b", "b"},
        {"a", "", "a"},    {"a", "/b", "a/b"}, {"a/", "//b", "a/b"}, {"/", "b", "/b"},
    };
    for (const Case& c : cases) {
        KyrUnicodeString path;
        EXPECT_EQ(KyrMakePath(c.directory, c.name, path), S_OK);
        EXPECT_STREQ(path.CastToCharPtr(), c.path) << c.directory << " + " << c.name;
    }
}

// The work is done on the text, so the folders need not exist. In "/a/./b/../c" the "." is dropped
// and ".." cancels "b", which leaves "/a/c". A ".." at the root stays at the root.
TEST(KyrPath, AbsolutePath)
{
    struct Case
    {
        const char* path;
        const char* absolute;
    } cases[] = {
        {"/a/./b/../c", "/a/c"}, {"/../..", "/"}, {"//a///b/", "/a/b"}, {"\\a\\b", "/a/b"}, {"/", "/"},
    };
    for (const Case& c : cases) {
        KyrUnicodeString absolute;
        EXPECT_EQ(KyrGetAbsolutePath(c.path, absolute), S_OK);
        EXPECT_STREQ(absolute.CastToCharPtr(), c.absolute) << c.path;
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    KyrUnicodeString absolute;
    EXPECT_EQ(KyrGetAbsolutePath("", absolute), S_OK);
    EXPECT_STREQ(absolute.CastToCharPtr(), cwd);
    EXPECT_EQ(KyrGetAbsolutePath("x/../y", absolute), S_OK);
    // When the test runs in "/", the folder already ends in a slash, and adding "/y" would expect
    // "//y".
    EXPECT_EQ(std::string(absolute.CastToCharPtr()),
              std::string(cwd) + (std::string(cwd) == "/" ? "y" : "/y"));
}

TEST_F(TempFolder, FindPathAlongList)
{
    ASSERT_EQ(KyrCreateDirectory(U(Path("r1/resources"))), S_OK);
    ASSERT_EQ(KyrCreateDirectory(U(Path("r2/resources"))), S_OK);
    Touch("r2/resources/T.tst");
    Touch("r1/only1");
    // Both ";" and ":" separate entries, and the empty entry inside "::" is passed over. "none"
    // does not exist and r1 has no T.tst, so the search must go on to r2.
    std::string list = Path("none") + ";" + Path("r1") + "::" + Path("r2");
    KyrUnicodeString found;
    EXPECT_EQ(KyrFindPath("resources\\T.tst", U(list), found), S_OK);
    // The name is joined to the entry as given, with its backslash. The access check on the next
    // line shows that such a result can be used directly.
    EXPECT_EQ(std::string(found.CastToCharPtr()), Path("r2") + "/resources\\T.tst");
    EXPECT_EQ(_KyrFileAccess(found, 4), S_OK);
    EXPECT_EQ(KyrFindPath("only1", U(list), found), S_OK);
    EXPECT_EQ(std::string(found.CastToCharPtr()), Path("r1") + "/only1");
    // A failed search must leave the output as it was, unlike KyrOpenDirectory, which sets its
    // output to null.
    found = "unchanged";
    EXPECT_EQ(KyrFindPath("absent", U(list), found), kFileNotFound);
    EXPECT_EQ(found, KyrUnicodeString("unchanged"));
    EXPECT_EQ(KyrFindPath("", U(list), found), kFileNotFound);
    EXPECT_EQ(KyrFindPath("only1", "", found), kFileNotFound);
    // A full path is found without a list, while the relative "only1" above is not.
    EXPECT_EQ(KyrFindPath(U(Path("r1/only1")), "", found), S_OK);
}

TEST(KyrPath, TempDirectory)
{
    const char* saved = std::getenv("TMPDIR");
    // A copy is needed because setenv() may invalidate the text that getenv() returned.
    std::string keep = saved ? saved : "";
    setenv("TMPDIR", "/var/tmp", 1);
    KyrUnicodeString dir;
    EXPECT_EQ(KyrGetTempDirectory(dir), S_OK);
    EXPECT_STREQ(dir.CastToCharPtr(), "/var/tmp");
    // A variable that is set but empty counts as missing and gives "/tmp".
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(KyrGetTempDirectory(dir), S_OK);
    EXPECT_STREQ(dir.CastToCharPtr(), "/tmp");
    // The environment belongs to the whole process, so it is put back, and an unset variable
    // becomes unset again. The checks above are EXPECT, so a failing one still reaches this step.
    if (saved)
        setenv("TMPDIR", keep.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(KyrCodePage, IsUTF8)
{
    EXPECT_TRUE(KyrCodePage::IsUTF8("plain"));
    EXPECT_TRUE(KyrCodePage::IsUTF8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(KyrCodePage::IsUTF8("\xC0\xAF"));         // overlong
    EXPECT_FALSE(KyrCodePage::IsUTF8("\xED\xA0\x80"));     // surrogate
    EXPECT_FALSE(KyrCodePage::IsUTF8("\xF4\x90\x80\x80")); // above U+10FFFF
    EXPECT_FALSE(KyrCodePage::IsUTF8("\xE2\x82"));         // cut short
    // With a length given, the NUL is an ordinary character and does not end the text.
    EXPECT_TRUE(KyrCodePage::IsUTF8("a\0b", 3));
    // Null with length 0 is empty text and valid. Null with a length of 3 is refused.
    EXPECT_TRUE(KyrCodePage::IsUTF8(nullptr, 0));
    EXPECT_FALSE(KyrCodePage::IsUTF8(nullptr, 3));
}

TEST(KyrConvertError, SystemErrorsBecomeFailures)
{
    EXPECT_EQ(KyrConvertError(0), S_OK);
    EXPECT_EQ(KyrConvertError(ENOENT), kFileNotFound);
    EXPECT_EQ(KyrConvertError(EACCES), E_ACCESSDENIED);
    EXPECT_EQ(KyrConvertError(ENOMEM), E_OUTOFMEMORY);
    EXPECT_EQ(KyrConvertError(EEXIST), kAlreadyExists);
    // Values without a code of their own must still fail. 1 << 20 has its low 16 bits all zero, so
    // simply packing those bits into the result would lose the error number.
    for (int e : {EIO, EXDEV, ELOOP, 12345, -1, 1 << 20})
        EXPECT_TRUE(FAILED(KyrConvertError(e))) << e;
}

} // namespace

// Paths are outside input: a NUL inside must not cut the path short (the
// system would see "ok" and answer for it), extended-length forms reach the
// plain file, and a path too long gets its code.
TEST_F(TempFolder, PathsFromOutside)
{
    // The file must exist: a path cut at the NUL would then reach it and return S_OK instead of
    // the expected error.
    Touch("ok");
    // The length 6 counts the NUL and the five characters after it. Without it the literal would
    // end at once and add nothing.
    const std::string withNul = Path("ok") + std::string("\0/../x", 6);
    const KyrUnicodeString nul(withNul.c_str(), static_cast<int>(withNul.size()));
    const HRESULT kInvalidName = static_cast<HRESULT>(0x8007007Bu);
    KyrStatInfo64 info{};
    KyrUnicodeString out;
    KyrDirectory* dir = nullptr;
    EXPECT_EQ(_KyrFileAccess(nul, 0), kInvalidName);
    EXPECT_EQ(KyrFileStat64(nul, &info), kInvalidName);
    EXPECT_EQ(_KyrDeleteFile(nul), kInvalidName);
    EXPECT_EQ(KyrOpenDirectory(nul, &dir), kInvalidName);
    EXPECT_EQ(dir, nullptr);
    EXPECT_EQ(KyrCreateDirectory(nul), kInvalidName);
    EXPECT_EQ(KyrGetAbsolutePath(nul, out), kInvalidName);
    // The bad name is reported as such, not as kFileNotFound, even though the list is empty.
    EXPECT_EQ(KyrFindPath(nul, "", out), kInvalidName);
    EXPECT_EQ(KyrGetSystemPath(nul, out), kInvalidName);
    // The file is still there, so the refused _KyrDeleteFile call above did not delete "ok".
    EXPECT_EQ(_KyrFileAccess(U(Path("ok")), 0), S_OK);

    struct Case
    {
        // The "\\?\" prefix is removed, and "\\?\UNC\" becomes the "//" of a server path.
        // Backslashes turn into slashes, and a drive such as "C:" stays.
        std::string path, system;
    } cases[] = {
        {"\\\\?\\" + Path("ok"), Path("ok")}, {"\\\\?\\UNC\\server\\share\\f", "//server/share/f"},
        {"C:\\data\\x.osm", "C:/data/x.osm"}, {"\\\\server\\share", "//server/share"},
        {"plain/name", "plain/name"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(KyrGetSystemPath(U(c.path), out), S_OK) << c.path;
        EXPECT_EQ(std::string(out.CastToCharPtr()), c.system) << c.path;
    }
    EXPECT_EQ(_KyrFileAccess(U("\\\\?\\" + Path("ok")), 4), S_OK);

    // 300 characters exceed the 255 bytes that common Linux file systems allow for one name. The
    // 5000 below also exceed the 4096 of a whole path. Both must give the same code.
    const std::string tooLong = m_root + "/" + std::string(300, 'a');
    EXPECT_EQ(_KyrFileAccess(U(tooLong), 0), static_cast<HRESULT>(0x800700CEu));
    EXPECT_EQ(KyrOpenDirectory(U(m_root + "/" + std::string(5000, 'b')), &dir),
              static_cast<HRESULT>(0x800700CEu));
}
