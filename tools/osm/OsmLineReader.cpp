/*
 * Hands the prompt its lines, either through libedit's readline, with a history loaded at
 * construction and saved at destruction, or straight from std::cin.
 */
#include "OsmLineReader.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <editline/readline.h>

namespace osm {

namespace {
constexpr int kHistoryLines = 1000;
}

LineReader::LineReader(bool interactive) : m_interactive(interactive)
{
    if (!m_interactive) return;
    using_history();
    stifle_history(kHistoryLines);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        m_history = std::string(home) + "/.osm_history";
        read_history(m_history.c_str());
    }
}

LineReader::~LineReader()
{
    if (m_interactive && !m_history.empty()) write_history(m_history.c_str());
}

bool LineReader::Read(const char* prompt, std::string& line)
{
    if (!m_interactive) {
        if (!std::getline(std::cin, line)) return false;
        // Input with CRLF line ends would otherwise leave a carriage return on the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    // Null means the end of the input; otherwise the buffer is malloc'd and ours to free.
    char* text = readline(prompt);
    if (text == nullptr) return false;
    line = text;
    std::free(text);
    if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
    return true;
}

} // namespace osm
