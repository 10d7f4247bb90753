// Lines of the prompt: from a terminal through libedit (line editing and a
// history kept in $HOME/.osm_history), otherwise plain lines from standard
// input with no prompt, so that a pipe gets only the output.
#pragma once

#include <string>

namespace osm {

class LineReader
{
public:
    explicit LineReader(bool interactive);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool Interactive() const noexcept { return m_interactive; }
    // The next line without its line feed; false at the end of the input.
    bool Read(const char* prompt, std::string& line);

private:
    bool m_interactive;
    std::string m_history; // the history file, empty when there is none
};

} // namespace osm
