/*
 * Runs expat over UTF-8 XML and passes its events to an XmlHandler. The constructor registers
 * static callbacks that get the reader back through expat's user data; Feed pushes bytes in, and
 * the callbacks run inside that XML_Parse call. A wanted stop and a refusal both abort the parser,
 * which makes XML_Parse report an error, so the callbacks leave done_ or failure_ behind for Feed
 * to tell these apart from malformed input.
 */
#include "collector/convert/xml.hpp"

#include <expat.h>

#include "collector/base/strfmt.hpp"

namespace collector {
namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view XmlLocalName(std::string_view qname) {
  size_t colon = qname.find(':');
  // With "w:p" the colon is at 1 and the result is "p"; a name with nothing before or after its
  // first colon, such as ":p" or "p:", comes back whole.
  if (colon == std::string_view::npos || colon < 1 || colon + 1 >= qname.size()) return qname;
  return qname.substr(colon + 1);
}

XmlReader::XmlReader(XmlHandler& handler, bool stop_after_root)
    : handler_(handler), parser_(XML_ParserCreate("UTF-8")), stop_after_root_(stop_after_root) {
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &XmlReader::OnStart, &XmlReader::OnEnd);
  XML_SetCharacterDataHandler(parser_, &XmlReader::OnText);
  XML_SetCdataSectionHandler(parser_, &XmlReader::OnBoundary, &XmlReader::OnBoundary);
  XML_SetCommentHandler(parser_, &XmlReader::OnComment);
  XML_SetProcessingInstructionHandler(parser_, &XmlReader::OnPi);
  XML_SetXmlDeclHandler(parser_, &XmlReader::OnXmlDecl);
  XML_SetEntityDeclHandler(parser_, &XmlReader::OnEntityDecl);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlReader::~XmlReader() {
  XML_ParserFree(parser_);
}

// Keeps the first message, since expat may still deliver a callback after XML_StopParser;
// XML_FALSE makes the stop final rather than resumable.
void XmlReader::Fail(const char* message) {
  if (failure_ == nullptr) failure_ = message;
  XML_StopParser(parser_, XML_FALSE);
}

void XmlReader::OnStart(void* self, const char* name, const char** attrs) {
  auto* r = static_cast<XmlReader*>(self);
  r->saw_element_ = true;
  ++r->depth_;
  r->handler_.StartElement(name, attrs);
}

void XmlReader::OnEnd(void* self, const char* name) {
  auto* r = static_cast<XmlReader*>(self);
  r->handler_.EndElement(name);
  // A root with one child takes the depth through 1, 2, 1, 0, so the stop falls on the root's end
  // tag, after the handler has seen it.
  if (--r->depth_ == 0 && r->stop_after_root_) {
    r->done_ = true;
    XML_StopParser(r->parser_, XML_FALSE);
  }
}

void XmlReader::OnText(void* self, const char* text, int len) {
  static_cast<XmlReader*>(self)->handler_.Text(std::string_view(text, static_cast<size_t>(len)));
}

void XmlReader::OnBoundary(void* self) {
  static_cast<XmlReader*>(self)->handler_.Boundary();
}
void XmlReader::OnComment(void* self, const char*) {
  OnBoundary(self);
}
void XmlReader::OnPi(void* self, const char*, const char*) {
  OnBoundary(self);
}

void XmlReader::OnXmlDecl(void* self, const char*, const char* encoding, int) {
  // The encoding given to XML_ParserCreate overrides the declaration, so expat itself would not
  // object to another one. A null encoding means the declaration names none, which is accepted.
  if (encoding != nullptr && !equalFoldASCII(encoding, "utf-8")) {
    static_cast<XmlReader*>(self)->Fail("xml: encoding declared as other than UTF-8");
  }
}

void XmlReader::OnEntityDecl(void* self, const char*, int, const char*, int, const char*, const char*,
                             const char*, const char*) {
  static_cast<XmlReader*>(self)->Fail("xml: entity declarations are not accepted");
}

base::Status XmlReader::Feed(std::string_view chunk, bool last) {
  if (done_) return base::Ok();
  if (failure_ != nullptr) return base::Fail(failure_, base::ErrorKind::Parse);
  if (XML_Parse(parser_, chunk.data(), static_cast<int>(chunk.size()), last ? XML_TRUE : XML_FALSE) ==
      XML_STATUS_OK) {
    return base::Ok();
  }
  if (done_) return base::Ok();
  if (failure_ != nullptr) return base::Fail(failure_, base::ErrorKind::Parse);
  XML_Error code = XML_GetErrorCode(parser_);
  // An input with no element at all is an empty document, not a fault.
  if (code == XML_ERROR_NO_ELEMENTS && !saw_element_) return base::Ok();
  return base::Fail(base::Sprintf("xml: line %d: %s", static_cast<int64_t>(XML_GetCurrentLineNumber(parser_)),
                                  XML_ErrorString(code)),
                    base::ErrorKind::Parse);
}

base::Status XmlReader::ParseAll(XmlHandler& handler, std::string_view document, bool stop_after_root) {
  XmlReader reader(handler, stop_after_root);
  // XML_Parse takes an int length: feed large documents in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  // An input of exactly 1 GiB skips the loop and goes out whole in the final call, which alone
  // carries `last`; after a stop at the root, remaining slices return at once.
  while (document.size() > kSlice) {
    RETURN_IF_ERROR(reader.Feed(document.substr(0, kSlice), false));
    document.remove_prefix(kSlice);
  }
  return reader.Feed(document, true);
}

}  // namespace collector
