#pragma once

// The version text of the script library.
const char* KyrOmpVersion();
