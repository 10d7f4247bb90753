// A fresh folder under /tmp for one test, removed with its content.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace kyrtest {

class TempFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kyrtmpXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    std::string Path(const std::string& name) const { return m_root + "/" + name; }
    // Writes bytes to the file name (its folders are created).
    void Write(const std::string& name, const std::string& bytes) const
    {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path(), ignored);
        FILE* f = std::fopen(Path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr) << name;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    void Folder(const std::string& name) const { std::filesystem::create_directories(Path(name)); }

    std::string m_root;
};

} // namespace kyrtest
