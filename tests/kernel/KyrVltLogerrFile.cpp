// The harness log file and the host print function. The log file is opened
// once per process, so each session runs in a child process of its own.
#include "KyrVltLogerr.h"

#include "KyrPlatformTest.h"
#include "KyrVltEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. Tests that care
// about the difference have to ask Exists.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Each test gets a fresh root folder with separate out and tmp folders, so neither a log nor a
// lock file from another test can influence how a session opens its log.
class LogFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kyrvltlogXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_out = m_root + "/out";
        m_tmp = m_root + "/tmp";
        ::mkdir(m_out.c_str(), 0700);
        ::mkdir(m_tmp.c_str(), 0700);
    }
    void TearDown() override { std::system(("rm -rf '" + m_root + "'").c_str()); }

    // Runs body in a child process with the harness settings given; returns
    // what the child wrote on the standard error stream.
    std::string Session(const std::string& logName, const std::string& out, const std::string& tmp,
                        const std::function<void()>& body)
    {
        const std::string errPath = m_root + "/stderr.txt";
        // Text still buffered at the fork would exist in both processes and could be written
        // twice, so the buffers are emptied first.
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("HRN_LOG_NAME", logName.c_str(), 1);
            setenv("PIX_HRN_OUT", out.c_str(), 1);
            setenv("PIX_HRN_TMP", tmp.c_str(), 1);
            unsetenv("PIX_HRN_IN");
            unsetenv("VLT_TRACE");
            unsetenv("OSM_TRACE");
            // The settings are synchronised after the environment is complete and before body logs
            // anything, because the log file is opened once per process.
            vlt_env_modify().sync();
            // Mode "w" empties the file, so a second Session in the same test returns its own text
            // and not that of the first.
            KyrTestSetStdErr(std::fopen(errPath.c_str(), "w"));
            body();
            std::fflush(nullptr);
            // _exit skips the exit handlers and static destructors inherited from the parent, and
            // it flushes nothing, hence the fflush before it. An EXPECT that fails inside body is
            // known only to the child, so it travels back as exit code 1.
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal fails here too, because WIFEXITED is then false.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return ReadFile(errPath);
    }

    std::string m_root, m_out, m_tmp;
};

} // namespace

TEST_F(LogFile, ReplacedByTheFirstSessionAppendedToByTheNext)
{
    {
        std::ofstream(m_out + "/run.vltlog") << "stale\n";
    }
    const std::string err1 = Session("run", m_out, m_tmp, [] {
        logerr('E', "S1", "one") << KyrVlt::endl;
        logerr('w', "S1", "quiet") << KyrVlt::endl;
    });
    // A quiet message leaves its position in the file on the error stream.
    EXPECT_EQ(err1, "[E] S1: one\n \t ---25\n");
    EXPECT_EQ(ReadFile(m_out + "/run.vltlog"), "--- log_open\n[E] S1: one\n[W] S1: quiet\n");
    EXPECT_EQ(ReadFile(m_tmp + "/__lock__.log"), "--- log_open\n");

    const std::string err2 = Session("run", m_out, m_tmp, [] { logerr('E', "S2", "two") << KyrVlt::endl; });
    EXPECT_EQ(err2, "[E] S2: two\n");
    EXPECT_EQ(ReadFile(m_out + "/run.vltlog"),
              "--- log_open\n[E] S1: one\n[W] S1: quiet\n--- log_open\n[E] S2: two\n");
    // The lock file gains one line for each session, while the run log keeps the records of both.
    EXPECT_EQ(ReadFile(m_tmp + "/__lock__.log"), "--- log_open\n--- log_open\n");
}

TEST_F(LogFile, WithoutALogNameNothingIsWritten)
{
    // With an empty name even text sent straight to hrnlog() disappears, and the quiet message
    // does not print a file position.
    const std::string err = Session("", m_out, m_tmp, [] {
        logerr('w', "S1", "quiet") << KyrVlt::endl;
        hrnlog() << "direct\n";
    });
    EXPECT_EQ(err, "");
    EXPECT_FALSE(Exists(m_tmp + "/__lock__.log"));
}

