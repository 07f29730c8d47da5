// A strict streaming XML token reader over expat for the Office formats:
// well-formedness required, only the predefined entities and character
// references known (a document that declares entities is refused), UTF-8
// only (a declaration naming another encoding is an error).
#pragma once

#include <string_view>

#include "collector/base/error.hpp"

struct XML_ParserStruct;

namespace collector {

// The local part of a qualified name ("w:p" → "p").
std::string_view XmlLocalName(std::string_view qname);

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // `attrs` alternates names and values and ends with nullptr.
  virtual void StartElement(std::string_view qname, const char** attrs) = 0;
  virtual void EndElement(std::string_view qname) = 0;
  // Character data; one run of text may arrive in several pieces.
  virtual void Text(std::string_view text) = 0;
  // A comment, processing instruction or CDATA edge: ends a run of text.
  virtual void Boundary() {}
};

class XmlReader {
 public:
  // With `stop_after_root` the reader ends at the root's end tag, as a
  // record binder does, and ignores whatever follows it.
  explicit XmlReader(XmlHandler& handler, bool stop_after_root = false);
  ~XmlReader();
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // Feeds the next piece; `last` marks the end of input. Input without any
  // element ends normally.
  base::Status Feed(std::string_view chunk, bool last);

  // Parses a whole document.
  static base::Status ParseAll(XmlHandler& handler, std::string_view document, bool stop_after_root = false);

 private:
  static void OnStart(void* self, const char* name, const char** attrs);
  static void OnEnd(void* self, const char* name);
  static void OnText(void* self, const char* text, int len);
  static void OnBoundary(void* self);
  static void OnComment(void* self, const char* data);
  static void OnPi(void* self, const char* target, const char* data);
  static void OnXmlDecl(void* self, const char* version, const char* encoding, int standalone);
  static void OnEntityDecl(void* self, const char* name, int is_param, const char* value, int value_len,
                           const char* base, const char* system_id, const char* public_id,
                           const char* notation);
  void Fail(const char* message);

  XmlHandler& handler_;
  XML_ParserStruct* parser_;
  bool stop_after_root_;
  int depth_ = 0;
  bool saw_element_ = false;
  bool done_ = false;
  const char* failure_ = nullptr;
};

}  // namespace collector
