// The text file reader and the concatenation walker over temporary folders.
#include "KyrVltTextFileReader.h"
#include "KyrTempFolder.h"
#include "KyrVltArray.h"
#include "KyrVltConcatenationWalker.h"
#include "KyrVltUTF8String.h"
#include "KyrWVltBinaryStream.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Pointer and length are copied together, so a NUL inside the text survives into the comparison
// instead of ending it. A null buffer is replaced by "" because std::string must not be built from
// a null pointer.
std::string S(const KyrVltUTF8String& s)
{
    return std::string(s.rawMeat() ? s.rawMeat() : "", static_cast<size_t>(s.length()));
}
// The size is passed explicitly, so a path with a NUL inside reaches the reader at its full
// length. The tests with withNul depend on this.
KyrUnicodeString U(const std::string& s)
{
    return KyrUnicodeString(s.c_str(), static_cast<int>(s.size()));
}

using TextFiles = kyrtest::TempFolder;

// The HRESULT form of system error 2, file not found.
const HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);

struct Lines
{
    std::vector<std::string> lines;
    // The first result that was not S_OK: S_FALSE at the regular end of the text, an error code
    // when reading failed.
    HRESULT end;
};

// Collects lines until ReadLine returns anything but S_OK, so lines read before a failure are kept
// and can be compared. The same string object receives each line, which is why S copies it before
// the next read.
Lines ReadLines(KyrVltTextFileReader& reader)
{
    Lines out;
    KyrVltUTF8String line;
    while ((out.end = reader.ReadLine(line)) == S_OK)
        out.lines.push_back(S(line));
    return out;
}

TEST_F(TextFiles, LinesAndWholeTexts)
{
    using V = std::vector<std::string>;
    // The CR is byte 1024 and the LF byte 1025, so with a 1024-byte buffer the pair is split
    // between two fills. The reader has to hold back the CR until it has seen the next byte.
    const std::string straddle = std::string(1023, 'x') + "\r\nnext";
    struct Case
    {
        const char* label;
        std::string bytes;
        // As the cases show, 1 lets a NUL through, 2 makes ReadAll keep CR LF, and 4 makes
        // ReadLine skip blank lines. Flag 2 does not alter ReadLine, which still drops the CR, and
        // flag 4 does not alter ReadAll.
        unsigned int flags;
        V lines;         // ReadLine until the end
        HRESULT lineEnd; // what ended the lines
        std::string all; // ReadAll
        HRESULT allResult;
    } cases[] = {
        {"crlf and lone cr", "a\r\nb\rc\n", 0, {"a", "b\rc"}, S_FALSE, "a\nb\rc\n", S_OK},
        {"cr at the end", "a\r", 0, {"a\r"}, S_FALSE, "a\r", S_OK},
        {"last line without lf", "a\nb", 0, {"a", "b"}, S_FALSE, "a\nb", S_OK},
        {"empty lines", "\n\n", 0, {"", ""}, S_FALSE, "\n\n", S_OK},
        {"empty file", "", 0, {}, S_FALSE, "", S_OK},
        {"bom",
         "\xEF\xBB\xBF"
         "a\r\n\xEF\xBB\xBF"
         "b",
         0,
         {"a", "\xEF\xBB\xBF"
               "b"},
         S_FALSE,
         "a\n\xEF\xBB\xBF"
         "b",
         S_OK},
        {"nul", std::string("a\nb\0c\n", 6), 0, {"a"}, E_FAIL, "", E_FAIL},
        {"nul unchecked",
         std::string("b\0c", 3),
         1,
         {std::string("b\0c", 3)},
         S_FALSE,
         std::string("b\0c", 3),
         S_OK},
        {"bad utf-8", "ok\n\xC0\xAF\n", 0, {"ok"}, E_FAIL, "", E_FAIL},
        {"keep cr", "a\r\nb", 2, {"a", "b"}, S_FALSE, "a\r\nb", S_OK},
        {"skip blank", "a\n \t\n\nb\n", 4, {"a", "b"}, S_FALSE, "a\n \t\n\nb\n", S_OK},
        {"cr lf across a refill",
         straddle,
         0,
         {std::string(1023, 'x'), "next"},
         S_FALSE,
         std::string(1023, 'x') + "\nnext",
         S_OK},
        {"exactly one buffer",
         std::string(1024, 'y'),
         0,
         {std::string(1024, 'y')},
         S_FALSE,
         std::string(1024, 'y'),
         S_OK},
    };
    // Each case uses two readers on the same file, because ReadLine moves the position that
    // ReadAll would continue from.
    for (const Case& c : cases) {
        Write("t.txt", c.bytes);
        KyrVltTextFileReader lines(U(Path("t.txt")));
        lines.SetFlags(c.flags);
        const Lines got = ReadLines(lines);
        EXPECT_EQ(got.lines, c.lines) << c.label;
        EXPECT_EQ(got.end, c.lineEnd) << c.label;
        // Only lines handed out are counted. For "skip blank" the file has four lines and the
        // count is 2; for "nul" the count stays at 1, the line before the bad one.
        EXPECT_EQ(lines.LineCount(), static_cast<int>(c.lines.size())) << c.label;

        KyrVltTextFileReader whole(U(Path("t.txt")));
        // The old content shows that a failing ReadAll empties its target: "nul" and "bad utf-8"
        // must give "", neither "stale" nor the good first line.
        KyrVltUTF8String all("stale");
        EXPECT_EQ(whole.SetFlags(c.flags).ReadAll(all), c.allResult) << c.label;
        EXPECT_EQ(S(all), c.all) << c.label;
    }
}

