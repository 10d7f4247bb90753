// The scanner and the parser of OSM sources (generated from grammar/KyrOmp.l
// and grammar/KyrOmp.y; the token numbers are in the generated KyrOmp.tab.h).
//
// Their state is process-wide: compile through KyrOmp_parse_bytes or
// KyrOmp_parse_file, which run one compilation at a time, start it from a
// clean scanner and turn a scanner's fatal error into an 'F' compile error.
#pragma once

#include "KyrOmpFactory.h"

#include <cstdio>
#include <functional>

struct yy_buffer_state;
typedef yy_buffer_state* KyrOmp_buffer;

// The parser: 0 accepted, 1 abandoned after a syntax error, 2 stack exhausted
// (or, through the drivers below, a fatal scanner error). Reads the current
// buffer of the scanner.
int KyrOmp_parse(KyrOmpFactory* factory);
// The next token of the current buffer; its value and location.
int KyrOmp_lex(int* lval, KyrOmp_location* location, KyrOmpFactory* factory);
// Reports a parser message with the current token's text.
void KyrOmp_error(KyrOmp_location* location, KyrOmpFactory* factory, const char* message);

// Buffers of the scanner: a file read in chunks (CR LF read as LF), or a copy
// of bytes in memory (kept as they are).
KyrOmp_buffer KyrOmp__create_buffer(FILE* file, int size);
KyrOmp_buffer KyrOmp__scan_bytes(const char* bytes, int length);
void KyrOmp__switch_to_buffer(KyrOmp_buffer buffer);
void KyrOmp__delete_buffer(KyrOmp_buffer buffer);

// One compilation of a memory text or of an open file: KyrOmp_parse's result.
int KyrOmp_parse_bytes(KyrOmpFactory& factory, const char* bytes, int length);
int KyrOmp_parse_file(KyrOmpFactory& factory, FILE* file);

// Scans a memory text to its end without parsing, as one compilation: each
// token (the last one 0) with its value and location.
using KyrOmpTokenSink = std::function<void(int token, int value, const KyrOmp_location& location)>;
int KyrOmp_tokenize_bytes(KyrOmpFactory& factory, const char* bytes, int length, const KyrOmpTokenSink& sink);
