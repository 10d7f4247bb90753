// Walks the files of one sub-folder spread over several root folders, the way
// a search path finds files: roots in order, entries of each folder sorted by
// name, and by default a name found in an earlier root hides the same name in
// later ones.
#pragma once

#include "KyrVltBaseIter.h"
#include "KyrVltUTF8String.h"

class KyrVltConcatenationWalker
{
public:
    enum {
        vlt_hide_repeated = 1, // a name seen in an earlier folder is skipped later
        vlt_hide_dot_dot = 2,  // ".." is never returned (unless vlt_hide_dot is set)
        vlt_hide_dot = 4,      // "." is never returned
    };

    explicit KyrVltConcatenationWalker(unsigned int flags = vlt_hide_repeated);
    ~KyrVltConcatenationWalker();
    KyrVltConcatenationWalker(const KyrVltConcatenationWalker&) = delete;
    KyrVltConcatenationWalker& operator=(const KyrVltConcatenationWalker&) = delete;

    // Appends the folders of the environment variable, split at ";" (empty
    // pieces dropped). E_INVALIDARG for a null name or an unset variable.
    HRESULT AddConcatenationPath(const char* variable);
    // Appends the roots.
    HRESULT AddConcatenationPath(KyrVltIter<const KyrVltUTF8String>& roots);
    // The sub-folder looked at under each root ("." or empty: the root itself).
    HRESULT SetRelativePath(const char* path);
    // Only names in which the pattern matches somewhere ("/" is its escape
    // character). E_INVALIDARG when it does not compile.
    HRESULT IncludePatternRegex(const char* pattern);

    // Moves to the next entry (files and folders alike); false when none is left.
    unsigned char Next();
    // The folder (with a trailing "\") followed by the entry's name.
    KyrVltUTF8String CurrentPath() const;

    struct Impl;

private:
    Impl* m_impl;
};
