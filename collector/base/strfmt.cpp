/*
 * Expands printf-like formats from arguments that carry their own type, so the argument as well as
 * the verb decides how a value is written. SprintfList reads the format once from left to right,
 * taking one argument per verb and passing it to the append helpers, Quote or FormatFloat. A
 * missing argument or unknown verb leaves a visible "%!" mark in the text instead of failing.
 * ErrorfList formats the same way and then links a wrapped error as the cause.
 */
#include "collector/base/strfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "collector/base/utf8.hpp"

namespace base {
namespace {

void appendHexBytes(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
}

// Writes the natural form of the argument's type whatever the verb was, so "%d" with a text
// argument prints the text.
void appendPlain(std::string& out, const FmtArg& arg) {
  switch (arg.Kind()) {
    case FmtArg::Type::Text:
      out += arg.Text();
      break;
    case FmtArg::Type::Int:
      out += std::to_string(arg.IntValue());
      break;
    case FmtArg::Type::Uint:
      out += std::to_string(arg.UintValue());
      break;
    case FmtArg::Type::Float:
      out += FormatFloat(arg.FloatValue());
      break;
    case FmtArg::Type::Bool:
      out += arg.IntValue() ? "true" : "false";
      break;
    case FmtArg::Type::Err:
      out += arg.Err()->Message();
      break;
  }
}

void appendFixed(std::string& out, double value, int precision) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", precision, value);
  // snprintf returns the length the full text would need, which can exceed the buffer. The clamp
  // to 511 keeps append from reading past what was written.
  if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double abs = std::fabs(value);
  std::chars_format fmt = std::chars_format::fixed;
  // Within these bounds numbers are written out in full, so 100000 stays "100000" and 1e21 becomes
  // "1e+21". Zero is excluded by name because it lies below the lower bound. The bounds also keep
  // the fixed form short enough for `buf`.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) fmt = std::chars_format::scientific;
  auto res = std::to_chars(buf, buf + sizeof buf, value, fmt);
  std::string out(buf, res.ptr);
  if (fmt == std::chars_format::scientific) {
    // to_chars writes "1e+21" / "1e-07" already; nothing to tidy.
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    size_t len = DecodeRune(text, i, &cp);
    // An undecodable byte is shown by its value, 0xff as \xff, and skipped alone so that the
    // following text is still decoded.
    if (len == 0) {  // invalid byte
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      i += 1;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if ((cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Arguments are used strictly in order, and those left over at the end are ignored without a mark.
std::string SprintfList(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    int precision = -1;
    // A "." with no digits means precision 0, while -1 records that none was given. Widths and
    // flags are not parsed: in "%5d" the "5" is taken as the verb, which uses up an argument and
    // gives "%!5d".
    if (format[i] == '.') {
      ++i;
      precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        precision = precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) break;
    char verb = format[i++];
    // Handled before the argument check, so "%%" works without arguments and does not use one up.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = *next++;
    switch (verb) {
      case 's':
      case 'v':
      case 'w':
      case 'd':
        // Precision limits text for "%s" through TruncateRunes, which counts characters rather
        // than bytes. The other verbs in this group ignore it.
        if (verb == 's' && precision >= 0 && arg.Kind() == FmtArg::Type::Text) {
          out += TruncateRunes(arg.Text(), static_cast<size_t>(precision));
        } else {
          appendPlain(out, arg);
        }
        break;
      case 'q':
        if (arg.Kind() == FmtArg::Type::Text) {
          out += Quote(arg.Text());
        } else if (arg.Kind() == FmtArg::Type::Err) {
          out += Quote(arg.Err()->Message());
        } else {
          appendPlain(out, arg);
        }
        break;
      case 'x':
        if (arg.Kind() == FmtArg::Type::Text) {
          // Text is written as two digits per byte, so "AB" gives "4142". HexEncode and NewUUID
          // depend on this.
          appendHexBytes(out, arg.Text());
        } else if (arg.Kind() == FmtArg::Type::Int || arg.Kind() == FmtArg::Type::Uint) {
          char buf[32];
          if (arg.Kind() == FmtArg::Type::Int && arg.IntValue() < 0) {
            std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-arg.IntValue()));
          } else {
            std::snprintf(buf, sizeof buf, "%llx",
                          static_cast<unsigned long long>(arg.Kind() == FmtArg::Type::Int
                                                              ? static_cast<uint64_t>(arg.IntValue())
                                                              : arg.UintValue()));
          }
          out += buf;
        } else {
          appendPlain(out, arg);
        }
        break;
      case 'f': {
        double v = arg.Kind() == FmtArg::Type::Float ? arg.FloatValue()
                   : arg.Kind() == FmtArg::Type::Int ? static_cast<double>(arg.IntValue())
                                                     : static_cast<double>(arg.UintValue());
        // Without a precision 6 decimals are used, as in C: 1.5 gives "1.500000", and "%.1f" gives
        // "1.5".
        appendFixed(out, v, precision < 0 ? 6 : precision);
        break;
      }
      default:
        out += "%!";
        out += verb;
        break;
    }
  }
  return out;
}

Error ErrorfList(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string message = SprintfList(format, args);
  for (const FmtArg& arg : args) {
    // The first error argument becomes the cause whichever verb printed it, and the new error
    // takes over its kind. Further error arguments appear in the text but are not linked.
    if (arg.Kind() == FmtArg::Type::Err) return Error::WithCause(std::move(message), *arg.Err());
  }
  return Error::New(std::move(message));
}

}  // namespace base
