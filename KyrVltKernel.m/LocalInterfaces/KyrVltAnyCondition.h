// Contract conditions of the value conversions.
//
// A label starts with its kind: ">" precondition, "<" postcondition, "="
// invariant. The condition goes to KyrVltError: a warning "<Kind> failed :
// <message>" under the label proper ("VLT-ANY_2") after which the caller goes
// on as stated, or fatal in a harness that makes it so.
#pragma once

void KyrVltAnyConditionFailed(const char* source, int line, const char* label, const char* message) noexcept;