TEST_F(LogFile, FoldersThatCannotBeUsed)
{
    // An empty temporary folder turns the lock path into /__lock__.log. The check beforehand makes
    // sure that its absence afterwards says something about the session.
    ASSERT_FALSE(Exists("/__lock__.log"));
    const std::string noTmp = Session("run", m_out, "", [] { logerr('E', "S1", "one") << KyrVlt::endl; });
    EXPECT_EQ(noTmp, "--- cannot open /__lock__.log\n--- CHECK YOUR ENVIRONMENT\n[E] S1: one\n");
    EXPECT_FALSE(Exists("/__lock__.log"));

    const std::string missing = m_root + "/missing";
    // Two messages are logged to show that the complaint about the folder comes once, while both
    // messages still reach the error stream.
    const std::string noOut = Session("run", missing, m_tmp, [] {
        logerr('E', "S1", "one") << KyrVlt::endl;
        logerr('E', "S1", "two") << KyrVlt::endl;
    });
    EXPECT_EQ(noOut, "--- cannot open " + missing +
                         "/run.vltlog\n--- CHECK YOUR ENVIRONMENT\n[E] S1: one\n"
                         "[E] S1: two\n");
}

TEST_F(LogFile, HarnessLogAndBackslashFolders)
{
    std::string out = m_out;
    for (char& c : out)
        if (c == '/') c = '\\';
    const std::string err = Session("run", out, m_tmp, [] {
        hrnlog() << "direct " << 7 << "\n";
        // "--- log_open" and its newline are 13 bytes and "direct 7" with its newline 9, which
        // makes 22. The position therefore counts the opening line as well.
        EXPECT_EQ(hrnlog().Size(), 22);
        logerr('E', "S1", "one") << KyrVlt::endl;
    });
    EXPECT_EQ(err, "[E] S1: one\n");
    EXPECT_EQ(ReadFile(m_out + "/run.vltlog"), "--- log_open\ndirect 7\n[E] S1: one\n");
}

namespace {

// HostPrint is registered as a plain function pointer and cannot capture anything, so its path is
// a global. It is set before the fork, and the child works with its own copy.
std::string g_hostPath;
int HostPrint(const char* format, ...)
{
    // Opening in append mode and closing on each call puts the text in the file at once and keeps
    // what earlier calls wrote.
    FILE* f = std::fopen(g_hostPath.c_str(), "a");
    va_list args;
    va_start(args, format);
    const int n = std::vfprintf(f, format, args);
    va_end(args);
    std::fclose(f);
    return n;
}

} // namespace

TEST_F(LogFile, HostPrint)
{
    g_hostPath = m_root + "/host.txt";
    const std::string err = Session("", m_out, m_tmp, [] {
        KyrTestRegisterFunction("ZqBatch.exe", "ZqPrintf", reinterpret_cast<void*>(&HostPrint));
        logerr('E', "H1", "shown", kLogerrHostPrint) << " later" << KyrVlt::endl;
        logerr('E', "H2", "not sent") << KyrVlt::endl;
        logerr('F', "H3", "fatal", kLogerrHostPrint) << KyrVlt::endl;
        // After a fatal message the sink starts afresh and checks again.
        logerr('w', "H4", "quiet", kLogerrHostPrint) << KyrVlt::endl;
    });
    // The notice about the host function appears with H1, is not repeated for H3, and returns with
    // H4 because H3 was fatal. H4 itself is quiet and so missing here.
    EXPECT_EQ(err, "[I] VLT-LOG: zqprint is enabled!\n[E] H1: shown later\n[E] H2: not sent\n[F] H3: fatal\n"
                   "[I] VLT-LOG: zqprint is enabled!\n");
    // The host receives the text passed to logerr without the streamed " later". H2 lacks the flag
    // and is absent; H4 is present although the error stream did not show it.
    EXPECT_EQ(ReadFile(g_hostPath), "[E] H1: shown\n[F] H3: fatal\n[W] H4: quiet\n");
}