TEST_F(TextFiles, TargetsStreamsAndFailures)
{
    Write("t.txt", "\xEF\xBB\xBF"
                   "caf\xC3\xA9\r\nline 2\r\n");
    // With nothing opened yet the two calls fail with different codes, and ReadLine also clears
    // the string it was given.
    KyrVltTextFileReader reader;
    KyrUnicodeString wide("stale");
    EXPECT_EQ(reader.ReadLine(wide), STG_E_INVALIDHANDLE);
    EXPECT_TRUE(wide.IsNull());
    EXPECT_EQ(reader.ReadAll(wide), E_FAIL);
    ASSERT_EQ(reader.Open(U(Path("t.txt"))), S_OK);
    EXPECT_EQ(reader.ReadLine(wide), S_OK);
    EXPECT_EQ(wide, KyrUnicodeString("caf\xC3\xA9"));
    // The rest of the text, including what the line reading took ahead.
    EXPECT_EQ(reader.ReadAll(wide), S_OK);
    EXPECT_EQ(wide, KyrUnicodeString("line 2\n"));
    // Reaching the end is not the same as having no stream: the result is S_FALSE here, not
    // STG_E_INVALIDHANDLE.
    EXPECT_EQ(reader.ReadLine(wide), S_FALSE);

    // Bad UTF-8 cannot go into a platform string even unchecked.
    Write("bad.txt", "\xFF");
    ASSERT_EQ(reader.Open(U(Path("bad.txt"))), S_OK);
    EXPECT_EQ(reader.SetFlags(1).ReadAll(wide), E_FAIL);
    EXPECT_TRUE(wide.IsNull());

    // A failed Open also lets go of the file opened before. The two reads below fail as on a new
    // reader and do not go back to bad.txt.
    EXPECT_EQ(reader.Open(U(Path("missing.txt"))), kNotFound);
    KyrVltUTF8String text;
    EXPECT_EQ(reader.ReadAll(text), E_FAIL);
    EXPECT_EQ(reader.ReadLine(text), STG_E_INVALIDHANDLE);
    Folder("dir");
    EXPECT_EQ(reader.Open(U(Path("dir"))), E_ACCESSDENIED);
    // The part before the NUL names an existing file, so a reader that cut the path there would
    // open it. The whole path must be refused as an invalid name.
    const std::string withNul = Path("t.txt") + std::string("\0x", 2);
    EXPECT_EQ(reader.Open(U(withNul)), static_cast<HRESULT>(0x8007007Bu));
    // A single name of 300 characters is beyond the 255-byte limit of common Linux file systems,
    // and is reported as a name that is too long.
    EXPECT_EQ(reader.Open(U(m_root + "/" + std::string(300, 'n'))), static_cast<HRESULT>(0x800700CEu));
    EXPECT_EQ(reader.Open(U("\\\\?\\" + Path("t.txt"))), S_OK); // the extended-length form
    EXPECT_EQ(reader.ReadAll(text), S_OK);
    EXPECT_EQ(S(text), "caf\xC3\xA9\nline 2\n");

    // File streams take the system's form of a path too.
    KyrVltSR<KyrIVltBinaryStream> file;
    EXPECT_EQ(KyrWVltBinaryStream::CreateFileStream(U(withNul), "rb", file),
              static_cast<HRESULT>(0x8007007Bu));
    // After a failed call the stream pointer is still null, so it can serve as the check for
    // success.
    EXPECT_EQ(file.Get(), nullptr);
    std::string backslashed = Path("t.txt");
    // This index is the separator that follows the root folder, so just this one slash turns into
    // a backslash.
    backslashed[m_root.size()] = '\\';
    EXPECT_EQ(KyrWVltBinaryStream::CreateFileStream(U(backslashed), "rb", file), S_OK);
    EXPECT_EQ(reader.SetStream(file).ReadAll(text), S_OK);
    EXPECT_EQ(S(text), "caf\xC3\xA9\nline 2\n");

    // A stream of the caller's: read from its current position.
    char bytes[] = "skip|x\r\ny";
    KyrVltSR<KyrIVltBinaryStream> memory;
    memory.Steal(KyrWVltBinaryStream::CreateMemoryStream(bytes, 9));
    ASSERT_NE(memory.Get(), nullptr);
    ASSERT_EQ(memory->Seek(vlt_seek_begin, 5), S_OK);
    EXPECT_EQ(reader.SetFlags(0).SetStream(memory).ReadAll(text), S_OK);
    EXPECT_EQ(S(text), "x\ny");

    // A file without a size of its own is read to its end.
    KyrVltTextFileReader proc(U("/proc/self/status"));
    EXPECT_EQ(proc.ReadAll(text), S_OK);
    EXPECT_NE(S(text).find("Name:"), std::string::npos);
}

