// A companion of the binary stream with compact forms for small integers
// and repeated strings: a writer sends a string's text once and afterwards a
// reference to it (one byte for the first 202); the reader rebuilds the same
// table as it goes. One object writes or reads one series of values.
#pragma once

#include "KyrUnicodeString.h"
#include "KyrWVltBinaryStream.h"

#include <string>
#include <unordered_map>
#include <vector>

class KyrBmxStream
{
public:
    // v from 0 to small - 2: the byte base + 1 + v; below large * 256: the
    // bytes base + small + (v >> 8) and v & 0xFF; otherwise the byte base and
    // s.WriteInt(v).
    static void WriteInt(KyrWVltBinaryStream& s, int v, int base, int small, int large);
    // The reverse of WriteInt; a first byte outside the forms gives v = 0 and
    // E_FAIL. Otherwise the stream's state.
    static HRESULT ReadInt(KyrWVltBinaryStream& s, int& v, int base, int small, int large);
    // The UTF-8 length as WriteInt (s, L, 0, 50, 0), then the bytes; returns L.
    static int WriteCUS(KyrWVltBinaryStream& s, const KyrUnicodeString& text);
    // The reverse of WriteCUS; length receives the length read.
    static HRESULT ReadCUS(KyrWVltBinaryStream& s, KyrUnicodeString& text, int& length);

    // A text already written is a reference (WriteInt with base 50 and small
    // 204) and its index is returned; a new one is written with WriteCUS and,
    // when not empty, registered under the next index (from 1); the number
    // registered is returned.
    int WriteString(KyrWVltBinaryStream& s, const KyrUnicodeString& text);
    // A reference to a string not read yet, or a first byte of 254 or 255,
    // gives E_FAIL.
    HRESULT ReadString(KyrWVltBinaryStream& s, KyrUnicodeString& text);

private:
    std::vector<KyrUnicodeString> m_read;         // read side, index i at i - 1
    int m_count = 0;                              // write side
    std::unordered_map<std::string, int> m_index; // write side, by UTF-8 text
};
