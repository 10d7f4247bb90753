// Contract conditions of the value conversions.
//
// A label starts with its kind: ">" precondition, "<" postcondition, "="
// invariant. The condition is logged as a warning, "<Kind> failed : <message>"
// under the label proper ("VLT-ANY_2"), and the caller goes on as stated.
#pragma once

void KyrVltAnyConditionFailed(const char* source, int line, const char* label, const char* message) noexcept;