TEST_F(TextFiles, StringReadFile)
{
    // Six bytes go in and five come out: the CR is dropped and the NUL is kept.
    Write("t.txt", std::string("a\r\nb\0c", 6));
    KyrVltUTF8String s;
    EXPECT_EQ(s.ReadFile(Path("t.txt").c_str()), S_OK); // unchecked, CR LF as LF
    EXPECT_EQ(S(s), std::string("a\nb\0c", 5));
    EXPECT_EQ(s.ReadFile(Path("none").c_str()), kNotFound);
    EXPECT_EQ(s.ReadFile(nullptr), E_INVALIDARG);
}

// ---- the concatenation walker -------------------------------------------------------------------

using Walks = kyrtest::TempFolder;

// Next has to return true before CurrentPath is read, so the loop advances first and then copies
// the path.
std::vector<std::string> Walk(KyrVltConcatenationWalker& walker)
{
    std::vector<std::string> paths;
    while (walker.Next())
        paths.push_back(S(walker.CurrentPath()));
    EXPECT_FALSE(walker.Next()); // stays at the end
    return paths;
}

TEST_F(Walks, RootsHideAndPatterns)
{
    // x.osm exists under both roots to test repeated names, and the folder sub.osm shows that
    // folders are listed and matched by name like files.
    Write("r1/mods/x.osm", "");
    Write("r1/mods/a.txt", "");
    Write("r2/mods/x.osm", "");
    Write("r2/mods/b-1.osm", "");
    Folder("r2/mods/sub.osm");
    Folder("r3"); // has no mods: skipped
    const std::string r1 = Path("r1"), r2 = Path("r2"), r3 = Path("r3");
    // The list mixes usable roots with a folder that does not exist, an empty element and a root
    // without "mods". Only r1 and r2 may contribute, in that order.
    const std::string roots = r1 + ";" + Path("absent") + ";;" + r3 + ";" + r2;
    ASSERT_EQ(setenv("KYR_TEST_ROOTS", roots.c_str(), 1), 0);
    using V = std::vector<std::string>;
    // The walker puts backslashes between root, relative path and name, while slashes already
    // inside a root stay as they are.
    const std::string m1 = r1 + "\\mods\\", m2 = r2 + "\\mods\\";
    {
        KyrVltConcatenationWalker walker(1 | 4 | 2);
        ASSERT_EQ(walker.AddConcatenationPath("KYR_TEST_ROOTS"), S_OK);
        ASSERT_EQ(walker.SetRelativePath("mods"), S_OK);
        // r2 adds neither x.osm nor "..", because r1 has already given those names. Within a
        // folder the names come sorted.
        EXPECT_EQ(Walk(walker), (V{m1 + "..", m1 + "a.txt", m1 + "x.osm", m2 + "b-1.osm", m2 + "sub.osm"}));
    }
    {
        // Flags 0: every folder's names; "." and ".." are entries like others.
        KyrVltConcatenationWalker walker(0);
        ASSERT_EQ(walker.AddConcatenationPath("KYR_TEST_ROOTS"), S_OK);
        walker.SetRelativePath("mods");
        // The slash works as the escape character of the pattern, so "/." stands for a literal
        // dot. Names hold no slash, so a literal reading would match nothing.
        ASSERT_EQ(walker.IncludePatternRegex("/.osm"), S_OK);
        EXPECT_EQ(Walk(walker), (V{m1 + "x.osm", m2 + "b-1.osm", m2 + "sub.osm", m2 + "x.osm"}));
    }
    {
        // The default hides repeats; the name is taken before the pattern test.
        KyrVltConcatenationWalker walker;
        ASSERT_EQ(walker.AddConcatenationPath("KYR_TEST_ROOTS"), S_OK);
        walker.SetRelativePath("mods");
        ASSERT_EQ(walker.IncludePatternRegex("b/-"), S_OK);
        EXPECT_EQ(Walk(walker), (V{m2 + "b-1.osm"}));
    }
    {
        // Roots from an iterator, the root itself with "." as relative path.
        KyrVltArray<KyrVltUTF8String> list;
        list.Append(KyrVltUTF8String((r2 + "/mods").c_str()));
        KyrVltIter<const KyrVltUTF8String> it(list.Iterator());
        KyrVltConcatenationWalker walker(4);
        ASSERT_EQ(walker.AddConcatenationPath(it), S_OK);
        walker.SetRelativePath(".");
        EXPECT_EQ(Walk(walker),
                  (V{r2 + "/mods\\..", r2 + "/mods\\b-1.osm", r2 + "/mods\\sub.osm", r2 + "/mods\\x.osm"}));
    }
    // The variable has to be gone before the next calls, which expect an unset variable to be an
    // invalid argument.
    unsetenv("KYR_TEST_ROOTS");
    KyrVltConcatenationWalker walker;
    EXPECT_EQ(walker.AddConcatenationPath("KYR_TEST_ROOTS"), E_INVALIDARG);
    EXPECT_EQ(walker.AddConcatenationPath(static_cast<const char*>(nullptr)), E_INVALIDARG);
    EXPECT_EQ(walker.IncludePatternRegex("(unclosed"), E_INVALIDARG);
    // With every path refused there is nothing to walk, and Next simply returns false.
    EXPECT_FALSE(walker.Next());
}

