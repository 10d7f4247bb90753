// Shared test fixtures.
#pragma once

#include "KyrPlatformTest.h"

#include <string>
#include <vector>

namespace kyrtest {

// One report seen by a recording handler.
struct Report {
    std::string message;
    std::string file;
    int line = 0;
};

// Installs handlers that record fatal errors and check failures and return,
// for the places where going on after a report is safe. Restores the previous
// handlers when destroyed. checkAnswer is what KyrSysCheckFailure answers.
class RecordingHandlers {
public:
    explicit RecordingHandlers(int checkAnswer = 0);
    ~RecordingHandlers();
    RecordingHandlers(const RecordingHandlers&) = delete;
    RecordingHandlers& operator=(const RecordingHandlers&) = delete;

    const std::vector<Report>& fatal() const;
    const std::vector<Report>& checks() const;
    void clear();

private:
    KyrFatalErrorHandler m_prevFatal;
    KyrCheckFailureHandler m_prevCheck;
};

} // namespace kyrtest

// Death test on the exact text a fatal report prints ("file(line): message").
#define KYR_EXPECT_FATAL(statement, message_regex) EXPECT_DEATH(statement, message_regex)
