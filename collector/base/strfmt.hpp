// Sprintf with exactly the verbs the system's texts use, so every quoted
// message stands in the code word for word:
//   %s text (an Error prints its message)   %d integer   %v plain value
//   %q double-quoted with escapes           %w wrapped error's message
//   %x lower-case hex of bytes or integer   %.Nf fixed decimals   %%
//   %.Ns keeps at most N code points of a text.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "collector/base/error.hpp"

namespace base {

class FmtArg {
 public:
  enum class Type { Text, Int, Uint, Float, Bool, Err };

  FmtArg(const std::string& v) : type_(Type::Text), text_(v) {}
  FmtArg(std::string_view v) : type_(Type::Text), text_(v) {}
  FmtArg(const char* v) : type_(Type::Text), text_(v) {}
  FmtArg(bool v) : type_(Type::Bool), int_(v) {}
  FmtArg(double v) : type_(Type::Float), float_(v) {}
  FmtArg(float v) : type_(Type::Float), float_(v) {}
  FmtArg(const Error& v) : type_(Type::Err), err_(&v) {}
  template <std::signed_integral T>
  FmtArg(T v) : type_(Type::Int), int_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : type_(Type::Uint), uint_(v) {}

  Type Kind() const { return type_; }
  std::string_view Text() const { return text_; }
  int64_t IntValue() const { return int_; }
  uint64_t UintValue() const { return uint_; }
  double FloatValue() const { return float_; }
  const Error* Err() const { return err_; }

 private:
  Type type_;
  std::string_view text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  const Error* err_ = nullptr;
};

std::string SprintfList(std::string_view format, std::initializer_list<FmtArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfList(format, {FmtArg(args)...});
}

// An Error whose text is the formatted message; the first Error argument
// becomes its cause, so the cause stays recognisable by identity.
Error ErrorfList(std::string_view format, std::initializer_list<FmtArg> args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfList(format, {FmtArg(args)...});
}

// Quotes a text as a Go-style double-quoted string literal.
std::string Quote(std::string_view text);

// The shortest text that reads back as the same double; plain decimals
// from 1e-6 up to 1e21, exponent form outside (1e+21, 1e-07).
std::string FormatFloat(double value);

}  // namespace base
