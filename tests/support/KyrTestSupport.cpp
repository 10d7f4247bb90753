#include "KyrTestSupport.h"

#include <mutex>

namespace kyrtest {
namespace {
std::mutex g_mutex;
std::vector<Report> g_fatal;
std::vector<Report> g_checks;
int g_checkAnswer = 0;

void RecordFatal(const char* message, const char*, const char*, const char*, const char* file, int line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fatal.push_back({message ? message : "", file ? file : "", line});
}

int RecordCheck(const char* message, const char*, const char*, const char*, const char* file, int line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_checks.push_back({message ? message : "", file ? file : "", line});
    return g_checkAnswer;
}
} // namespace

RecordingHandlers::RecordingHandlers(int checkAnswer)
{
    clear();
    g_checkAnswer = checkAnswer;
    m_prevFatal = KyrTestSetFatalErrorHandler(&RecordFatal);
    m_prevCheck = KyrTestSetCheckFailureHandler(&RecordCheck);
}

RecordingHandlers::~RecordingHandlers()
{
    KyrTestSetFatalErrorHandler(m_prevFatal);
    KyrTestSetCheckFailureHandler(m_prevCheck);
}

const std::vector<Report>& RecordingHandlers::fatal() const { return g_fatal; }
const std::vector<Report>& RecordingHandlers::checks() const { return g_checks; }

void RecordingHandlers::clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fatal.clear();
    g_checks.clear();
}

} // namespace kyrtest
