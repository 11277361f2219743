/*
 * Turns an exception that nothing catches into a crash-log file and exit code 1.
 * InstallCrashLogHandler sets a terminate handler that has DescribeException name the current
 * exception, by its demangled type and its message, and has WriteCrashLog store that text.
 * WriteCrashLog names the file after the local time, puts it in the folder CrashLogFolder picks
 * from the environment, and cuts the text to a bounded number of characters. Any failure inside
 * the write gives an empty path instead of a second throw from within terminate.
 */
#include "App.CrashLog.h"

#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <typeinfo>

#include <unistd.h>

namespace App {

namespace {

constexpr size_t MaxDescription = 1023;

std::string Environment(const char* AName) {
  const char* value = std::getenv(AName);
  return value ? value : "";
}

std::string Demangle(const char* AName) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so the unique_ptr frees it with std::free; when
  // status is not 0 the mangled name is returned unchanged.
  const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(AName, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? name.get() : AName;
}

// Cuts AText to at most AMax characters without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& AText, size_t AMax) {
  size_t end = 0;
  // Each pass takes one lead byte and then every continuation byte (10xxxxxx) after it. For
  // example, with bytes C3 A9 61 and AMax 1, end stops at 2, so the whole two-byte character is
  // kept and the 61 is dropped.
  for (size_t characters = 0; end < AText.size() && characters < AMax; ++characters) {
    ++end;
    while (end < AText.size() && (static_cast<unsigned char>(AText[end]) & 0xC0) == 0x80) ++end;
  }
  return AText.substr(0, end);
}

}  // namespace

std::string CrashLogFolder() {
  if (const std::string all = Environment("ALLUSERSPROFILE"); !all.empty()) return all + "/Vimu/";
  if (const std::string state = Environment("XDG_STATE_HOME"); !state.empty()) return state + "/Vimu/";
  return Environment("HOME") + "/.local/state/Vimu/";
}

std::string DescribeException(const std::exception_ptr& AError) {
  try {
    std::rethrow_exception(AError);
  } catch (const std::exception& error) {
    return Demangle(typeid(error).name()) + ": " + error.what();
  } catch (...) {
    // A thrown value that is not a std::exception still has a type here; a thrown int, for
    // example, is described as "int".
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? Demangle(type->name()) : std::string("unknown exception");
  }
}

std::string WriteCrashLog(const std::string& ADescription) {
  try {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[32];
    char stamp[64];
    // 14 digits plus ".log" fit the 32-byte buffer; the stamp uses the locale's own date and time
    // forms.
    std::strftime(name, sizeof name, "%Y%m%d%H%M%S.log", &local);
    std::strftime(stamp, sizeof stamp, "%x %X", &local);
    const std::filesystem::path folder = CrashLogFolder();
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << stamp << ":\r\n" << CutUtf8(ADescription, MaxDescription);
    return path.string();
  } catch (...) {
    return {};
  }
}

void InstallCrashLogHandler() {
  std::set_terminate([] {
    const std::exception_ptr error = std::current_exception();
    WriteCrashLog(error ? DescribeException(error) : "terminate called without an exception");
    // _exit skips atexit handlers and static destructors, which could throw or block again after
    // terminate.
    _exit(1);
  });
}

}  // namespace App