// Links in a circle are entries that lead nowhere: listed, never followed.
TEST_F(Walks, CircularLinks)
{
    Folder("r/sub");
    // "up" leads back to r, so the second root below is the same folder reached by another path.
    // The links a and b point at each other and cannot be resolved at all.
    std::filesystem::create_directory_symlink(Path("r"), Path("r/sub/up"));
    std::filesystem::create_symlink(Path("r/b"), Path("r/a"));
    std::filesystem::create_symlink(Path("r/a"), Path("r/b"));
    KyrVltArray<KyrVltUTF8String> list;
    list.Append(KyrVltUTF8String(Path("r").c_str()));
    list.Append(KyrVltUTF8String(Path("r/sub/up").c_str()));
    KyrVltIter<const KyrVltUTF8String> it(list.Iterator());
    KyrVltConcatenationWalker walker(1 | 4);
    walker.AddConcatenationPath(it);
    ASSERT_EQ(walker.IncludePatternRegex("^[ab]"), S_OK);
    // Both names appear once, under the first root only, although r/sub/up would show them again.
    // The pattern keeps "sub" and ".." out.
    const std::vector<std::string> expected{Path("r") + "\\a", Path("r") + "\\b"};
    EXPECT_EQ(Walk(walker), expected);
    KyrVltTextFileReader reader;
    EXPECT_EQ(reader.Open(U(Path("r/a"))), static_cast<HRESULT>(0x80070000u | 40u)); // ELOOP
}

} // namespace
