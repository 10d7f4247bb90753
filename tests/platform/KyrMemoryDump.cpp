// The text memory dump writer and its registration as the system's.
#include "KyrAbendInfo.h"

#include "KyrSystem.h"
#include "KyrThreads.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Dump() is never handed this object, yet its text is expected in the dump. The leading newline of
// the text puts it on the line below the "[ABEND INFO 3] TEST INFO" heading. strdup() allocates
// it, so it has to be released with free().
class Provider : public KyrAbendInfo
{
public:
    Provider() : KyrAbendInfo(3) { SetInformationSpecs(3, "TEST INFO", 10, 0); }
    char* GetInformationText() override { return strdup("\nprovided text"); }
};

// Writes into a temporary file, which the system removes when it is closed, and returns the
// content as text.
std::string Dump(int type, KyrThreadId thread)
{
    FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    EXPECT_EQ(KyrSysWriteMemoryDump(file, type, thread, "why"), 1);
    // Goes back to the start, and also is the step C requires between writing and reading one
    // stream.
    std::rewind(file);
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    std::fclose(file);
    return text;
}

} // namespace

TEST(MemoryDump, FoundAsTheSystemWriter)
{
    EXPECT_EQ(KyrGetFunctionAddress("DbgHelp.dll", "MiniDumpWriteDump"),
              reinterpret_cast<void*>(&KyrSysWriteMemoryDump));
}

TEST(MemoryDump, NormalAndFullDumps)
{
    // Must stay alive until both dumps are written, since its text is collected during the write.
    Provider provider;
    const KyrThreadId self = KyrThreads::GetCurrentThreadId();
    const std::string normal = Dump(KyrMemoryDumpNormal, self);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(normal.rfind("memory dump (normal)\nprocess ", 0), 0u) << normal;
    EXPECT_NE(normal.find(", thread " + std::to_string(self) + "\nreason: why\nstack:\n "), std::string::npos)
        << normal;
    EXPECT_NE(normal.find("abend information:\n[ABEND INFO 3] TEST INFO\nprovided text\n"),
              std::string::npos);
    // The memory map is what sets the full dump apart, so its absence is checked here.
    EXPECT_EQ(normal.find("memory map:"), std::string::npos);

    const std::string full = Dump(KyrMemoryDumpFull, self);
    EXPECT_EQ(full.rfind("memory dump (full)\n", 0), 0u);
    EXPECT_NE(full.find("memory map:\n"), std::string::npos);
    EXPECT_NE(full.find("libKyrPlatform.so"), std::string::npos) << "the map names the loaded libraries";

    // Another thread's stack cannot be taken from here: none is written.
    EXPECT_EQ(Dump(KyrMemoryDumpNormal, self + 1).find("stack:"), std::string::npos);
}

TEST(MemoryDump, NoFileOrAFailedWriteIsNoDump)
{
    EXPECT_EQ(KyrSysWriteMemoryDump(nullptr, KyrMemoryDumpNormal, 0, "x"), 0);
    // A stream opened for reading makes the writes fail, and the writer must then return 0 and not
    // claim a dump.
    FILE* readOnly = std::fopen("/dev/null", "r");
    ASSERT_NE(readOnly, nullptr);
    EXPECT_EQ(KyrSysWriteMemoryDump(readOnly, KyrMemoryDumpNormal, KyrThreads::GetCurrentThreadId(), "x"), 0);
    std::fclose(readOnly);
}
