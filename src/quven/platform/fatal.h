#pragma once
// A broken internal invariant is a fatal program error, not an error value.
// It is thrown as FatalError so that the Python boundary can turn it into an
// exception instead of ending the process; nothing else catches it.
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace quven {

class FatalError : public std::exception {
 public:
  FatalError(std::string message, std::source_location where);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace quven
