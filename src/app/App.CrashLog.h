#pragma once
// The crash log: an exception that escapes the start-up or the message loop is written to a file named after
// the local time and ends the program with exit code 1.

#include <exception>
#include <string>

namespace App {

// "$ALLUSERSPROFILE/Vimu/" when that is set, else "$XDG_STATE_HOME/Vimu/" (default "~/.local/state/Vimu/").
std::string CrashLogFolder();
// The exception's class name and message.
std::string DescribeException(const std::exception_ptr& AError);
// Writes "yyyymmddhhnnss.log" in the crash-log folder (creating it): the local date and time, ":\r\n" and
// ADescription cut to 1,023 characters. Returns the file's path; never raises.
std::string WriteCrashLog(const std::string& ADescription);
// Makes every exception that nothing catches end in the crash log and exit code 1.
void InstallCrashLogHandler();

}  // namespace App
