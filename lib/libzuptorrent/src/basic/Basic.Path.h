#pragma once
// Paths of files and folders as the engine and the program pass them: plain strings with "/" between
// their parts.

#include <string>

namespace Basic {

// APath with one trailing "/" (an empty path becomes "/"), ready to have a name appended.
std::string WithDelimiter(std::string APath);

}  // namespace Basic
