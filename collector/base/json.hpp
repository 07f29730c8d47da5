// The JSON writer every record goes through. It implements the output
// rules once: keys in the order written (records write them in field
// order), "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 bytes as
// U+FFFD, numbers in their shortest round-trip form, two blanks of
// indentation per level or compact. Map keys are sorted by the caller
// (std::map already iterates in byte order).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class JsonWriter {
 public:
  // indent 0 gives compact output; 2 gives the file and printed form.
  explicit JsonWriter(int indent = 2) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A value that is already encoded JSON (compact), inserted as is.
  JsonWriter& Raw(std::string_view json);

  // Fields that are left out when empty or zero.
  JsonWriter& StringOmitEmpty(std::string_view key, std::string_view value);
  JsonWriter& IntOmitZero(std::string_view key, int64_t value);
  JsonWriter& DoubleOmitZero(std::string_view key, double value);
  // Plain key/value fields.
  JsonWriter& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, const char* value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, const std::string& value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, int64_t value) { return Key(key).Int(value); }
  JsonWriter& Field(std::string_view key, int value) { return Key(key).Int(value); }
  JsonWriter& Field(std::string_view key, bool value) { return Key(key).Bool(value); }
  JsonWriter& Field(std::string_view key, double value) { return Key(key).Double(value); }

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(size_t bytes) { out_.reserve(bytes); }

 private:
  void BeforeValue();
  void Newline();

  struct Level {
    bool IsObject;
    bool Empty;
  };
  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends `value` as a JSON string literal (quotes included).
void AppendJsonString(std::string& out, std::string_view value);

}  // namespace base
